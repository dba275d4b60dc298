// The package as a user gets it, without installing it: extracted with dpkg-deb into a folder of its own and run
// from there by the unprivileged account. The shell must find everything beside itself (no checkout, no system
// Node.js or PostgreSQL) through the link on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "package_support.h"
#include "shell_run.h"
#include "test_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ShellRun;

class ExtractedPackage : public testing::Test {
protected:
    void SetUp() override {
        auto deb = test::built_package();
        if (!deb) GTEST_SKIP() << "no package in " << ORVESSA_PACKAGE_TEST_DIR << " (the package_build test makes it)";
        root_ = tree_.path() / "root";
        std::string out = test::run_command("dpkg-deb -x '" + deb->string() + "' '" + root_.string() + "' && echo ok");
        ASSERT_EQ(out, "ok\n") << "dpkg-deb -x failed";
        resource_ = root_ / "usr" / "lib" / "orvessa-desktop";
        home_ = tree_.path() / "home";
    }
    void TearDown() override {
        for (auto pid : tracked_)
            if (test::pid_alive(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
    }
    std::unique_ptr<ShellRun> start() {
        return std::make_unique<ShellRun>(home_, xvfb_.display(), std::vector<std::pair<std::string, std::string>>{},
                                          (root_ / "usr" / "bin" / "orvessa-desktop").string());
    }
    fs::path data() const { return home_ / "data"; }

    test::TempDir tree_;
    fs::path root_, resource_, home_;
    test::FixedPortsTurn fixed_ports_;
    test::Xvfb xvfb_;
    std::vector<std::uint32_t> tracked_;
};

TEST_F(ExtractedPackage, FirstStartReachesTheLoginPageAndTheSecondSkipsInitdb) {
    ASSERT_TRUE(fs::is_symlink(root_ / "usr" / "bin" / "orvessa-desktop"));
    auto started = std::chrono::steady_clock::now();
    auto run = start();
    ASSERT_TRUE(run->wait_for_log("[frontend] GET /login", 240s)) << run->stderr_text();
    std::cout << "first start of the extracted package to the login page: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";

    auto lines = run->log_lines();
    EXPECT_TRUE(test::contains(lines, "[supervisor] desktop 0.1.0, backend ")) << "the built apps beside the shell";
    EXPECT_TRUE(test::contains(lines, "The files belonging to this database system")) << "initdb ran";
    auto pids = test::child_pids(data());
    tracked_ = pids;
    ASSERT_EQ(pids.size(), 3u);
    // The children are the package's own programs, not the machine's.
    EXPECT_EQ(test::exe_of(pids[0]), (resource_ / "node" / "node").string());
    EXPECT_EQ(test::exe_of(pids[1]), (resource_ / "node" / "node").string());
    EXPECT_EQ(test::exe_of(pids[2]), (resource_ / "postgres" / "bin" / "postgres").string());

    EXPECT_EQ(run->close_normally(), "") << run->stderr_text();
    for (auto pid : pids) EXPECT_FALSE(test::pid_alive(pid)) << pid;

    auto again = start();
    ASSERT_TRUE(again->wait_for_log("[frontend] GET /login", 240s)) << again->stderr_text();
    auto second = again->log_lines();
    EXPECT_FALSE(test::contains(second, "The files belonging to this database system")) << "no initdb the second time";
    EXPECT_FALSE(test::contains(second, "creating the database schema"));
    tracked_ = test::child_pids(data());
    EXPECT_EQ(again->close_normally(), "") << again->stderr_text();
}

// Not part of the suite: prints the first start of the extracted package beside the first start of this build
// folder's checkout configuration, on the same machine in the same run. Run with --gtest_also_run_disabled_tests.
TEST_F(ExtractedPackage, DISABLED_FirstStartAgainstTheCheckout) {
    auto measure = [&](const fs::path& home, const std::string& executable) {
        auto started = std::chrono::steady_clock::now();
        ShellRun run(home, xvfb_.display(), {}, executable);
        EXPECT_TRUE(run.wait_for_log("[frontend] GET /login", 240s)) << run.stderr_text();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        tracked_ = test::child_pids(home / "data");
        EXPECT_EQ(run.close_normally(), "") << run.stderr_text();
        return seconds;
    };
    for (int round = 1; round <= 3; ++round) {
        double package = measure(tree_.path() / ("package-" + std::to_string(round)),
                                 (root_ / "usr" / "bin" / "orvessa-desktop").string());
        double checkout = measure(tree_.path() / ("checkout-" + std::to_string(round)), "orvessa-desktop");
        std::cout << "round " << round << ": first start to the login page: package " << package << " s, checkout "
                  << checkout << " s\n";
    }
}

}  // namespace
}  // namespace orvessa
