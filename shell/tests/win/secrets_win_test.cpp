// The secrets store on the system's data protection (DPAPI, as Wine provides it): real files, real blobs.
#include <windows.h>
#include <dpapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>

#include "platform/protect.h"
#include "platform/text.h"
#include "secrets/base64.h"
#include "secrets/secrets.h"
#include "secrets/secrets_file.h"
#include "test_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string DECRYPT_FAILED = "Windows could not decrypt the data";

std::string unreadable(const fs::path& path, const std::string& reason) {
    return "The secrets file at " + path_text(path) + " could not be read (" + reason + "). It has been left untouched.";
}

std::vector<std::string> values_of(const Secrets& s) {
    return {s.jwt_secret, s.cookie_secret, s.app_encryption_secret, s.next_auth_secret, s.postgres_password};
}

// The system's own calls, not the store's wrappers: what the file holds must be a DPAPI blob as such.
std::optional<std::string> system_unprotect(const std::string& blob, const std::string& entropy = {}) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{0, nullptr};
    if (!::CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return plain;
}

std::string system_protect(const std::string& plain, const std::string& entropy) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{0, nullptr};
    EXPECT_TRUE(::CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return blob;
}

class WinSecrets : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path path = data / "secrets.json";

    // A file as an earlier start left it, dated an hour back so that any rewrite would show.
    void place(const std::string& bytes) {
        write_file(path, bytes);
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    std::pair<std::string, fs::file_time_type> snapshot() const {
        return {read_file(path), fs::last_write_time(path)};
    }
    std::string blob_of_file() const {
        auto stored = read_stored_secrets(read_file(path));
        EXPECT_TRUE(stored.has_value());
        auto blob = base64_decode(stored ? stored->data : "");
        EXPECT_TRUE(blob.has_value());
        return blob.value_or("");
    }
};

TEST_F(WinSecrets, FirstStartSealsWithDpapiAndLaterStartsReadTheSameValues) {
    auto created = load_or_create_secrets(path, false);
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::regex hex("[0-9a-f]{64}");
    auto values = values_of(*created);
    for (const auto& v : values) EXPECT_TRUE(std::regex_match(v, hex)) << v;
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 5u);

    const std::string bytes = read_file(path);
    EXPECT_TRUE(std::regex_match(bytes, std::regex(R"(\{"version":1,"encrypted":true,"data":"[A-Za-z0-9+/]+=*"\})")))
        << bytes;
    for (const auto& v : values) EXPECT_EQ(bytes.find(v), std::string::npos);
    EXPECT_FALSE(fs::exists(data / "secrets.json.tmp"));
    EXPECT_EQ(system_unprotect(blob_of_file()), secrets_json(*created));

    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto before = snapshot();
    for (bool database_exists : {true, false}) {
        auto again = load_or_create_secrets(path, database_exists);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(values_of(*again), values);
        EXPECT_EQ(snapshot(), before);
    }
}

// A damaged blob, re-encoded so that only the system's check can find the damage: the decrypt text in the frame,
// never a value, and the file left as it was. (Bytes appended after a whole blob are not damage to it: Wine's
// DPAPI reads the blob's own length and opens it.)
TEST_F(WinSecrets, ATamperedBlobIsRefusedAndLeftAlone) {
    ASSERT_TRUE(load_or_create_secrets(path, false).has_value());
    const std::string blob = blob_of_file();
    ASSERT_GT(blob.size(), 64u);
    const std::vector<std::pair<std::string, std::function<void(std::string&)>>> damages = {
        {"first byte", [](std::string& b) { b[0] ^= 0x01; }},
        {"a byte in the middle", [](std::string& b) { b[b.size() / 2] ^= 0x40; }},
        {"last byte", [](std::string& b) { b.back() ^= static_cast<char>(0x80); }},
        {"one byte short", [](std::string& b) { b.pop_back(); }},
        {"cut in half", [](std::string& b) { b.resize(b.size() / 2); }},
        {"empty", [](std::string& b) { b.clear(); }},
    };
    for (const auto& [what, damage] : damages) {
        std::string changed = blob;
        damage(changed);
        place(stored_secrets_json(changed));
        const auto before = snapshot();
        for (bool database_exists : {true, false}) {
            auto loaded = load_or_create_secrets(path, database_exists);
            ASSERT_FALSE(loaded.has_value()) << what;
            EXPECT_EQ(loaded.error(), unreadable(path, DECRYPT_FAILED)) << what;
        }
        EXPECT_EQ(snapshot(), before) << what;
    }
}

// Wine keeps one user per prefix and cannot run a process as another account, so a blob of another user's profile
// cannot be made here. What another user's blob is to DPAPI, sealed under key material this account does not
// supply, a blob sealed with optional entropy is too: the same call fails the same way, for the same reason.
TEST_F(WinSecrets, ABlobSealedUnderOtherKeyMaterialDoesNotOpen) {
    auto created = load_or_create_secrets(path, false);
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::string inner = secrets_json(*created);
    const std::string foreign = system_protect(inner, "another account's key material");
    ASSERT_EQ(system_unprotect(foreign, "another account's key material"), inner);  // a sound blob

    place(stored_secrets_json(foreign));
    const auto before = snapshot();
    for (bool database_exists : {false, true})
        EXPECT_EQ(load_or_create_secrets(path, database_exists).error(), unreadable(path, DECRYPT_FAILED));
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(data / "secrets.json.tmp"));
    auto direct = platform::unprotect_data(foreign);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error(), DECRYPT_FAILED);
}

TEST(WinProtect, AnyBytesRoundTripAndEachSealIsNew) {
    for (const std::string& plain : {std::string(), std::string("a"), std::string("nul\0inside", 10),
                                     std::string(70000, '\xff')}) {
        auto first = platform::protect_data(plain);
        auto second = platform::protect_data(plain);
        ASSERT_TRUE(first && second) << plain.size();
        EXPECT_NE(*first, *second) << plain.size();
        EXPECT_EQ(platform::unprotect_data(*first).value_or("<failed>"), plain) << plain.size();
        EXPECT_EQ(system_unprotect(*second).value_or("<failed>"), plain) << plain.size();
    }
}

}  // namespace
}  // namespace orvessa
