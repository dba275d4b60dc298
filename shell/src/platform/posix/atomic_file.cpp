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
}  // namespace orvessa::platform
