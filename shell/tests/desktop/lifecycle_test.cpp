// The lifecycle rules over a window shell that records what it is asked to do: the seed argument, the one
// fatal report, stopping before the dialog, and the texts of show_frontend.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/app.h"
#include "desktop/app_windows.h"
#include "desktop/shell.h"
#include "desktop/shell_app.h"
#include "log/logger.h"
#include "supervision/supervisor.h"
#include "test_support.h"

namespace orvessa {
namespace {

using namespace std::chrono_literals;

// A window shell whose UI thread is a plain worker with a task queue.
class RecordingShell : public platform::WindowShell {
public:
    RecordingShell() : ui_([this] { loop(); }) {}
    ~RecordingShell() override {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        ui_.join();
    }

    Status create_window(const platform::WindowSetup& setup, std::shared_ptr<const platform::WindowHooks>) override {
        windows.push_back(setup.label);
        return {};
    }
    bool has_window(const std::string& label) const override {
        return std::find(windows.begin(), windows.end(), label) != windows.end();
    }
    Status navigate(const std::string& label, const std::string& url) override {
        EXPECT_TRUE(on_ui_thread());
        if (navigate_error) return fail(*navigate_error);
        navigated.push_back(label + " " + url);
        return {};
    }
    void set_title(const std::string&, const std::string&) override {}
    bool present(const std::string&, const platform::Activation&) override { return true; }
    void show_error_dialog(const std::string& title, const std::string& message,
                           std::function<void()> answered) override {
        EXPECT_TRUE(on_ui_thread());
        std::lock_guard lock(mutex_);
        dialogs.push_back({title, message, std::move(answered)});
        wake_.notify_all();
    }
    void show_prompt(const platform::Prompt&, std::function<void(std::optional<std::size_t>)>) override {}
    Status connect() override { return {}; }
    void dispatch(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        wake_.notify_all();
    }
    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_codes.push_back(code);
        wake_.notify_all();
    }
    bool on_ui_thread() const override { return std::this_thread::get_id() == ui_.get_id(); }
    int run() override { return 0; }

    // Waits until the condition over the recorded state holds; false after the timeout.
    template <class Predicate>
    bool wait_for(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, timeout, [&] { return predicate(); });
    }
    // Dismisses the oldest dialog on the UI thread, as a user would.
    void answer_dialog() {
        dispatch([this] {
            std::function<void()> answered;
            {
                std::lock_guard lock(mutex_);
                answered = std::move(dialogs.front().answered);
            }
            answered();
        });
    }

    struct Dialog {
        std::string title, message;
        std::function<void()> answered;
    };
    std::vector<std::string> windows;
    std::vector<std::string> navigated;
    std::optional<std::string> navigate_error;
    std::vector<Dialog> dialogs;
    std::vector<int> exit_codes;
    std::mutex mutex_;

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return done_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool done_ = false;
    std::thread ui_;
};

// A service that reports its stop, so a test can see what had happened by then.
class ProbeService : public Service {
public:
    explicit ProbeService(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {}
    std::string name() const override { return "probe"; }
    Status start() override { return {}; }
    Status stop() override {
        on_stop_();
        return {};
    }

private:
    std::function<void()> on_stop_;
};

class Lifecycle : public testing::Test {
protected:
    void SetUp() override {
        auto opened = Logger::open(dir.path() / "desktop.log", LOG_ROTATE_LIMIT, false);
        ASSERT_TRUE(opened.has_value());
        logger = *opened;
        shell = std::make_shared<RecordingShell>();
        app = std::make_shared<App>(shell, [](const std::string&) {});
    }

    std::shared_ptr<Supervisor> running_supervisor(std::function<void()> on_stop) {
        auto supervisor = std::make_shared<Supervisor>(
            std::vector<std::shared_ptr<Service>>{std::make_shared<ProbeService>(std::move(on_stop))}, logger);
        EXPECT_TRUE(supervisor->start_all().has_value());
        return supervisor;
    }

