/*
 * Converts a UTF-8 host name to ASCII through libidn2, returning library errors and empty results
 * as failures.
 */
#include <idn2.h>

#include <memory>

#include "platform/idna.h"

namespace orvessa::platform {

Expected<std::string> domain_to_ascii(const std::string& utf8_host) {
    char* raw = nullptr;
    int rc = idn2_to_ascii_8z(utf8_host.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_ALABEL_ROUNDTRIP);
    // Ownership is taken before the checks so that each return below frees the buffer.
    std::unique_ptr<char, void (*)(void*)> output(raw, idn2_free);
    if (rc != IDN2_OK) return fail(std::string("The host cannot be converted: ") + idn2_strerror(rc));
    if (output == nullptr || *output == '\0') return fail("The host is empty.");
    return std::string(output.get());
}

}  // namespace orvessa::platform
