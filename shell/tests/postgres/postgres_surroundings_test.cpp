// PostgresService on the machines users have: folders of any name, any locale settings, tools that hang or
// fail with a reason of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "database/programs_folder.h"
#include "platform/env.h"
#include "platform/locale.h"
#include "platform/process.h"
#include "postgres/pg_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PgFixture;

// Pairs of a description, used as the trace label, and the folder name itself. Two tests share the
// list, so it stays const, and the one that needs another name extends a copy.
const auto AWKWARD_NAMES = test::awkward_folder_names();

class PostgresSurroundingsTest : public PgFixture {
protected:
    // Failures come back as text rather than as an assertion, so the caller's EXPECT_EQ prints the
    // reason beside the value it wanted.
    std::string query_text(const std::shared_ptr<PostgresService>& service, const std::string& sql) {
        auto db = connect(*service, APP_DATABASE);
        if (!db) return "connection failed: " + db.error();
        auto row = db->query_single_row(sql);
        if (!row) return "query failed: " + row.error();
        return row->text_at(0).value_or("<not text>");
    }

    // A first start to a ready server, a stop, and a second start of the same cluster.
    void start_twice(const fs::path& pgdata_dir, const fs::path& pg_root = test::embedded_pg_root()) {
        // Each round builds a new service object, so the second start can rely on nothing but what
        // the first left on disk.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round == 1 ? "first start" : "second start");
            auto service = make_service("test-password", {}, pgdata_dir, pg_root);
            auto started = service->start();
            // A fatal assertion returns from this helper, not from the test that called it, so a
            // loop over several names goes on with the next one.
            ASSERT_TRUE(started) << started.error() << "\n" << log_text();
            // The server is asked for its own folder: a name cut, unquoted or expanded on the way
            // to it would show up here as a different path.
            EXPECT_EQ(query_text(service, "SELECT current_setting('data_directory')"), pgdata_dir.string());
            ASSERT_TRUE(service->stop());
            EXPECT_FALSE(fs::exists(pgdata_dir / "postmaster.pid"));
        }
    }

    // Nothing that a command interpreter could have made of the names ran.
    void expect_no_command_ran() {
        // These are the files that names such as "$(touch ran-dollar)" would create if a shell
        // expanded them. The paths are relative, so the file would land in that shell's working
        // directory; both the test's own and the temporary folder are looked at.
        for (const char* made : {"ran-backquote", "ran-dollar"}) {
            EXPECT_FALSE(fs::exists(fs::current_path() / made)) << made;
            EXPECT_FALSE(fs::exists(dir_.path() / made)) << made;
        }
    }
};

TEST_F(PostgresSurroundingsTest, ADataFolderOfAnyNameStartsFirstAndSecondTime) {
    for (const auto& [what, name] : AWKWARD_NAMES) {
        SCOPED_TRACE(what);
        // The name sits in the middle of the path, with ordinary folders below it that do not
        // exist yet, so creating the parents is covered along with starting the server.
        start_twice(dir_.path() / name / "data" / "pgdata");
    }
    expect_no_command_ran();
}

// An installation of the PostgreSQL programs under `name`: its own copy of the programs, links to the rest.
fs::path installation_named(const fs::path& parent, const std::string& name) {
    const fs::path root = parent / name / "native";
    fs::create_directories(root);
    // The programs are copied because a linked one could be resolved to the real installation, and
    // the name under test would then drop out of the path.
    fs::copy(test::embedded_pg_root() / "bin", root / "bin", fs::copy_options::recursive);
    for (const char* rest : {"lib", "share"}) fs::create_directory_symlink(test::embedded_pg_root() / rest, root / rest);
    return root;
}

