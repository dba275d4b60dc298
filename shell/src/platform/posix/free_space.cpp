/*
 * Asks statvfs how many bytes unprivileged users can still fill.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/free_space.h"
#include "platform/posix/errno_text.h"

namespace orvessa::platform {

Expected<std::uint64_t> free_space(const std::filesystem::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return fail(errno_text(errno));
    // f_bavail counts units of f_frsize; both are widened before multiplying, so narrower fields
    // cannot overflow.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace orvessa::platform
