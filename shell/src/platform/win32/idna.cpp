// Windows has IdnToAscii, but it follows IDNA2008 on Windows and IDNA2003 under Wine, not the non-transitional
// UTS #46 processing that browsers apply: "faß.de" would become "fass.de", another host than the one a browser
// reaches. A navigation check that compares hosts must not be told a different host, so here a host that needs
// the conversion is refused rather than converted differently.
#include "platform/idna.h"

namespace orvessa::platform {

Expected<std::string> domain_to_ascii(const std::string&) {
    return fail("The host cannot be converted: international domain names are not supported on this system.");
}

}  // namespace orvessa::platform
