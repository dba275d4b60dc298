#pragma once
// The content of secrets.json: what is written, and how a file that exists is read. Private to state/.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "secrets/secrets.h"

namespace orvessa {

// The outer record of the file.
struct StoredSecrets {
    std::uint32_t version = 0;
    bool encrypted = false;
    std::string data;  // Base64 of the protected blob, or the inner JSON itself when not encrypted
};

// The JSON reader alone, with its message and position on failure; the checks that follow are not made here.
Expected<StoredSecrets> read_stored_secrets(std::string_view json);
Expected<Secrets> read_secrets_json(std::string_view json);

// {"jwtSecret":"…","cookieSecret":"…","appEncryptionSecret":"…","nextAuthSecret":"…","postgresPassword":"…"}
std::string secrets_json(const Secrets& secrets);

// {"version":1,"encrypted":true,"data":"<Base64 of blob>"}
std::string stored_secrets_json(std::string_view blob);

// Decodes the bytes of an existing secrets.json: the outer record, the version, the protected (or plain) inner
// record, and the empty-field check. The failure is the bare reason, to be framed by the caller.
Expected<Secrets> decode_secrets_file(std::string_view bytes);

}  // namespace orvessa
