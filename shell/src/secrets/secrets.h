#pragma once
// The installation's five secrets: made once, on the first start, kept protected for the current user in
// secrets.json, and read back unchanged at every later start. An existing file is never rewritten, repaired,
// upgraded or deleted: the database cluster and the data the backend encrypted depend on these exact values.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/expected.h"

namespace orvessa {

inline constexpr std::uint32_t SECRETS_FORMAT_VERSION = 1;

// Each value is non-empty. Values made here are 64 lowercase hexadecimal characters; values read from a file are
// taken as they stand. Never log or print them.
struct Secrets {
    std::string jwt_secret;
    std::string cookie_secret;
    std::string app_encryption_secret;
    std::string next_auth_secret;
    std::string postgres_password;
};

// path: secrets.json in the data directory. database_exists: the cluster in pgdata is already there, so that fresh
// secrets could not open it. Fails with one sentence for the user: the file is missing although the database
// exists; the file could not be read (it is then left untouched); or the system's text when a new file could not
// be protected or written.
Expected<Secrets> load_or_create_secrets(const std::filesystem::path& path, bool database_exists);

// 32 bytes from the system's secure generator as 64 lowercase hexadecimal digits, high nibble first.
Expected<std::string> generate_secret();

}  // namespace orvessa
