/*
 * Fills a buffer with random bytes from the kernel's generator and reports this process's id.
 */
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/db_support.h"
#include "platform/text.h"

namespace orvessa::platform {

Status db_random_bytes(std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::getrandom(buffer + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error_text_of(std::error_code(errno, std::generic_category())));
        }
        // getrandom may deliver less than asked: 300 of 512 bytes leave 212 for the next round.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace orvessa::platform
