#include "supervision/leftovers.h"

#include <charconv>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/lower_case.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "supervision/process.h"

namespace orvessa {

namespace {

// A pid file is a handful of digits; anything much larger is not one.
constexpr std::size_t PID_FILE_MAX_BYTES = 64 * 1024;
constexpr std::chrono::milliseconds GONE_POLL{100};
constexpr std::chrono::milliseconds PORT_POLL{200};
constexpr std::chrono::seconds LEFTOVER_GONE_WAIT{10};
constexpr std::chrono::seconds LEFTOVER_PORT_WAIT{10};

std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? p : c;
}

void wait_for_port(std::uint16_t port, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!platform::port_is_free(port)) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(PORT_POLL);
    }
}

}  // namespace

ProcessProbe probe_process(std::uint32_t pid) {
    auto probe = platform::probe_image(pid);
    switch (probe.state) {
        case platform::ImageState::Image:
            return ProbeImage{std::move(probe.path)};
        case platform::ImageState::Unreadable:
            return ProbeUnreadable{};
        case platform::ImageState::Gone:
            break;
    }
    return ProbeGone{};
}

bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Two files that exist are the same program exactly when they are the same file; names can differ
    // through links, and equal names in another letter case are different files here.
    std::error_code ea, eb;
    if (std::filesystem::exists(a, ea) && std::filesystem::exists(b, eb)) {
        std::error_code ec;
        bool same = std::filesystem::equivalent(a, b, ec);
        if (!ec) return same;
    }
    return platform::lower_case(path_text(canonical_or_same(a))) ==
           platform::lower_case(path_text(canonical_or_same(b)));
}

bool wait_until_gone(std::uint32_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::holds_alternative<ProbeGone>(probe_process(pid))) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(GONE_POLL);
    }
}

std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& path) {
    auto bytes = platform::read_small_file(path, PID_FILE_MAX_BYTES);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return parse_u32(trim_unicode(*bytes));
}

std::string pid_record_text(const PidRecord& record) {
    std::string text = std::to_string(record.pid);
    if (record.start_time) text += "\n" + std::to_string(*record.start_time);
    return text;
}

std::optional<PidRecord> read_pid_record(const std::filesystem::path& path) {
    auto bytes = platform::read_small_file(path, PID_FILE_MAX_BYTES);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    std::string_view text = trim_unicode(*bytes);
    const std::size_t nl = text.find('\n');
    auto pid = parse_u32(trim_unicode(text.substr(0, nl)));
    if (!pid) return std::nullopt;
    if (nl == std::string_view::npos) return PidRecord{*pid, std::nullopt};
    std::string_view start = trim_unicode(text.substr(nl + 1));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(start.data(), start.data() + start.size(), value);
    if (start.empty() || start.front() == '-' || ec != std::errc() || end != start.data() + start.size())
        return std::nullopt;
    return PidRecord{*pid, value};
}

PidRecord record_of(std::uint32_t pid) { return PidRecord{pid, platform::process_start_time(pid)}; }

std::optional<std::filesystem::path> recorded_process_program(const PidRecord& record,
                                                              const std::vector<std::filesystem::path>& programs) {
    auto probe = probe_process(record.pid);
    const auto* image = std::get_if<ProbeImage>(&probe);
    if (image == nullptr) return std::nullopt;
    for (const auto& program : programs) {
        if (!same_executable(image->path, program)) continue;
        // After a reboot the same pid may run the same program for someone else (another project's node, another
        // data folder's server). Read after the program, so a pid that changed hands in between shows another
        // start.
        if (record.start_time && platform::process_start_time(record.pid) != record.start_time) return std::nullopt;
        return program;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_program_in(const std::filesystem::path& program,
                                                     std::string_view search_path) {
    if (program.empty()) return std::nullopt;
    if (program.is_absolute() || std::distance(program.begin(), program.end()) > 1) return program;
    const char separator = platform::search_path_separator();
    while (true) {
        std::size_t colon = search_path.find(separator);
        std::string_view entry = search_path.substr(0, colon);
        // An empty entry would mean the current folder to a shell; a program the shell trusts is not looked
        // for there.
        if (!entry.empty()) {
            for (const auto& name : platform::program_file_names(program)) {
                std::filesystem::path candidate = std::filesystem::path(std::string(entry)) / name;
                std::error_code ec;
                if (std::filesystem::is_regular_file(candidate, ec)) {
                    auto absolute = std::filesystem::absolute(candidate, ec);
                    return ec ? candidate : absolute;
                }
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

std::optional<std::filesystem::path> find_program_on_path(const std::filesystem::path& program) {
    if (program.is_absolute() || std::distance(program.begin(), program.end()) > 1) return program;
    auto search_path = platform::env_var("PATH");
    if (!search_path) return std::nullopt;
    return find_program_in(program, *search_path);
}

void end_leftover_child(const std::string& name, std::uint16_t port, const std::filesystem::path& run_dir,
                        const std::filesystem::path& node, const std::shared_ptr<Logger>& logger) {
    const std::filesystem::path pid_file = run_dir / (name + ".pid");
    auto record = read_pid_record(pid_file);
    if (!record) {
        remove_file_quietly(pid_file);
        return;
    }
    const std::uint32_t pid = record->pid;
    // Only a process that runs our Node.js program is ours: the id may since have gone to anything else. In the
    // development configuration the program is the system's node, which other projects run too.
    auto node_path = find_program_on_path(node);
    if (!node_path || !recorded_process_program(*record, {*node_path})) {
        remove_file_quietly(pid_file);
        return;
    }
    if (logger)
        logger->log("supervisor",
                    "ending the " + name + " an earlier run left running (pid " + std::to_string(pid) + ")");
    kill_process_tree(pid);
    wait_until_gone(pid, LEFTOVER_GONE_WAIT);
    remove_file_quietly(pid_file);
    wait_for_port(port, LEFTOVER_PORT_WAIT);
}

}  // namespace orvessa
