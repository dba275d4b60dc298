/*
 * Loads the installation's secrets, or makes them when there is no file and no database that would
 * depend on lost ones. load_or_create_secrets chooses from the file's metadata: an existing file
 * is read and handed to decode_secrets_file, and a failure there is returned rather than answered
 * with new secrets. Otherwise create_secrets fills the fields, serialises and protects them, and
 * writes the file before it returns, so the caller receives no new secrets that were not stored
 * first.
 */
#include "secrets/secrets.h"

#include <array>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/private_dir.h"
#include "platform/protect.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/whole_file.h"
#include "secrets/secrets_file.h"

namespace orvessa {

namespace {

Expected<Secrets> create_secrets(const std::filesystem::path& path) {
    Secrets secrets;
    // Each field gets its own draw from the generator. A failure part-way returns before anything
    // is written to disk.
    for (std::string* field : {&secrets.jwt_secret, &secrets.cookie_secret, &secrets.app_encryption_secret,
                               &secrets.next_auth_secret, &secrets.postgres_password}) {
        auto value = generate_secret();
        if (!value) return fail(value.error());
        *field = std::move(*value);
    }
    auto blob = platform::protect_data(secrets_json(secrets));
    if (!blob) return fail(blob.error());
    if (path.has_parent_path()) {
        if (auto made = platform::create_private_directories(path.parent_path()); !made) return fail(made.error());
    }
    // The final name appears only once the whole file is on the disk.
    if (auto written = platform::write_file_atomically(path, stored_secrets_json(*blob), 0600); !written)
        return fail(written.error());
    return secrets;
}

}  // namespace

Expected<std::string> generate_secret() {
    std::array<unsigned char, 32> bytes{};
    if (auto filled = platform::fill_random(bytes); !filled) return fail(filled.error());
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned char b : bytes) {
        // The bytes are unsigned, so the shift stays within 0 to 15. For example, 0x3A gives index
        // 3 and then 10, which appends "3a".
        text += HEX[b >> 4];
        text += HEX[b & 15];
    }
    return text;
}

Expected<Secrets> load_or_create_secrets(const std::filesystem::path& path, bool database_exists) {
    // Whatever keeps the metadata from being read counts as a missing file.
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        if (database_exists) {
            return fail("The secrets file at " + path_text(path) +
                        " is missing but a database already exists. Restore the file from a backup; new secrets "
                        "would not open the existing data.");
        }
        return create_secrets(path);
    }
    // Frames the bare reason from the reader or the decoder. Both failures return before any
    // write, which keeps the last sentence true.
    auto unreadable = [&](const std::string& reason) {
        return fail("The secrets file at " + path_text(path) + " could not be read (" + reason +
                    "). It has been left untouched.");
    };
    auto bytes = platform::read_file_bytes(path);
    if (!bytes) return unreadable(bytes.error());
    auto secrets = decode_secrets_file(*bytes);
    if (!secrets) return unreadable(secrets.error());
    return secrets;
}

}  // namespace orvessa
