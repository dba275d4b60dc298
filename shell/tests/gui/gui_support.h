#pragma once
// What the window tests share: a display of their own (Xvfb, or a headless Wayland compositor), programs started
// with a private environment and ended in every outcome, the windows on the display, and screenshots.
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

// The display servers every window test runs under.
enum class DisplayServer { x11, wayland };
std::string display_server_name(DisplayServer server);
std::ostream& operator<<(std::ostream& out, DisplayServer server);

// An X server of the test's own.
class XServer {
public:
    explicit XServer(int scale = 1);
    ~XServer();
    const std::string& display() const { return display_; }

private:
    GSubprocess* server_ = nullptr;
    std::string display_;
};

// A headless Wayland compositor of the test's own (sway on wlroots' headless back end, run as the test account:
// it refuses root), in a runtime folder of its own. It tells what it sees of every window through its IPC socket
// (app id, title, geometry, focus), closes windows as a user does, takes screenshots (grim) and keys (wtype).
class WaylandServer {
public:
    explicit WaylandServer(int scale = 1);
    ~WaylandServer();
    // Absolute: clients in other runtime folders connect by the path.
    const std::string& socket() const { return socket_; }
    const std::string& ipc() const { return ipc_; }

private:
    GSubprocess* server_ = nullptr;
    std::filesystem::path dir_;
    std::string socket_, ipc_;
};

struct WindowInfo {
    std::string id;
    bool mapped = false;
    int x = 0, y = 0, width = 0, height = 0;
    bool icon = false;
    bool focused = false;  // known under Wayland only; ask Session::focused
    bool urgent = false;   // Wayland: the compositor shows that the window asks for attention
    // Under Wayland: wm_class holds the app id the compositor was given, and there is no window icon.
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
    explicit Session(DisplayServer server = DisplayServer::x11, std::map<std::string, std::string> extra = {},
                     int scale = 1);
    DisplayServer server() const { return server_; }

    std::map<std::string, std::string> environment(const std::map<std::string, std::string>& changes = {}) const;
    Process start(const std::vector<std::string>& argv, const std::string& name,
                  const std::map<std::string, std::string>& changes = {}) const;

    std::vector<WindowInfo> windows() const;
    std::vector<WindowInfo> visible_windows() const;
    std::optional<WindowInfo> window_with_role(const std::string& role) const;
    bool close(const WindowInfo& window) const;
    std::optional<Screenshot> screenshot(const WindowInfo& window) const;
    // Dismisses a dialog as a user does: X11, focus and Return; Wayland, the compositor's close.
    void dismiss(const WindowInfo& window) const;
    // The addresses the fake xdg-open was given, one per call.
    std::vector<std::string> opened() const;
    // The launch variables the fake xdg-open found in its environment ("NAME=value"), over all its calls.
    std::vector<std::string> opener_launch_variables() const;
    // The id of the window that has the keyboard focus, as windows() gives it; empty when none has it.
    std::string focused() const;
    // Runs a tool with the session's environment and returns its standard output.
    std::string tool(const std::vector<std::string>& argv) const;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    std::filesystem::path runtime() const { return dir_.path() / "run"; }

private:
    std::vector<WindowInfo> wayland_windows() const;

    test::TempDir dir_;
    DisplayServer server_;
    std::optional<XServer> x_;
    std::optional<WaylandServer> wayland_;
    std::map<std::string, std::string> extra_;
    // Wayland has no window roles: the shell's windows that are no dialogs get "main", then "popup-N", in the
    // order the compositor's list first holds them, as the shell labels them.
    mutable std::map<std::string, std::string> wayland_roles_;
    mutable int next_popup_ = 0;
};

// The lines of a program's output that start with the prefix.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix);

}  // namespace orvessa::gui
