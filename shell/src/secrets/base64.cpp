#include "secrets/base64.h"

#include <array>
#include <cstdint>

namespace orvessa {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char PAD = '=';
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = INVALID;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}
constexpr std::array<std::uint8_t, 256> TABLE = make_table();

std::unexpected<std::string> invalid_symbol(std::size_t offset, unsigned char byte) {
    return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += ALPHABET[n >> 18];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = at(i) << 16;
        out += ALPHABET[n >> 18];
        out += ALPHABET[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += ALPHABET[n >> 18];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// The order of the checks decides which message a bad text gets, and it is kept stable on purpose: a stray last
// byte (a line break, say) is named before anything else; then every quad but the last is decoded in order, where
// "=" is just an invalid symbol; the last one to four symbols are checked for padding, length and unused bits.
Expected<std::string> base64_decode(std::string_view text) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const std::size_t size = text.size();
    const std::size_t rem = size % 4;
    if (rem == 1) {
        unsigned char last = byte(size - 1);
        if (last != PAD && TABLE[last] == INVALID) return invalid_symbol(size - 1, last);
    }
    // The last quad is left for the suffix check even when it is complete, as it may hold padding.
    std::size_t body = size - rem;
    if (rem == 0) body = body >= 4 ? body - 4 : 0;

    std::string out;
    out.reserve(size / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t v = TABLE[byte(i + k)];
            if (v == INVALID) return invalid_symbol(i + k, byte(i + k));
            n = n << 6 | v;
        }
        out += static_cast<char>(n >> 16);
        out += static_cast<char>((n >> 8) & 0xFF);
        out += static_cast<char>(n & 0xFF);
    }

    std::uint8_t morsels[4] = {0, 0, 0, 0};
    std::size_t morsel_count = 0;
    std::size_t padding_count = 0;
    std::size_t first_padding = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < size; ++k) {
        unsigned char b = byte(body + k);
        if (b == PAD) {
            // Padding can only follow two or three symbols of its quad.
            if (k < 2) return invalid_symbol(body + k, b);
            if (padding_count == 0) first_padding = k;
            ++padding_count;
            continue;
        }
        if (padding_count > 0) return invalid_symbol(body + first_padding, PAD);
        last_symbol = b;
        std::uint8_t v = TABLE[b];
        if (v == INVALID) return invalid_symbol(body + k, b);
        morsels[morsel_count++] = v;
    }
    if (size > 0 && morsel_count < 2) return fail("Invalid input length: " + std::to_string(body + morsel_count));
    if ((padding_count + morsel_count) % 4 != 0) return fail("Invalid padding");

    std::size_t tail_bytes = morsel_count * 6 / 8;
    std::uint32_t n = static_cast<std::uint32_t>(morsels[0]) << 26 | static_cast<std::uint32_t>(morsels[1]) << 20 |
                      static_cast<std::uint32_t>(morsels[2]) << 14 | static_cast<std::uint32_t>(morsels[3]) << 8;
    std::uint32_t unused = tail_bytes == 0 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> (tail_bytes * 8);
    if ((n & unused) != 0) {
        return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                    std::to_string(body + morsel_count - 1) + ".");
    }
    for (std::size_t k = 0; k < tail_bytes; ++k) {
        out += static_cast<char>(n >> 24);
        n <<= 8;
    }
    return out;
}

}  // namespace orvessa
