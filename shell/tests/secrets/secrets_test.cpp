// The secrets store end to end: real files in a per-test data directory, a real per-test key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "platform/protect.h"
#include "secrets/base64.h"
#include "secrets/json_reader.h"
#include "secrets/secrets.h"
#include "secrets/secrets_file.h"
#include "test_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

const char* const DECRYPT_FAILED = platform::DECRYPT_FAILED_TEXT;

// Whole sentence expected for an existing file that can't be read. It prints path.string() byte
// for byte, so it suits paths that are valid UTF-8; PathsAreShownInTheirDisplayForm covers one
// that is not.
std::string unreadable(const fs::path& path, const std::string& reason) {
    return "The secrets file at " + path.string() + " could not be read (" + reason + "). It has been left untouched.";
}

// The order matches the positions of the inner record's array form, so tests can compare against a
// plain list of literals.
std::vector<std::string> values_of(const Secrets& s) {
    return {s.jwt_secret, s.cookie_secret, s.app_encryption_secret, s.next_auth_secret, s.postgres_password};
}

// The inner record is JSON held inside a JSON string, so it is escaped a second time here. Columns
// in errors about it count from the start of the inner text, not of the file.
std::string plain_file(std::string_view inner) {
    std::string out = R"({"version":1,"encrypted":false,"data":)";
    append_json_string(out, inner);
    return out + "}";
}

// A complete, valid inner record, for cases where the fault lies in the outer layer. Its values
// all differ, so swapped fields would show.
const std::string INNER =
    R"({"jwtSecret":"a","cookieSecret":"b","appEncryptionSecret":"c","nextAuthSecret":"d","postgresPassword":"e"})";

// What a read must leave exactly as it was.
struct Snapshot {
    std::string bytes;
    fs::file_time_type modified;
    fs::perms mode;
    // All three members are compared. The time catches a rewrite that puts back identical bytes,
    // which the content alone would not reveal.
    bool operator==(const Snapshot&) const = default;
};

// Gives each test its own key folder, home and data folder. Member order matters: tmp comes first
// because the later initialisers build on its path, and it is destroyed last, after the
// environment variables have been restored.
class SecretsStore : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
    ScopedEnv home{"HOME", (tmp.path() / "home").string()};
    // Not created here, so that FirstStartCreatesAProtectedFile can check the folder the store
    // makes, including its mode.
    fs::path data = tmp.path() / "data";
    fs::path path = data / "secrets.json";
    fs::path tmp_file = data / "secrets.json.tmp";

    // A file as an earlier start (or a person) left it, dated an hour back so that any rewrite would show.
    void place(const std::string& bytes) {
        write_file(path, bytes);
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    // Encrypts with the key of whichever XDG_CONFIG_HOME is set at the time of the call, making
    // that key if there is none. A function that returns a value can't use ASSERT, so a failed
    // encryption is recorded and an empty blob stands in.
    std::string protected_file(std::string_view inner) {
        auto blob = platform::protect_data(inner);
        EXPECT_TRUE(blob.has_value());
        return stored_secrets_json(blob.value_or(""));
    }
    Snapshot snapshot() const {
        return {read_file(path), fs::last_write_time(path), fs::status(path).permissions()};
    }
};

TEST_F(SecretsStore, FirstStartCreatesAProtectedFile) {
    testing::internal::CaptureStdout();
    auto secrets = load_or_create_secrets(path, false);
    // The capture is ended before the first ASSERT, since an early return from there would leave
    // stdout redirected for later tests.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(secrets.has_value()) << secrets.error();

    const std::regex hex("[0-9a-f]{64}");
    auto values = values_of(*secrets);
    for (const auto& v : values) EXPECT_TRUE(std::regex_match(v, hex)) << v;
    // A set drops duplicates, so a size of 5 means that no two secrets share a value.
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 5u);

    const std::string bytes = read_file(path);
    EXPECT_TRUE(std::regex_match(bytes, std::regex(R"(\{"version":1,"encrypted":true,"data":"[A-Za-z0-9+/]+=*"\})")))
        << bytes;
    for (const auto& v : values) EXPECT_EQ(bytes.find(v), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp_file));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::mask, fs::perms::owner_all);

    // The blob opens to the compact inner record with the returned values.
    auto stored = read_stored_secrets(bytes).value();
    // Undoes the layers by hand, outer JSON, then Base64, then decryption, so the stored format is
    // checked without relying on the store's own read path.
    auto blob = base64_decode(stored.data).value();
    auto inner = platform::unprotect_data(blob);
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(*inner, secrets_json(*secrets));
}

