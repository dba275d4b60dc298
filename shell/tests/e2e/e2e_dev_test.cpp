// The development configuration end to end: sources run with tsx and next dev, the schema step is the sync with a
// stand-in Prisma command line (the real one needs engines this machine cannot download), and the seed run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "shell_run.h"
#include "test_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ShellRun;

const fs::path EXAMPLE_BACKEND = fs::path(ORVESSA_PROJECT_DIR) / "examples" / "backend";
const fs::path EXAMPLE_FRONTEND = fs::path(ORVESSA_PROJECT_DIR) / "examples" / "frontend";
const fs::path PRISMA_STUB = fs::path(ORVESSA_PROJECT_DIR) / "shell" / "tests" / "fixtures" / "prisma-stub" / "index.js";

std::uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

// The example backend's source tree, linked entry by entry, with the stand-in Prisma command line in place of the
// real one and the schema's SQL beside schema.prisma for the stand-in's db push.
fs::path make_backend_fixture(const fs::path& dir) {
    // These two are real folders, not links, because their contents differ from the example's: one
    // package is swapped and one SQL file is added. Linked whole, both changes would land in the
    // example's own tree. The folder must be fresh, since create_symlink and copy_file throw when
    // the target exists.
    fs::create_directories(dir / "node_modules" / "prisma" / "build");
    fs::create_directories(dir / "prisma");
    for (const auto& e : fs::directory_iterator(EXAMPLE_BACKEND)) {
        auto name = e.path().filename();
        // The first two names are filled in entry by entry below. With "generated" left out, a
        // folder of that name made during a run is the fixture's own and not a way into the
        // example's.
        if (name == "node_modules" || name == "prisma" || name == "generated") continue;
        fs::create_symlink(e.path(), dir / name);
    }
    // Only the exact name "prisma" is passed over; a scoped folder such as "@prisma" is still
    // linked like any other package.
    for (const auto& e : fs::directory_iterator(EXAMPLE_BACKEND / "node_modules"))
        if (e.path().filename() != "prisma") fs::create_symlink(e.path(), dir / "node_modules" / e.path().filename());
    fs::copy_file(PRISMA_STUB, dir / "node_modules" / "prisma" / "build" / "index.js");
    for (const auto& e : fs::directory_iterator(EXAMPLE_BACKEND / "prisma"))
        fs::create_symlink(e.path(), dir / "prisma" / e.path().filename());
    fs::copy_file(EXAMPLE_BACKEND / "db" / "baseline.sql", dir / "prisma" / "schema.sql");
    return dir;
}

// Each test gets a new fixture object, and so its own temporary folder, display and pair of ports.
// The ports are chosen while the object is built, before SetUp runs, and reach the shell only
// through env().
class E2eDevTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(EXAMPLE_BACKEND / "node_modules" / "tsx") || !fs::exists(EXAMPLE_FRONTEND / "node_modules" / "next"))
            GTEST_SKIP() << "the example apps' dependencies are not installed (npm run build:apps)";
        backend_ = make_backend_fixture(tmp_.path() / "backend");
    }
    // The order matters: the missing-sources test replaces the value of the first pair, so
    // BACKEND_DIR has to stay at index 0.
    std::vector<std::pair<std::string, std::string>> env() {
        return {{"BACKEND_DIR", backend_.string()},
                {"FRONTEND_DIR", EXAMPLE_FRONTEND.string()},
                {"DESKTOP_FRONTEND_PORT", std::to_string(frontend_port_)},
                {"DESKTOP_BACKEND_PORT", std::to_string(backend_port_)},
                {"PRISMA_STUB_LOG", (tmp_.path() / "prisma-calls.log").string()}};
    }
    test::TempDir tmp_;
    fs::path backend_;
    test::FixedPortsTurn fixed_ports_;
    test::Xvfb xvfb_;
    std::uint16_t frontend_port_ = free_port(), backend_port_ = free_port();
};

TEST_F(E2eDevTest, SourcesServeTheLoginPage) {
    ShellRun run(tmp_.path() / "home", xvfb_.display(), env(), "orvessa-desktop-dev");
    // next dev compiles a page when it is first requested, so the wait is longer than the one for
    // the built apps.
    ASSERT_TRUE(run.wait_for_log("[frontend] GET /login", 300s)) << run.stderr_text();
    // The whole file is compared, so a third call, a repeated one or the two in the other order
    // fails here. --skip-generate keeps db push from doing the work of the first call again.
    EXPECT_EQ(test::read_file(tmp_.path() / "prisma-calls.log"), "generate\ndb push --skip-generate\n");
    EXPECT_TRUE(fs::exists(run.data_dir() / "schema.stamp"));
    auto lines = run.log_lines();
    auto has = [&](const std::string& s) {
        return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(s) != std::string::npos; });
    };
    EXPECT_TRUE(has("[supervisor] starting backend"));
    EXPECT_FALSE(has("desktop 0.1.0, backend"));  // the identity line belongs to the built apps
    EXPECT_EQ(run.close_normally(), "") << run.stderr_text();
}

TEST_F(E2eDevTest, SeedRunSeedsAndEndsWithoutAWindow) {
    ShellRun run(tmp_.path() / "home", xvfb_.display(), env(), "orvessa-desktop-dev", {"--seed"});
    bool window_seen = false;
    std::optional<int> code;
    auto deadline = std::chrono::steady_clock::now() + 300s;
    // Two things are watched in one loop, with the one-second wait_exit as its pause. window_seen
    // stays true once set, so a window that opened and closed again before the exit still counts.
    // When the time runs out, code is empty and the assertion below stops the test before it is
    // dereferenced.
    while (!code && std::chrono::steady_clock::now() < deadline) {
        window_seen = window_seen || run.find_window("Varnholt Orvessa").has_value();
        code = run.wait_exit(1s);
    }
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << run.stderr_text();
    EXPECT_FALSE(window_seen);
    auto lines = run.log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.ends_with("[seed] done"); }));
    // The stop line shows that the seed run had a database of its own and took it down again,
    // while the next check shows that it got by without the backend.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.ends_with("[supervisor] stopping postgres"); }));
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.find("starting backend") != std::string::npos; }));
}

TEST_F(E2eDevTest, SeedWithMissingSourcesFailsWithTheText) {
    auto vars = env();
    // Index 0 is BACKEND_DIR. The path lies in the temporary folder but is never created, so the
    // backend is missing while every other setting stays valid.
    vars[0].second = (tmp_.path() / "nowhere").string();
    ShellRun run(tmp_.path() / "home", xvfb_.display(), vars, "orvessa-desktop-dev", {"--seed"});
    const std::string title = "Varnholt Orvessa could not start";
    std::optional<unsigned long> dialog;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    // The search comes before the clock, so a dialog found on the last round is kept even if the
    // deadline has passed by then.
    while (!(dialog = run.find_window(title)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(dialog.has_value()) << run.stderr_text();
    run.press_return(*dialog);
    auto code = run.wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    // Equality over all of stderr: the message must name the folder that was set and be the only
    // thing written.
    EXPECT_EQ(run.stderr_text(), title + ": The backend was not found at " + (tmp_.path() / "nowhere").string() +
                                     ", or its dependencies are not installed. Set BACKEND_DIR or run `npm install` there.\n");
}

}  // namespace
}  // namespace orvessa
