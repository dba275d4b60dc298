// The schema fingerprint and schema.stamp, on real folders made by each test.
#include "database/fingerprint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using orvessa::test::TempDir;
using orvessa::test::write_file;

namespace orvessa {
namespace {

// A backend source folder with the inputs every sync needs, plus what a case adds.
struct Backend {
    TempDir dir;
    fs::path root() const { return dir.path(); }
    void put(const std::string& relative, const std::string& bytes) const { write_file(root() / relative, bytes); }
    // A failed fingerprint is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The caller then gets "", so a test that needs a real digest has to check
    // for one itself, as the change cases do with the length of 64.
    std::string fingerprint() const {
        Expected<std::string> f = schema_fingerprint(root());
        EXPECT_TRUE(f.has_value()) << f.error();
        return f.value_or("");
    }
};

// The change and failure cases edit, rename or remove these paths by name, so they must exist
// first: fs::remove on a missing path only returns false, and such a case would then change
// nothing. The tree mixes files that count, such as models/post.prisma, with a migration's SQL
// that does not.
void base_tree(const Backend& b) {
    b.put("prisma/schema.prisma", "model User { id Int @id }\n");
    b.put("prisma/models/post.prisma", "model Post { id Int @id }\n");
    b.put("prisma/migrations/audit_setup.sql", "CREATE TABLE shared.audit (id int);\n");
    b.put("prisma/sync_setup.sql", "CREATE TABLE shared.sync (id int);\n");
    b.put("prisma/migrations/20240101000000_init/migration.sql", "CREATE TABLE a (id int);\n");
    b.put("prisma/seed.ts", "console.log('seed')\n");
}

// Pins both halves of the digest: which files are taken in which order, and the exact bytes
// hashed. The files are created in another order than the expected one, so the order has to come
// from sorting.
TEST(SchemaFingerprint, KnownInputsGiveAFixedDigestInComponentOrder) {
    Backend b;
    b.put("prisma/schema.prisma", "M\n");
    b.put("prisma/a-b.prisma", "B\n");
    b.put("prisma/a/x.prisma", "X\n");
    b.put("prisma/migrations/audit_setup.sql", "A\n");
    b.put("prisma/sync_setup.sql", "S\n");
    b.put("prisma/a/notes.md", "not an input\n");

    Expected<std::vector<SchemaInput>> inputs = collect_schema_inputs(b.root());
    ASSERT_TRUE(inputs) << inputs.error();
    std::vector<std::string> names;
    // Comparing the names before the digest makes a wrong order or a missing file show up as a
    // readable list, where the digest alone would only differ. The text form joins components with
    // backslashes, and that form is also what gets hashed.
    for (const SchemaInput& input : *inputs) names.push_back(schema_input_text(input));
    // "a" is a shorter component than "a-b.prisma", so the folder's file comes first, although '-' sorts before
    // both '/' and '\' in a plain text comparison.
    EXPECT_EQ(names, (std::vector<std::string>{"prisma\\a\\x.prisma", "prisma\\a-b.prisma",
                                               "prisma\\migrations\\audit_setup.sql", "prisma\\schema.prisma",
                                               "prisma\\sync_setup.sql"}));

    // The exact bytes hashed, no separators between the pieces:
    //   prisma\a\x.prismaX\nprisma\a-b.prismaB\nprisma\migrations\audit_setup.sqlA\nprisma\schema.prismaM\n
    //   prisma\sync_setup.sqlS\n
    // computed once with
    //   printf '%s\n%s\n%s\n%s\n%s\n' 'prisma\a\x.prismaX' 'prisma\a-b.prismaB'
    //     'prisma\migrations\audit_setup.sqlA' 'prisma\schema.prismaM' 'prisma\sync_setup.sqlS' | sha256sum
    //   (one command line)
    EXPECT_EQ(b.fingerprint(), "76972ce56c5950ecd1649db5fdec78804d2af2353fc6596487d49365ffec5222");
}

// Neither schema.prisma nor sync_setup.sql exists here and a digest still comes out, so of the
// named files only audit_setup.sql is required.
TEST(SchemaFingerprint, NamesThatAreNotUtf8AreHashedWithReplacementCharacters) {
    Backend b;
    b.put("prisma/migrations/audit_setup.sql", "A\n");
    // The byte FF can never occur in UTF-8. It is hashed as the three bytes EF BF BD, so the name
    // contributes two bytes more than it has on disk.
    b.put("prisma/n\xff.prisma", "N\n");
    // Bytes: prisma\migrations\audit_setup.sqlA\nprisma\n<EF BF BD>.prismaN\n
    //   printf 'prisma\\migrations\\audit_setup.sqlA\nprisma\\n\xef\xbf\xbd.prismaN\n' | sha256sum
    EXPECT_EQ(b.fingerprint(), "c7e6f04ff2a5333c64dbb13557bde9bf21b5c91e7bb0965257fe4ade811f57e5");
}

// The text in what is both the failure message and, with its punctuation replaced, the test's
// name, so it must stay unique within the table.
struct ChangeCase {
    const char* what;
    std::function<void(const Backend&)> change;
    bool changes_fingerprint;
};

// GoogleTest finds this overload through the parameter's namespace. Without it a failing case
// would be printed as the raw bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.what; }

class FingerprintChange : public ::testing::TestWithParam<ChangeCase> {};

// Each case gets a fresh tree, takes the fingerprint, applies one change and takes it again, so no
// case depends on another.
TEST_P(FingerprintChange, OnlySchemaSourcesCount) {
    Backend b;
    base_tree(b);
    std::string before = b.fingerprint();
    // 64 hex digits are a full SHA-256. Without this stop, a failed first fingerprint of "" would
    // be compared as if it were a digest.
    ASSERT_EQ(before.size(), 64u);
    GetParam().change(b);
    std::string after = b.fingerprint();
    if (GetParam().changes_fingerprint) EXPECT_NE(after, before) << GetParam().what;
    else EXPECT_EQ(after, before) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FingerprintChange,
    ::testing::Values(
        ChangeCase{"edit schema.prisma", [](const Backend& b) { b.put("prisma/schema.prisma", "model User {}\n"); },
                   true},
        ChangeCase{"edit a nested .prisma",
                   [](const Backend& b) { b.put("prisma/models/post.prisma", "model Post { id Int @id }\n\n"); },
                   true},
        ChangeCase{"edit audit_setup.sql",
                   [](const Backend& b) { b.put("prisma/migrations/audit_setup.sql", "SELECT 2;\n"); }, true},
        ChangeCase{"edit sync_setup.sql", [](const Backend& b) { b.put("prisma/sync_setup.sql", ""); }, true},
        ChangeCase{"add a .prisma deep down",
                   [](const Backend& b) { b.put("prisma/models/more/tag.prisma", "model Tag {}\n"); }, true},
        ChangeCase{"remove a .prisma",
                   [](const Backend& b) { fs::remove(b.root() / "prisma/models/post.prisma"); }, true},
        ChangeCase{"rename a .prisma, same bytes",
                   [](const Backend& b) {
                       // The bytes and the place in the order stay the same, so the digest can
                       // differ only because the path itself is hashed.
                       fs::rename(b.root() / "prisma/models/post.prisma", b.root() / "prisma/models/posts.prisma");
                   },
                   true},
        ChangeCase{"remove sync_setup.sql", [](const Backend& b) { fs::remove(b.root() / "prisma/sync_setup.sql"); },
                   true},
        ChangeCase{"a .prisma in a linked folder",
                   [](const Backend& b) {
                       // The target lies outside prisma/, where a schema file does not count by
                       // itself, so the change can come only from following the link.
                       b.put("elsewhere/linked.prisma", "model L {}\n");
                       fs::create_directory_symlink(b.root() / "elsewhere", b.root() / "prisma/linked");
                   },
                   true},
        ChangeCase{"edit a migration's SQL",
                   [](const Backend& b) {
                       // The name migration.sql is not among the inputs: of the files below
                       // migrations/, only audit_setup.sql and .prisma files are.
                       b.put("prisma/migrations/20240101000000_init/migration.sql", "DROP TABLE a;\n");
                   },
                   false},
        ChangeCase{"add other files below prisma",
                   [](const Backend& b) {
                       b.put("prisma/notes.txt", "x");
                       // Only the last extension decides, and here that is .bak.
                       b.put("prisma/schema.prisma.bak", "x");
                       // The extension is compared with its case, so .PRISMA is not .prisma.
                       b.put("prisma/Upper.PRISMA", "x");
                       b.put("prisma/.prisma", "x");  // a dot file has no extension
                       b.put("prisma/migrations/other_setup.sql", "x");
                       // sync_setup.sql counts only directly in prisma/. The same name one folder
                       // deeper is ignored.
                       b.put("prisma/sub/sync_setup.sql", "x");
                   },
                   false},
        ChangeCase{"an empty folder named like a schema file",
                   [](const Backend& b) { fs::create_directories(b.root() / "prisma/folder.prisma"); }, false},
        ChangeCase{"schema files outside prisma/", [](const Backend& b) { b.put("other/x.prisma", "x"); }, false}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) {
        // Test names may hold only letters, digits and underscores, so "remove a .prisma" becomes
        // "remove_a__prisma". The cast is needed because std::isalnum is undefined for negative
        // char values.
        std::string name;
        for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// Paths are part of the digest, so reading post.prisma a second time through a link, under a
// longer path, would change it. Equality therefore shows that each file was counted once, and
// returning at all shows that the walk ends.
TEST(SchemaFingerprint, LinkLoopsEndAndAddNothing) {
    Backend b;
    base_tree(b);
    std::string plain = b.fingerprint();
    fs::create_directory_symlink(b.root() / "prisma", b.root() / "prisma/models/back_to_prisma");
    // A relative target is resolved from the folder holding the link, so "." is prisma/models
    // itself.
    fs::create_directory_symlink(".", b.root() / "prisma/models/itself");
    EXPECT_EQ(b.fingerprint(), plain);
}

struct FailureCase {
    const char* what;
    std::function<void(const Backend&)> arrange;
    const char* text;  // the system's own words
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class FingerprintFailure : public ::testing::TestWithParam<FailureCase> {};

// Calls schema_fingerprint directly, because the helper in Backend would record the expected error
// as a test failure. The text is compared whole, so a path or prefix added to the message would
// break these cases.
TEST_P(FingerprintFailure, EndsInTheSystemText) {
    Backend b;
    base_tree(b);
    GetParam().arrange(b);
    Expected<std::string> f = schema_fingerprint(b.root());
    ASSERT_FALSE(f) << GetParam().what << " gave " << f.value_or("");
    EXPECT_EQ(f.error(), GetParam().text) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FingerprintFailure,
    ::testing::Values(
        FailureCase{"no prisma folder", [](const Backend& b) { fs::remove_all(b.root() / "prisma"); },
                    "No such file or directory"},
        FailureCase{"prisma is a file",
                    [](const Backend& b) {
                        // The folder has to go first, since a file cannot be written where a
                        // directory stands.
                        fs::remove_all(b.root() / "prisma");
                        b.put("prisma", "x");
                    },
                    "Not a directory"},
        FailureCase{"audit_setup.sql missing",
                    [](const Backend& b) { fs::remove(b.root() / "prisma/migrations/audit_setup.sql"); },
                    "No such file or directory"},
        FailureCase{"audit_setup.sql is a folder",
                    [](const Backend& b) {
                        // A folder in place of this required file is an error, whereas a folder
                        // named like a .prisma file is simply not an input.
                        fs::remove(b.root() / "prisma/migrations/audit_setup.sql");
                        fs::create_directory(b.root() / "prisma/migrations/audit_setup.sql");
                    },
                    "Is a directory"},
        FailureCase{"a link to itself named like a schema file",
                    [](const Backend& b) { fs::create_symlink("self.prisma", b.root() / "prisma/self.prisma"); },
                    "Too many levels of symbolic links"},
        FailureCase{"a dangling link named like a schema file",
                    [](const Backend& b) { fs::create_symlink("nowhere", b.root() / "prisma/gone.prisma"); },
                    "No such file or directory"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
        std::string name;
        for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// The same two kinds of link, one to itself and one to nothing, are errors in the failure table
// when their name ends in .prisma. Without that extension they are skipped.
TEST(SchemaFingerprint, LinksThatLeadNowhereAreIgnoredUnlessNamedLikeSchemaFiles) {
    Backend b;
    base_tree(b);
    std::string plain = b.fingerprint();
    fs::create_symlink("self", b.root() / "prisma/self");
    fs::create_symlink("nowhere", b.root() / "prisma/gone");
    EXPECT_EQ(b.fingerprint(), plain);
}

// Permissions do not stop root: these cases only mean something for an ordinary account.
bool permissions_bind(const fs::path& probe_dir) {
    // Finds out by trying: with all permissions gone, opening the folder fails only for an account
    // they bind.
    fs::permissions(probe_dir, fs::perms::none);
    // Passing an error code keeps the expected refusal from being thrown as an exception.
    std::error_code ec;
    fs::directory_iterator it(probe_dir, ec);
    bool bound = static_cast<bool>(ec);
    // Restored before returning, so that the caller can go on using the folder and it can be
    // deleted afterwards.
    fs::permissions(probe_dir, fs::perms::owner_all);
    return bound;
}

// Three places where reading can be refused: a nested folder, the prisma folder itself and a
// single file in a folder that can be listed.
TEST(SchemaFingerprint, UnreadableFoldersAndFilesFailWithTheSystemText) {
    Backend b;
    base_tree(b);
    if (!permissions_bind(b.root() / "prisma/models")) GTEST_SKIP() << "permissions do not bind this account";

    fs::permissions(b.root() / "prisma/models", fs::perms::none);
    Expected<std::string> f = schema_fingerprint(b.root());
    // Permissions come back before the assertion, because a failing ASSERT leaves the test at once
    // and would leave a locked folder behind for the clean-up.
    fs::permissions(b.root() / "prisma/models", fs::perms::owner_all);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "Permission denied");

    fs::permissions(b.root() / "prisma", fs::perms::none);
    f = schema_fingerprint(b.root());
    fs::permissions(b.root() / "prisma", fs::perms::owner_all);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "Permission denied");

    fs::permissions(b.root() / "prisma/schema.prisma", fs::perms::none);
    f = schema_fingerprint(b.root());
    fs::permissions(b.root() / "prisma/schema.prisma", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "Permission denied");
}

TEST(SchemaStamp, IsWrittenAsTheBareDigits) {
    TempDir dir;
    fs::path stamp = dir.path() / "schema.stamp";
    std::string digits(64, 'a');
    ASSERT_TRUE(write_schema_stamp(stamp, digits));
    EXPECT_EQ(orvessa::test::read_file(stamp), digits);
    // Replacing a longer, older content leaves nothing of it behind.
    write_file(stamp, std::string(100, 'z') + "\n");
    // The old content is 101 bytes and the new one 64, so writing over it without truncating would
    // leave 37 old bytes at the end.
    ASSERT_TRUE(write_schema_stamp(stamp, digits));
    EXPECT_EQ(orvessa::test::read_file(stamp), digits);
    // A folder where the file should be.
    fs::create_directories(dir.path() / "folder.stamp");
    Status written = write_schema_stamp(dir.path() / "folder.stamp", digits);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Is a directory");
}

// Reading trims the ends and checks that the bytes are valid text, but not that they are 64 hex
// digits: the case with an inner space comes back as 65 characters.
TEST(SchemaStamp, IsReadWithSurroundingWhiteSpaceIgnored) {
    const std::string d = "76972ce56c5950ecd1649db5fdec78804d2af2353fc6596487d49365ffec5222";
    struct Case {
        std::string content;
        std::string read;
    };
    // The last case gives the length explicitly, because a plain "\0" literal would make an empty
    // string. It shows that a leading NUL is kept and not trimmed as white space.
    const std::vector<Case> cases = {
        {d, d},
        {d + "\n", d},
        {d + "\r\n", d},
        {"  \t" + d + "  \n\n", d},
        {"\xc2\xa0" + d + "\xe3\x80\x80", d},  // Unicode spaces count as white space too
        {"", ""},
        {" \n", ""},
        {d.substr(0, 32) + " " + d.substr(32), d.substr(0, 32) + " " + d.substr(32)},  // inner space kept
        {d + "\xff", ""},  // not text at all: counts as no stamp
        {std::string("\0", 1) + d, std::string("\0", 1) + d},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir.path() / "schema.stamp", c.content);
        EXPECT_EQ(read_schema_stamp(dir.path() / "schema.stamp"), c.read) << "content: " << c.content;
    }
    // A missing stamp reads the same as an empty one, with no error reported. As "" never equals a
    // 64-digit fingerprint, it cannot be mistaken for a match.
    EXPECT_EQ(read_schema_stamp(dir.path() / "missing.stamp"), "");
    EXPECT_EQ(read_schema_stamp(dir.path()), "");  // a folder cannot be read as a file
}

}  // namespace
}  // namespace orvessa