TEST_F(PostgresSurroundingsTest, AnInstallationFolderOfAnyNameServes) {
    // PostgreSQL's own tools start each other through /bin/sh with their folder in double quotes: a folder that
    // the interpreter would read differently runs from a private copy of its programs, any other as it is.
    const fs::path place = dir_.path() / "own" / "run" / "postgres-programs";
    // Numbers the data folders, so that each installation gets a fresh cluster under a plain name
    // and the installation folder alone is awkward.
    int n = 0;
    // A folder name may hold a line end too; the interpreter drops it with a backslash before it.
    auto names = AWKWARD_NAMES;
    // The C++ literal yields a backslash directly followed by a newline, the pair that a shell
    // removes inside double quotes.
    names.emplace_back("a backslash before a line end", "line \\\nend");
    for (const auto& [what, name] : names) {
        SCOPED_TRACE(what);
        const fs::path root = installation_named(dir_.path(), name);
        // The expectation follows from the path: a character that the shell acts on inside double
        // quotes means a copy in `place`, otherwise the result must be `root` itself.
        const bool copied = platform::character_read_inside_quotes(root.string()).has_value();
        // The log grows through the whole loop. Remembering its length lets `said` hold this
        // round's lines alone, so an earlier copy is not mistaken for one made now.
        const std::size_t log_before = log_text().size();
        // The same place is offered for every name, so a later installation that needs a copy has
        // to take the folder over from an earlier one.
        auto programs = programs_folder_for_tools(root, {place}, *logger_);
        ASSERT_TRUE(programs) << programs.error();
        EXPECT_EQ(*programs, copied ? place : root);
        const std::string said = log_text().substr(log_before);
        EXPECT_EQ(said.find("run from a copy in " + place.string()) != std::string::npos, copied) << said;
        start_twice(dir_.path() / ("served-" + std::to_string(++n)) / "pgdata", *programs);
    }
    expect_no_command_ran();
    // The copy is private, and a program that an update replaced is copied again.
    EXPECT_EQ(fs::status(place).permissions() & fs::perms::all, fs::perms::owner_all);
    // The dollar sign makes this installation one that needs a copy.
    const fs::path root = installation_named(dir_.path(), "updated $HOME");
    const fs::path tool = root / "bin" / "pg_ctl";
    // The time moves a day back, not forward: a comparison that looked just for newer files would
    // keep the old copy.
    fs::last_write_time(tool, fs::last_write_time(tool) - std::chrono::hours(24));
    ASSERT_TRUE(programs_folder_for_tools(root, {place}, *logger_));
    // Equal times show that the tool was copied again and that the copy took over the original's
    // time.
    EXPECT_EQ(fs::last_write_time(place / "bin" / "pg_ctl"), fs::last_write_time(tool));
    // The link must lead to the installation asked for now, not to one whose copy was in this
    // place before.
    EXPECT_EQ(fs::read_symlink(place / "lib"), root / "lib");
    start_twice(dir_.path() / "served-updated" / "pgdata", place);

    // Where no private place can take the copy either, the start is refused before anything runs.
    const std::pair<const char*, char> refused[] = {
        {"a $HOME $(touch ran-dollar) b", '$'},
        {"a `touch ran-backquote` b", '`'},
        {"a \"quoted\" b", '"'},
        {"two \\\\ backslashes", '\\'},
        {"a backslash \\\nbefore a line end", '\\'},
    };
    // Each name pairs with the character the message must blame. Two backslashes in a row count
    // because double quotes turn them into one, so the path would no longer match the folder.
    for (const auto& [name, character] : refused) {
        SCOPED_TRACE(name);
        // This folder is not created by the test: the refusal has to come from the path alone.
        const fs::path root = dir_.path() / name / "native";
        // The offered place lies below the same awkward name, so a copy there would meet the same
        // character.
        auto programs = programs_folder_for_tools(root, {dir_.path() / name / "run" / "postgres-programs"}, *logger_);
        EXPECT_EQ(test::error_of(programs),
                  "The PostgreSQL programs in " + root.string() +
                      " cannot run there, because PostgreSQL's own tools cannot work from a folder whose path holds "
                      "the character " + std::string(1, character) + "; move them to another folder.");
        // The service itself refuses such a folder too, should a caller hand it one.
        auto service = make_service("test-password", {}, dir_.path() / "refused" / "pgdata", root);
        EXPECT_EQ(test::error_of(service->start()), test::error_of(programs));
    }
    // The refusal must come before the service creates anything for the data folder, its parent
    // included.
    EXPECT_FALSE(fs::exists(dir_.path() / "refused"));
    expect_no_command_ran();
}

