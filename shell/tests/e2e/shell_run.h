#pragma once
// Runs the real executable under its own Xvfb or headless Wayland compositor with its own folders, and looks at
// what it does.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sway_windows.h"

namespace orvessa::test {

// The shell's fixed ports belong to the whole machine: the suites of two checkouts, or a developer's run beside
// CI, take turns through one lock file. A test that starts the shell on its fixed ports holds one from before it
// touches them until it ends.
class FixedPortsTurn {
public:
    FixedPortsTurn();
    ~FixedPortsTurn();
    FixedPortsTurn(const FixedPortsTurn&) = delete;
    FixedPortsTurn& operator=(const FixedPortsTurn&) = delete;

private:
    int fd_ = -1;
};

// One private X server for a test.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    const std::string& display() const { return display_; }

private:
    int pid_ = -1;
    std::string display_;
};

// One private headless Wayland compositor for a test: sway on wlroots' headless back end, run as this account
// (it refuses root), in a runtime folder of its own, with a pointer and a keyboard on its seat. display() names it
// for ShellRun.
class Sway {
public:
    Sway();
    ~Sway();
    const std::string& display() const { return display_; }

private:
    void start_input(const std::string& socket);
    int pid_ = -1;
    // The seat's pointer and keyboard, there before any client connects, as on a desktop; held while the
    // helper's input is open.
    int input_pid_ = -1, input_pipe_ = -1;
    std::filesystem::path dir_;
    std::string display_;
};

std::string run_command(const std::string& shell_command);  // stdout of `sh -c`, stderr discarded
bool pid_alive(std::uint32_t pid);                            // exists and is not a zombie

class ShellRun {
public:
    // home holds HOME, XDG_* and the data folder; it survives between runs of one test. display is an Xvfb's or a
    // Sway's. executable is a program of
    // the build folder, or an absolute path. A test running as root gives the account (uid, gid) that runs the shell.
    ShellRun(const std::filesystem::path& home, const std::string& display,
             std::vector<std::pair<std::string, std::string>> extra_env = {},
             const std::string& executable = "orvessa-desktop", std::vector<std::string> arguments = {},
             std::optional<std::pair<unsigned, unsigned>> run_as = std::nullopt);
    ~ShellRun();

    std::filesystem::path data_dir() const { return home_ / "data"; }
    std::filesystem::path log_path() const { return data_dir() / "logs" / "desktop.log"; }
    // The log's lines written since this run started (the log survives between runs).
    std::vector<std::string> log_lines() const;
    bool wait_for_log(const std::string& needle, std::chrono::seconds limit) const;
    std::optional<int> wait_exit(std::chrono::seconds limit);
    std::string stderr_text() const;
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    void kill_hard();

    // The visible top-level window with exactly this title, if any.
    std::optional<unsigned long> find_window(const std::string& title) const;
    // Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
    void close_window(unsigned long window) const;
    // Closes the main window as the user does and waits for the process to end: "" when it ended with code 0,
    // otherwise what happened instead.
    std::string close_normally(std::chrono::seconds limit = std::chrono::seconds(120));
    // Focuses the window and presses Return (dismisses a message dialog, or answers with its default button).
    void press_return(unsigned long window) const;
    // Focuses the window and presses the key, by its X name ("Escape").
    void press_key(unsigned long window, const std::string& key) const;
    bool screenshot(const std::filesystem::path& png) const;
    // The window with the keyboard focus, as find_window names it; nothing when none has it.
    std::optional<unsigned long> focused() const;
    // Gives the window the keyboard focus, as a user clicking into it does.
    void focus(unsigned long window) const;
    // Presses the key wherever the keyboard focus is now, as a user typing on does (Wayland: the seat's keyboard,
    // with the US keymap). Returns once the key has reached the display server.
    void type_key(const std::string& key) const;
    // Gives the window the focus and types the key into it, with a real key on either display server (unlike
    // press_key, which answers a dialog under Wayland with the compositor's close).
    void type_into(unsigned long window, const std::string& key) const;
    // Clicks the left button in the bottom row of a message window (where its buttons are, side by side over
    // the whole width), at this fraction of the width. Under Wayland the window is raised (sway keeps no dialog
    // above its parent), and the compositor's cursor moves there and presses, on the seat's pointer.
    void click_bottom_row(unsigned long window, double fraction) const;

private:
    // The compositor's list of windows, under Wayland.
    std::vector<SwayWindow> sway_windows() const;
    std::filesystem::path home_;
    std::string display_;
    std::size_t log_offset_ = 0;
    int pid_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace orvessa::test