TEST_F(SecretsStore, LaterStartsReadTheSameValuesAndLeaveTheFile) {
    auto first = load_or_create_secrets(path, false).value();
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const Snapshot before = snapshot();
    // Once the file exists, the flag must make no difference: false must not be taken as leave to
    // create new secrets.
    for (bool database_exists : {true, false}) {
        auto again = load_or_create_secrets(path, database_exists);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(values_of(*again), values_of(first));
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(fs::exists(tmp_file));
    }
}

TEST_F(SecretsStore, MissingFileWithAClusterIsRefused) {
    auto first = load_or_create_secrets(path, false).value();
    // The protection key stays in the configuration folder; just the secrets file is lost.
    fs::remove(path);
    auto refused = load_or_create_secrets(path, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "The secrets file at " + path.string() +
                                   " is missing but a database already exists. Restore the file from a backup; new "
                                   "secrets would not open the existing data.");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(tmp_file));

    // Without a cluster the same missing file means a fresh installation: new, different secrets.
    auto fresh = load_or_create_secrets(path, false);
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_NE(fresh->jwt_secret, first.jwt_secret);
    // The fresh file now exists, so the same call that was refused above succeeds with the cluster
    // flag set.
    EXPECT_EQ(values_of(load_or_create_secrets(path, true).value()), values_of(*fresh));
}

TEST_F(SecretsStore, PathsAreShownInTheirDisplayForm) {
    // The byte 0xFF can't occur in UTF-8. The message is expected to show U+FFFD in its place,
    // which is the bytes EF BF BD.
    fs::path odd = tmp.path() / "d\xff" / "secrets.json";
    auto refused = load_or_create_secrets(odd, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find((tmp.path() / "d\xef\xbf\xbd" / "secrets.json").string()), std::string::npos)
        << refused.error();
}

