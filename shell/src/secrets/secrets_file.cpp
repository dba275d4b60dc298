/*
 * Converts between Secrets and the two nested JSON records kept in the file. For writing,
 * secrets_json builds the inner record, the caller protects it, and stored_secrets_json wraps the
 * resulting blob. decode_secrets_file undoes these steps in reverse and ends with the empty-field
 * check. The field tables hold both directions together, because values are matched to members by
 * position.
 */
#include "secrets/secrets_file.h"

#include <array>

#include "platform/protect.h"
#include "secrets/base64.h"
#include "secrets/json_reader.h"

namespace orvessa {

namespace {

// read_stored_secrets takes the values by index, so this order must stay in step with its 0, 1 and
// 2.
constexpr std::array<JsonField, 3> STORED_FIELDS = {{
    {"version", JsonFieldKind::U32},
    {"encrypted", JsonFieldKind::BOOLEAN},
    {"data", JsonFieldKind::STRING},
}};
constexpr JsonRecordShape STORED_RECORD = {"StoredSecrets", STORED_FIELDS, true};

// Row k is the key of the member that fields_of returns at k. Reordering only one of the two would
// still compile, as every field is a string, but would file secrets under the wrong keys.
constexpr std::array<JsonField, 5> SECRETS_FIELDS = {{
    {"jwtSecret", JsonFieldKind::STRING},
    {"cookieSecret", JsonFieldKind::STRING},
    {"appEncryptionSecret", JsonFieldKind::STRING},
    {"nextAuthSecret", JsonFieldKind::STRING},
    {"postgresPassword", JsonFieldKind::STRING},
}};
constexpr JsonRecordShape SECRETS_RECORD = {"Secrets", SECRETS_FIELDS, false};

// The fields in their fixed order, beside their keys.
template <class S>
auto fields_of(S& s) {
    // These point into s and are valid only while it lives. A const Secrets yields pointers to
    // const, so the writer and the reader can share this one order.
    return std::array{&s.jwt_secret, &s.cookie_secret, &s.app_encryption_secret, &s.next_auth_secret,
                      &s.postgres_password};
}

// The reader, then the empty-field check in field order.
Expected<Secrets> parse_secrets(std::string_view json) {
    auto secrets = read_secrets_json(json);
    if (!secrets) return secrets;
    auto fields = fields_of(*secrets);
    // The first empty field in table order is reported, by its key and not its value.
    for (std::size_t k = 0; k < fields.size(); ++k)
        if (fields[k]->empty()) return fail("missing \"" + std::string(SECRETS_FIELDS[k].key) + "\"");
    return secrets;
}

}  // namespace

Expected<StoredSecrets> read_stored_secrets(std::string_view json) {
    auto values = read_json_record(json, STORED_RECORD);
    if (!values) return fail(values.error());
    return StoredSecrets{(*values)[0].number, (*values)[1].flag, std::move((*values)[2].text)};
}

Expected<Secrets> read_secrets_json(std::string_view json) {
    auto values = read_json_record(json, SECRETS_RECORD);
    if (!values) return fail(values.error());
    Secrets secrets;
    auto fields = fields_of(secrets);
    for (std::size_t k = 0; k < fields.size(); ++k) *fields[k] = std::move((*values)[k].text);
    return secrets;
}

std::string secrets_json(const Secrets& secrets) {
    auto fields = fields_of(secrets);
    std::string out = "{";
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k > 0) out += ',';
        append_json_string(out, SECRETS_FIELDS[k].key);
        out += ':';
        append_json_string(out, *fields[k]);
    }
    out += '}';
    return out;
}

std::string stored_secrets_json(std::string_view blob) {
    std::string out = "{\"version\":" + std::to_string(SECRETS_FORMAT_VERSION) + ",\"encrypted\":true,\"data\":";
    // The blob is arbitrary bytes; Base64 makes it text that a JSON string can carry.
    append_json_string(out, base64_encode(blob));
    out += '}';
    return out;
}

Expected<Secrets> decode_secrets_file(std::string_view bytes) {
    auto stored = read_stored_secrets(bytes);
    if (!stored) return fail(stored.error());
    // Tested before data is looked at, so another version is refused without an attempt to decode
    // or unprotect it.
    if (stored->version != SECRETS_FORMAT_VERSION) return fail("unrecognised format");
    // A plain file is accepted as it stands; it is never written.
    if (!stored->encrypted) return parse_secrets(stored->data);
    auto blob = base64_decode(stored->data);
    if (!blob) return fail(blob.error());
    auto plain = platform::unprotect_data(*blob);
    if (!plain) return fail(plain.error());
    return parse_secrets(*plain);
}

}  // namespace orvessa
