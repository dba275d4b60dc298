/*
 * Fills the caller's buffer by looping over getrandom, since one call may return fewer bytes than
 * asked for; done counts those already placed, and an empty span succeeds without a call.
 */
#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "platform/random.h"
#include "platform/text.h"

namespace orvessa::platform {

Status fill_random(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("The system's random generator failed: " +
                        error_text_of(std::error_code(errno, std::generic_category())));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace orvessa::platform