// Every way an existing file can fail to read: the whole sentence, and the file exactly as it was.
TEST_F(SecretsStore, ExistingFilesThatCannotBeReadAreLeftUntouched) {
    struct Case {
        const char* name;
        // A function rather than a string, so that protected content is encrypted anew each time
        // the case is placed.
        std::function<std::string()> content;
        // Just the text between the parentheses; unreadable() adds the frame.
        std::string reason;
    };
    // The inner lambda captures its own copy of the string, because the parameter is gone by the
    // time the case runs.
    auto text = [](std::string s) { return [s] { return s; }; };
    // Stands for a secret that ended up in the wrong place; no error may quote it. With its quotes
    // it is 14 characters long, hence column 14 as plain data and column 15 after the opening
    // bracket of the outer array.
    const std::string secret_looking = "s3cr3t-value";
    // Reasons are exact, positions included. In "AB==" two symbols carry 12 bits for one byte, so
    // the last 4 must be zero; B is 000001, hence symbol 66 at offset 1. "AAAA" is valid Base64
    // but gives 3 bytes, fewer than the 29 that format byte, nonce and tag need, so it fails at
    // decryption instead.
    const Case cases[] = {
        {"empty file", text(""), "EOF while parsing a value at line 1 column 0"},
        {"byte-order mark", [&] { return "\xef\xbb\xbf" + protected_file(INNER); },
         "expected value at line 1 column 1"},
        {"version 2", [&] {
             // Base64 contains neither colon nor comma, and version comes first in the record, so
             // the first ":1," is the version's value.
             std::string f = protected_file(INNER);
             return f.replace(f.find(":1,"), 3, ":2,");
         },
         "unrecognised format"},
        {"no version", text(R"({"encrypted":true,"data":"x"})"), "missing field `version` at line 1 column 29"},
        {"encrypted not a boolean", text(R"({"version":1,"encrypted":1,"data":"x"})"),
         "invalid type: integer `1`, expected a boolean at line 1 column 26"},
        {"text after the record", [&] { return protected_file(INNER) + "\n}"; }, "trailing characters at line 2 column 1"},
        {"Base64 symbol", text(R"({"version":1,"encrypted":true,"data":"AAA!"})"), "Invalid symbol 33, offset 3."},
        {"Base64 length", text(R"({"version":1,"encrypted":true,"data":"AAAAA"})"), "Invalid input length: 5"},
        {"Base64 padding", text(R"({"version":1,"encrypted":true,"data":"AAAAAA"})"), "Invalid padding"},
        {"Base64 last symbol", text(R"({"version":1,"encrypted":true,"data":"AB=="})"),
         "Invalid last symbol 66, offset 1."},
        {"not a blob", text(R"({"version":1,"encrypted":true,"data":"AAAA"})"), DECRYPT_FAILED},
        {"empty blob", text(R"({"version":1,"encrypted":true,"data":""})"), DECRYPT_FAILED},
        {"inner: empty nextAuthSecret", [&] {
             return protected_file(
                 R"({"jwtSecret":"a","cookieSecret":"b","appEncryptionSecret":"c","nextAuthSecret":"","postgresPassword":"e"})");
         },
         R"(missing "nextAuthSecret")"},
        {"inner: absent nextAuthSecret", [&] {
             // Unlike an empty value, an absent field is reported by the JSON reader, at the
             // closing brace in column 85.
             return protected_file(
                 R"({"jwtSecret":"a","cookieSecret":"b","appEncryptionSecret":"c","postgresPassword":"e"})");
         },
         "missing field `nextAuthSecret` at line 1 column 85"},
        {"inner: two empty, the first in field order named", [&] {
             // The array form assigns values by position. The second and fourth are empty, and
             // cookieSecret comes before nextAuthSecret, so it is the one named.
             return protected_file(R"(["a","","c","","e"])");
         },
         R"(missing "cookieSecret")"},
        {"inner: not JSON", [&] { return protected_file("not json"); }, "expected ident at line 1 column 2"},
        {"plain: empty postgresPassword",
         [&] {
             return plain_file(
                 R"({"jwtSecret":"a","cookieSecret":"b","appEncryptionSecret":"c","nextAuthSecret":"d","postgresPassword":""})");
         },
         R"(missing "postgresPassword")"},
        {"plain: empty data", [&] { return plain_file(""); }, "EOF while parsing a value at line 1 column 0"},
        {"plain: a string where the record belongs", [&] { return plain_file("\"" + secret_looking + "\""); },
         "invalid type: string, expected struct Secrets at line 1 column 14"},
        {"plain: a number where the password belongs",
         [&] { return plain_file(R"({"postgresPassword":987654321})"); },
         "invalid type: integer, expected a string at line 1 column 29"},
        {"outer array with a string for the version", [&] { return "[\"" + secret_looking + "\",false,\"x\"]"; },
         "invalid type: string, expected u32 at line 1 column 15"},
    };
    // Without a cluster a missing file leads to new secrets. Running the cases with false as well
    // shows that an unreadable file is not treated as a missing one.
    for (bool database_exists : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (database_exists ? " (cluster exists)" : ""));
            place(c.content());
            const Snapshot before = snapshot();
            auto result = load_or_create_secrets(path, database_exists);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), unreadable(path, c.reason));
            EXPECT_EQ(result.error().find(secret_looking), std::string::npos);
            EXPECT_EQ(result.error().find("987654321"), std::string::npos);
            EXPECT_EQ(snapshot(), before);
            EXPECT_FALSE(fs::exists(tmp_file));
        }
    }
}

