#pragma once
// The window shell: the application object with its main loop, web windows known by label, the error dialog,
// and a private URI scheme served from the executable. GTK 3 and WebKitGTK on Linux.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/activation.h"
#include "platform/expected.h"

namespace orvessa::platform {

struct SchemeReply {
    std::string bytes;
    std::string media_type;
};
// Called on the UI thread with the full address of the request; nothing answers "not found".
using SchemeHandler = std::function<std::optional<SchemeReply>(const std::string& uri)>;

struct ShellOptions {
    std::string program_name;      // program name and window class
    std::string application_name;  // the name people read
    std::string icon_png;          // the default window icon (PNG bytes); none when empty
    // Where the web engine keeps cookies and storage, and its cache. Without a data folder everything stays in
    // memory for the run.
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> cache_dir;
    std::string scheme;  // served by scheme_handler
    SchemeHandler scheme_handler;
    // The launcher's startup id and activation token: the first window ends the startup sequence with them.
    Activation activation;
};

struct WindowSetup {
    std::string label;
    std::string title;
    std::string url;  // the first page; a window that a page asked for is filled by the engine instead
    std::optional<int> width, height;  // initial inner size
    std::optional<int> min_width, min_height;
};

struct WindowHooks;

struct PromptButton {
    std::string label;
    bool click_only = false;
};

struct Prompt {
    std::string title;
    std::string message;
    std::vector<PromptButton> buttons;  // in reading order
    std::size_t default_button = 0;
};

// The answer to a page that asks for a new window: the window's settings and its own hooks. The engine loads
// the requested page into it; the requested size and position are applied where the page gave them.
struct NewWindow {
    WindowSetup setup;
    std::shared_ptr<const WindowHooks> hooks;
};

struct WindowHooks {
    // Every navigation of the window's pages; false cancels it.
    std::function<bool(const std::string& url)> allow_navigation;
    // A page asks for a new window (a script's window.open, a link with a target); nothing refuses it.
    std::function<std::optional<NewWindow>(const std::string& url)> new_window;
    // The page's document title changed to a non-empty text.
    std::function<void(const std::string& label, const std::string& title)> title_changed;
    // The window's page finished loading.
    std::function<void(const std::string& label, const std::string& url)> load_finished;
};

class WindowShell {
public:
    virtual ~WindowShell() = default;

    // UI thread only.
    virtual Status create_window(const WindowSetup& setup, std::shared_ptr<const WindowHooks> hooks) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual Status navigate(const std::string& label, const std::string& url) = 0;
    virtual void set_title(const std::string& label, const std::string& title) = 0;
    // Restores a minimised window and brings it to the front with the keyboard focus, with the activation of the
    // launch that asks for it (which may be empty); false without the window.
    virtual bool present(const std::string& label, const Activation& activation) = 0;
    // A modal error dialog with one OK button. `answered` runs once on the UI thread: when the user dismisses
    // the dialog, or when an exit request answers it.
    virtual void show_error_dialog(const std::string& title, const std::string& message,
                                   std::function<void()> answered) = 0;
    // A notice beside the main window that leaves the keyboard to the page: not modal, shown without taking the
    // focus, so that what the user types goes on reaching the page. One at a time: a new notice replaces the one
    // shown. Return, Escape and the close button choose the default button, and only while the notice itself
    // has the focus; a click-only button never takes the keyboard focus, so no key press chooses it. `answered`
    // runs once on the UI thread with the index of the button chosen, or nothing when the notice was replaced
    // or an exit request closed it.
    virtual void show_prompt(const Prompt& prompt, std::function<void(std::optional<std::size_t> button)> answered) = 0;

    // Main thread, once, before run: connects to the display and sets up the window's toolkit. Tasks dispatched
    // before it wait in the queue, so the caller may start work beside it that reports to the window later.
    virtual Status connect() = 0;
    // Any thread.
    virtual void dispatch(std::function<void()> task) = 0;
    // Once the start has got past its checks: from now on the engine may keep what it keeps in the data folder
    // (cookies, storage, cache), and makes that ready ahead of the first page that needs it. A start that fails
    // earlier leaves nothing there. A window made after this call opens in the kept storage at once.
    virtual void allow_kept_storage() {}
    // Ends the loop with the code. The first request's code holds; open dialogs are answered.
    virtual void request_exit(int code) = 0;
    virtual bool on_ui_thread() const = 0;

    // The main thread, after connect: runs the loop, tasks dispatched so far first. Returns the exit code once the
    // loop has ended: the first requested one, or 0 when the last window closed.
    virtual int run() = 0;
};

// The shell, not yet connected (see connect): it takes no time, so that work can start before the display is
// connected and the window's toolkit set up.
std::shared_ptr<WindowShell> create_window_shell(ShellOptions options);

// Flushes the standard streams and ends the process with the code at once, running no destructors: background
// threads may still hold the shell's objects.
[[noreturn]] void end_process(int code);

}  // namespace orvessa::platform
