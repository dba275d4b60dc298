/*
 * Checks, repairs, trims and converts text, working on UTF-8 bytes directly. Validation and repair
 * share one scanner that reports either the length of a good sequence or how many bytes a bad one
 * covers, so both agree on what is invalid. Wide strings are joined into code points and encoded
 * one at a time, and the path functions pick their conversion by overload on the native string
 * type. The trimming functions return views into the caller's text, which must outlive them.
 */
#include "platform/text.h"

#include <charconv>

namespace orvessa {
namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 when it is invalid (maximal subpart rule in repair).
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t* invalid_length) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    *invalid_length = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    // lo and hi bound the second byte only. The narrowed ranges below shut out overlong forms (E0
    // 80, F0 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Input that ends mid-sequence counts as one bad unit: a final E2 82 stops at k = 2, so
        // repair writes a single U+FFFD for both bytes.
        if (i + k >= s.size()) {
            *invalid_length = k;
            return 0;
        }
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, so it is examined again as a possible start: in E2 41
        // only E2 is replaced and the letter A survives.
        if (b < l || b > h) {
            *invalid_length = k;
            return 0;
        }
    }
    return need + 1;
}

// Needs i inside s. Sets len to the length of the space character found; it is meaningful only
// when the answer is true.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t* len) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    *len = 1;
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return true;
    // Past the end this yields 0, which matches none of the bytes compared below, so a truncated
    // sequence is never taken for a space.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
        *len = 2;
        return true;
    }
    if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {
        *len = 3;
        return true;
    }
    // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F; the zero-width space U+200B is not
    // trimmed.
    if (b == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
        *len = 3;
        return true;
    }
    if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {
        *len = 3;
        return true;
    }
    if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {
        *len = 3;
        return true;
    }
    return false;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        std::size_t n = valid_sequence_length(bytes, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        std::size_t n = valid_sequence_length(bytes, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // bad is at least 1, so the loop always advances.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len;
        if (!is_unicode_space(text, start, &len)) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last character.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        std::size_t len;
        // The space must reach exactly to end. With the bytes 20 80, k steps back to 20, but k + 1
        // is not end, so the stray 80 stops the trim.
        if (!is_unicode_space(text, k, &len) || k + len != end) break;
        end = k;
    }
    return text.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Does not check c: surrogates and values above U+10FFFF must be replaced beforehand, as
// wide_to_utf8 does. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {
// The two kinds of native path string; the build uses the one its system has.
[[maybe_unused]] std::string native_to_utf8(const std::string& native) { return sanitize_utf8(native); }
[[maybe_unused]] std::string native_to_utf8(const std::wstring& native) { return wide_to_utf8(native); }
[[maybe_unused]] std::string native_bytes(const std::string& native) { return native; }
[[maybe_unused]] std::string native_bytes(const std::wstring& native) { return wide_to_utf8(native); }
}  // namespace

std::string wide_to_utf8(std::wstring_view text) {
    constexpr char32_t REPLACEMENT = 0xFFFD;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto unit = static_cast<char32_t>(text[i]);
        // A high surrogate in last place, or one without a low surrogate after it, falls through
        // and is replaced alone; the next unit is still read by itself.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
            auto low = static_cast<char32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
        append_utf8(out, surrogate || unit > 0x10FFFF ? REPLACEMENT : unit);
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) { return native_to_utf8(path.native()); }

// Unlike path_text, makes no repair where paths are bytes, so a name that is not valid UTF-8 still
// identifies its file.
std::string path_bytes(const std::filesystem::path& path) { return native_bytes(path.native()); }

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Only one sign is dropped: "++5" then fails the digit check and a lone "+" is left empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow through ec: 4294967295 is accepted, 4294967296 is not.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string error_text_of(const std::error_code& ec) { return ec.message(); }

}  // namespace orvessa
