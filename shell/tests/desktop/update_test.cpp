// The build identity of a start and the schema step's check that the migration folder it read is the one that
// identity stands for. No display, no database: the identity's parts, and the check over a folder of the test's.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "build_info.h"
#include "platform/build_id.h"
#include "test_support.h"
#include "versions/update_watch.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

TEST(BuildIdentity, TheProgramsBuildIdIsTheLinkersNoteAndTheShellBuildNamesItWithTheBuiltVersion) {
    std::string listed = command_output("readelf -n /proc/" + std::to_string(getpid()) + "/exe");
    auto at = listed.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << "the test program carries no build id";
    std::string expected = listed.substr(at + 10, listed.find('\n', at) - at - 10);
    EXPECT_EQ(platform::program_build_id(), expected);
    EXPECT_EQ(shell_build(), std::string("desktop ") + build_info::VERSION + ", shell build " + expected.substr(0, 16));
}

TEST(BuildIdentity, WhatEarlierVersionsWroteStaysItsBeginning) {
    Installation installation;
    installation.backend_id = "3f2c9e1";
    installation.frontend_id = "8ab04d2";
    installation.shell = "desktop 0.1.1, shell build 0123456789abcdef";
    EXPECT_EQ(build_identity(installation), "desktop 0.1.1, backend 3f2c9e1, frontend 8ab04d2, shell build 0123456789abcdef");
    installation.shell = "desktop 0.1.1";
    EXPECT_EQ(build_identity(installation), "desktop 0.1.1, backend 3f2c9e1, frontend 8ab04d2");
}

// Migration files renamed into place before the backend's id (an update caught halfway by the start) make
// another build, whose snapshot is taken before they run.
TEST(BuildIdentity, TheMigrationsReadMakeABuildOfTheirOwn) {
    Installation before;
    before.backend_id = "3f2c9e1";
    before.frontend_id = "8ab04d2";
    before.shell = "desktop 0.1.1, shell build 0123456789abcdef";
    before.migrations = "aaaaaaaaaaaa0000";
    Installation halfway = before;
    halfway.migrations = "bbbbbbbbbbbb0000";
    EXPECT_EQ(build_identity(before),
              "desktop 0.1.1, backend 3f2c9e1, frontend 8ab04d2, shell build 0123456789abcdef, migrations aaaaaaaaaaaa");
    EXPECT_NE(build_identity(before), build_identity(halfway));
}

class SourceCheck : public testing::Test {
protected:
    void SetUp() override {
        layout_.backend_build = dir_.path() / "backend";
        layout_.frontend_build = dir_.path() / "frontend";
        for (const char* name : {"baseline.sql", "audit_setup.sql", "purge_tenant_function.sql"})
            test::write_file(db() / name, std::string("-- ") + name + "\n");
        test::write_file(db() / "migrations" / "20240101000000_init" / "migration.sql", "CREATE TABLE a (id int);\n");
        test::write_file(layout_.backend_build / "commit.txt", "build-a\n");
        test::write_file(layout_.frontend_build / "commit.txt", "front-a\n");
        auto logger = Logger::open(dir_.path() / "desktop.log");
        ASSERT_TRUE(logger.has_value());
        logger_ = *logger;
    }
    fs::path db() const { return layout_.backend_build / "db"; }
    Status check_now(const std::shared_ptr<UpdateWatch>& watch) {
        auto source = load_migration_source(db());
        EXPECT_TRUE(source.has_value()) << source.error();
        return watch->check_source(*source);
    }

    test::TempDir dir_;
    RuntimeLayout layout_;
    std::shared_ptr<Logger> logger_;
};

// What an update may have changed between the start's reading and the schema step's: each stops the start.
TEST_F(SourceCheck, AFolderOtherThanTheOneTheStartReadStopsTheStart) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& backend)> change;
    };
    const std::vector<Case> cases = {
        {"nothing", nullptr},
        {"a new migration", [](const fs::path& b) {
             test::write_file(b / "db" / "migrations" / "20240201000000_more" / "migration.sql", "SELECT 1;\n");
         }},
        {"a migration's text", [](const fs::path& b) {
             test::write_file(b / "db" / "migrations" / "20240101000000_init" / "migration.sql", "SELECT 2;\n");
         }},
        {"a setup script", [](const fs::path& b) { test::write_file(b / "db" / "audit_setup.sql", "SELECT 3;\n"); }},
        {"an added sync setup", [](const fs::path& b) { test::write_file(b / "db" / "sync_setup.sql", "SELECT 4;\n"); }},
        {"the build identity alone", [](const fs::path& b) { test::write_file(b / "commit.txt", "build-b\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto state = std::make_shared<ShellState>();
        auto watch = std::make_shared<UpdateWatch>(read_installation(layout_, true), logger_,
                                                   [state] { return state->stopping.load(); }, AskAboutUpdate{});
        if (c.change) c.change(layout_.backend_build);
        Status checked = check_now(watch);
        if (!c.change) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
            EXPECT_FALSE(watch->launches_closed()->load());
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), CHANGED_DURING_START);
        // The children start from nothing changed either.
        EXPECT_TRUE(watch->launches_closed()->load());
    }
}

// The watcher closed the launches already (it saw a change that has since been undone, or one it reads and the
// check does not): the schema step stops all the same.
TEST_F(SourceCheck, ClosedLaunchesStopTheStartEvenWithTheSameFolder) {
    auto watch =
        std::make_shared<UpdateWatch>(read_installation(layout_, true), logger_, [] { return false; }, AskAboutUpdate{});
    watch->launches_closed()->store(true);
    Status checked = check_now(watch);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), CHANGED_DURING_START);
}

TEST(MigrationSourceDigest, TellsApartWhatRunsTogetherAndNothingElse) {
    MigrationSource a;
    a.baseline = "x";
    a.migrations = {{"m1", "ab", ""}};
    MigrationSource b = a;
    EXPECT_EQ(migration_source_digest(a), migration_source_digest(b));
    b.migrations = {{"m1a", "b", ""}};
    EXPECT_NE(migration_source_digest(a), migration_source_digest(b));
    b = a;
    b.sync_setup = "";
    EXPECT_NE(migration_source_digest(a), migration_source_digest(b));
    EXPECT_EQ(migration_source_digest(a).size(), 64u);
}

}  // namespace
}  // namespace orvessa
