#include "secrets/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/text.h"

namespace orvessa {

namespace {

constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* INVALID_CODE_POINT = "invalid unicode code point";
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_STRING = "key must be a string";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The shortest text that reads back as the same double: plain decimals while they stay short (with ".0" on whole
// numbers), scientific notation beyond that ("1e100", "1.5e-7").
std::string format_float(double value) {
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return "NaN";
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    bool negative_exp = exp_text.front() == '-';
    if (exp_text.front() == '+' || exp_text.front() == '-') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (negative_exp) exponent = -exponent;

    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
    const int k = kk - length;
    if (0 <= k && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

struct Number {
    enum Kind { UNSIGNED, SIGNED, FLOAT } kind = UNSIGNED;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;

    std::string unexpected(bool quote) const {
        switch (kind) {
            case UNSIGNED: return quote ? "integer `" + std::to_string(unsigned_value) + "`" : "integer";
            case SIGNED: return quote ? "integer `" + std::to_string(signed_value) + "`" : "integer";
            case FLOAT: break;
        }
        return quote ? "floating point `" + format_float(float_value) + "`" : "floating point";
    }
};

std::string_view expectation_of(JsonFieldKind kind) {
    switch (kind) {
        case JsonFieldKind::U32: return "u32";
        case JsonFieldKind::BOOLEAN: return "a boolean";
        case JsonFieldKind::STRING: break;
    }
    return "a string";
}

// The reader keeps one failure; every step returns false once it is set. A failure raised without a position (a
// missing or repeated field, a wrong type) takes the position reached when the enclosing value has been read.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    bool read_document(const JsonRecordShape& shape, std::vector<JsonFieldValue>& values) {
        if (!read_record(shape, values)) return false;
        // Only whitespace may follow.
        if (skip_whitespace() >= 0) return peek_error(TRAILING_CHARACTERS);
        return true;
    }

    std::string failure_text() const {
        if (!failure_.positioned) return failure_.message;
        return failure_.message + " at line " + std::to_string(failure_.line) + " column " +
               std::to_string(failure_.column);
    }

private:
    struct Failure {
        std::string message;
        bool positioned = false;
        std::size_t line = 0;
        std::size_t column = 0;
    };

    std::string_view s_;
    std::size_t i_ = 0;
    bool quote_values_ = true;
    Failure failure_;
    // The open brackets while a skipped value is walked: no recursion, whatever the depth.
    std::string open_brackets_;

    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
    void eat() { ++i_; }
    int next_char() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }

    int skip_whitespace() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i_;
        }
        return peek();
    }

