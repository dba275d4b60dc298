#pragma once
// What the database tests share: the PostgreSQL programs, free ports, a private data folder with its own log,
// and a fixture that ends every server it started, whatever happened in the test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/connection.h"
#include "database/postgres_service.h"
#include "database/server_lock.h"
#include "log/logger.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "supervision/leftovers.h"
#include "supervision/process.h"
#include "supervision/run.h"
#include "support/pg_template.h"
#include "test_support.h"

namespace orvessa::test {

inline std::uint16_t free_port() { return free_listening_port(); }

// The first line of postmaster.pid as a pid, when there is one.
inline std::optional<std::uint32_t> lock_file_pid(const std::filesystem::path& pgdata) {
    std::string text = read_file(pgdata / "postmaster.pid");
    return parse_u32(trim_ascii(std::string_view(text).substr(0, text.find('\n'))));
}

inline bool process_gone(std::uint32_t pid) { return std::holds_alternative<ProbeGone>(probe_process(pid)); }
// The server program of an installation.
inline std::filesystem::path postgres_program(const std::filesystem::path& pg_root = embedded_pg_root()) {
    return pg_root / "bin" / platform::program_file_names("postgres").front();
}
// Whether the server recorded in `was` has ended: its id names no server, or one that started at another time
// (Wine gives ids again within seconds).
inline bool process_gone(const PidRecord& was) { return !recorded_process_program(was, {postgres_program()}); }

// Ends whatever server of ours still runs on pgdata: an immediate stop, then the process tree by pid. A pid is
// ended only while it is judged the server that wrote the lock file, as the service judges it: a server that is
// gone (a zombie included) is left alone, so that pg_ctl never waits on a pid that cannot go away, and an id that
// was given to another process since (Wine gives ids again within seconds) names someone else's tree.
inline void force_stop_server(const std::filesystem::path& pg_root, const std::filesystem::path& pgdata) {
    const std::filesystem::path postgres = postgres_program(pg_root);
    auto running = [&] { return std::holds_alternative<LockOursRunning>(check_lock_file(pgdata, postgres)); };
    auto pid = lock_file_pid(pgdata);
    if (!pid || process_gone(*pid) || !running()) return;
    Command stop{pg_root / "bin" / platform::program_file_names("pg_ctl").front(),
                 {"stop", "-D", pgdata.string(), "-m", "immediate", "-w", "-t", "10"},
                 std::nullopt,
                 {{"LC_MESSAGES", "C"}}};
    (void)run_to_completion(stop, "postgres", "Stopping the test server", nullptr);
    if (running()) {
        kill_process_tree(*pid);
        wait_until_gone(*pid, std::chrono::seconds(10));
    }
}

// Every call of an exit notifier, for tests that watch it from another thread.
struct NotifierCalls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::optional<std::int32_t>>> calls;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // True once at least n calls arrived within the limit.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return calls.size() >= n; });
    }
};

inline ExitNotifier recording_notifier(const std::shared_ptr<NotifierCalls>& sink) {
    return [sink](const std::string& name, std::optional<std::int32_t> code) {
        {
            std::lock_guard lock(sink->mutex);
            sink->calls.emplace_back(name, code);
        }
        sink->changed.notify_all();
    };
}

// A private data folder (<tmp>/data/pgdata below a fresh temporary folder), a log of its own, and the
// services made for it; TearDown stops all of them and then ends by force any server still on a data folder.
class PgFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Logger::open(dir_.path() / "logs" / "desktop.log", LOG_ROTATE_LIMIT, false);
        ASSERT_TRUE(opened) << opened.error();
        logger_ = *opened;
    }

    void TearDown() override {
        for (auto& service : services_) (void)service->stop();
        for (auto& [root, pgdata] : clusters_) force_stop_server(root, pgdata);
    }

    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    std::filesystem::path pgdata() const { return data_dir() / "pgdata"; }
    std::string log_text() const { return read_file(logger_->path()); }

    std::shared_ptr<PostgresService> make_service(const std::string& password, ExitNotifier notifier = {},
                                                  std::optional<std::filesystem::path> pgdata_dir = std::nullopt,
                                                  std::filesystem::path pg_root = embedded_pg_root(),
                                                  PgToolLimits limits = {}) {
        std::filesystem::path where = pgdata_dir.value_or(pgdata());
        auto service = std::make_shared<PostgresService>(pg_root, where, password, logger_, std::move(notifier),
                                                         free_port(), limits);
        services_.push_back(service);
        clusters_.emplace_back(pg_root, where);
        return service;
    }

    // Leaves a stopped cluster with TEMPLATE_PASSWORD at pgdata(): a copy of the template, or, without one (a test
    // program run by hand), the service's own first start and stop.
    void stopped_cluster_from_template() {
        std::string why;
        if (copy_template_cluster(pgdata(), why)) return;
        std::cerr << "note: " << why << "; running initdb instead\n";
        auto service = make_service(TEMPLATE_PASSWORD);
        auto started = service->start();
        ASSERT_TRUE(started) << started.error() << "\n" << log_text();
        ASSERT_TRUE(service->stop());
    }

    // A started service on a copy of the template, or a failed test. Its first start finds a cluster: tests of
    // initdb itself start a service on an empty folder instead.
    std::shared_ptr<PostgresService> started_service(ExitNotifier notifier = {}) {
        if (!std::filesystem::exists(pgdata())) stopped_cluster_from_template();
        auto service = make_service(TEMPLATE_PASSWORD, std::move(notifier));
        auto started = service->start();
        EXPECT_TRUE(started) << started.error() << "\n" << log_text();
        return service;
    }

    TempDir dir_;
    std::shared_ptr<Logger> logger_;
    std::vector<std::shared_ptr<PostgresService>> services_;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> clusters_;
};

// The error text of a failed result, "" for a success (g++ 12 has no error_or).
template <class E>
std::string error_of(const E& result) {
    return result ? std::string() : result.error();
}

// Counts the non-overlapping occurrences of needle.
inline std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

}  // namespace orvessa::test