// Sets locale variables for one case and puts the previous ones back.
class LocaleSettings {
public:
    // A case may set just the variables in NAMES; another one would not be put back afterwards.
    LocaleSettings(std::vector<std::pair<const char*, std::string>> settings) {
        // Saving comes first, since the next loop clears the values that the destructor needs.
        for (const char* name : NAMES) saved_.emplace_back(name, platform::env_var(name));
        // The machine's own settings must go before the case's are applied: an LC_ALL left over
        // from the login would override the LANG or LC_CTYPE under test.
        for (const char* name : NAMES) platform::set_env_var(name, std::nullopt);
        for (const auto& [name, value] : settings) platform::set_env_var(name, value);
    }
    ~LocaleSettings() {
        for (const auto& [name, value] : saved_) platform::set_env_var(name, value);
    }

private:
    static constexpr const char* NAMES[] = {"LANG", "LC_ALL", "LC_CTYPE", "LC_COLLATE", "LC_MONETARY",
                                            "LC_NUMERIC", "LC_TIME", "LC_MESSAGES"};
    // An empty optional marks a variable that was not set, so that it is removed again rather than
    // left as an empty string.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(PostgresSurroundingsTest, AFirstStartSucceedsUnderAnyLocaleSettings) {
    constexpr const char* FALLBACK_LINE = "the login's locale cannot be used for the database";
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::string>> settings;
        std::string collation;  // what the cluster gets
        std::string at_fault;   // the setting the log names, when the fallback is taken
    };
    // LC_ALL overrides the category variables, and those override LANG. So the second and third
    // cases fall back although their LANG is C.UTF-8, while the last does not: LC_MESSAGES has no
    // part in collation or character type.
    const Case cases[] = {
        {"LANG names a locale this machine lacks", {{"LANG", "de_DE.UTF-8"}}, "C.UTF-8", "LANG=de_DE.UTF-8"},
        {"ssh's LC_CTYPE=UTF-8", {{"LANG", "C.UTF-8"}, {"LC_CTYPE", "UTF-8"}}, "C.UTF-8", "LC_CTYPE=UTF-8"},
        {"LC_ALL names a locale this machine lacks", {{"LC_ALL", "xx_YY.UTF-8"}, {"LANG", "C.UTF-8"}}, "C.UTF-8",
         "LC_ALL=xx_YY.UTF-8"},
        {"a usable French locale", {{"LANG", "fr_FR.UTF-8"}}, "fr_FR.UTF-8", ""},
        {"a usable locale under an unusable LC_MESSAGES", {{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "UTF-8"}},
         "C.UTF-8", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool fallback = !c.at_fault.empty();
        // Takes the value after the equals sign: "LC_CTYPE=UTF-8" gives "UTF-8". With an empty
        // `at_fault`, find returns npos, npos + 1 wraps to 0, and the result is an empty string.
        const std::string asked = c.at_fault.substr(c.at_fault.find('=') + 1);
        // A case that expects the fallback proves nothing on a machine where the locale it calls
        // missing is installed.
        if (fallback && platform::locale_usable(asked)) {
            std::cout << "skipped \"" << c.what << "\": this machine has " << asked << "\n";
            continue;
        }
        if (!fallback && !platform::locale_usable(c.collation)) {
            std::cout << "skipped \"" << c.what << "\": " << c.collation
                      << " is missing; make it as root with localedef -i fr_FR -f UTF-8 fr_FR.UTF-8\n";
            continue;
        }
        const fs::path pgdata_dir = dir_.path() / ("locale-" + std::to_string(++n)) / "pgdata";
        const std::size_t log_before = log_text().size();
        std::shared_ptr<PostgresService> service;
        {
            // The settings hold for this block, which covers creating the service and its first
            // start, when the cluster gets its locale. The query and the stop below run with the
            // previous environment back in place.
            LocaleSettings settings(c.settings);
            service = make_service("test-password", {}, pgdata_dir);
            auto started = service->start();
            ASSERT_TRUE(started) << started.error() << "\n" << log_text();
        }
        // Both columns are joined into one text, so the fallback must give "C.UTF-8 C.UTF-8":
        // collation and character type have to agree.
        EXPECT_EQ(query_text(service, "SELECT datcollate || ' ' || datctype FROM pg_database WHERE datname = 'orvessa'"),
                  c.collation + " " + c.collation);
        const std::string log = log_text().substr(log_before);
        EXPECT_EQ(log.find(FALLBACK_LINE) != std::string::npos, fallback) << log;
        if (fallback) {
            EXPECT_NE(log.find("(" + c.at_fault + " names a locale"), std::string::npos) << log;
        }
        ASSERT_TRUE(service->stop());
    }
}

