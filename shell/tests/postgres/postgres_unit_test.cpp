// Pieces of the database layer that need no server: the children's connection URL and the lock-file check.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "database/connection.h"
#include "database/postgres_service.h"
#include "platform/db_support.h"
#include "platform/process.h"
#include "postgres/pg_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;

// What libpq itself makes of a URL: every keyword it recovers.
std::map<std::string, std::string> parse_with_libpq(const std::string& url) {
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(url.c_str(), &error),
                                                                         &PQconninfoFree);
    if (error != nullptr) {
        ADD_FAILURE() << url << ": " << error;
        PQfreemem(error);
    }
    std::map<std::string, std::string> out;
    if (!options) return out;
    for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o)
        if (o->val != nullptr) out[o->keyword] = o->val;
    return out;
}

TEST(DatabaseUrl, EncodesEveryByteOutsideTheUnreservedSet) {
    struct Case {
        std::string password;
        std::string encoded;
    };
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"p/w", "p%2Fw"},
        {"@:%?#[]+!$&'()*,;=", "%40%3A%25%3F%23%5B%5D%2B%21%24%26%27%28%29%2A%2C%3B%3D"},
        {"\"\\", "%22%5C"},
        {"ü", "%C3%BC"},
        {"€", "%E2%82%AC"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(database_url(5432, c.password), "postgresql://varnholt:" + c.encoded + "@127.0.0.1:5432/orvessa")
            << c.password;
}

TEST(DatabaseUrl, LibpqRecoversThePasswordExactly) {
    const std::string passwords[] = {
        "plain",
        R"(quote" back\slash sp ace)",
        "at@colon:slash/percent%25%",
        "Grüße, Ελλάδα, 日本",
        "?query=1&x#frag",
    };
    for (const std::string& password : passwords) {
        auto parsed = parse_with_libpq(database_url(61234, password));
        EXPECT_EQ(parsed["password"], password);
        EXPECT_EQ(parsed["user"], "varnholt");
        EXPECT_EQ(parsed["host"], "127.0.0.1");
        EXPECT_EQ(parsed["port"], "61234");
        EXPECT_EQ(parsed["dbname"], "orvessa");
    }
}

// The lock-file check judged against this very test program: it is a live process, "ours" when the test
// names its own executable as the server program, another program's otherwise.
class LockFileTest : public ::testing::Test {
protected:
    void write_lock(const std::string& content) { test::write_file(dir_.path() / "postmaster.pid", content); }
    LockFileState check(const fs::path& exe) { return check_lock_file(dir_.path(), exe); }

    test::TempDir dir_;
    const std::string self_ = std::to_string(platform::current_pid());
    const fs::path self_exe_ = fs::read_symlink("/proc/self/exe");
    const fs::path other_exe_ = "/usr/bin/env";
    const std::int64_t started_at_ = platform::process_started_unix_seconds(platform::current_pid()).value_or(0);
    const std::string started_ = std::to_string(started_at_);
};

// After a reboot the pid the file names may run the same server program for another data folder: only the process
// that wrote the file is ours. Its start time decides; where the file has none, its data-folder line does.
TEST_F(LockFileTest, APidThatARebootReusedIsNotOurs) {
    ASSERT_GT(started_at_, 0);
    const std::string here = dir_.path().string(), elsewhere = "/srv/another/pgdata";
    struct Case {
        std::string lines;
        bool ours;
    } cases[] = {
        {here + "\n" + started_, true},
        {elsewhere + "\n" + std::to_string(started_at_ + 2), true},  // the start decides, the folder moved
        {here + "\n" + std::to_string(started_at_ - 3600), false},   // written an hour before this process began
        {here + "\n" + std::to_string(started_at_ + 86400), false},
        {here + "\n", true},  // no start time: the folder decides
        {here + "/.\nnot a time", true},
        {elsewhere + "\n", false},
        {elsewhere + "\nnot a time", false},
    };
    for (const auto& c : cases) {
        write_lock(self_ + "\n" + c.lines + "\n5432\n");
        auto state = check(self_exe_);
        EXPECT_EQ(std::holds_alternative<LockOursRunning>(state), c.ours) << c.lines;
        if (!c.ours) EXPECT_TRUE(std::holds_alternative<LockStale>(state)) << c.lines;
    }
}

TEST_F(LockFileTest, FirstLineFormsThatNameThePid) {
    for (const std::string& first : {self_, "+" + self_, " " + self_ + " ", "\t" + self_ + "\r"}) {
        write_lock(first + "\n/some/data\n" + started_ + "\n5432\n");
        auto ours = check(self_exe_);
        ASSERT_TRUE(std::holds_alternative<LockOursRunning>(ours)) << "[" << first << "]";
        EXPECT_EQ(std::get<LockOursRunning>(ours).pid, platform::current_pid());
        EXPECT_TRUE(std::holds_alternative<LockStale>(check(other_exe_))) << "[" << first << "]";
    }
    // The whole file may be just the pid.
    write_lock(self_);
    EXPECT_TRUE(std::holds_alternative<LockOursRunning>(check(self_exe_)));
}

