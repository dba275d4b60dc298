#include "log/logger.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/private_dir.h"
#include "platform/text.h"

namespace orvessa {

namespace {

// Beyond this many bytes since the last check the file is checked at once: it bounds what a deletion can
// make the log write twice, and the memory held for it.
constexpr std::size_t UNCHECKED_LIMIT = 256 * 1024;

std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}

void append_padded(std::string& out, long long value, int width) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%0*lld", width, value);
    out.append(buf, static_cast<std::size_t>(n));
}

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
    std::filesystem::path out = p;
    out += suffix;
    return out;
}

}  // namespace

std::string format_log_timestamp(std::int64_t us) {
    using namespace std::chrono;
    if (us < 0) us = 0;
    sys_time<microseconds> t{microseconds(us)};
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<microseconds> hms{t - day};
    std::string out;
    out.reserve(24);
    append_padded(out, static_cast<int>(ymd.year()), 4);
    out += '-';
    append_padded(out, static_cast<unsigned>(ymd.month()), 2);
    out += '-';
    append_padded(out, static_cast<unsigned>(ymd.day()), 2);
    out += 'T';
    append_padded(out, hms.hours().count(), 2);
    out += ':';
    append_padded(out, hms.minutes().count(), 2);
    out += ':';
    append_padded(out, hms.seconds().count(), 2);
    out += '.';
    append_padded(out, hms.subseconds().count() / 1000, 3);
    out += 'Z';
    return out;
}

Logger::Logger(std::filesystem::path path, platform::File file, std::uint64_t written, std::uint64_t limit, bool echo)
    : path_(std::move(path)), file_(std::move(file)), written_(written), limit_(limit), echo_(echo) {}

Expected<std::shared_ptr<Logger>> Logger::open(const std::filesystem::path& path, std::uint64_t limit, bool echo) {
    if (path.has_parent_path()) {
        if (auto made = platform::create_private_directories(path.parent_path()); !made) return fail(made.error());
    }
    // The echo is for whoever watches standard output; where that goes nowhere it would only double the cost
    // of every line. Looked at before the log is opened, which could otherwise take a closed output's number.
    const bool echoed = echo && !platform::stdout_goes_nowhere();
    // A pipe, a device or a folder under the log's name is refused, never written to or waited on.
    auto file = platform::File::open_append(path);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    auto logger = std::make_shared<Logger>(path, std::move(*file), *size, limit, echoed);
    if (*size >= limit) {
        std::lock_guard lock(logger->sink_mutex_);
        logger->rotate_locked();
    }
    return logger;
}

void Logger::log(std::string_view target, std::string_view message) {
    while (!message.empty()) {
        std::size_t nl = message.find('\n');
        std::string_view line = message.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        message = nl == std::string_view::npos ? std::string_view() : message.substr(nl + 1);
        if (trim_unicode(line).empty()) continue;

        if (echo_) {
            // One buffer under the echo's lock, not one per thread: a thread-local object with a destructor
            // waits for the dynamic loader's lock on its first use in each thread, and the toolkit loads its
            // modules while the startup worker logs its first lines.
            std::lock_guard lock(stdout_mutex());
            static std::string echo;
            echo.clear();
            echo += '[';
            echo += target;
            echo += "] ";
            echo += line;
            echo += '\n';
            platform::write_stdout(echo);
        }
        std::lock_guard lock(sink_mutex_);
        write_line_locked(target, line);
    }
}

void Logger::write_line_locked(std::string_view target, std::string_view line) {
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    if (now < 0) now = 0;
    std::int64_t second = now / 1'000'000;
    if (second != cached_second_) {
        std::string full = format_log_timestamp(second * 1'000'000);
        cached_prefix_ = full.substr(0, full.size() - 4);  // up to and including the '.'
        cached_second_ = second;
    }
    unsigned ms = static_cast<unsigned>((now / 1000) % 1000);
    std::string& record = record_;
    record.assign(cached_prefix_);
    record += static_cast<char>('0' + ms / 100);
    record += static_cast<char>('0' + ms / 10 % 10);
    record += static_cast<char>('0' + ms % 10);
    record += "Z [";
    record += target;
    record += "] ";
    record += line;
    record += '\n';
    // Someone deleted or moved the log while the shell runs: lines written to the old file would be lost to
    // whoever looks at logs/, so the log starts again under its name.
    if (second != checked_second_ || unchecked_.size() >= UNCHECKED_LIMIT) {
        checked_second_ = second;
        check_file_locked();
    }
    bool written = file_.write_all(record);
    if (!written) {
        check_file_locked();
        written = file_.write_all(record);
    }
    if (written) {
        written_ += record.size();
        unchecked_ += record;
    }
    if (written_ >= limit_) rotate_locked();
}

