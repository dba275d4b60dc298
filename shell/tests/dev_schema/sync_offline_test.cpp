// DevSchemaSync where it must not reach the database or run anything: a PostgresService that was never
// started stands on a port where nothing listens, so any connection attempt would fail the start.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend_fixture.h"
#include "database/dev_schema.h"
#include "database/fingerprint.h"
#include "database/postgres_service.h"
#include "platform/net.h"

namespace fs = std::filesystem;

namespace orvessa {
namespace {

using test::BackendFixture;

std::shared_ptr<PostgresService> closed_postgres(const BackendFixture& b) {
    Expected<std::uint16_t> port = platform::pick_free_port();
    EXPECT_TRUE(port) << port.error();
    return std::make_shared<PostgresService>(b.data() / "no-pg", b.data() / "pgdata", "unused", b.logger(),
                                             ExitNotifier{}, port.value_or(1));
}

DevSchemaSync make_sync(const BackendFixture& b) {
    return DevSchemaSync(b.root(), b.stamp(), "node", closed_postgres(b), b.logger());
}

TEST(DevSchemaSyncOffline, NameIsTheSchemaStep) {
    BackendFixture b;
    EXPECT_EQ(make_sync(b).name(), "database schema");
}

TEST(DevSchemaSyncOffline, UnchangedSourcesSkipWithOneLineAndNoConnection) {
    BackendFixture b;
    Expected<std::string> fingerprint = schema_fingerprint(b.root());
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    // Written by hand the way an editor would leave it: a line end after the digits.
    test::write_file(b.stamp(), *fingerprint + "\r\n");

    DevSchemaSync sync = make_sync(b);
    Status started = sync.start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(b.log_lines(), (std::vector<std::string>{"[database schema] schema is up to date"}));
    EXPECT_FALSE(fs::exists(b.root() / "prisma-calls.log"));
    EXPECT_FALSE(fs::exists(b.root() / "generated"));
    EXPECT_EQ(test::read_file(b.stamp()), *fingerprint + "\r\n");  // not rewritten
    EXPECT_TRUE(sync.stop());
}

TEST(DevSchemaSyncOffline, MissingAuditScriptFailsBeforeAnythingRuns) {
    BackendFixture b;
    fs::remove(b.root() / "prisma/migrations/audit_setup.sql");
    test::write_file(b.stamp(), "old");

    Status started = make_sync(b).start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No such file or directory");
    EXPECT_TRUE(b.log_lines().empty());
    EXPECT_FALSE(fs::exists(b.root() / "prisma-calls.log"));
    EXPECT_EQ(test::read_file(b.stamp()), "old");
}

TEST(DevSchemaSyncOffline, UnreachableDatabaseEndsTheStartAndKeepsTheStamp) {
    BackendFixture b;
    fs::create_directories(b.root() / "generated/prisma");  // so that the first step is the connection
    test::write_file(b.stamp(), std::string(64, '0'));

    Status started = make_sync(b).start();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("Connection refused"), std::string::npos) << started.error();
    EXPECT_EQ(started.error().find('\n'), std::string::npos) << started.error();
    EXPECT_FALSE(fs::exists(b.root() / "prisma-calls.log"));
    EXPECT_EQ(test::read_file(b.stamp()), std::string(64, '0'));
}

}  // namespace
}  // namespace orvessa
