#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file.h"
#include "platform/file_copy.h"
#include "platform/posix/errno_text.h"
#include "platform/text.h"

namespace orvessa::platform {

namespace {

// Errors that mean "this way is not offered here", after which the next way is tried.
bool not_offered(int err) {
    return err == EOPNOTSUPP || err == ENOTTY || err == EXDEV || err == EINVAL || err == ENOSYS || err == EPERM ||
           err == ETXTBSY || err == EBADF;
}

// copy_file_range until the end; false when the system does not offer it for these files, or when it stops
// before the end: no server writes while a cluster is copied, so a short count means the file system did not
// copy, not that the file shrank. The plain copy then starts over. An error text when it failed midway.
Expected<bool> kernel_copy(int in, int out, std::uint64_t size) {
    std::uint64_t done = 0;
    while (done < size) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done == 0 && not_offered(errno)) return false;
            return fail(errno_text(errno));
        }
        if (n == 0) return false;
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

Status plain_copy(int in, int out) {
    if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0)
        return fail(errno_text(errno));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) return {};
        if (!write_fully(out, std::string_view(buffer, static_cast<std::size_t>(n)))) return fail(errno_text(errno));
    }
}

Expected<CopyMethod> fill_copy(int in, int out, std::uint64_t size) {
    if (::ioctl(out, FICLONE, in) == 0) return CopyMethod::reflink;
    if (!not_offered(errno)) return fail(errno_text(errno));
    auto copied = kernel_copy(in, out, size);
    if (!copied) return fail(copied.error());
    if (*copied) return CopyMethod::kernel_copy;
    if (auto ok = plain_copy(in, out); !ok) return fail(ok.error());
    return CopyMethod::plain_copy;
}

}  // namespace

Expected<CopyMethod> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in.valid()) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(errno_text(EINVAL));
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
    if (!out.valid()) return fail(errno_text(errno));
    // The umask must not narrow what the server expects of its own files.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(errno_text(errno));

    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto method = fill_copy(in.get(), out.get(), size);
    if (!method) return method;
    // Whatever way served, the copy is only taken for whole when it holds as many bytes as the original.
    struct stat made {};
    if (::fstat(out.get(), &made) != 0) return fail(errno_text(errno));
    if (static_cast<std::uint64_t>(made.st_size) != size)
        return fail("the copy holds " + std::to_string(made.st_size) + " of its " + std::to_string(size) + " bytes");
    return method;
}

bool copies_share_blocks(const std::filesystem::path& sample, const std::filesystem::path& dir) {
    UniqueFd in(::open(sample.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in.valid()) return false;
    // A file with no name: nothing is left behind, whatever happens.
    UniqueFd out(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!out.valid()) return false;
    return ::ioctl(out.get(), FICLONE, in.get()) == 0;
}

Status sync_file_system(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!fd.valid()) return fail(errno_text(errno));
    if (::syncfs(fd.get()) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace orvessa::platform
