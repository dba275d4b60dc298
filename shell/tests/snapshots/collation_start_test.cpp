// The real executable on a data folder whose database no longer holds under a changed text ordering: the start
// ends in one dialog that names the index and its table, and the log does not send the user to a snapshot,
// which holds the same rows and indexes.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <thread>

#include "database/connection.h"
#include "database/postgres_service.h"
#include "log/logger.h"
#include "platform/net.h"
#include "secrets/secrets.h"
#include "shell_run.h"
#include "support/pg_template.h"
#include "test_support.h"
#include "versions/snapshots.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::wait_until;
using namespace std::chrono_literals;

class CollationStart : public testing::Test {
protected:
    void TearDown() override {
        if (fs::exists(data() / "pgdata" / "postmaster.pid"))
            test::run_command("/bin/sh -c 'kill -9 $(head -1 \"" + (data() / "pgdata" / "postmaster.pid").string() +
                              "\")'");
    }
    fs::path data() const { return tmp_.path() / "data"; }

    // Runs the script on the folder's database with the shell closed, as support would.
    void run_on_closed_folder(const std::string& script) {
        // The key of the protected file lives in the configuration folder the shell ran with.
        setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
        auto secrets = load_or_create_secrets(data() / "secrets.json", true);
        ASSERT_TRUE(secrets) << secrets.error();
        auto logger = Logger::open(tmp_.path() / "test.log", LOG_ROTATE_LIMIT, false);
        ASSERT_TRUE(logger) << logger.error();
        auto port = platform::pick_free_port();
        ASSERT_TRUE(port) << port.error();
        PostgresService service(test::embedded_pg_root(), data() / "pgdata", secrets->postgres_password, *logger, {},
                                *port);
        auto started = service.start();
        ASSERT_TRUE(started) << started.error();
        auto db = connect(service, APP_DATABASE);
        ASSERT_TRUE(db) << db.error();
        auto done = db->run_script(script);
        EXPECT_TRUE(done) << done.error();
        db->close();
        (void)service.stop();
    }

    test::TempDir tmp_;
    test::FixedPortsTurn fixed_ports_;
    test::Xvfb xvfb_;
};

TEST_F(CollationStart, AUniqueIndexThatNoLongerHoldsEndsInOneDialogNamingItAndNoSnapshotAdvice) {
    const fs::path build_dir = fs::path(ORVESSA_PROJECT_DIR) / "build";
    ASSERT_TRUE(fs::exists(build_dir / "backend" / "app.mjs")) << "the example apps are not built (npm run build:apps)";
    {
        test::ShellRun first(tmp_.path(), xvfb_.display());
        ASSERT_TRUE(first.wait_for_log("[frontend] GET /login", 240s)) << first.stderr_text();
        ASSERT_EQ(first.close_normally(), "") << first.stderr_text();
    }
    // An ICU ordering that changes under a unique index lets repeated values in; its version is then stale.
    run_on_closed_folder(
        "CREATE COLLATION shifting (provider = icu, locale = 'und');"
        "CREATE TABLE words (w text COLLATE shifting UNIQUE);"
        "INSERT INTO words VALUES ('a'), ('b'), ('c'), ('d'), ('e');"
        "UPDATE pg_collation SET collicurules = '&a<e<d<c<b' WHERE collname = 'shifting';");
    run_on_closed_folder(
        "INSERT INTO words VALUES ('b'), ('e');"
        "UPDATE pg_collation SET collversion = '0.0' WHERE collname = 'shifting';");
    if (HasFatalFailure()) return;
    // Another build opened the folder last: this start takes a snapshot, with the same rows in it.
    ASSERT_TRUE(write_last_build(data(), {"desktop 0.0.9, backend older, frontend older", {}}));

    const std::string title = "Varnholt Orvessa could not start";
    test::ShellRun run(tmp_.path(), xvfb_.display());
    std::optional<unsigned long> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = run.find_window(title)).has_value(); }, 240s)) << run.stderr_text();
    run.press_return(*dialog);
    auto code = run.wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    const std::string shown = run.stderr_text();
    EXPECT_EQ(shown.find(title + ": The index \"words_w_key\" of the table \"words\" no longer holds under the "
                                 "system's new text ordering"),
              0u)
        << shown;
    EXPECT_NE(shown.find("could not create unique index \"words_w_key\" (Key (w)=("), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), shown.size() - 1) << shown;
    ASSERT_FALSE(list_snapshots(data()).empty());
    std::string log;
    for (const auto& line : run.log_lines()) log += line + "\n";
    EXPECT_EQ(log.find("newest snapshot"), std::string::npos) << log;
    EXPECT_EQ(log.find("--restore-snapshot"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvessa
