/*
 * Lower-cases UTF-8 text by decoding each code point, mapping it through a wide-character facet
 * and encoding the result again. The decoder relies on the sanitising before it: it does not check
 * continuation bytes itself.
 */
#include "platform/lower_case.h"

#include <locale>
#include <stdexcept>

#include "platform/text.h"

namespace orvessa::platform {

namespace {

const std::locale& unicode_locale() {
    static const std::locale loc = [] {
        try {
            // The constructor throws when the system has no such locale.
            return std::locale("C.UTF-8");
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return loc;
}

}  // namespace

// Character by character, with the Unicode case tables of the C.UTF-8 locale: the user's own locale is never
// consulted.
std::string lower_case(std::string_view input) {
    const std::string text = sanitize_utf8(input);
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(unicode_locale());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + len > text.size()) len = text.size() - i;
        // The lead byte gives its payload bits, each further byte six more: C3 84 gives 3, then 3
        // << 6 | 4 = C4, which maps to E4.
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        append_utf8(out, static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(c))));
        i += len;
    }
    return out;
}

}  // namespace orvessa::platform
