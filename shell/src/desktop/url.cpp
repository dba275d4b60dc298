/*
 * Parses absolute URLs much as browsers do and derives the origin text used to compare them.
 * parse_url trims the text, splits off scheme, authority and path, and sends the host to one of
 * two parsers: the one for special schemes normalises domains and IPv4 numbers, the opaque one
 * only percent-encodes. Both share the IPv6 parser. Input that breaks a rule yields nothing rather
 * than a partly filled Url. User information, query and fragment are skipped and not kept in the
 * result. url_origin builds on the parsed form, so two spellings of one origin give the same
 * string.
 */
#include "desktop/url.h"

#include <array>
#include <utility>
#include <vector>

#include "platform/idna.h"

namespace orvessa {

namespace {

struct SpecialScheme {
    const char* name;
    int default_port;  // -1: none
};

// The schemes that take backslashes as slashes and get domain processing. The default ports decide
// which explicit port parse_url drops.
constexpr std::array<SpecialScheme, 6> SPECIAL_SCHEMES = {{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Compares exactly, so the scheme must already be in lower case. The pointer goes into the
// constant table and stays valid; null means the scheme is not special.
const SpecialScheme* special_scheme(std::string_view scheme) {
    for (const auto& s : SPECIAL_SCHEMES)
        if (scheme == s.name) return &s;
    return nullptr;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a hex digit, or -1 for anything else, including the '\0' that parse_ipv6 reads past
// its end.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%2541" gives "%41"
// and is not decoded again. A percent sign without two hex digits after it is copied as it is.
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

// Whether a label of the lower-case host begins with "xn--".
bool has_ace_label(std::string_view host) {
    // find stops on a dot and the loop's ++at steps past it to the next label. After a trailing
    // dot, at equals the size, which substr still accepts as an empty rest.
    for (std::size_t at = 0;; ++at) {
        if (host.substr(at).starts_with("xn--")) return true;
        at = host.find('.', at);
        if (at == std::string_view::npos) return false;
    }
}

// The domain-to-ASCII step of a host (UTS #46, non-transitional, as browsers do; see platform/idna.h).
// Nothing when the host cannot be converted.
std::optional<std::string> domain_to_ascii(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8) {
        if (c == '\0') return std::nullopt;
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    }
    std::string input(utf8);
    // Plain ASCII needs only lower case; the full processing would add the DNS rules (label lengths, hyphens)
    // that a URL's host does not follow.
    if (ascii) {
        for (char& c : input) c = ascii_lower(c);
        // An "xn--" label goes on to the full processing even in plain ASCII, because its encoded
        // content has to be checked.
        if (!has_ace_label(input)) return input.empty() ? std::nullopt : std::optional<std::string>(input);
    }
    auto converted = platform::domain_to_ascii(input);
    if (!converted) return std::nullopt;
    return std::move(*converted);
}

// Characters refused in both kinds of host. The percent sign is not among them, so an opaque host
// keeps its existing escapes.
bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Stricter set for domains, tested after percent-decoding: a '%' still present then is refused.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. Nothing when it is not a number; values beyond
// 32 bits are capped so that the range checks still fail them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // A bare "0x" counts as zero. A single "0" never gets here empty, since the octal prefix needs
    // two characters.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int d = hex_value(c);
        // A digit too large for the radix makes the part no number: "08" fails because 8 is not
        // octal.
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The cap lies above 2^32, the largest limit parse_ipv4 tests against, and keeps the next
        // multiplication far from overflowing 64 bits.
        if (value > 0x1FFFFFFFFull) value = 0x1FFFFFFFFull;
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. Empty parts
// are kept, and the views point into the caller's text.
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
    std::uint64_t limit = 1;
    // The last part's limit is 256 for four parts, 256^3 for two and 256^4 for one.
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

// Takes the text between the brackets and returns the shortened form with brackets. index is the
// next piece to fill; compress is the piece just after the "::", or -1 while none was seen.
std::optional<std::string> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> pieces{};
    int index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t k) -> char { return k < s.size() ? s[k] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++index;
    }
    while (p < s.size()) {
        if (index == 8) return std::nullopt;
        // A colon here is the second of a pair, as the first was consumed after the previous
        // piece. Only one "::" may occur, and it takes up at least one piece.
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
            // The digits were read as hex but belong to a decimal IPv4 tail, so they are read
            // again. The tail fills two pieces, hence index may be 6 at most.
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
                    // A leading zero is refused: after a 0 no further digit may follow in the same
                    // number.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one piece: 192.168 gives 192 * 256 + 168, which is
                // 0xC0A8. index moves on after the second and fourth number.
                pieces[static_cast<std::size_t>(index)] =
                    static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(index)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end is refused, while "1::" still has its second colon to read
            // here.
            if (p >= s.size()) return std::nullopt;
        } else if (p < s.size()) {
            return std::nullopt;
        }
        pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(value);
        ++index;
    }
    if (compress != -1) {
        // Moves the pieces after "::" to the end, leaving zeros in the gap. For "1::2", compress
        // is 2 and index 3, so one swap takes the 2 from piece 2 to piece 7.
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
        // Starting from a length of 1 leaves a lone zero written out, and the strict comparison
        // keeps the first of equally long runs.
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
            // The piece before the run has already written its own colon, so one more completes
            // the "::"; only a run at the very start needs both.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::uint16_t v = pieces[static_cast<std::size_t>(i)];
        std::string digits;
        // Runs at least once, so that a zero piece outside the shortened run prints "0".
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

// Host of a special scheme. Decoding comes before the character check, so an escaped delimiter is
// caught too: "a%2Fb" becomes "a/b" and is refused.
std::optional<std::string> parse_special_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    std::string decoded = percent_decode(input);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return std::nullopt;
    for (char c : *ascii)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// Host of any other scheme: letter case stays, nothing is decoded and numbers are not read as
// IPv4. Empty input gives an empty host.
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
        // Bytes outside printable ASCII are escaped one by one, so a two-byte UTF-8 character
        // becomes two escapes.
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

// Cuts control characters and spaces from both ends, and drops tabs and line breaks anywhere, so a
// URL broken across lines is joined again.
std::string trim_url_text(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// Needs a scheme, so relative references give nothing. The views used below point into the local
// text; what goes into the Url is copied.
std::optional<Url> parse_url(std::string_view raw) {
    std::string text = trim_url_text(raw);
    std::string_view s(text);
    if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < s.size() && (is_ascii_alpha(s[colon]) || is_ascii_digit(s[colon]) || s[colon] == '+' ||
                                s[colon] == '-' || s[colon] == '.'))
        ++colon;
    if (colon >= s.size() || s[colon] != ':') return std::nullopt;

    Url url;
    // Lower case first, because special_scheme and the comparisons below match exactly.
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
            // A colon with no digits after it is the same as no port.
            if (!port_text.empty()) {
                if (url.scheme == "file") return std::nullopt;
                std::uint32_t value = 0;
                for (char c : port_text) {
                    if (!is_ascii_digit(c)) return std::nullopt;
                    value = value * 10 + static_cast<std::uint32_t>(c - '0');
                    // Tested after each digit, so value cannot overflow however long the text is.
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
            // For file, "localhost" and an empty host mean the same and are stored as empty.
            url.host = *host == "localhost" ? "" : *host;
        } else {
            if (host_text.empty() && url.port) return std::nullopt;
            auto host = parse_opaque_host(host_text);
            if (!host) return std::nullopt;
            url.host = *host;
        }
        url.has_host = true;
    }

    std::size_t path_end = 0;
    while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
    url.path = std::string(rest.substr(0, path_end));
    // True for forms like "mailto:x", where the rest is plain text and not a path from a root.
    url.opaque_path = !has_authority && !special && (url.path.empty() || url.path.front() != '/');
    return url;
}

// Gives scheme, host and any non-default port, or nothing for file and non-special schemes other
// than blob. Callers must treat nothing as no origin, not as one that equals another.
std::optional<std::string> url_origin(const Url& url) {
    if (url.scheme == "blob") {
        // A blob URL belongs to the origin that made it.
        auto inner = parse_url(url.path);
        // Only http and https are followed, so a blob inside a blob gives nothing and the
        // recursion goes one level deep.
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

// Text that does not parse and a URL without an origin give the same empty result.
std::optional<std::string> url_origin(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    return url_origin(*url);
}

}  // namespace orvessa