    void place(std::size_t index) {
        std::size_t line_start = 0;
        std::size_t line = 1;
        for (std::size_t k = 0; k < index; ++k) {
            if (s_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        failure_.positioned = true;
        failure_.line = line;
        failure_.column = index - line_start;
    }

    // Position after the last byte consumed.
    bool error(const char* message) {
        failure_ = Failure{message};
        place(i_);
        return false;
    }
    // Position after the byte just looked at (not consumed).
    bool peek_error(const char* message) {
        failure_ = Failure{message};
        place(std::min(s_.size(), i_ + 1));
        return false;
    }
    bool unplaced(std::string message) {
        failure_ = Failure{std::move(message)};
        return false;
    }
    bool fix_position() {
        if (!failure_.positioned) place(i_);
        return false;
    }
    bool invalid_type(const std::string& unexpected, std::string_view expected) {
        return unplaced("invalid type: " + unexpected + ", expected " + std::string(expected));
    }

    // ---- records ----

    bool read_record(const JsonRecordShape& shape, std::vector<JsonFieldValue>& values) {
        values.assign(shape.fields.size(), JsonFieldValue{});
        quote_values_ = shape.quote_values;
        int c = skip_whitespace();
        if (c < 0) return peek_error(EOF_VALUE);
        const std::string expected = "struct " + std::string(shape.name);
        if (c == '[' || c == '{') {
            eat();
            bool read = c == '[' ? read_sequence(shape, values) : read_map(shape, values);
            // The closing bracket is looked for even after a failure: a failure without a position is placed
            // after it.
            Failure kept = failure_;
            bool closed = c == '[' ? end_sequence() : end_map();
            if (!read) {
                failure_ = std::move(kept);
                return fix_position();
            }
            if (!closed) return fix_position();
            return true;
        }
        peek_invalid_type(expected);
        return fix_position();
    }

    bool read_sequence(const JsonRecordShape& shape, std::vector<JsonFieldValue>& values) {
        bool first = true;
        for (std::size_t k = 0; k < shape.fields.size(); ++k) {
            int c = skip_whitespace();
            if (c == ']') {
                return unplaced("invalid length " + std::to_string(k) + ", expected struct " + std::string(shape.name) +
                                " with " + std::to_string(shape.fields.size()) + " elements");
            }
            if (c == ',' && !first) {
                eat();
                c = skip_whitespace();
            } else if (c < 0) {
                return peek_error(EOF_LIST);
            } else if (first) {
                first = false;
            } else {
                return peek_error(EXPECTED_LIST_COMMA_OR_END);
            }
            if (c == ']') return peek_error(TRAILING_COMMA);
            if (c < 0) return peek_error(EOF_VALUE);
            if (!read_value(shape.fields[k].kind, values[k])) return false;
        }
        return true;
    }

    bool end_sequence() {
        int c = skip_whitespace();
        if (c == ']') {
            eat();
            return true;
        }
        if (c == ',') {
            eat();
            return peek_error(skip_whitespace() == ']' ? TRAILING_COMMA : TRAILING_CHARACTERS);
        }
        if (c < 0) return peek_error(EOF_LIST);
        return peek_error(TRAILING_CHARACTERS);
    }

    bool read_map(const JsonRecordShape& shape, std::vector<JsonFieldValue>& values) {
        std::vector<bool> present(shape.fields.size(), false);
        bool first = true;
        std::string key;
        for (;;) {
            int c = skip_whitespace();
            if (c == '}') break;
            if (c == ',' && !first) {
                eat();
                c = skip_whitespace();
            } else if (c < 0) {
                return peek_error(EOF_OBJECT);
            } else if (first) {
                first = false;
            } else {
                return peek_error(EXPECTED_OBJECT_COMMA_OR_END);
            }
            if (c == '}') return peek_error(TRAILING_COMMA);
            if (c < 0) return peek_error(EOF_VALUE);
            if (c != '"') return peek_error(KEY_MUST_BE_STRING);
            eat();
            if (!parse_string(key)) return false;

            std::size_t field = shape.fields.size();
            for (std::size_t k = 0; k < shape.fields.size(); ++k)
                if (shape.fields[k].key == key) field = k;
            if (field < shape.fields.size() && present[field])
                return unplaced("duplicate field `" + std::string(shape.fields[field].key) + "`");
            if (!parse_colon()) return false;
            if (field < shape.fields.size()) {
                if (!read_value(shape.fields[field].kind, values[field])) return false;
                present[field] = true;
            } else if (!skip_value()) {
                return fix_position();
            }
        }
        for (std::size_t k = 0; k < shape.fields.size(); ++k)
            if (!present[k]) return unplaced("missing field `" + std::string(shape.fields[k].key) + "`");
        return true;
    }

    bool end_map() {
        int c = skip_whitespace();
        if (c == '}') {
            eat();
            return true;
        }
        if (c == ',') return peek_error(TRAILING_COMMA);
        if (c < 0) return peek_error(EOF_OBJECT);
        return peek_error(TRAILING_CHARACTERS);
    }

    bool parse_colon() {
        int c = skip_whitespace();
        if (c == ':') {
            eat();
            return true;
        }
        return peek_error(c < 0 ? EOF_OBJECT : EXPECTED_COLON);
    }

    // ---- values ----

    bool read_value(JsonFieldKind kind, JsonFieldValue& value) {
        int c = skip_whitespace();
        if (c < 0) return peek_error(EOF_VALUE);
        bool ok = false;
        switch (kind) {
            case JsonFieldKind::U32: ok = read_u32(c, value.number); break;
            case JsonFieldKind::BOOLEAN: ok = read_boolean(c, value.flag); break;
            case JsonFieldKind::STRING:
                if (c == '"') {
                    eat();
                    ok = parse_string(value.text);
                } else {
                    peek_invalid_type(expectation_of(kind));
                }
                break;
        }
        return ok || fix_position();
    }

    bool read_u32(int c, std::uint32_t& out) {
        if (c != '-' && !is_digit(c)) return peek_invalid_type(expectation_of(JsonFieldKind::U32));
        bool positive = c != '-';
        if (!positive) eat();
        Number n;
        if (!parse_number(positive, n)) return false;
        constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
        switch (n.kind) {
            case Number::UNSIGNED:
                if (n.unsigned_value <= MAX) {
                    out = static_cast<std::uint32_t>(n.unsigned_value);
                    return true;
                }
                break;
            case Number::SIGNED: break;
            case Number::FLOAT: return invalid_type(n.unexpected(quote_values_), "u32");
        }
        return unplaced("invalid value: " + n.unexpected(quote_values_) + ", expected u32");
    }

    bool read_boolean(int c, bool& out) {
        if (c == 't') {
            eat();
            if (!parse_ident("rue")) return false;
            out = true;
            return true;
        }
        if (c == 'f') {
            eat();
            if (!parse_ident("alse")) return false;
            out = false;
            return true;
        }
        return peek_invalid_type(expectation_of(JsonFieldKind::BOOLEAN));
    }

    // The value at hand is not what the field takes: read it far enough to name it.
    bool peek_invalid_type(std::string_view expected) {
        std::string unexpected;
        switch (peek_or_null()) {
            case 'n':
                eat();
                if (!parse_ident("ull")) return false;
                unexpected = "null";
                break;
            case 't':
                eat();
                if (!parse_ident("rue")) return false;
                unexpected = quote_values_ ? "boolean `true`" : "boolean";
                break;
            case 'f':
                eat();
                if (!parse_ident("alse")) return false;
                unexpected = quote_values_ ? "boolean `false`" : "boolean";
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                bool positive = peek() != '-';
                if (!positive) eat();
                Number n;
                if (!parse_number(positive, n)) return false;
                unexpected = n.unexpected(quote_values_);
                break;
            }
            case '"': {
                eat();
                std::string text;
                if (!parse_string(text)) return false;
                // The content stays out of the message: it may be a secret.
                unexpected = "string";
                break;
            }
            case '[': unexpected = "sequence"; break;
            case '{': unexpected = "map"; break;
            default: return peek_error(EXPECTED_VALUE);
        }
        invalid_type(unexpected, expected);
        return fix_position();
    }

    bool parse_ident(std::string_view rest) {
        for (char expected : rest) {
            int c = next_char();
            if (c < 0) return error(EOF_VALUE);
            if (c != static_cast<unsigned char>(expected)) return error(EXPECTED_IDENT);
        }
        return true;
    }

    // A number, its '-' already eaten when negative. Integers that fit 64 bits stay integers; the rest is a double.
    bool parse_number(bool positive, Number& out) {
        const std::size_t start = i_;
        int c = next_char();
        if (c < 0) return error(EOF_VALUE);
        std::uint64_t significand = 0;
        bool overflow = false;
        bool nonzero = false;
        bool integer = true;
        long long integer_digits = 0;  // significant digits before the point
        long long leading_fraction_zeros = 0;
        if (c == '0') {
            if (is_digit(peek_or_null())) return peek_error(INVALID_NUMBER);
        } else if (is_digit(c)) {
            significand = static_cast<std::uint64_t>(c - '0');
            nonzero = true;
            integer_digits = 1;
            while (is_digit(peek_or_null())) {
                auto digit = static_cast<std::uint64_t>(peek() - '0');
                if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    overflow = true;
                if (!overflow) significand = significand * 10 + digit;
                ++integer_digits;
                eat();
            }
        } else {
            return error(INVALID_NUMBER);
        }
        if (peek_or_null() == '.') {
            integer = false;
            eat();
            bool any = false;
            while (is_digit(peek_or_null())) {
                if (peek() != '0') nonzero = true;
                if (!nonzero) ++leading_fraction_zeros;
                any = true;
                eat();
            }
            if (!any) return peek_error(peek() < 0 ? EOF_VALUE : INVALID_NUMBER);
        }
        long long exponent = 0;
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            integer = false;
            eat();
            bool positive_exp = true;
            if (peek_or_null() == '+') {
                eat();
            } else if (peek_or_null() == '-') {
                eat();
                positive_exp = false;
            }
            int d = next_char();
            if (d < 0) return error(EOF_VALUE);
            if (!is_digit(d)) return error(INVALID_NUMBER);
            std::int32_t exp = d - '0';
            while (is_digit(peek_or_null())) {
                eat();
                std::int32_t digit = s_[i_ - 1] - '0';
                if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
                    // An exponent beyond 32 bits: infinity is refused, anything that shrinks is zero.
                    if (nonzero && positive_exp) return error(NUMBER_OUT_OF_RANGE);
                    while (is_digit(peek_or_null())) eat();
                    out.kind = Number::FLOAT;
                    out.float_value = positive ? 0.0 : -0.0;
                    return true;
                }
                exp = exp * 10 + digit;
            }
            exponent = positive_exp ? exp : -static_cast<long long>(exp);
        }