    test::TempDir dir;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<RecordingShell> shell;
    std::shared_ptr<App> app;
    ShellState state;
};

TEST(SeedArgument, OnlyTheExactWholeArgument) {
    struct Case {
        std::vector<std::string> arguments;
        bool seed;
    };
    std::vector<Case> cases = {
        {{"orvessa-desktop", "--seed"}, true},     {{"orvessa-desktop", "x", "--seed", "y"}, true},
        {{"orvessa-desktop"}, false},              {{"--seed"}, false},  // the program's own name
        {{"orvessa-desktop", "--SEED"}, false},    {{"orvessa-desktop", "--Seed"}, false},
        {{"orvessa-desktop", "--seed=1"}, false},  {{"orvessa-desktop", "--seeds"}, false},
        {{"orvessa-desktop", "-seed"}, false},     {{"orvessa-desktop", " --seed"}, false},
        {{"orvessa-desktop", "seed"}, false},      {{"orvessa-desktop", "--seed\xff"}, false},
        {{"orvessa-desktop", "\xc3\x28", "--seed"}, true},
        {{"orvessa-desktop", std::string("--seed\0x", 8)}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) shown += "[" + a + "]";
        EXPECT_EQ(is_seed_run(c.arguments), c.seed) << shown;
    }
}

TEST_F(Lifecycle, FatalReportWritesStopsShowsThenExitsWithOne) {
    std::atomic<bool> stopped_before_dialog{false};
    publish_supervisor(state, running_supervisor([&] {
        std::lock_guard lock(shell->mutex_);
        stopped_before_dialog = shell->dialogs.empty();
    }));

    testing::internal::CaptureStderr();
    auto reporter = std::async(std::launch::async, [&] {
        report_fatal(*app, state, "Varnholt Orvessa could not start", "Port 47831 needed by the frontend is busy.");
    });
    ASSERT_TRUE(shell->wait_for([&] { return shell->dialogs.size() == 1; }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Varnholt Orvessa could not start: Port 47831 needed by the frontend is busy.\n");
    EXPECT_TRUE(stopped_before_dialog);
    EXPECT_TRUE(state.stopping);
    EXPECT_EQ(shell->dialogs[0].title, "Varnholt Orvessa could not start");
    EXPECT_EQ(shell->dialogs[0].message, "Port 47831 needed by the frontend is busy.");

    // The reporter waits for the user.
    EXPECT_EQ(reporter.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(shell->exit_codes.empty());
    shell->answer_dialog();
    ASSERT_EQ(reporter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(shell->exit_codes, std::vector<int>{1});
}

TEST_F(Lifecycle, ConcurrentReportsShowExactlyOneDialog) {
    std::atomic<int> stops{0};
    publish_supervisor(state, running_supervisor([&] { ++stops; }));
    testing::internal::CaptureStderr();
    std::vector<std::future<void>> reporters;
    for (int i = 0; i < 8; ++i)
        reporters.push_back(std::async(std::launch::async, [&, i] {
            report_fatal(*app, state, "Varnholt Orvessa stopped",
                         "The backend exited unexpectedly (code " + std::to_string(i) + ").");
        }));
    ASSERT_TRUE(shell->wait_for([&] { return shell->dialogs.size() == 1; }));
    std::this_thread::sleep_for(300ms);
    shell->answer_dialog();
    for (auto& r : reporters) ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(shell->dialogs.size(), 1u);
    EXPECT_EQ(shell->exit_codes, std::vector<int>{1});
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(Lifecycle, NoReportOnceTheApplicationIsEnding) {
    std::atomic<int> stops{0};
    publish_supervisor(state, running_supervisor([&] { ++stops; }));
    state.stopping = true;
    testing::internal::CaptureStderr();
    report_fatal(*app, state, "Varnholt Orvessa stopped", "The database exited unexpectedly (code none).");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(shell->dialogs.empty());
    EXPECT_TRUE(shell->exit_codes.empty());
    EXPECT_EQ(stops.load(), 0);
}

TEST_F(Lifecycle, AReportFromTheUiThreadDoesNotHangIt) {
    testing::internal::CaptureStderr();
    std::promise<void> returned;
    shell->dispatch([&] {
        report_fatal(*app, state, "Varnholt Orvessa stopped", "The frontend exited unexpectedly (code 1).");
        returned.set_value();
    });
    ASSERT_EQ(returned.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(shell->wait_for([&] { return shell->dialogs.size() == 1; }));
    shell->answer_dialog();
    EXPECT_TRUE(shell->wait_for([&] { return shell->exit_codes == std::vector<int>{1}; }));
    testing::internal::GetCapturedStderr();
}

TEST_F(Lifecycle, StopServicesNeverHoldsTheLockWhileStopping) {
    std::atomic<bool> lock_free_while_stopping{false};
    publish_supervisor(state, running_supervisor([&] {
        lock_free_while_stopping = std::async(std::launch::async, [&] {
                                       bool got = state.supervisor_mutex.try_lock();
                                       if (got) state.supervisor_mutex.unlock();
                                       return got;
                                   }).get();
    }));
    stop_services(state);
    EXPECT_TRUE(lock_free_while_stopping);
    stop_services(state);  // again: nothing left to stop, nothing breaks
    ShellState empty;
    stop_services(empty);  // before any supervisor was published
}

TEST_F(Lifecycle, ShowFrontendNavigatesMainOnTheUiThread) {
    EXPECT_EQ(show_frontend(*app, "http://127.0.0.1:47831/login").error(), "The window was closed.");
    shell->windows.push_back(MAIN_WINDOW_LABEL);
    ASSERT_TRUE(show_frontend(*app, "http://127.0.0.1:47831/login").has_value());
    EXPECT_EQ(shell->navigated, std::vector<std::string>{"main http://127.0.0.1:47831/login"});
    shell->navigate_error = "the address is empty";
    EXPECT_EQ(show_frontend(*app, "").error(), "Could not open the app: the address is empty");
}

}  // namespace
}  // namespace orvessa
