#pragma once
// Data protected for the current user: what one account writes, only that account can read back, and a copied data
// directory (or another account's) does not open. On Linux the bytes are sealed with AES-256-GCM under a 32-byte key
// of the user's own, kept in the user's configuration folder and never in the data directory; on Windows the system's
// data protection does it under the user's logon credentials.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace orvessa::platform {

// The failure texts name the system that failed ("The system could not ...", "Windows could not ...").
extern const char* const ENCRYPT_FAILED_TEXT;
extern const char* const DECRYPT_FAILED_TEXT;
inline constexpr const char* DATA_TOO_LARGE_TEXT = "data is too large";
// The largest input either call accepts: what a 32-bit length holds.
inline constexpr std::uint64_t PROTECT_MAX_BYTES = 0xFFFFFFFFull;

// Where the user's key lives: <configuration root>/com.varnholt.orvessa.desktop/secrets.key. Windows keeps no key
// file of ours: there it fails.
Expected<std::filesystem::path> protection_key_path();

// Seals plain for the current user. The first call creates the key (folder 0700, file 0600, written in full before
// it gets its name); a key that exists is never replaced. Fails with ENCRYPT_FAILED_TEXT or DATA_TOO_LARGE_TEXT.
Expected<std::string> protect_data(std::string_view plain);

// Opens a blob from protect_data. A blob sealed under another key, a damaged or truncated one, or a missing key all
// fail with DECRYPT_FAILED_TEXT; an input too large with DATA_TOO_LARGE_TEXT. Never creates a key.
Expected<std::string> unprotect_data(std::string_view blob);

}  // namespace orvessa::platform
