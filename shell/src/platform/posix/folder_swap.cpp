#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>

#include "platform/folder_swap.h"
#include "platform/posix/errno_text.h"

namespace orvessa::platform {

Expected<bool> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return fail(errno_text(errno));
    // No one-step swap here: three renames, with a gap in which neither name holds the old folder. It sits under
    // the parked name until the last rename.
    const std::filesystem::path parked = parked_folder(a);
    if (std::rename(a.c_str(), parked.c_str()) != 0) return fail(errno_text(errno));
    if (std::rename(b.c_str(), a.c_str()) != 0) {
        int err = errno;
        (void)std::rename(parked.c_str(), a.c_str());
        return fail(errno_text(err));
    }
    if (std::rename(parked.c_str(), b.c_str()) != 0) return fail(errno_text(errno));
    return false;
}

}  // namespace orvessa::platform
