#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/errno_text.h"
#include "platform/private_dir.h"
#include "platform/text.h"

namespace orvessa::platform {

Status create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask could have taken bits the owner needs.
        if (::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(errno));
        return {};
    }
    int err = errno;
    if (err == EEXIST) return {};
    if (err != ENOENT) return fail(errno_text(err));
    std::filesystem::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return fail(errno_text(err));
    if (auto made = create_private_directories(parent); !made) return made;
    if (::mkdir(dir.c_str(), 0700) != 0) {
        err = errno;
        if (err == EEXIST) return {};
        return fail(errno_text(err));
    }
    if (::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(errno));
    return {};
}

Expected<bool> make_own_dir_private(const std::filesystem::path& dir) {
    if (auto made = create_private_directories(dir); !made) return fail(made.error());
    struct stat info {};
    // A link the user set up in place of the folder (data on another disk) leads to the folder meant.
    if (::stat(dir.c_str(), &info) != 0) return fail(error_text_of(std::error_code(errno, std::generic_category())));
    if (!S_ISDIR(info.st_mode)) return fail(error_text_of(std::make_error_code(std::errc::not_a_directory)));
    // Another account's folder is not ours to change; what it lets others do is that account's choice.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return false;
    if (::chmod(dir.c_str(), 0700) != 0) return fail(error_text_of(std::error_code(errno, std::generic_category())));
    return true;
}

}  // namespace orvessa::platform
