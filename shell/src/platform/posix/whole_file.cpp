/*
 * Moves whole files between disk and memory through a descriptor that open_regular hands over only
 * for a regular file. Both directions turn a failed system call into an error carrying the
 * system's text, and UniqueFd closes the descriptor on the early returns.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/regular_file.h"
#include "platform/text.h"
#include "platform/whole_file.h"

namespace orvessa::platform {

Expected<std::string> read_file_bytes(const std::filesystem::path& path) {
    auto opened = posix::open_regular(path, O_RDONLY);
    if (!opened) return fail(opened.error());
    UniqueFd fd = std::move(*opened);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // Only a zero read ends the loop, so short reads are harmless and an empty file gives an
        // empty string.
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    // Existing content is dropped here, before the first new byte is written.
    auto opened = posix::open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!opened) return fail(opened.error());
    UniqueFd fd = std::move(*opened);
    if (!write_fully(fd.get(), bytes)) return fail(errno_text(errno));
    // A full disk may only show when the descriptor is closed.
    if (::close(fd.release()) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace orvessa::platform
