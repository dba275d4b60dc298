#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file.h"
#include "platform/text.h"

namespace orvessa::platform {

namespace {
std::string errno_text(int err) { return error_text_of(std::error_code(err, std::generic_category())); }
}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Expected<File> File::open_append(const std::filesystem::path& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fail(errno_text(errno));
    File f;
    f.fd_.reset(fd);
    return f;
}

Expected<File> File::open_truncate(const std::filesystem::path& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fail(errno_text(errno));
    File f;
    f.fd_.reset(fd);
    return f;
}

Expected<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(errno_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

bool File::write_all(std::string_view bytes) { return write_fully(fd_.get(), bytes); }

Status File::sync() {
    if (::fsync(fd_.get()) != 0) return fail(errno_text(errno));
    return {};
}

long ReadPipe::read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

Expected<PipeEnds> open_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_stdout(std::string_view bytes) { write_fully(STDOUT_FILENO, bytes); }

Status sync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    UniqueFd guard(fd);
    if (::fsync(fd) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace orvessa::platform
