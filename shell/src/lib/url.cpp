/*
 * Turns a URL's text into its parts and, from those, the origin string that one page can be
 * compared with another by. parse_url trims the text, reads the scheme, splits off the authority
 * and hands the host to one of two parsers: one for the schemes in the table, which yields a
 * lower-case ASCII name or an IP address, and one for other schemes, which only escapes bytes. A
 * failure at a step comes back as an empty optional and ends the parse, so no half-filled Url is
 * returned. url_origin works on the parsed result and relies on the normalising done there:
 * default ports already dropped, host already in its final spelling. Nothing here keeps state
 * between calls.
 */
#include "lib/url.h"

#include <array>
#include <vector>

namespace orvessa {

namespace {

struct SpecialScheme {
    const char* name;
    int default_port;  // -1: none
};

// The schemes that get the stricter host rules, backslashes read as slashes, and a default port to
// drop. The -1 of "file" can't equal a parsed port, which lies between 0 and 65535.
constexpr std::array<SpecialScheme, 6> SPECIAL_SCHEMES = {{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Expects the scheme in lower case already, as the comparison is exact. The pointer refers to the
// constant table and stays valid; null means the scheme follows the generic rules.
const SpecialScheme* special_scheme(std::string_view scheme) {
    for (const auto& s : SPECIAL_SCHEMES)
        if (scheme == s.name) return &s;
    return nullptr;
}

// These helpers spell out the ASCII ranges, so the result doesn't depend on the locale, and a byte
// of 0x80 or more, negative where char is signed, simply falls outside them.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The -1 also ends digit loops: parse_ipv6 reads '\0' past its end, which is no hex digit either.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept as it stands, so "a%4" stays "a%4" while "%41"
// becomes "A". The result is raw bytes that need not be valid UTF-8; domain_to_ascii checks that
// next.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Strict UTF-8 decoding; nothing on any invalid sequence (a host with one cannot be converted to ASCII).
std::optional<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b0 = static_cast<unsigned char>(s[i]);
        std::size_t need;
        char32_t cp;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
        } else {
            return std::nullopt;
        }
        // The last continuation byte sits at i + need, so a sequence cut off by the end of the
        // text fails here before the loop can read past it.
        if (i + need >= s.size()) return std::nullopt;
        for (std::size_t k = 1; k <= need; ++k) {
            unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF.
        if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += need + 1;
    }
    return out;
}

// The case folding and width mapping of the IDNA table for the scripts a host name realistically uses. A code
// point outside what is handled here is kept as it is, so the host still converts, just without folding.
// Nothing: the code point is not allowed in a host. U+0000 stands for "ignored".
std::optional<char32_t> map_idna(char32_t c) {
    // U+0000 is refused here, which leaves 0 free to mean "ignored" in the results below. The
    // zero-width joiners U+200C and U+200D are refused rather than ignored.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD || c == 0x200C || c == 0x200D) return std::nullopt;
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c < 0x80) return c;
    if (c == 0x00AD || c == 0x200B || c == 0x2060 || c == 0xFEFF || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
    // Ideographic and full-width full stops become '.', so domain_to_ascii must map the whole host
    // before it splits it into labels.
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) return '.';
    // The full-width forms lie 0xFEE0 above their ASCII twins: U+FF21 gives 0x41 'A', which is
    // then lowered to 'a'. Punctuation comes through as well, U+FF0F as '/', so forbidden
    // characters have to be looked for after the mapping.
    if (c >= 0xFF01 && c <= 0xFF5E) {
        char32_t ascii = c - 0xFEE0;
        return (ascii >= 'A' && ascii <= 'Z') ? ascii + 0x20 : ascii;
    }
    // The Latin-1 capitals sit 0x20 below their small letters; U+00D7 is the multiplication sign
    // in their midst and has no case.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    // Here capital and small letter alternate with the capital on the even number, U+010C to
    // U+010D. In the ranges of the next line the capital is the odd one, U+0139 to U+013A, so the
    // two can't be merged.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

// RFC 3492 Punycode.
constexpr std::uint32_t PUNY_BASE = 36, PUNY_TMIN = 1, PUNY_TMAX = 26, PUNY_SKEW = 38, PUNY_DAMP = 700,
                        PUNY_INITIAL_BIAS = 72, PUNY_INITIAL_N = 128;

// Picks the bias for the next number from the size of the last delta, so that typical deltas need
// few digits. The encoder and the decoder must call it with the same values at the same points, or
// they disagree on where a number ends. The points count includes the character just handled and
// so is at least 1, which keeps the division defined.
std::uint32_t puny_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / PUNY_DAMP : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((PUNY_BASE - PUNY_TMIN) * PUNY_TMAX) / 2) {
        delta /= PUNY_BASE - PUNY_TMIN;
        k += PUNY_BASE;
    }
    return k + (PUNY_BASE - PUNY_TMIN + 1) * delta / (delta + PUNY_SKEW);
}

