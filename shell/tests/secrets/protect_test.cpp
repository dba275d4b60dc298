// Protection for the current user: a real key in a per-test configuration folder, real AES-GCM.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <new>

#include "platform/protect.h"
#include "test_support.h"

namespace orvessa::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Each test owns its configuration folder and home, so that no two share a key.
class Protect : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
    ScopedEnv home{"HOME", (tmp.path() / "home").string()};
    fs::path key_folder() const { return tmp.path() / "config" / "com.varnholt.orvessa.desktop"; }
    fs::path key_file() const { return key_folder() / "secrets.key"; }
};

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST_F(Protect, RoundTripCreatesThePrivateKeyOnce) {
    ASSERT_FALSE(fs::exists(tmp.path() / "config"));
    auto blob = protect_data("hello");
    ASSERT_TRUE(blob.has_value()) << blob.error();
    EXPECT_EQ(protection_key_path().value(), key_file());
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(key_folder()), fs::perms::owner_all);
    // Nothing but the key is left in the folder (the temporary name is gone).
    EXPECT_EQ(std::distance(fs::directory_iterator(key_folder()), fs::directory_iterator()), 1);

    // Format byte, nonce, ciphertext, tag; a fresh nonce every time.
    EXPECT_EQ(blob->size(), 1 + 12 + 5 + 16u);
    EXPECT_EQ((*blob)[0], '\x01');
    EXPECT_EQ(blob->find("hello"), std::string::npos);
    auto again = protect_data("hello");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, *blob);

    const std::string key = read_file(key_file());
    const auto modified_before = fs::last_write_time(key_file());
    for (const auto& b : {*blob, *again}) {
        auto plain = unprotect_data(b);
        ASSERT_TRUE(plain.has_value()) << plain.error();
        EXPECT_EQ(*plain, "hello");
    }
    EXPECT_EQ(read_file(key_file()), key);
    EXPECT_EQ(fs::last_write_time(key_file()), modified_before);

    auto empty = protect_data("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(unprotect_data(*empty).value(), "");
}

TEST_F(Protect, FallsBackToHomeConfig) {
    ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    ASSERT_TRUE(protect_data("x").has_value());
    EXPECT_TRUE(fs::exists(tmp.path() / "home" / ".config" / "com.varnholt.orvessa.desktop" / "secrets.key"));
}

// The key folder lives wherever the user's configuration folder is: names a command interpreter, a quoting rule or
// a path limit could trip over make the key and open what it protected.
TEST_F(Protect, AKeyFolderOfAnyNameMakesAndReadsItsKey) {
    for (const auto& [what, name] : test::awkward_folder_names()) {
        SCOPED_TRACE(what);
        const fs::path config = tmp.path() / name;
        ScopedEnv here{"XDG_CONFIG_HOME", config.string()};
        auto blob = protect_data("value");
        ASSERT_TRUE(blob.has_value()) << blob.error();
        const fs::path key = config / "com.varnholt.orvessa.desktop" / "secrets.key";
        EXPECT_EQ(protection_key_path().value(), key);
        EXPECT_EQ(mode_of(key), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(unprotect_data(*blob).value_or("<failed>"), "value");
    }
    for (const char* made : {"ran-backquote", "ran-dollar"}) {
        EXPECT_FALSE(fs::exists(fs::current_path() / made)) << made;
        EXPECT_FALSE(fs::exists(tmp.path() / made)) << made;
    }
}

TEST_F(Protect, DamagedBlobsFailWithTheDecryptText) {
    auto blob = protect_data("the quick brown fox").value();
    struct Damage {
        const char* name;
        std::string bytes;
    };
    auto flipped = [&](std::size_t at) {
        std::string b = blob;
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return b;
    };
    const Damage damages[] = {
        {"format byte", flipped(0)},
        {"nonce", flipped(5)},
        {"ciphertext", flipped(20)},
        {"tag", flipped(blob.size() - 1)},
        {"truncated", blob.substr(0, blob.size() - 1)},
        {"extended", blob + "x"},
        {"shorter than any blob", blob.substr(0, 28)},
        {"empty", ""},
        {"ciphertext and tag swapped around", blob.substr(0, 13) + blob.substr(blob.size() - 16) + blob.substr(13, 19)},
    };
    for (const auto& d : damages) {
        auto plain = unprotect_data(d.bytes);
        ASSERT_FALSE(plain.has_value()) << d.name;
        EXPECT_EQ(plain.error(), DECRYPT_FAILED_TEXT) << d.name;
    }
}

TEST_F(Protect, AnotherUsersKeyCannotOpenTheBlob) {
    auto blob = protect_data("for me only").value();
    TempDir other;
    ScopedEnv other_config("XDG_CONFIG_HOME", (other.path() / "config").string());
    // No key at all there: refused, and no key is made by a read.
    EXPECT_EQ(unprotect_data(blob).error(), DECRYPT_FAILED_TEXT);
    EXPECT_FALSE(fs::exists(other.path() / "config"));
    // That user's own key: refused too.
    ASSERT_TRUE(protect_data("theirs").has_value());
    EXPECT_EQ(unprotect_data(blob).error(), DECRYPT_FAILED_TEXT);
}

// A key that exists is used or refused, never replaced.
TEST_F(Protect, AnUnusableKeyIsLeftAsItIs) {
    const std::pair<const char*, std::string> keys[] = {
        {"short", std::string(31, 'k')},
        {"long", std::string(33, 'k')},
        {"empty", ""},
    };
    for (const auto& [name, content] : keys) {
        write_file(key_file(), content);
        EXPECT_EQ(protect_data("x").error(), ENCRYPT_FAILED_TEXT) << name;
        EXPECT_EQ(unprotect_data(std::string(40, '\x01')).error(), DECRYPT_FAILED_TEXT) << name;
        EXPECT_EQ(read_file(key_file()), content) << name;
    }
    fs::remove(key_file());
    fs::create_directories(key_file());
    EXPECT_EQ(protect_data("x").error(), ENCRYPT_FAILED_TEXT);
    EXPECT_TRUE(fs::is_directory(key_file()));
}

TEST_F(Protect, KeyFolderThatCannotBeMade) {
    write_file(tmp.path() / "config", "a file where the folder should be");
    EXPECT_EQ(protect_data("x").error(), ENCRYPT_FAILED_TEXT);
}

TEST_F(Protect, InputsBeyondThirtyTwoBitsAreRefused) {
    // Never touched, so the pages are never really allocated.
    const std::size_t size = PROTECT_MAX_BYTES + 1;
    std::unique_ptr<char[]> big(new (std::nothrow) char[size]);
    if (!big) GTEST_SKIP() << "no address space for the oversized input";
    std::string_view view(big.get(), size);
    EXPECT_EQ(protect_data(view).error(), DATA_TOO_LARGE_TEXT);
    EXPECT_EQ(unprotect_data(view).error(), DATA_TOO_LARGE_TEXT);
    EXPECT_FALSE(fs::exists(key_file()));
}

}  // namespace
}  // namespace orvessa::platform
