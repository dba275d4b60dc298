// The window seam's stand-in for the Windows start under Wine, which has no WebView2 runtime: a shell with the real
// loop semantics (tasks run on the main thread, in order; the first exit code holds) and no window. It writes what
// the program asked of its windows and dialogs, one line each, to <control>/events.log, where <control> is the
// folder ORVESSA_WINDOWLESS_CONTROL names, and it does what a user would do with a window: a file named "close"
// in that folder closes the last window; an error dialog is answered at once, a notice is left alone.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/env.h"
#include "platform/webview.h"

namespace orvessa::platform {
namespace {

namespace fs = std::filesystem;

class WindowlessShell final : public WindowShell {
public:
    explicit WindowlessShell(fs::path control) : control_(std::move(control)), ui_thread_(std::this_thread::get_id()) {}

    Status create_window(const WindowSetup& setup, std::shared_ptr<const WindowHooks> hooks) override {
        windows_.insert(setup.label);
        hooks_ = std::move(hooks);
        record("window " + setup.label + " " + setup.url);
        return {};
    }
    bool has_window(const std::string& label) const override { return windows_.contains(label); }
    Status navigate(const std::string& label, const std::string& url) override {
        if (!has_window(label)) return fail("no window " + label);
        // The shell's navigation policy decides, as it would for the engine.
        if (hooks_ && hooks_->allow_navigation && !hooks_->allow_navigation(url)) {
            record("refused " + label + " " + url);
            return {};
        }
        record("navigate " + label + " " + url);
        return {};
    }
    void set_title(const std::string& label, const std::string& title) override {
        record("title " + label + " " + title);
    }
    bool present(const std::string& label, const Activation&) override {
        record("present " + label);
        return has_window(label);
    }
    void show_error_dialog(const std::string& title, const std::string& message,
                           std::function<void()> answered) override {
        record("error " + title + ": " + message);
        dispatch(std::move(answered));
    }
    // A notice the user leaves alone: answered with nothing once another replaces it or the loop ends.
    void show_prompt(const Prompt& prompt, std::function<void(std::optional<std::size_t>)> answered) override {
        record("prompt " + prompt.title + ": " + prompt.message);
        if (pending_prompt_) dispatch([replaced = std::move(pending_prompt_)] { replaced(std::nullopt); });
        pending_prompt_ = std::move(answered);
    }
    Status connect() override { return {}; }
    void dispatch(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_all();
    }
    void request_exit(int code) override {
        {
            std::lock_guard lock(mutex_);
            if (!exit_code_) exit_code_ = code;
        }
        changed_.notify_all();
    }
    bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

    int run() override {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                // The close file is the one outside event without a wake-up of its own: looked for between tasks.
                changed_.wait_for(lock, std::chrono::milliseconds(100),
                                  [&] { return !tasks_.empty() || exit_code_.has_value(); });
                if (exit_code_) {
                    record("exit " + std::to_string(*exit_code_));
                    lock.unlock();
                    close_prompt();
                    return *exit_code_;
                }
                if (!tasks_.empty()) {
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                }
            }
            if (task) {
                task();
                continue;
            }
            std::error_code ec;
            if (!windows_.empty() && fs::exists(control_ / "close", ec)) {
                windows_.clear();
                record("closed");
                close_prompt();
                return 0;
            }
        }
    }

private:
    void close_prompt() {
        if (auto answered = std::move(pending_prompt_)) answered(std::nullopt);
    }

    // Stamped as the desktop log stamps its lines, so that the two read as one timeline.
    void record(const std::string& line) {
        SYSTEMTIME t;
        ::GetSystemTime(&t);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ ", t.wYear, t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond, t.wMilliseconds);
        std::lock_guard lock(record_mutex_);
        std::ofstream out(control_ / "events.log", std::ios::app | std::ios::binary);
        out << stamp << line << "\n";
    }

    const fs::path control_;
    const std::thread::id ui_thread_;
    std::set<std::string> windows_;  // UI thread only
    std::shared_ptr<const WindowHooks> hooks_;
    std::function<void(std::optional<std::size_t>)> pending_prompt_;  // UI thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> exit_code_;
    std::mutex record_mutex_;
};

}  // namespace

std::shared_ptr<WindowShell> create_window_shell(ShellOptions) {
    auto control = env_nonempty("ORVESSA_WINDOWLESS_CONTROL");
    fs::path folder = control ? fs::path(*control) : fs::current_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    return std::make_shared<WindowlessShell>(folder);
}

}  // namespace orvessa::platform
