#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/regular_file.h"
#include "platform/text.h"

namespace orvessa::platform {

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // O_NOFOLLOW: a link planted under the temporary name must not redirect the write elsewhere.
    auto opened = posix::open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (!opened) return fail(opened.error());
    UniqueFd fd = std::move(*opened);
    // A leftover temporary file keeps its old mode through O_TRUNC, and the umask may narrow a new one.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno_text(errno));
    if (!write_fully(fd.get(), bytes)) return fail(errno_text(errno));
    if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
    if (::close(fd.release()) != 0) return fail(errno_text(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_text(errno));
    std::filesystem::path dir = path.parent_path();
    return sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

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

}  // namespace orvessa::platform