void Logger::check_file_locked() {
    if (file_.is_at(path_))
        unchecked_.clear();
    else
        reopen_locked();
}

void Logger::reopen_locked() {
    auto fresh = platform::File::open_append(path_);
    if (!fresh && file_.is_open()) {
        // Where a deleted file keeps its name until its last handle closes (Windows, short of POSIX delete
        // semantics), the name frees only once the old handle lets go.
        file_.close();
        fresh = platform::File::open_append(path_);
    }
    if (!fresh) {
        // Nowhere to put them: the lines stay where they went, and the memory is not held for ever.
        unchecked_.clear();
        return;
    }
    auto size = fresh->size();
    file_ = std::move(*fresh);
    written_ = size ? *size : 0;
    // They stay unchecked: should this file go too before the next check, they are written once more.
    if (!unchecked_.empty() && file_.write_all(unchecked_)) written_ += unchecked_.size();
    // A placeholder left by a rotation that could not finish has nothing left to hold.
    std::error_code ec;
    std::filesystem::remove(with_suffix(path_, ".rotating"), ec);
}

void Logger::rotate_locked() {
    // The live file is gone already (deleted or moved away): there is nothing to move into the backups, and
    // shifting them would only lose the oldest one for nothing.
    if (!file_.is_at(path_)) {
        reopen_locked();
        if (written_ < limit_) return;
    }
    // The placeholder keeps a handle open, so lines still land somewhere if a step below fails.
    auto placeholder = platform::File::open_truncate(with_suffix(path_, ".rotating"));
    if (!placeholder) return;
    // Held until the rename's outcome is known: it tells whether the lines since the last check are still under
    // the log's name (the rename failed on a file that stayed) or must be written again (it was deleted or moved
    // just now). Opened with delete sharing, so the rename works on Windows too.
    platform::File live = std::move(file_);
    file_ = std::move(*placeholder);
    // Whatever happens below, the next line looks at the name again before it is written.
    checked_second_ = -1;
    std::error_code ec;
    std::filesystem::remove(with_suffix(path_, ".3"), ec);
    std::filesystem::rename(with_suffix(path_, ".2"), with_suffix(path_, ".3"), ec);
    std::filesystem::rename(with_suffix(path_, ".1"), with_suffix(path_, ".2"), ec);
    ec.clear();
    std::filesystem::rename(path_, with_suffix(path_, ".1"), ec);
    if (ec) {
        if (live.is_at(path_)) unchecked_.clear();
        return;
    }
    live.close();
    // Everything written so far is in the first backup now.
    unchecked_.clear();
    auto fresh = platform::File::open_append(path_);
    if (!fresh) return;
    file_ = std::move(*fresh);
    written_ = 0;
    std::filesystem::remove(with_suffix(path_, ".rotating"), ec);
}

void capture_output(std::shared_ptr<Logger> logger, std::string target, platform::ReadPipe stream) {
    capture_output(std::move(logger), std::move(target), std::move(stream), {}, {});
}

void capture_output(std::shared_ptr<Logger> logger, std::string target, platform::ReadPipe stream,
                    std::function<void(std::string_view)> on_line, std::function<void()> on_end) {
    std::thread([logger = std::move(logger), target = std::move(target), stream = std::move(stream),
                 on_line = std::move(on_line), on_end = std::move(on_end)]() mutable {
        auto emit = [&](const std::string& raw) {
            std::string line = sanitize_utf8(raw);
            logger->log(target, line);
            if (on_line) on_line(line);
        };
        constexpr std::size_t BUFFER = 8192;
        char buffer[BUFFER];
        std::string pending;
        for (;;) {
            long n = stream.read(buffer, BUFFER);
            if (n <= 0) break;
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            while (!chunk.empty()) {
                std::size_t nl = chunk.find('\n');
                if (nl == std::string_view::npos) {
                    pending.append(chunk);
                    break;
                }
                pending.append(chunk.substr(0, nl + 1));
                chunk.remove_prefix(nl + 1);
                emit(pending);
                pending.clear();
            }
        }
        if (!pending.empty()) emit(pending);
        if (on_end) on_end();
    }).detach();
}

}  // namespace orvessa