// A stand-in for one of PostgreSQL's programs that hangs, in a copy of the installation's bin folder: it
// records its own pid and that of a child it waits on, so that the test can see the whole tree go.
class HangingToolTest : public PgFixture {
protected:
    fs::path installation_with_hanging(const char* tool) {
        const fs::path root = dir_.path() / "pg";
        fs::create_directories(root / "bin");
        // The other programs are links to the real ones, so a start can get as far as the tool
        // that hangs.
        for (const char* other : {"initdb", "pg_ctl", "postgres"})
            if (std::string_view(other) != tool)
                fs::create_symlink(test::embedded_pg_root() / "bin" / other, root / "bin" / other);
        // `$$` is the script's pid and `$!` that of the sleep it started; `wait` keeps the script
        // alive as long as its child. The pids go to a temporary name and are then moved, so a
        // reader that sees the file finds both numbers in it.
        test::write_file(root / "bin" / tool, "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > '" + pids_file().string() +
                                                  ".tmp'\nmv '" + pids_file().string() + ".tmp' '" +
                                                  pids_file().string() + "'\nwait\n");
        fs::permissions(root / "bin" / tool, fs::perms::owner_all);
        return root;
    }
    fs::path pids_file() const { return dir_.path() / "tool.pids"; }
    // The stand-in's pid and its child's, once it has written them.
    std::vector<std::uint32_t> tool_pids() {
        // Polls for the file, because the tool is started by the service at a moment the test
        // cannot know. The limit keeps a tool that did not run from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(pids_file()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        std::istringstream in(test::read_file(pids_file()));
        std::vector<std::uint32_t> pids;
        for (std::uint32_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    void expect_tree_gone() {
        auto pids = tool_pids();
        // Both pids are required: with fewer, the loop below could pass without having looked at
        // the child.
        ASSERT_EQ(pids.size(), 2u);
        for (auto pid : pids) EXPECT_TRUE(wait_until_gone(pid, 10s)) << pid;
    }
};

TEST_F(HangingToolTest, AHangingToolIsEndedAtItsLimitWithItsName) {
    struct Case {
        const char* tool;
        bool needs_cluster;
        PgToolLimits limits;
        std::string error;
    };
    // The tool under test gets 2 seconds and the other steps a minute or more, so the message
    // shows which limit ended the start.
    const Case cases[] = {
        {"initdb", false, PgToolLimits{.version = 60s, .initdb = 2s, .stop = 60s},
         "Setting up the database (initdb) did not finish within 2 seconds."},
        {"postgres", true, PgToolLimits{.version = 2s, .initdb = 600s, .stop = 60s},
         "Reading the database version (postgres) did not finish within 2 seconds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // Leftovers from the previous case would do harm: existing links make create_symlink
        // throw, and an old pid file would be read as the new tool's.
        fs::remove_all(dir_.path() / "pg");
        fs::remove(pids_file());
        fs::remove_all(data_dir());
        // PG_VERSION makes the folder count as an existing cluster, so the start passes over
        // initdb and reaches the version check with `postgres`.
        if (c.needs_cluster) test::write_file(pgdata() / "PG_VERSION", "17\n");
        auto service = make_service("test-password", {}, std::nullopt, installation_with_hanging(c.tool), c.limits);
        EXPECT_EQ(test::error_of(service->start()), c.error);
        expect_tree_gone();
    }
}

TEST_F(HangingToolTest, AStopDuringAToolEndsItAndTheStart) {
    for (const char* tool : {"initdb", "postgres"}) {
        SCOPED_TRACE(tool);
        fs::remove_all(dir_.path() / "pg");
        fs::remove(pids_file());
        fs::remove_all(data_dir());
        if (std::string_view(tool) == "postgres") test::write_file(pgdata() / "PG_VERSION", "17\n");
        auto service = make_service("test-password", {}, std::nullopt, installation_with_hanging(tool));
        // start() blocks while the tool hangs, so it runs on a thread of its own. `pending` is
        // declared after `service`: its destructor waits for that thread, which uses the service
        // by reference, before the service goes.
        auto pending = std::async(std::launch::async, [&] { return service->start(); });
        // Waiting for the pids makes sure the stop arrives while the tool is running, not before
        // it began.
        ASSERT_EQ(tool_pids().size(), 2u) << "the stand-in never ran";
        ASSERT_TRUE(service->stop());
        ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(test::error_of(pending.get()), "postgres was stopped before it was ready.");
        expect_tree_gone();
    }
}

// A copy of the installation's bin folder whose pg_ctl is a shell script around the real one: `script` runs
// first, with REAL_PG_CTL set.
fs::path installation_with_pg_ctl(const fs::path& root, const std::string& script) {
    fs::create_directories(root / "bin");
    for (const char* other : {"initdb", "postgres"})
        fs::create_symlink(test::embedded_pg_root() / "bin" / other, root / "bin" / other);
    test::write_file(root / "bin" / "pg_ctl", "#!/bin/sh\nREAL_PG_CTL='" +
                                                  (test::embedded_pg_root() / "bin" / "pg_ctl").string() + "'\n" +
                                                  script);
    fs::permissions(root / "bin" / "pg_ctl", fs::perms::owner_all);
    return root;
}

// pg_ctl start ends a tenth of a second or more after the server is ready, later on a busy machine, and may
// still run when the stop comes. Its record must be gone when the stop returns, not removed later behind the
// caller's back: a copy of the data folder taken meanwhile fails on a file that vanished under it. A stand-in
// that lingers after the real pg_ctl start makes the late end certain.
TEST_F(PostgresSurroundingsTest, TheStopReturnsOnceTheStartsPgCtlHasEndedAndItsRecordIsGone) {
    stopped_cluster_from_template();
    const fs::path root = installation_with_pg_ctl(
        dir_.path() / "slow-pg-ctl", "\"$REAL_PG_CTL\" \"$@\"\ncode=$?\n[ \"$1\" = start ] && sleep 2\nexit $code\n");
    const fs::path record = data_dir() / "run" / "postgres-tool.pid";

    auto service = make_service(test::TEMPLATE_PASSWORD, {}, std::nullopt, root);
    auto started = service->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    ASSERT_TRUE(service->stop());
    EXPECT_FALSE(fs::exists(record)) << "the stop returned with the start's record still there";
    EXPECT_FALSE(fs::exists(data_dir() / "run"));
}

// The system would not create the server's process (pg_ctl's "could not start server: <reason>"; Windows gives an
// error code), or the server its startup process (seen under Wine): the cluster was never opened. That is tried
// once more, and is no refusal of the cluster, which would advise the way back to a snapshot.
TEST_F(PostgresSurroundingsTest, AServerProcessTheSystemWouldNotCreateIsTriedOnceMoreAndIsNoRefusal) {
    stopped_cluster_from_template();
    const std::string by_pg_ctl = "echo 'pg_ctl: could not start server: error code 6' >&2\n";
    const std::string by_server = "echo 'waiting for server to start....LOG:  CreateProcess() call failed: Success "
                                  "(error code 1359)'\necho 'LOG:  could not fork startup process: Success'\n"
                                  "echo ' stopped waiting'\necho 'pg_ctl: could not start server' >&2\n"
                                  "echo 'Examine the log output.' >&2\n";
    struct Case {
        const char* name;
        const std::string& said;
        int refusals;  // launches refused before the real pg_ctl runs
        bool starts;
    };
    for (const Case c : {Case{"pg_ctl once", by_pg_ctl, 1, true}, Case{"pg_ctl every time", by_pg_ctl, 1000, false},
                         Case{"server once", by_server, 1, true}}) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir_.path() / c.name, count = dir_.path() / (std::string(c.name) + ".count");
        installation_with_pg_ctl(root, "if [ \"$1\" = start ] && [ \"$(wc -c < '" + count.string() +
                                           "' 2>/dev/null || echo 0)\" -lt " + std::to_string(c.refusals) +
                                           " ]; then\nprintf x >> '" + count.string() + "'\n" + c.said +
                                           "exit 1\nfi\nexec \"$REAL_PG_CTL\" \"$@\"\n");
        auto service = make_service(test::TEMPLATE_PASSWORD, {}, std::nullopt, root);
        auto started = service->start();
        EXPECT_EQ(started.has_value(), c.starts) << test::error_of(started) << "\n" << log_text();
        if (!c.starts) {
            EXPECT_EQ(test::error_of(started), "postgres exited with code 1 before it was ready.");
        }
        EXPECT_FALSE(service->refused_to_start());
        EXPECT_EQ(test::read_file(count).size(), static_cast<std::size_t>(std::min(c.refusals, 2)))
            << "launches refused";
        ASSERT_TRUE(service->stop());
    }
}

TEST_F(PostgresSurroundingsTest, AFailedInitdbHasItsOwnReasonBesideTheFailure) {
    const fs::path root = dir_.path() / "full-disk";
    fs::create_directories(root / "bin");
    // The reason stands in the middle of the output, between a progress line on stdout and a
    // closing line on stderr. Taking simply the first or the last line would miss it.
    test::write_file(root / "bin" / "initdb",
                     "#!/bin/sh\necho 'creating directory ...'\n"
                     "echo 'initdb: error: could not create directory \"x\": No space left on device' >&2\n"
                     "echo 'initdb: removing data directory' >&2\nexit 1\n");
    fs::permissions(root / "bin" / "initdb", fs::perms::owner_all);
    auto service = make_service("test-password", {}, std::nullopt, root);
    // The caller gets the short message with the exit code; initdb's own words go to the log, as
    // checked next.
    EXPECT_EQ(test::error_of(service->start()), "Setting up the database exited with code 1.");
    EXPECT_NE(log_text().find("[supervisor] Setting up the database exited with code 1. (initdb said: initdb: error: "
                              "could not create directory \"x\": No space left on device)"),
              std::string::npos)
        << log_text();
}

}  // namespace
}  // namespace orvessa
