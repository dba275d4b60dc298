/*
 * Runs a list of fake services through a supervisor and checks the order of the start and stop
 * calls it makes. Two records are compared: the journal, where the services note calls as they
 * arrive, and the log file, where the supervisor writes its own lines. A test makes its services,
 * sets how they should fail or block, and only then calls start_all and stop_all, in some tests
 * from several threads. The records are read after those threads have joined.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <sstream>
#include <thread>

#include "supervision/supervisor.h"
#include "test_support.h"

namespace orvessa {
namespace {

using test::TempDir;

// A service whose start can fail or block until released; it records the calls in a shared journal.
class ScriptedService : public Service {
public:
    ScriptedService(std::string name, std::vector<std::string>& journal, std::mutex& journal_mutex)
        : name_(std::move(name)), journal_(journal), journal_mutex_(journal_mutex) {}
    std::string name() const override { return name_; }
    // The call is journaled first, so a start that later blocks or fails still shows up. A
    // configured start_error_ wins over having been stopped; with neither, the start succeeds.
    Status start() override {
        note("start " + name_);
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        // Waiting gives up mutex_, which is what lets stop() on another thread take it and release
        // this start. With block_ false the wait returns at once.
        changed_.wait(lock, [&] { return !block_ || released_; });
        if (!start_error_.empty()) return fail(start_error_);
        if (stopped_) return fail(name_ + " was stopped before it was ready.");
        return {};
    }
    // The flags are set before the error is returned, so even a stop that reports failure releases
    // a blocked start.
    Status stop() override {
        note("stop " + name_);
        std::lock_guard lock(mutex_);
        stopped_ = true;
        released_ = true;
        changed_.notify_all();
        if (!stop_error_.empty()) return fail(stop_error_);
        return {};
    }
    void wait_until_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    // Set these and block_ before start_all, since tests write them without the lock. An empty
    // string means that call reports no error.
    std::string start_error_, stop_error_;
    bool block_ = false;

private:
    void note(const std::string& s) {
        std::lock_guard lock(journal_mutex_);
        journal_.push_back(s);
    }
    std::string name_;
    // The journal and its mutex belong to the fixture and must outlive the service.
    std::vector<std::string>& journal_;
    std::mutex& journal_mutex_;
    // Guards the three flags below. note() lets go of journal_mutex_ before this one is taken, so
    // the two are never held together.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, released_ = false, stopped_ = false;
};

class SupervisorTest : public testing::Test {
protected:
    void SetUp() override { logger_ = *Logger::open(tmp_.path() / "desktop.log", LOG_ROTATE_LIMIT, false); }
    std::shared_ptr<ScriptedService> make(const std::string& name) {
        return std::make_shared<ScriptedService>(name, journal_, journal_mutex_);
    }
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        std::istringstream in(test::read_file(logger_->path()));
        // A line under any tag but supervisor fails the test, and still adds an empty entry to the
        // result.
        static const std::regex shape(R"(^\S+ \[supervisor\] (.*)$)");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
            out.push_back(m[1]);
        }
        return out;
    }
    // Declared first, so it is destroyed last, after logger_, whose file lies inside it.
    TempDir tmp_;
    std::shared_ptr<Logger> logger_;
    std::vector<std::string> journal_;
    std::mutex journal_mutex_;
};

TEST_F(SupervisorTest, EmptyListStartsAndStopsSilently) {
    Supervisor s({}, logger_);
    EXPECT_TRUE(s.start_all().has_value());
    s.stop_all();
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(SupervisorTest, StartsInOrderAndStopsInReverseOnce) {
    auto a = make("a"), b = make("b"), c = make("c");
    // One failing stop must not end the pass: a is still stopped after b, and the error appears
    // only in the log.
    b->stop_error_ = "b is stuck";
    Supervisor s({a, b, c}, logger_);
    ASSERT_TRUE(s.start_all().has_value());
    s.stop_all();
    s.stop_all();  // nothing left: no lines, no calls
    EXPECT_EQ(journal_, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b", "stop a"}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"starting a", "starting b", "starting c", "stopping c",
                                                     "stopping b", "b failed to stop: b is stuck", "stopping a"}));
    // Stopped is final.
    EXPECT_EQ(s.start_all().error(), "Startup was cancelled.");
}

TEST_F(SupervisorTest, SecondOfThreeFailsStopsTwoThenOne) {
    auto a = make("a"), b = make("b"), c = make("c");
    // The service whose start failed is stopped too, while c gets neither call.
    b->start_error_ = "port in use";
    Supervisor s({a, b, c}, logger_);
    auto result = s.start_all();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "port in use");
    EXPECT_EQ(journal_, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"starting a", "starting b", "b failed to start: port in use",
                                                     "stopping b", "stopping a"}));
}

TEST_F(SupervisorTest, StopBeforeStartCancelsEverything) {
    auto a = make("a");
    Supervisor s({a}, logger_);
    s.stop_all();
    EXPECT_EQ(s.start_all().error(), "Startup was cancelled.");
    EXPECT_TRUE(journal_.empty());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(SupervisorTest, StopWhileTheSecondStartsStopsTwoAndOneAndNeverStartsThree) {
    auto a = make("a"), b = make("b"), c = make("c");
    b->block_ = true;
    auto s = std::make_shared<Supervisor>(std::vector<std::shared_ptr<Service>>{a, b, c}, logger_);
    Status result;
    std::thread worker([&] { result = s->start_all(); });
    // Without this wait, stop_all could run before b's start and the expected journal would not be
    // certain.
    b->wait_until_entered();
    s->stop_all();  // returns only once b and a are down
    worker.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "b was stopped before it was ready.");
    EXPECT_EQ(journal_, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
    // The worker's failure line may land before or after "stopping a"; the stops themselves are ordered.
    auto lines = log_lines();
    std::erase(lines, std::string("b failed to start: b was stopped before it was ready."));
    EXPECT_EQ(lines, (std::vector<std::string>{"starting a", "starting b", "stopping b", "stopping a"}));
    // The erase above would pass even if the failure line were missing, so the total is checked
    // too: four ordered lines plus that one.
    EXPECT_EQ(log_lines().size(), 5u);
}

TEST_F(SupervisorTest, ConcurrentStopAllCallsStopEachServiceOnce) {
    std::vector<std::shared_ptr<Service>> list;
    for (int i = 0; i < 20; ++i) list.push_back(make("s" + std::to_string(i)));
    Supervisor s(list, logger_);
    ASSERT_TRUE(s.start_all().has_value());
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { s.stop_all(); });
    for (auto& t : stoppers) t.join();
    int stops = 0;
    // Each match adds 1, so the 20 start entries count for nothing. Four callers repeating every
    // stop would give 80.
    for (const auto& e : journal_) stops += e.starts_with("stop ");
    EXPECT_EQ(stops, 20);
    EXPECT_EQ(journal_.back(), "stop s0");
}

}  // namespace
}  // namespace orvessa