// One character of data changed, at every position and in several ways: always one of the decoder's messages or the
// decrypt text, never a crash and never a value.
TEST_F(SecretsStore, EveryOneCharacterChangeOfDataIsRefused) {
    ASSERT_TRUE(load_or_create_secrets(path, false).has_value());
    const std::string original = read_file(path);
    // The 8 skips the marker itself, "data":" with its quotes and colon, so start is the first
    // Base64 character and end is the closing quote.
    const std::size_t start = original.find(R"("data":")") + 8;
    const std::size_t end = original.rfind('"');
    const std::regex base64_message(
        R"(Invalid symbol \d+, offset \d+\.|Invalid input length: \d+|Invalid last symbol \d+, offset \d+\.|Invalid padding)");
    std::set<std::string> seen;
    for (std::size_t at = start; at < end; ++at) {
        // Three symbols of the alphabet, padding where it may not belong, a character outside the
        // alphabet, and a two-byte UTF-8 character that also lengthens the data.
        for (std::string_view replacement : {"A", "B", "/", "=", "!", "\xc3\xa9"}) {
            // Replacing a character with itself would leave a valid file, which would rightly
            // open.
            if (original.substr(at, 1) == replacement) continue;
            std::string changed = original;
            changed.replace(at, 1, replacement);
            auto result = decode_secrets_file(changed);
            ASSERT_FALSE(result.has_value()) << at << " " << replacement;
            const std::string& reason = result.error();
            EXPECT_TRUE(reason == DECRYPT_FAILED || std::regex_match(reason, base64_message)) << reason;
            // Twelve characters are enough to tell the messages apart while dropping offsets and
            // lengths: "Invalid symbol 33, offset 3." becomes "Invalid symb".
            seen.insert(reason == DECRYPT_FAILED ? reason : reason.substr(0, 12));
        }
    }
    // Both kinds of failure were met.
    EXPECT_TRUE(seen.count(DECRYPT_FAILED));
    EXPECT_TRUE(seen.count("Invalid symb"));

    // And through the store, in its frame, with the file left alone.
    std::string changed = original;
    // Swaps one valid symbol for another, so Base64 still decodes and the failure must come from
    // decryption. Symbol 10 holds bits 60 to 65, which lie in bytes 7 and 8 of the blob, inside
    // the nonce.
    changed[start + 10] = original[start + 10] == 'A' ? 'B' : 'A';
    place(changed);
    const Snapshot before = snapshot();
    EXPECT_EQ(load_or_create_secrets(path, true).error(), unreadable(path, DECRYPT_FAILED));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(SecretsStore, AFileFromAnotherUsersProfileDoesNotOpen) {
    auto mine = load_or_create_secrets(path, false).value();
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const Snapshot before = snapshot();
    {
        TempDir other;
        ScopedEnv other_config("XDG_CONFIG_HOME", (other.path() / "config").string());
        // Makes a key for the other profile first, so that the refusal below comes from a wrong
        // key and not from an absent one.
        ASSERT_TRUE(platform::protect_data("their own key exists").has_value());
        for (bool database_exists : {false, true})
            EXPECT_EQ(load_or_create_secrets(path, database_exists).error(), unreadable(path, DECRYPT_FAILED));
        EXPECT_EQ(snapshot(), before);
    }
    // The scope has ended and the first profile's configuration folder is back in force, so the
    // untouched file opens again.
    EXPECT_EQ(values_of(load_or_create_secrets(path, true).value()), values_of(mine));
}

TEST_F(SecretsStore, PlainFilesAreReadAndStayPlain) {
    const std::pair<const char*, std::string> cases[] = {
        {"object", plain_file(
                       R"({"postgresPassword":"pw with spaces","nextAuthSecret":"\u00e9","x":[1],)"
                       R"("appEncryptionSecret":"c","cookieSecret":"b","jwtSecret":"a"})")},
        {"arrays", R"( [1,false,"[\"a\",\"b\",\"c\",\"\u00e9\",\"pw with spaces\"]"]  )"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        place(content);
        const Snapshot before = snapshot();
        auto secrets = load_or_create_secrets(path, true);
        ASSERT_TRUE(secrets.has_value()) << secrets.error();
        EXPECT_EQ(values_of(*secrets), (std::vector<std::string>{"a", "b", "c", "\xc3\xa9", "pw with spaces"}));
        // Reading a plain file must not turn it into a protected one.
        EXPECT_EQ(snapshot(), before);
    }
}

// Values of an existing file are taken as they stand, whatever their length or alphabet.
TEST_F(SecretsStore, ProtectedFilesWithAnyNonEmptyValuesAreRead) {
    place(" \r\n" + protected_file(R"(["x","\"","\\","\ud83d\ude00","0"])") + "\n");
    auto secrets = load_or_create_secrets(path, true);
    ASSERT_TRUE(secrets.has_value()) << secrets.error();
    EXPECT_EQ(values_of(*secrets), (std::vector<std::string>{"x", "\"", "\\", "\xf0\x9f\x98\x80", "0"}));
}

TEST_F(SecretsStore, ALeftoverTemporaryFileIsOverwrittenAndMoved) {
    write_file(tmp_file, "half a file from an interrupted start");
    // Readable by others on purpose. Opening an existing file for writing keeps its mode, so the
    // finished secrets.json would inherit this one unless the store narrows it.
    fs::permissions(tmp_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    auto secrets = load_or_create_secrets(path, false);
    ASSERT_TRUE(secrets.has_value()) << secrets.error();
    EXPECT_FALSE(fs::exists(tmp_file));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(values_of(load_or_create_secrets(path, true).value()), values_of(*secrets));
}

TEST_F(SecretsStore, APathThatNamesAFolderIsNotReadable) {
    // A folder counts as something that exists under the name, so the answer is the read error in
    // its frame, even with no cluster, and nothing is created.
    fs::create_directories(path);
    auto result = load_or_create_secrets(path, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), unreadable(path, "Is a directory"));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_FALSE(fs::exists(tmp_file));
}

// A pipe or a device under the name would block the start or be read without end; both are refused at once.
TEST_F(SecretsStore, APipeOrADeviceIsNotReadableAndStaysAsItIs) {
    fs::create_directories(path.parent_path());
    if (!test::make_fifo(path)) GTEST_SKIP() << "no named pipes here";
    auto result = load_or_create_secrets(path, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), unreadable(path, "Not a regular file"));
    EXPECT_TRUE(fs::is_fifo(path));
    EXPECT_FALSE(fs::exists(tmp_file));
    // The name must be free again before the device link can take it.
    fs::remove(path);
    if (!test::make_device_link(path)) GTEST_SKIP() << "no devices here";
    EXPECT_EQ(load_or_create_secrets(path, true).error(), unreadable(path, "Not a regular file"));
    // Looks at the link itself, not its target, to show that the link was not replaced by a file.
    EXPECT_TRUE(fs::is_symlink(path));
}

