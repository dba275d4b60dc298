#include "platform/posix/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/errno_text.h"

namespace orvessa::platform::posix {

Expected<UniqueFd> open_regular(const std::filesystem::path& path, int flags, unsigned mode) {
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a peer; it means nothing to a regular file.
    UniqueFd fd(::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
    if (!fd.valid()) {
        // A FIFO opened for writing with nobody reading it.
        if (errno == ENXIO) return fail(NOT_A_REGULAR_FILE);
        return fail(errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(NOT_A_REGULAR_FILE);
    int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0)
        return fail(errno_text(errno));
    if (truncate && ::ftruncate(fd.get(), 0) != 0) return fail(errno_text(errno));
    return fd;
}

}  // namespace orvessa::platform::posix
