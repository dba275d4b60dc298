#pragma once
// Standard Base64 (alphabet A-Z a-z 0-9 + /, with "=" padding), strict on reading: the padding must be exactly what
// the encoder writes and the unused bits of the last symbol must be zero, so that every text has one meaning.
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace orvessa {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or one of "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}." and "Invalid padding" ({byte} in decimal, offsets from 0).
Expected<std::string> base64_decode(std::string_view text);

}  // namespace orvessa
