/*
 * Runs programs under a display server of the test's own and observes their windows from outside,
 * through command-line tools. A Session owns one X or Wayland server and a folder; the environment
 * it builds points its children at both, long-running programs become a Process with output in
 * files, and short tools go through run_tool, which returns their text. Both display servers yield
 * the same WindowInfo records, whose ids go back into closing, dismissing and taking pictures. A
 * program that cannot start is recorded as a test failure or gives empty text and is not thrown,
 * so later steps also meet null processes and empty results.
 */
#include "gui_support.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <pwd.h>
#include <sstream>
#include <thread>

#include "sway_windows.h"

namespace orvessa::gui {

namespace {

// The result borrows the strings' own memory: the items must outlive it and stay unchanged. GLib
// finds the end of the array by the null pointer put last.
std::vector<gchar*> c_strings(const std::vector<std::string>& items) {
    std::vector<gchar*> out;
    for (const auto& item : items) out.push_back(const_cast<gchar*>(item.c_str()));
    out.push_back(nullptr);
    return out;
}

// The given environment replaces the inherited one altogether. GLib copies the array, so the local
// strings may go when this returns; the caller owns the launcher.
GSubprocessLauncher* launcher_for(const std::map<std::string, std::string>& environment, GSubprocessFlags flags) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    auto c = c_strings(entries);
    g_subprocess_launcher_set_environ(launcher, c.data());
    return launcher;
}

}  // namespace

// Tests the condition before the clock, so it is tried at least once even with a timeout of zero.
// With 100 ms and an interval of 50 it is tried at about 0, 50 and 100 ms. The call can overrun by
// one interval plus the time the condition itself takes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

// Takes over the caller's reference. The process may be null after a failed start, and the methods
// allow for that.
Process::Process(GSubprocess* process, std::filesystem::path out, std::filesystem::path err)
    : process_(process), out_(std::move(out)), err_(std::move(err)) {}

Process::Process(Process&& other) noexcept
    : process_(other.process_), out_(std::move(other.out_)), err_(std::move(other.err_)) {
    // Without this the moved-from object's destructor would kill and release the process that now
    // belongs to the new one.
    other.process_ = nullptr;
}

// A program still running is killed and waited for, so that it is gone before the display and
// folder it uses are taken away.
Process::~Process() {
    if (process_ == nullptr) return;
    if (running()) {
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
    }
    g_object_unref(process_);
}

// Output goes to files and not to pipes: it can be read while the program runs, and the program
// never blocks on a full pipe that nobody empties.
Process Process::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                       const std::filesystem::path& output_prefix) {
    // The endings are added to the whole prefix, so "probe" gives probe.out and probe.err, and a
    // dot in the name is kept.
    std::filesystem::path out = output_prefix.string() + ".out", err = output_prefix.string() + ".err";
    GSubprocessLauncher* launcher = launcher_for(environment, G_SUBPROCESS_FLAGS_STDIN_INHERIT);
    g_subprocess_launcher_set_stdout_file_path(launcher, out.c_str());
    g_subprocess_launcher_set_stderr_file_path(launcher, err.c_str());
    auto c = c_strings(argv);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, c.data(), &error);
    g_object_unref(launcher);
    if (process == nullptr) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
        g_error_free(error);
    }
    // After a failed start this holds null: running() is then false and wait() gives nothing.
    return Process(process, out, err);
}

// GLib clears the identifier once it has collected the ended child. It does so on its own worker
// thread, so no main loop has to run here.
bool Process::running() const { return process_ != nullptr && g_subprocess_get_identifier(process_) != nullptr; }

// Gives the exit status, or 128 plus the signal number as a shell does: a kill by signal 9 gives
// 137. No value means that the time ran out or the program never started; a program that outlasts
// the timeout is left running.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (process_ == nullptr) return std::nullopt;
    // Polls because GLib's own blocking wait takes no time limit.
    if (!wait_until([&] { return !running(); }, timeout, 50ms)) return std::nullopt;
    if (g_subprocess_get_if_exited(process_)) return g_subprocess_get_exit_status(process_);
    if (g_subprocess_get_if_signaled(process_)) return 128 + g_subprocess_get_term_sig(process_);
    return std::nullopt;
}

