// DPAPI under the current user's account: no description, no extra entropy, no prompt, and not the machine-wide
// scope, so that another account, or the files taken to another machine, cannot open what this one sealed.
#include <windows.h>
#include <dpapi.h>

#include "platform/protect.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

const char* const ENCRYPT_FAILED_TEXT = "Windows could not encrypt the data";
const char* const DECRYPT_FAILED_TEXT = "Windows could not decrypt the data";

namespace {

// The output buffer the system allocated, released with LocalFree; its bytes are wiped first, since the
// unprotected side holds the secrets.
struct SystemBlob {
    DATA_BLOB blob{0, nullptr};
    ~SystemBlob() {
        if (blob.pbData != nullptr) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData); }
};

DATA_BLOB input_blob(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

Expected<std::filesystem::path> protection_key_path() {
    return fail("Windows keeps the protection keys in the user's profile.");
}

Expected<std::string> protect_data(std::string_view plain) {
    if (plain.size() > PROTECT_MAX_BYTES) return fail(DATA_TOO_LARGE_TEXT);
    DATA_BLOB in = input_blob(plain);
    SystemBlob out;
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return fail(ENCRYPT_FAILED_TEXT);
    return out.bytes();
}

Expected<std::string> unprotect_data(std::string_view blob) {
    if (blob.size() > PROTECT_MAX_BYTES) return fail(DATA_TOO_LARGE_TEXT);
    DATA_BLOB in = input_blob(blob);
    SystemBlob out;
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return fail(DECRYPT_FAILED_TEXT);
    return out.bytes();
}

}  // namespace orvessa::platform
