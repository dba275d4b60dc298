// libFuzzer target for the reader of an existing secrets.json. Every input is read three ways: as the file itself;
// as the protected inner record (sealed with a real per-run key, so that the inner reader is reached through the
// encrypted path too); and as Base64 text. Besides crashes, hangs and unbounded allocation, it stops on a broken
// promise of the formats: a decoder that accepts a text must give back exactly that text when encoding again, and a
// record that was read must read back the same after being written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/protect.h"
#include "secrets/base64.h"
#include "secrets/secrets_file.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

bool same(const orvessa::Secrets& a, const orvessa::Secrets& b) {
    return a.jwt_secret == b.jwt_secret && a.cookie_secret == b.cookie_secret &&
           a.app_encryption_secret == b.app_encryption_secret && a.next_auth_secret == b.next_auth_secret &&
           a.postgres_password == b.postgres_password;
}

void check_reason(const std::string& reason) {
    if (reason.empty()) broken("an empty failure text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A key of this run's own, never the user's: in ORVESSA_FUZZ_DIR (made and removed by the fuzz script), or else
    // in a fresh temporary folder.
    static char pattern[] = "/tmp/orvessa-fuzz-XXXXXX";
    const char* dir = std::getenv("ORVESSA_FUZZ_DIR");
    if (dir == nullptr || *dir == '\0') dir = mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    setenv("XDG_CONFIG_HOME", dir, 1);
    setenv("HOME", dir, 1);
    if (!orvessa::platform::protect_data("first use makes the key")) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The file as it lies on the disk.
    auto secrets = orvessa::decode_secrets_file(input);
    if (!secrets) check_reason(secrets.error());

    // The inner record behind a real blob.
    auto blob = orvessa::platform::protect_data(input);
    if (!blob) broken("protecting failed");
    auto sealed = orvessa::decode_secrets_file(orvessa::stored_secrets_json(*blob));
    auto inner = orvessa::read_secrets_json(input);
    if (!sealed) check_reason(sealed.error());
    if (inner) {
        auto again = orvessa::read_secrets_json(orvessa::secrets_json(*inner));
        if (!again || !same(*again, *inner)) broken("a written record reads back differently");
        if (sealed && !same(*sealed, *inner)) broken("the sealed record reads differently");
    } else if (sealed) {
        broken("the sealed record read although the reader refused it");
    }

    // Base64: strict reading means one text per byte string.
    auto decoded = orvessa::base64_decode(input);
    if (decoded) {
        if (orvessa::base64_encode(*decoded) != input) broken("Base64 accepted a text it would not write");
    } else {
        check_reason(decoded.error());
    }
    return 0;
}