// GLib sends nothing once the child has been collected, so a process number the system has since
// reused is not hit.
void Process::signal(int number) {
    if (process_ != nullptr) g_subprocess_send_signal(process_, number);
}

// Reads the file anew at each call, so while the program runs the last line may be incomplete.
std::string Process::out() const { return test::read_file(out_); }
std::string Process::err() const { return test::read_file(err_); }

// Returns what the tool wrote to standard output. Error output and exit status are dropped, so an
// empty string can mean a failed start, a failed tool or simply nothing to say.
std::string run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    // The read below has no time limit of its own; "timeout" ends a hanging tool after 30 seconds,
    // and what it wrote until then is still returned.
    std::vector<std::string> bounded = {"timeout", "30"};
    bounded.insert(bounded.end(), argv.begin(), argv.end());
    GSubprocessLauncher* launcher =
        launcher_for(environment, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    auto c = c_strings(bounded);
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, c.data(), nullptr);
    g_object_unref(launcher);
    if (process == nullptr) return "";
    GBytes* out = nullptr;
    // Reads while it waits, so a tool with much output cannot get stuck on a full pipe.
    g_subprocess_communicate(process, nullptr, nullptr, &out, nullptr, nullptr);
    std::string text;
    if (out != nullptr) {
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(out, &size));
        // The length is passed along because the bytes carry no terminating zero.
        text.assign(data, size);
        g_bytes_unref(out);
    }
    g_object_unref(process);
    return text;
}

std::string display_server_name(DisplayServer server) { return server == DisplayServer::x11 ? "X11" : "Wayland"; }

// Lets gtest print a test's parameter as a name and not as a number or raw bytes.
std::ostream& operator<<(std::ostream& out, DisplayServer server) { return out << display_server_name(server); }

// Blocks until the server has named its display. If the start fails, the failure is recorded and
// the display name is not set.
XServer::XServer(int scale) {
    // -noreset: by default the server resets whenever its last client leaves, and a client that connects during
    // the reset (a window-listing tool has just ended as the program under test starts) is turned away. A scaled
    // screen has twice the pixels for the same logical size.
    const std::string screen = scale == 1 ? "1600x1000x24" : "3200x2000x24";
    // With -displayfd the server picks a free display number itself and writes it to descriptor 1,
    // the pipe read below, so test runs side by side do not compete for a fixed number.
    const gchar* argv[] = {"Xvfb",           "-displayfd", "1",   "-screen",  "0",
                           screen.c_str(),   "-nolisten",  "tcp", "-noreset", nullptr};
    GError* error = nullptr;
    server_ = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                &error);
    if (server_ == nullptr) {
        ADD_FAILURE() << "cannot start Xvfb: " << error->message;
        g_error_free(error);
        return;
    }
    // Xvfb writes its display number once it accepts clients.
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(server_));
    // The read ends with null if the server dies first, so a failed start does not hang here. A
    // line "99" becomes the display ":99".
    gchar* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    if (line != nullptr) display_ = std::string(":") + line;
    else ADD_FAILURE() << "Xvfb did not report a display";
    g_free(line);
    g_object_unref(lines);
}

// SIGTERM comes first so that the server can remove its lock and socket files; it is killed only
// if it is still there after 10 seconds. The wait then covers both cases.
XServer::~XServer() {
    if (server_ == nullptr) return;
    g_subprocess_send_signal(server_, SIGTERM);
    if (!wait_until([&] { return g_subprocess_get_identifier(server_) == nullptr; }, 10s, 50ms))
        g_subprocess_force_exit(server_);
    g_subprocess_wait(server_, nullptr, nullptr);
    g_object_unref(server_);
}