// Failures while creating carry the failure's own text, without the frame, and leave no secrets.json.
TEST_F(SecretsStore, CreationFailuresReportTheirOwnText) {
    {
        SCOPED_TRACE("the data directory is a file");
        write_file(data, "not a folder");
        auto result = load_or_create_secrets(path, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Not a directory");
        EXPECT_EQ(read_file(data), "not a folder");
        // Clears the way, since the blocks below need the data folder to be creatable.
        fs::remove(data);
    }
    {
        SCOPED_TRACE("the key cannot be made");
        // The parent of this configuration folder is a plain file, so the key folder can't be made
        // and encryption fails.
        ScopedEnv blocked("XDG_CONFIG_HOME", (tmp.path() / "blocked" / "config").string());
        write_file(tmp.path() / "blocked", "a file where a folder should be");
        auto result = load_or_create_secrets(path, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), platform::ENCRYPT_FAILED_TEXT);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(tmp_file));
    }
    {
        SCOPED_TRACE("a folder in the way of the temporary file");
        // The subfolder keeps the obstacle from being empty, so a simple remove could not clear
        // it. This block comes last because the folder stays in place.
        fs::create_directories(tmp_file / "inside");
        auto result = load_or_create_secrets(path, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Is a directory");
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(GenerateSecret, SixtyFourLowercaseHexDigitsEachTimeNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto s = generate_secret();
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_TRUE(std::regex_match(*s, std::regex("[0-9a-f]{64}"))) << *s;
        seen.insert(*s);
    }
    // 64 hex digits are 256 bits, so a repeat among 100 random values is practically impossible; a
    // smaller set would point to a broken generator.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace orvessa