TEST_F(LockFileTest, AnythingElseIsClear) {
    const std::string firsts[] = {"-" + self_,  self_ + "a", "",          "+",          "++" + self_,
                                  "4294967296", "0x10",      "\n" + self_, self_ + " 1", "\xff\xfe"};
    for (const std::string& first : firsts) {
        write_lock(first + "\nrest\n");
        EXPECT_TRUE(std::holds_alternative<LockClear>(check(self_exe_))) << "[" << first << "]";
    }
    fs::remove(dir_.path() / "postmaster.pid");
    EXPECT_TRUE(std::holds_alternative<LockClear>(check(self_exe_)));
    // A folder in the file's place is not a lock file either.
    fs::create_directory(dir_.path() / "postmaster.pid");
    EXPECT_TRUE(std::holds_alternative<LockClear>(check(self_exe_)));
}

TEST(PostgresServiceTools, ToolsLiveInBinAndMissingOnesAreNamed) {
    test::TempDir root;
    fs::create_directories(root.path() / "bin");
    test::write_file(root.path() / "bin" / "pg_ctl", "");
    PostgresService service(root.path(), root.path() / "pgdata", "pw", nullptr, {}, 5432);
    EXPECT_EQ(service.tool_path("pg_ctl"), root.path() / "bin" / "pg_ctl");
    auto present = service.tool_command("pg_ctl");
    ASSERT_TRUE(present) << present.error();
    EXPECT_EQ(present->program, root.path() / "bin" / "pg_ctl");
    ASSERT_EQ(present->environment.size(), 1u);
    EXPECT_EQ(present->environment[0], (std::pair<std::string, std::string>{"LC_MESSAGES", "C"}));
    EXPECT_EQ(test::error_of(service.tool_command("initdb")),
              "The bundled Postgres is incomplete: " + (root.path() / "bin" / "initdb").string() + " is missing.");
    EXPECT_FALSE(PostgresService::cluster_exists(root.path() / "pgdata"));
    test::write_file(root.path() / "pgdata" / "PG_VERSION", "");
    EXPECT_TRUE(PostgresService::cluster_exists(root.path() / "pgdata"));
    // Nothing was started: stop has nothing to do, however often it is called.
    EXPECT_TRUE(service.stop());
    EXPECT_TRUE(service.stop());
    EXPECT_EQ(test::error_of(service.start()), "postgres was stopped before it was ready.");
}

// The programs' major version is asked once per program file: later starts take it from the data folder until
// the file changes, and a remembered version never turns a cluster away.
TEST(PostgresServiceTools, TheProgramsVersionIsAskedOncePerProgramFile) {
    test::TempDir dir;
    const fs::path root = dir.path() / "pg";
    const fs::path asked = dir.path() / "asked";
    const fs::path program = root / "bin" / "postgres";
    // A stand-in that counts its calls; without pg_ctl every start ends right after the version check.
    auto install = [&](const std::string& extra) {
        test::write_file(program, "#!/bin/sh\necho >>'" + asked.string() + "'\necho 'postgres (PostgreSQL) 17.12'\n" +
                                      extra);
        fs::permissions(program, fs::perms::owner_all);
    };
    auto times_asked = [&] { return test::read_file(asked).size(); };
    install("");
    const fs::path pgdata = dir.path() / "data" / "pgdata";
    test::write_file(pgdata / "PG_VERSION", "17\n");
    auto logger = Logger::open(dir.path() / "desktop.log", LOG_ROTATE_LIMIT, false);
    ASSERT_TRUE(logger) << logger.error();
    const std::string after_the_check =
        "The bundled Postgres is incomplete: " + (root / "bin" / "pg_ctl").string() + " is missing.";
    auto start = [&] { return test::error_of(PostgresService(root, pgdata, "pw", *logger, {}, 5432).start()); };

    struct Step {
        const char* what;
        std::function<void()> before;
        std::size_t asked_after;
    };
    const Step steps[] = {
        {"first start", [] {}, 1},
        {"same program file", [] {}, 1},
        {"the program replaced", [&] { install("# upgraded\n"); }, 2},
        {"unchanged again", [] {}, 2},
        // A record that calls the cluster foreign is checked with the program itself, and put right.
        {"a record naming another major",
         [&] {
             std::string record = test::read_file(dir.path() / "data" / "postgres-version");
             ASSERT_TRUE(record.ends_with("\n17\n")) << record;
             test::write_file(dir.path() / "data" / "postgres-version", record.substr(0, record.size() - 3) + "16\n");
         },
         3},
        {"after the record was put right", [] {}, 3},
        {"an unreadable record", [&] { test::write_file(dir.path() / "data" / "postgres-version", "\xff"); }, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        EXPECT_EQ(start(), after_the_check);
        EXPECT_EQ(times_asked(), step.asked_after);
    }

    // The programs' own answer still refuses a cluster of another major version.
    test::write_file(pgdata / "PG_VERSION", "16\n");
    EXPECT_EQ(start(), "The database in " + pgdata.string() +
                           " was created by PostgreSQL 16, but this version of Varnholt Orvessa runs PostgreSQL 17, "
                           "which cannot open it. The folder has been left as it is.");
    EXPECT_EQ(times_asked(), 5u);
}

}  // namespace
}  // namespace orvessa