namespace {

// The compositor refuses to run as root: a test run as root starts it as the unprivileged test account.
std::optional<passwd> compositor_account() {
    // No value tells the caller to start the compositor under the current user. The same result
    // follows a missing account, after the failure has been recorded.
    if (geteuid() != 0) return std::nullopt;
    const char* name = std::getenv("ORVESSA_TEST_USER");
    passwd* account = getpwnam(name != nullptr && name[0] != '\0' ? name : "orvessa-test");
    if (account == nullptr) {
        ADD_FAILURE() << "the compositor needs the unprivileged test account, which does not exist";
        return std::nullopt;
    }
    // Copies the record, but its text fields still point into memory that the next lookup may
    // overwrite. Only the numeric user and group ids may be relied on later.
    return *account;
}

// Returns the path of a matching socket, or an empty string while there is none. The socket test
// matters: beside "wayland-1" lies the lock file "wayland-1.lock", which the prefix fits too.
std::string find_in(const std::filesystem::path& dir, const std::string& prefix, const std::string& suffix) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(suffix) && entry.is_socket(ec)) return entry.path().string();
    }
    return "";
}

}  // namespace

// Gives sway a runtime folder of its own, so its sockets can be found there without mixing with
// another compositor's. An early return leaves a state the destructor can still clean up.
WaylandServer::WaylandServer(int scale) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvessa-wayland-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the string. The member is set only after it
    // succeeded, because the destructor deletes that folder with all its contents.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make the compositor's folder";
        return;
    }
    dir_ = pattern;
    // No Xwayland, no decorations of the compositor's (the window's size is the shell's own), every window
    // floating at the size it asks for, as on a desktop.
    const std::string resolution = scale == 1 ? "1600x1000" : "3200x2000";
    test::write_file(dir_ / "config", "xwayland disable\ndefault_border none\ndefault_floating_border none\n"
                                      "output HEADLESS-1 resolution " + resolution + " scale " + std::to_string(scale) +
                                      "\nfor_window [app_id=\".*\"] floating enable\n");
    std::vector<std::string> argv;
    auto account = compositor_account();
    if (account) {
        // The folder and the configuration were made by root here; the account must own them to
        // read the one and create its sockets in the other.
        chown(dir_.c_str(), account->pw_uid, account->pw_gid);
        chown((dir_ / "config").c_str(), account->pw_uid, account->pw_gid);
        // setpriv and the env added below each replace themselves with the next program, so the
        // process started is in the end sway itself and the destructor's signal reaches it.
        argv = {"setpriv", "--reuid=" + std::to_string(account->pw_uid), "--regid=" + std::to_string(account->pw_gid),
                "--clear-groups"};
    }
    // A runtime folder has to be closed to other users. A test running as root can still reach the
    // sockets inside.
    chmod(dir_.c_str(), 0700);
    // "env -i" keeps an outer display or desktop session from influencing sway. The headless
    // backend, the missing input devices and software rendering let it run on a machine without
    // screen, seat or graphics card.
    for (const std::string& item : {std::string("env"), std::string("-i"), "XDG_RUNTIME_DIR=" + dir_.string(),
                                    std::string("WLR_BACKENDS=headless"), std::string("WLR_LIBINPUT_NO_DEVICES=1"),
                                    std::string("WLR_RENDERER=pixman"), std::string("PATH=/usr/bin:/bin"),
                                    std::string("sway"), std::string("-c"), (dir_ / "config").string()})
        argv.push_back(item);
    std::vector<const gchar*> c;
    for (const auto& a : argv) c.push_back(a.c_str());
    c.push_back(nullptr);
    GError* error = nullptr;
    server_ = g_subprocess_newv(
        c.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error);
    if (server_ == nullptr) {
        ADD_FAILURE() << "cannot start sway: " << error->message;
        g_error_free(error);
        return;
    }
    // Ready once both of its sockets are there.
    bool ready = wait_until([&] {
        socket_ = find_in(dir_, "wayland-", "");
        ipc_ = find_in(dir_, "sway-ipc.", ".sock");
        return (!socket_.empty() && !ipc_.empty()) || g_subprocess_get_identifier(server_) == nullptr;
    }, 30s, 20ms);
    if (!ready || socket_.empty() || ipc_.empty()) ADD_FAILURE() << "sway did not open its sockets";
}

