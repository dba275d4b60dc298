#pragma once
// The domain-to-ASCII step of a URL's host: UTS #46 processing, non-transitional as browsers do.
#include <string>

#include "platform/expected.h"

namespace orvessa::platform {

// Maps, case-folds and normalises a host (UTF-8), checks its labels and writes Punycode. An "xn--" label must
// survive the round trip, so a disguised capital or control character is no host. The error says why the host
// cannot be converted (invalid UTF-8, a label the rules refuse, or no conversion on this system).
Expected<std::string> domain_to_ascii(const std::string& utf8_host);

}  // namespace orvessa::platform
