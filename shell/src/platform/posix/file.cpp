/*
 * Wraps POSIX descriptors: files opened for appending or from empty, pipes, the standard streams
 * and directory syncing. A UniqueFd owns each descriptor that a File or pipe end holds, and closes
 * the old one when given another. File writes and standard output share one loop that finishes
 * partial writes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/regular_file.h"
#include "platform/text.h"

namespace orvessa::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Expected<File> File::open_append(const std::filesystem::path& path, unsigned mode) {
    auto fd = posix::open_regular(path, O_WRONLY | O_CREAT | O_APPEND, mode);
    if (!fd) return fail(fd.error());
    File f;
    f.fd_ = std::move(*fd);
    return f;
}

Expected<File> File::open_truncate(const std::filesystem::path& path, unsigned mode) {
    auto fd = posix::open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd) return fail(fd.error());
    File f;
    f.fd_ = std::move(*fd);
    return f;
}

// Device and inode together identify a file, so this turns false once the path is renamed away,
// replaced or removed while the descriptor still refers to the old file.
bool File::is_at(const std::filesystem::path& path) const {
    struct stat open_file {}, named {};
    if (::fstat(fd_.get(), &open_file) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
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
        // A signal is not an end: only 0 (all write ends closed) or a real error, as -1, reaches
        // the caller.
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

Expected<PipeEnds> open_pipe() {
    int fds[2];
    // Close-on-exec keeps a started program from inheriting the write end, which would hold back
    // the reader's end of file.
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
        // write may take only part: 4 of 10 bytes leave 6 for the next round. On failure errno
        // stays set for the caller's message.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_stdout(std::string_view bytes) { write_fully(STDOUT_FILENO, bytes); }

// A closed number from 0 to 2 would go to the next file opened, which would then receive whatever
// is printed.
void fill_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, since the lower ones are open by now.
        int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

bool stdout_goes_nowhere() {
    struct stat out {};
    // A closed standard output counts as nowhere too.
    if (::fstat(STDOUT_FILENO, &out) != 0) return true;
    struct stat null_device {};
    if (!S_ISCHR(out.st_mode) || ::stat("/dev/null", &null_device) != 0) return false;
    // Device numbers are compared, not paths, so another node for the same null device also
    // matches.
    return S_ISCHR(null_device.st_mode) && out.st_rdev == null_device.st_rdev;
}

// Syncing a file does not cover its name; a new or renamed entry survives a crash only once its
// directory is synced.
Status sync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    UniqueFd guard(fd);
    if (::fsync(fd) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace orvessa::platform