// The folder goes last, once sway no longer uses its sockets, and it goes even if sway never
// started. Errors of the removal are ignored, since a destructor must not throw.
WaylandServer::~WaylandServer() {
    if (server_ != nullptr) {
        g_subprocess_send_signal(server_, SIGTERM);
        if (!wait_until([&] { return g_subprocess_get_identifier(server_) == nullptr; }, 10s, 50ms))
            g_subprocess_force_exit(server_);
        g_subprocess_wait(server_, nullptr, nullptr);
        g_object_unref(server_);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Pixels lie row by row, three bytes each: at width 100 the pixel (2, 1) starts at (100 + 2) * 3 =
// 306. Nothing checks the range, so the caller must stay inside the picture.
Pixel Screenshot::at(int x, int y) const {
    std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return Pixel{rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Counts pixels whose three channels each lie within the tolerance: 200 with a tolerance of 8
// accepts 192 to 208. The right and lower bounds are exclusive, a negative one means the picture's
// edge, and the area is clipped to the picture.
int Screenshot::count_near(Pixel colour, int tolerance, int x0, int y0, int x1, int y1) const {
    if (x1 < 0) x1 = width;
    if (y1 < 0) y1 = height;
    int count = 0;
    for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
            Pixel p = at(x, y);
            if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
                std::abs(p.b - colour.b) <= tolerance)
                ++count;
        }
    return count;
}

// Exactly one of the two servers is created, and the other methods tell the display by which one
// is there.
Session::Session(DisplayServer server, std::map<std::string, std::string> extra, int scale)
    : server_(server), extra_(std::move(extra)) {
    if (server_ == DisplayServer::x11) x_.emplace(scale);
    else wayland_.emplace(scale);
    for (const char* folder : {"home", "run", "config", "data", "bin"})
        std::filesystem::create_directories(dir_.path() / folder);
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
    std::filesystem::path opener = dir_.path() / "bin" / "xdg-open";
    // Stands in for the desktop's opener: the arguments of each call become one line in
    // opened.log, and the launch variables go to a second file. Both are appended to, so calls add
    // up over the session. The last line makes it report success even when grep found no variable.
    test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_.path() / "opened.log").string() +
                                 "'\nenv | grep -E '^(XDG_ACTIVATION_TOKEN|DESKTOP_STARTUP_ID)=' >> '" +
                                 (dir_.path() / "opener-env.log").string() + "'\nexit 0\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
}

// Layers the values so that later ones win: the inherited environment, the session's own settings,
// the session's extras, then the changes for this one program.
std::map<std::string, std::string> Session::environment(const std::map<std::string, std::string>& changes) const {
    std::map<std::string, std::string> env;
    gchar** inherited = g_get_environ();
    for (gchar** e = inherited; *e != nullptr; ++e) {
        std::string entry(*e);
        std::size_t eq = entry.find('=');
        // Only the first equals sign divides, so "A=b=c" gives the name A and the value "b=c".
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    g_strfreev(inherited);
    // No session bus, no other display, no outside say in where things go.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "GTK_THEME", "DESKTOP_FRONTEND_PORT", "DESKTOP_BACKEND_PORT", "XAUTHORITY"})
        env.erase(name);
    env["HOME"] = home().string();
    env["XDG_RUNTIME_DIR"] = runtime().string();
    env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    env["DESKTOP_USER_DATA"] = data().string();
    if (x_) {
        env["DISPLAY"] = x_->display();
    } else {
        // With no X display named and the backend fixed, GTK cannot fall back to an X server
        // outside the session.
        env.erase("DISPLAY");
        env["WAYLAND_DISPLAY"] = wayland_->socket();
        env["GDK_BACKEND"] = "wayland";
        env["SWAYSOCK"] = wayland_->ipc();
    }
    // The session's folder comes first so that its xdg-open is found before an installed one.
    env["PATH"] = (dir_.path() / "bin").string() + ":" + (env.count("PATH") ? env["PATH"] : "/usr/bin:/bin");
    for (const auto& source : {extra_, changes})
        for (const auto& [name, value] : source) {
            // UNSET is a marker and not a value: it takes the variable out, where an empty string
            // would leave it set but empty.
            if (value == UNSET) env.erase(name);
            else env[name] = value;
        }
    return env;
}

// The name picks the output files in the session's folder, so a second start under the same name
// overwrites the first one's output.
Process Session::start(const std::vector<std::string>& argv, const std::string& name,
                       const std::map<std::string, std::string>& changes) const {
    return Process::start(argv, environment(changes), dir_.path() / name);
}

std::string Session::tool(const std::vector<std::string>& argv) const { return run_tool(argv, environment()); }

// Sway's list has no window roles, so they are made up here at first sight and remembered by
// window id. The outcome depends on when this is called: the main window has to be listed before
// any pop-up, and pop-ups are numbered in the order they are first seen.
std::vector<WindowInfo> Session::wayland_windows() const {
    std::vector<WindowInfo> out;
    std::string tree = run_tool({"swaymsg", "-s", wayland_->ipc(), "-r", "-t", "get_tree"}, environment());
    // The tree goes through a file because run_tool has no way to feed a tool's standard input.
    std::filesystem::path file = dir_.path() / "tree.json";
    test::write_file(file, tree);
    const std::string listed = run_tool(
        {"sh", "-c", std::string("python3 '") + ORVESSA_SWAY_WINDOWS + "' < '" + file.string() + "'"}, environment());
    for (const test::SwayWindow& sway : test::parse_sway_windows(listed)) {
        WindowInfo w;
        w.id = std::to_string(sway.id);
        w.mapped = sway.visible;
        w.x = sway.x;
        w.y = sway.y;
        w.width = sway.width;
        w.height = sway.height;
        w.urgent = sway.urgent;
        w.wm_class = sway.app_id;
        w.name = sway.name;
        auto known = wayland_roles_.find(w.id);
        if (known == wayland_roles_.end()) {
            // A pop-up may show its page's title by the time the list first holds it; a dialog's title is the
            // product name and what happened ("Varnholt Orvessa stopped").
            const bool dialog = w.name.starts_with("Varnholt Orvessa ");
            std::string role = "-";
            // Looks at the roles given out so far, those of closed windows included, so a window
            // that appears after the main one has gone is still a pop-up.
            const bool main_known = std::any_of(wayland_roles_.begin(), wayland_roles_.end(),
                                                [](const auto& entry) { return entry.second == "main"; });
            // A dialog keeps "-" and uses up no number, so it does not shift the numbering of the
            // pop-ups.
            if (!dialog) role = main_known ? "popup-" + std::to_string(next_popup_++) : "main";
            known = wayland_roles_.emplace(w.id, role).first;
        }
        w.role = known->second;
        w.focused = sway.focused;
        out.push_back(w);
    }
    return out;
}

// On X each line of the listing tool is one window: eight fields before the class, counting from
// the id, then the title. Fields are split at blanks, so only the title may contain them.
std::vector<WindowInfo> Session::windows() const {
    if (wayland_) return wayland_windows();
    std::vector<WindowInfo> out;
    std::istringstream lines(run_tool({ORVESSA_XWIN, "list"}, environment()));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        WindowInfo w;
        int mapped = 0, icon = 0;
        fields >> w.id >> mapped >> w.x >> w.y >> w.width >> w.height >> icon >> w.role >> w.wm_class;
        w.mapped = mapped != 0;
        w.icon = icon != 0;
        // Takes the rest of the line, so a title such as "Link Page" stays whole; the blank that
        // separated it is removed next.
        std::getline(fields, w.name);
        if (!w.name.empty() && w.name.front() == ' ') w.name.erase(0, 1);
        out.push_back(w);
    }
    return out;
}

std::vector<WindowInfo> Session::visible_windows() const {
    std::vector<WindowInfo> out;
    for (auto& w : windows())
        if (w.mapped) out.push_back(w);
    return out;
}

// A window that exists but is hidden counts as absent. If several share the role, as dialogs do
// with "-", the first in the list is returned.
std::optional<WindowInfo> Session::window_with_role(const std::string& role) const {
    for (auto& w : visible_windows())
        if (w.role == role) return w;
    return std::nullopt;
}

// Only asks the window to close. The result is true whatever happens, so a caller has to watch the
// window list to learn whether it went.
bool Session::close(const WindowInfo& window) const {
    // The compositor asks the window to close (xdg_toplevel.close), as its close button would.
    if (wayland_) run_tool({"swaymsg", "-s", wayland_->ipc(), "[con_id=" + window.id + "] kill"}, environment());
    else run_tool({ORVESSA_XWIN, "close", window.id}, environment());
    return true;
}

std::optional<Screenshot> Session::screenshot(const WindowInfo& window) const {
    std::filesystem::path file = dir_.path() / "shot.png";
    // Without this, a tool that fails would leave the previous picture to be read as the new one;
    // this way the load fails and no value is returned.
    std::filesystem::remove(file);
    if (wayland_) {
        // grim copies an area of the screen, given as in "10,20 300x200", so a window lying on top
        // would be in the picture.
        std::string region = std::to_string(window.x) + "," + std::to_string(window.y) + " " +
                             std::to_string(window.width) + "x" + std::to_string(window.height);
        run_tool({"grim", "-g", region, file.string()}, environment());
    } else {
        run_tool({"import", "-window", window.id, "png:" + file.string()}, environment());
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (pixbuf == nullptr) return std::nullopt;
    // Kept for a look by hand when ORVESSA_SCREENSHOTS names a folder: <suite>.<test>-<n>.png, the last of each
    // window kept.
    if (const char* keep = std::getenv("ORVESSA_SCREENSHOTS")) {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "shot";
        // Names of parameterised tests contain slashes, which would be read as folders:
        // "Both/Window.Opens/X11" becomes "Both-Window.Opens-X11".
        for (auto& c : name)
            if (c == '/') c = '-';
        std::error_code ec;
        const std::string role = window.role == "-" ? "dialog" : window.role;
        // The error code keeps a missing or read-only folder from failing the test; the copy is
        // simply not made.
        std::filesystem::copy_file(file, std::filesystem::path(keep) / (name + "-" + role + ".png"),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    Screenshot shot;
    // The size comes from the picture and not from the window, as a scaled screen can have more
    // pixels than the window's logical size.
    shot.width = gdk_pixbuf_get_width(pixbuf);
    shot.height = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // Rows may be padded. Five pixels of 3 bytes can take 16 bytes, so pixel (1, 2) starts at 2 *
    // 16 + 3 = 35 and not at 33. With four channels the step also skips the alpha byte.
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    shot.rgb.reserve(static_cast<std::size_t>(shot.width * shot.height * 3));
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            for (int c = 0; c < 3; ++c) shot.rgb.push_back(pixels[y * stride + x * channels + c]);
    g_object_unref(pixbuf);
    return shot;
}

void Session::dismiss(const WindowInfo& window) const {
    if (wayland_) {
        // The compositor's close, as the dialog's close button: keys of a virtual keyboard (wtype) reach GTK 3
        // under the headless compositor, but it reads them with its own keymap, not the one they come with.
        run_tool({"swaymsg", "-s", wayland_->ipc(), "[con_id=" + window.id + "] kill"}, environment());
        return;
    }
    // The key goes to whichever window has the focus, so --sync waits for the focus to arrive
    // before Return is sent.
    run_tool({"xdotool", "windowfocus", "--sync", window.id, "key", "Return"}, environment());
}

// Returns the id of the focused window, or an empty string if none is known. xdotool prints the X
// id in decimal, so it is rewritten in hexadecimal: 4194307 becomes 0x400003.
std::string Session::focused() const {
    if (wayland_) {
        for (const auto& w : wayland_windows())
            if (w.focused) return w.id;
        return "";
    }
    std::string id = run_tool({"xdotool", "getwindowfocus"}, environment());
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) return "";
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(id));
    return hex;
}

std::vector<std::string> Session::opener_launch_variables() const {
    std::vector<std::string> out;
    std::istringstream lines(test::read_file(dir_.path() / "opener-env.log"));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

std::vector<std::string> Session::opened() const {
    std::vector<std::string> out;
    std::istringstream lines(test::read_file(dir_.path() / "opened.log"));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// Keeps the lines that begin with the prefix; searching backwards from position 0 tests that one
// place only. For the probe's output, "request outside" selects requests to that server and leaves
// out its "accept outside" lines.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

}  // namespace orvessa::gui
