#pragma once
// What the window tests share: a display of their own (Xvfb), programs started with a private environment and
// ended in every outcome, the windows on the display, and screenshots.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace orvessa::gui {

using namespace std::chrono_literals;

// A value in an environment change that removes the variable.
inline constexpr const char* UNSET = "\x01unset";

// Generous: two shared cores, and a cold web engine.
inline constexpr auto WAIT = 90s;

// Polls until the condition holds; false when the time is up.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = WAIT,
                std::chrono::milliseconds interval = 100ms);

// A started program; ended (SIGKILL) when dropped if it still runs.
class Process {
public:
    // environment: the complete environment of the program.
    static Process start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                         const std::filesystem::path& output_prefix);
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    ~Process();

    bool running() const;
    // The exit code (128 + N after signal N), or nothing when it still runs after the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = WAIT);
    void signal(int number);
    std::string out() const;
    std::string err() const;

private:
    Process(GSubprocess* process, std::filesystem::path out, std::filesystem::path err);
    GSubprocess* process_ = nullptr;
    std::filesystem::path out_, err_;
};

// Runs a tool to its end and returns its standard output (empty on failure).
std::string run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment);

// An X server of the test's own.
class XServer {
public:
    XServer();
    ~XServer();
    const std::string& display() const { return display_; }

private:
    GSubprocess* server_ = nullptr;
    std::string display_;
};

struct WindowInfo {
    std::string id;
    bool mapped = false;
    int x = 0, y = 0, width = 0, height = 0;
    bool icon = false;
    std::string role, wm_class, name;
};

struct Pixel {
    int r = 0, g = 0, b = 0;
};

struct Screenshot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    Pixel at(int x, int y) const;
    // Pixels within `tolerance` of the colour in every channel, inside the rectangle (whole image by default).
    int count_near(Pixel colour, int tolerance, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) const;
};

// One test's world: a display, a home, a runtime folder, a data folder and a fake xdg-open that records.
class Session {
public:
    explicit Session(std::map<std::string, std::string> extra = {});

    std::map<std::string, std::string> environment(const std::map<std::string, std::string>& changes = {}) const;
    Process start(const std::vector<std::string>& argv, const std::string& name,
                  const std::map<std::string, std::string>& changes = {}) const;

    std::vector<WindowInfo> windows() const;
    std::vector<WindowInfo> visible_windows() const;
    std::optional<WindowInfo> window_with_role(const std::string& role) const;
    bool close(const WindowInfo& window) const;
    std::optional<Screenshot> screenshot(const WindowInfo& window) const;
    // Focuses the window and presses Return, as a user dismissing a dialog.
    void press_return(const WindowInfo& window) const;
    // The addresses the fake xdg-open was given, one per call.
    std::vector<std::string> opened() const;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    std::filesystem::path runtime() const { return dir_.path() / "run"; }

private:
    test::TempDir dir_;
    XServer x_;
    std::map<std::string, std::string> extra_;
};

// The lines of a program's output that start with the prefix.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix);

}  // namespace orvessa::gui