        if (integer && !overflow) {
            if (positive) {
                out.kind = Number::UNSIGNED;
                out.unsigned_value = significand;
            } else if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
                out.kind = Number::SIGNED;
                out.signed_value = significand == (std::uint64_t{1} << 63)
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(significand);
            } else {
                // "-0", and negatives beyond 64 bits, are doubles.
                out.kind = Number::FLOAT;
                out.float_value = -static_cast<double>(significand);
            }
            return true;
        }

        out.kind = Number::FLOAT;
        double value = 0;
        auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, value);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(value))) {
            // Too small is zero; too large has no value.
            long long magnitude = nonzero ? (integer_digits > 0 ? integer_digits : -leading_fraction_zeros) : 0;
            if (nonzero && magnitude + exponent > 0) return error(NUMBER_OUT_OF_RANGE);
            value = 0;
        } else if (ec != std::errc() || end != s_.data() + i_) {
            return error(INVALID_NUMBER);
        }
        out.float_value = positive ? value : -value;
        return true;
    }

    // ---- strings ----

    // The rest of a string whose opening quote has been eaten, unescaped; it must be valid UTF-8.
    bool parse_string(std::string& out) {
        out.clear();
        std::size_t start = i_;
        for (;;) {
            while (i_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (i_ == s_.size()) return error(EOF_STRING);
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                out.append(s_.substr(start, i_ - start));
                ++i_;
                if (!is_valid_utf8(out)) return error(INVALID_CODE_POINT);
                return true;
            }
            if (c == '\\') {
                out.append(s_.substr(start, i_ - start));
                ++i_;
                if (!parse_escape(out)) return false;
                start = i_;
                continue;
            }
            ++i_;
            return error(CONTROL_CHARACTER);
        }
    }

    bool parse_escape(std::string& out) {
        int c = next_char();
        if (c < 0) return error(EOF_STRING);
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': return parse_unicode_escape(out);
            default: return error(INVALID_ESCAPE);
        }
    }

    bool decode_hex_escape(std::uint32_t& out) {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return error(EOF_STRING);
        }
        std::uint32_t n = 0;
        bool valid = true;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = hex_value(static_cast<unsigned char>(s_[i_ + k]));
            if (v < 0) valid = false;
            n = n << 4 | static_cast<std::uint32_t>(v < 0 ? 0 : v);
        }
        i_ += 4;
        if (!valid) return error(INVALID_ESCAPE);
        out = n;
        return true;
    }

    // A \u escape; characters beyond the first plane come as a pair of surrogates, and a lone one is refused.
    bool parse_unicode_escape(std::string& out) {
        std::uint32_t n = 0;
        if (!decode_hex_escape(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return error(LONE_SURROGATE);
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return true;
        }
        for (char expected : {'\\', 'u'}) {
            int c = peek();
            if (c < 0) return error(EOF_STRING);
            eat();
            if (c != expected) return error(UNEXPECTED_END_OF_HEX_ESCAPE);
        }
        std::uint32_t low = 0;
        if (!decode_hex_escape(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return error(LONE_SURROGATE);
        append_utf8(out, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
        return true;
    }

    // ---- skipping values of keys the record does not know ----

    // A string being skipped: its escapes are checked for shape only, its bytes not at all.
    bool skip_string() {
        for (;;) {
            while (i_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (i_ == s_.size()) return error(EOF_STRING);
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c != '\\') return error(CONTROL_CHARACTER);
            ++i_;
            int e = next_char();
            if (e < 0) return error(EOF_STRING);
            switch (e) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                case 'u': {
                    std::uint32_t ignored = 0;
                    if (!decode_hex_escape(ignored)) return false;
                    break;
                }
                default: return error(INVALID_ESCAPE);
            }
        }
    }

    bool skip_number() {
        int c = next_char();
        if (c == '0') {
            if (is_digit(peek_or_null())) return peek_error(INVALID_NUMBER);
        } else if (is_digit(c)) {
            while (is_digit(peek_or_null())) eat();
        } else {
            return error(INVALID_NUMBER);
        }
        if (peek_or_null() == '.') {
            eat();
            bool any = false;
            while (is_digit(peek_or_null())) {
                eat();
                any = true;
            }
            if (!any) return peek_error(INVALID_NUMBER);
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            if (!is_digit(next_char())) return error(INVALID_NUMBER);
            while (is_digit(peek_or_null())) eat();
        }
        return true;
    }

    // Walks one value of any shape with an explicit stack of open brackets.
    bool skip_value() {
        open_brackets_.clear();
        int enclosing = 0;  // the frame just entered or just finished with, not yet on the stack
        for (;;) {
            int c = skip_whitespace();
            if (c < 0) return peek_error(EOF_VALUE);
            int frame = 0;
            switch (c) {
                case 'n':
                    eat();
                    if (!parse_ident("ull")) return false;
                    break;
                case 't':
                    eat();
                    if (!parse_ident("rue")) return false;
                    break;
                case 'f':
                    eat();
                    if (!parse_ident("alse")) return false;
                    break;
                case '-':
                    eat();
                    if (!skip_number()) return false;
                    break;
                case '"':
                    eat();
                    if (!skip_string()) return false;
                    break;
                case '[':
                case '{':
                    if (enclosing != 0) open_brackets_ += static_cast<char>(enclosing);
                    enclosing = 0;
                    eat();
                    frame = c;
                    break;
                default:
                    if (!is_digit(c)) return peek_error(EXPECTED_VALUE);
                    if (!skip_number()) return false;
                    break;
            }
            bool accept_comma;
            if (frame != 0) {
                accept_comma = false;
            } else if (enclosing != 0) {
                frame = enclosing;
                enclosing = 0;
                accept_comma = true;
            } else if (!open_brackets_.empty()) {
                frame = static_cast<unsigned char>(open_brackets_.back());
                open_brackets_.pop_back();
                accept_comma = true;
            } else {
                return true;
            }
            for (;;) {
                int d = skip_whitespace();
                if (d == ',' && accept_comma) {
                    eat();
                    break;
                }
                if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                    eat();
                    if (open_brackets_.empty()) return true;
                    frame = static_cast<unsigned char>(open_brackets_.back());
                    open_brackets_.pop_back();
                    accept_comma = true;
                    continue;
                }
                if (d < 0) return peek_error(frame == '[' ? EOF_LIST : EOF_OBJECT);
                if (accept_comma) return peek_error(frame == '[' ? EXPECTED_LIST_COMMA_OR_END : EXPECTED_OBJECT_COMMA_OR_END);
                break;
            }
            if (frame == '{') {
                int d = skip_whitespace();
                if (d < 0) return peek_error(EOF_OBJECT);
                if (d != '"') return peek_error(KEY_MUST_BE_STRING);
                eat();
                if (!skip_string()) return false;
                d = skip_whitespace();
                if (d < 0) return peek_error(EOF_OBJECT);
                if (d != ':') return peek_error(EXPECTED_COLON);
                eat();
            }
            enclosing = frame;
        }
    }
};

}  // namespace

Expected<std::vector<JsonFieldValue>> read_json_record(std::string_view document, const JsonRecordShape& shape) {
    Reader reader(document);
    std::vector<JsonFieldValue> values;
    if (!reader.read_document(shape, values)) return fail(reader.failure_text());
    return values;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace orvessa
