/*
 * Narrows the process umask to 077 and remembers the mask it replaced, so that a chosen file can
 * later get the mode that mask would have given it.
 */
#include "platform/file_mode.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/errno_text.h"

namespace orvessa::platform {

namespace {

constexpr int NO_MASK = -1;
std::atomic<int> session_mask{NO_MASK};

}  // namespace

void keep_new_files_private() {
    mode_t before = ::umask(077);
    // A second call must not take 077 for the session's mask.
    int expected = NO_MASK;
    session_mask.compare_exchange_strong(expected, static_cast<int>(before));
}

std::optional<unsigned> session_umask() {
    int mask = session_mask.load();
    if (mask == NO_MASK) return std::nullopt;
    return static_cast<unsigned>(mask);
}

Status give_session_mode(const std::filesystem::path& file) {
    auto mask = session_umask();
    // Without a recorded mask the file keeps its mode, and that counts as success.
    if (!mask) return {};
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return fail(errno_text(errno));
    // lstat reports a symbolic link itself, so a link is left alone here; chmod would follow it to
    // its target.
    if (!S_ISREG(info.st_mode)) return {};
    // A session mask of 022 gives 0644, one of 077 gives 0600.
    if (::chmod(file.c_str(), static_cast<mode_t>(0666 & ~*mask)) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace orvessa::platform