// Digits 0 to 25 are 'a' to 'z' and 26 to 35 are '0' to '9'; punycode_decode reads them back the
// same way.
char puny_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Writes the ASCII characters first, then a '-' if there were any, then one variable-length number
// for each other character, giving its code point and position together. The caller adds the
// "xn--". For "bücher" the output starts as "bcher-" and the single number 745 adds "kva".
std::optional<std::string> punycode_encode(const std::u32string& input) {
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out.push_back(static_cast<char>(c));
    std::uint32_t basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0) out.push_back('-');
    std::uint32_t n = PUNY_INITIAL_N, delta = 0, bias = PUNY_INITIAL_BIAS;
    while (handled < input.size()) {
        // Each round takes the smallest code point not yet written. One exists, because handled is
        // still below the input's length.
        std::uint32_t m = 0xFFFFFFFF;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        // Skipping from n to m passes handled + 1 insertion positions for each code point between.
        // For "bücher" that is (252 - 128) * 6 = 744. The product is taken in 64 bits so that the
        // next line can see an overflow of the 32-bit delta.
        std::uint64_t grow = static_cast<std::uint64_t>(m - n) * (handled + 1);
        if (delta + grow > 0xFFFFFFFFull) return std::nullopt;
        delta += static_cast<std::uint32_t>(grow);
        n = m;
        for (char32_t c : input) {
            // Smaller characters are already in the output, and each one passed moves the
            // insertion position on by one: the 'b' before "ü" turns 744 into 745. A wrap to 0
            // means overflow.
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                std::uint32_t q = delta;
                // Writes q lowest digit first, with a threshold t that depends on the bias; a
                // digit below its t is the last. With 745 and bias 72, t is 1, 1 and then 26:
                // digits 10, 21 and 0, which are 'k', 'v' and 'a'.
                for (std::uint32_t k = PUNY_BASE;; k += PUNY_BASE) {
                    std::uint32_t t = k <= bias ? PUNY_TMIN : (k >= bias + PUNY_TMAX ? PUNY_TMAX : k - bias);
                    if (q < t) break;
                    out.push_back(puny_digit(t + (q - t) % (PUNY_BASE - t)));
                    q = (q - t) / (PUNY_BASE - t);
                }
                out.push_back(puny_digit(q));
                bias = puny_adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

// A label's "xn--" part decoded; nothing when it is not valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    // The last dash is the separator, as the ASCII part may hold dashes of its own. Without a dash
    // the whole input is digits.
    std::size_t last_dash = input.rfind('-');
    std::size_t pos = 0;
    if (last_dash != std::string_view::npos) {
        for (std::size_t i = 0; i < last_dash; ++i) {
            if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
            out.push_back(static_cast<unsigned char>(input[i]));
        }
        pos = last_dash + 1;
    }
    std::uint64_t n = PUNY_INITIAL_N, i = 0;
    std::uint32_t bias = PUNY_INITIAL_BIAS;
    while (pos < input.size()) {
        // old_i lets the bias be computed from this number alone, since i carries on from the
        // previous insertion position.
        std::uint64_t old_i = i, w = 1;
        for (std::uint32_t k = PUNY_BASE;; k += PUNY_BASE) {
            if (pos >= input.size()) return std::nullopt;
            char c = input[pos++];
            std::uint32_t digit;
            if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
            else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
            else if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0' + 26);
            else return std::nullopt;
            // Neither i nor w exceeds 32 bits when the sum is formed, and digit is at most 35, so
            // the 64-bit arithmetic can't wrap before the limit is checked.
            i += digit * w;
            if (i > 0xFFFFFFFFull) return std::nullopt;
            std::uint32_t t = k <= bias ? PUNY_TMIN : (k >= bias + PUNY_TMAX ? PUNY_TMAX : k - bias);
            if (digit < t) break;
            w *= PUNY_BASE - t;
            if (w > 0xFFFFFFFFull) return std::nullopt;
        }
        std::uint32_t length = static_cast<std::uint32_t>(out.size()) + 1;
        bias = puny_adapt(static_cast<std::uint32_t>(i - old_i), length, old_i == 0);
        // One number holds both the step in code point and the position. For "bcher-kva" i is 745
        // and length 6: n becomes 128 + 124 = 252, "ü", and i becomes 1, the place after the 'b'.
        n += i / length;
        i %= length;
        // Checked before the insertion, so the decoded text never holds a surrogate or a value
        // beyond Unicode.
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// An "xn--" label must decode to text that is already in its mapped form: a disguised control character or
// capital letter is not a host.
bool punycode_label_valid(std::string_view encoded) {
    auto decoded = punycode_decode(encoded);
    if (!decoded) return false;
    for (char32_t c : *decoded) {
        auto mapped = map_idna(c);
        // The comparison also turns away ignored characters, whose mapping is 0. A '.' maps to
        // itself and so needs its own test: a label can't contain the separator.
        if (!mapped || *mapped != c || c == '.') return false;
    }
    return true;
}

// Decodes, maps, then splits at dots and converts label by label. Empty labels pass through, so
// "a..b" and a trailing dot are kept; a host of which nothing remains after the mapping, such as
// one made of soft hyphens alone, fails.
std::optional<std::string> domain_to_ascii(std::string_view utf8) {
    auto decoded = decode_utf8(utf8);
    if (!decoded) return std::nullopt;
    std::u32string mapped;
    for (char32_t c : *decoded) {
        auto m = map_idna(c);
        if (!m) return std::nullopt;
        if (*m != 0) mapped.push_back(*m);
    }
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = mapped.find(U'.', start);
        std::u32string label = mapped.substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
        bool ascii = true;
        for (char32_t c : label)
            if (c >= 0x80) ascii = false;
        if (ascii) {
            std::string text;
            for (char32_t c : label) text.push_back(static_cast<char>(c));
            // The mapping has lowered the letters already, so a label written "XN--" is caught by
            // this test too.
            if (text.size() >= 4 && text.compare(0, 4, "xn--") == 0 && !punycode_label_valid(text.substr(4)))
                return std::nullopt;
            out += text;
        } else {
            auto encoded = punycode_encode(label);
            if (!encoded) return std::nullopt;
            out += "xn--";
            out += *encoded;
        }
        if (dot == std::u32string::npos) break;
        out.push_back('.');
        start = dot + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// '%' is refused here but not for opaque hosts, where it may be part of an escape that is kept. In
// a domain the escapes are already decoded, so a '%' left over was not a valid one, was itself
// escaped, or came from a full-width form.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. Nothing when it is not a number; values beyond
// 32 bits are capped so that the range checks still fail them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // The prefix is cut off before the digits are read. "0x" alone therefore counts as 0, a single
    // "0" is decimal, and "08" is no number, as 8 is not an octal digit.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Capping after each digit keeps the next multiplication far from the 64-bit limit,
        // however long the text, and the cap stays above the largest limit parse_ipv4 uses, 256^4.
        if (value > 0x1FFFFFFFFull) value = 0x1FFFFFFFFull;
    }
    return value;
}

// Returns at least one part, an empty one for empty text, so callers may use back() without a
// check. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last)
        if (!is_ascii_digit(c)) digits = false;
    return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills the bytes the others leave, so its limit is 256^(5 - count). In
    // "127.1" it may take three bytes: the address is (127 << 24) + 1.
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out.push_back('.');
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

// Takes the text between the brackets and returns it with brackets, in the shortest lower-case
// form. index is the next piece to fill; compress is the index just after a "::", or -1 without
// one. Pieces after the "::" are first stored right behind it and moved to the end later.
std::optional<std::string> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> pieces{};
    int index = 0;
    int compress = -1;
    std::size_t p = 0;
    // Reading past the end gives '\0', which matches no digit, colon or dot, so the look-ahead
    // needs no bounds checks.
    auto at = [&](std::size_t k) -> char { return k < s.size() ? s[k] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" takes up a piece itself, so it stands for at least one zero.
        compress = ++index;
    }
    while (p < s.size()) {
        if (index == 8) return std::nullopt;
        // The colon after a piece is consumed further down, so one found here is the second of a
        // "::". Only one is allowed, or the number of zeros each stands for would be unclear.
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && hex_value(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The first number of a dotted IPv4 tail has been read as hex by now, so step back and
            // read it again as decimal. The tail fills two pieces, hence index may be 6 at most.
            p -= static_cast<std::size_t>(length);
            if (index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (p < s.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                pieces[static_cast<std::size_t>(index)] =
                    static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(index)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end promises a piece that doesn't come. "1::" gets past this,
            // since its second colon is still unread.
            if (p >= s.size()) return std::nullopt;
        } else if (p < s.size()) {
            return std::nullopt;
        }
        pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(value);
        ++index;
    }
    // Moves the pieces after the "::" to the end, last one first, leaving zeros in the gap. For
    // "::1" compress is 1 and index 2, so one swap carries the 1 from piece 1 to piece 7. Without
    // a "::" all eight pieces must have been given.
    if (compress != -1) {
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(index)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return std::nullopt;
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static const char* HEX = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // After a written piece its own colon is already there, so one more completes the
            // "::"; at the very start both are needed. The pieces 1,0,0,2,0,0,0,3 come out as
            // "1:0:0:2::3".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::uint16_t v = pieces[static_cast<std::size_t>(i)];
        std::string digits;
        do {
            digits.insert(digits.begin(), HEX[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += digits;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

std::optional<std::string> parse_special_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // The order matters: escapes are decoded before the mapping, and the forbidden characters and
    // the IPv4 form are tested on the mapped text. Otherwise an escaped or full-width '/' or digit
    // would get past those tests.
    std::string decoded = percent_decode(input);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return std::nullopt;
    for (char c : *ascii)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// For schemes outside the table the host keeps its case, is not read as a domain or IPv4 address,
// and may be empty. Control characters and bytes from 0x7F up are escaped one by one, so "ü" in
// UTF-8 becomes "%C3%BC".
std::optional<std::string> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    std::string out;
    static const char* HEX = "0123456789ABCDEF";
    for (char ch : input) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (is_forbidden_host_char(c)) return std::nullopt;
        if (c <= 0x1F || c >= 0x7F) {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace

std::string trim_url_text(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    // Runs over the whole text, so a line break inside the scheme or host doesn't split it:
    // "ht\ntps:" reads as "https:". Spaces inside are kept.
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

std::optional<Url> parse_url(std::string_view raw) {
    std::string text = trim_url_text(raw);
    // The views below all point into this local copy, so what goes into the Url has to be copied
    // out as strings.
    std::string_view s(text);
    if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < s.size() && (is_ascii_alpha(s[colon]) || is_ascii_digit(s[colon]) || s[colon] == '+' ||
                                s[colon] == '-' || s[colon] == '.'))
        ++colon;
    if (colon >= s.size() || s[colon] != ':') return std::nullopt;

    Url url;
    for (char c : s.substr(0, colon)) url.scheme.push_back(ascii_lower(c));
    std::string_view rest = s.substr(colon + 1);
    const SpecialScheme* special = special_scheme(url.scheme);

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special && url.scheme != "file") {
        // A special scheme always has an authority, however many slashes (of either kind) precede it.
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (special) {
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            has_authority = true;
        }
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
            if (authority.empty()) return std::nullopt;
        }
        // The port separator is the first colon outside an IPv6 literal.
        std::size_t port_colon = std::string_view::npos;
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            else if (authority[i] == ']') in_brackets = false;
            else if (authority[i] == ':' && !in_brackets) {
                port_colon = i;
                break;
            }
        }
        std::string_view host_text = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            std::string_view port_text = authority.substr(port_colon + 1);
            // A colon with nothing after it counts as no port given.
            if (!port_text.empty()) {
                if (url.scheme == "file") return std::nullopt;
                std::uint32_t value = 0;
                for (char c : port_text) {
                    if (!is_ascii_digit(c)) return std::nullopt;
                    value = value * 10 + static_cast<std::uint32_t>(c - '0');
                    // Tested at each digit, so a long run of digits can't overflow the value.
                    // Leading zeros do no harm: "0443" is 443.
                    if (value > 65535) return std::nullopt;
                }
                if (!special || special->default_port != static_cast<int>(value))
                    url.port = static_cast<std::uint16_t>(value);
            }
        }
        if (special && url.scheme != "file") {
            if (host_text.empty()) return std::nullopt;
            auto host = parse_special_host(host_text);
            if (!host) return std::nullopt;
            url.host = *host;
        } else if (special) {
            auto host = host_text.empty() ? std::optional<std::string>("") : parse_special_host(host_text);
            if (!host) return std::nullopt;
            // For files "localhost" means the same as no host, so both are stored as an empty one.
            url.host = *host == "localhost" ? "" : *host;
        } else {
            if (host_text.empty() && url.port) return std::nullopt;
            auto host = parse_opaque_host(host_text);
            if (!host) return std::nullopt;
            url.host = *host;
        }
        // True for an empty host as well: it records that there was an authority, which host alone
        // can't show.
        url.has_host = true;
    }

    std::size_t path_end = 0;
    while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
    url.path = std::string(rest.substr(0, path_end));
    // Only a scheme outside the table without "//" can have an opaque path: "mailto:x" has one,
    // "foo:/x" doesn't.
    url.opaque_path = !has_authority && !special && (url.path.empty() || url.path.front() != '/');
    return url;
}

std::optional<std::string> url_origin(const Url& url) {
    if (url.scheme == "blob") {
        // A blob URL belongs to the origin that made it.
        auto inner = parse_url(url.path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return url_origin(*inner);
        return std::nullopt;
    }
    const SpecialScheme* special = special_scheme(url.scheme);
    if (!special || url.scheme == "file" || !url.has_host) return std::nullopt;
    std::string out = url.scheme;
    out += "://";
    out += url.host;
    if (url.port) {
        out += ':';
        out += std::to_string(*url.port);
    }
    return out;
}

std::optional<std::string> url_origin(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    return url_origin(*url);
}

}  // namespace orvessa
