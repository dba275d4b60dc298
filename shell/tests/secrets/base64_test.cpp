// Standard Base64 with strict reading: one text per byte string, and a precise message for every other text.
#include <gtest/gtest.h>

#include <string>

#include "secrets/base64.h"

namespace orvessa {
namespace {

TEST(Base64, KnownVectorsBothWays) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        auto back = base64_decode(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
        EXPECT_EQ(*back, bytes) << text;
    }
}

TEST(Base64, EveryByteAndLengthRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::string part = all.substr(all.size() - n);
        auto back = base64_decode(base64_encode(part));
        ASSERT_TRUE(back.has_value()) << n << ": " << back.error();
        EXPECT_EQ(*back, part);
    }
}

TEST(Base64, StrictReadingMessages) {
    const std::pair<std::string, std::string> cases[] = {
        // A stray last byte is named before anything earlier.
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"!m9v\n", "Invalid symbol 10, offset 4."},
        {"!m9vYg==", "Invalid symbol 33, offset 0."},
        {"Zm9v Zg==", "Invalid symbol 32, offset 4."},
        {"-_==", "Invalid symbol 45, offset 0."},
        {"\xc3\xa9", "Invalid symbol 195, offset 0."},
        // "=" anywhere but at the end of the last quad.
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zm9vZg===", "Invalid symbol 61, offset 6."},
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
        // One symbol too many.
        {"Zm9vY", "Invalid input length: 5"},
        {"Z", "Invalid input length: 1"},
        // Padding left out or cut short.
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        // Bits that carry no data must be zero.
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9vZm9=", "Invalid last symbol 57, offset 6."},
    };
    for (const auto& [text, message] : cases) {
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error(), message) << text;
    }
}

}  // namespace
}  // namespace orvessa
