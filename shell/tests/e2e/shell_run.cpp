/*
 * Starts a private display server, runs a program under it as a child process, and drives that
 * program's windows from outside through shell tools, swaymsg and Xlib. A display string ties the
 * parts together: Xvfb yields ":" and a number, Sway yields "wayland:" with two socket paths, and
 * the window methods of ShellRun choose their branch by that prefix. The display object must
 * outlive the ShellRun that uses it, because its destructor ends the server. The exit status of
 * the program is collected and remembered in wait_exit, on which closing and hard killing build.
 */
#include "shell_run.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvessa::test {

namespace fs = std::filesystem;

// Reads until end of file, so it returns only when the command has closed its stdout. A failed
// popen and a command that prints nothing both give an empty string, and the exit status is
// dropped, so callers have to judge by the text or by a later look.
std::string run_command(const std::string& shell_command) {
    std::string out;
    FILE* pipe = popen((shell_command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

bool pid_alive(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads like "42 (a) b) S 1": the name in parentheses may hold spaces and parentheses
    // itself, so only the last ')' ends it reliably. The state letter stands two characters
    // further on.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Blocks until the lock is held. The lock belongs to the open descriptor, so the object's lifetime
// is the turn.
FixedPortsTurn::FixedPortsTurn() {
    const char* path = "/tmp/orvessa-fixed-ports.lock";
    // Opened for reading only: the file may be another account's, in a folder where only its owner may write.
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    // Reached when the file could not be opened as it is, normally because it does not exist yet.
    // Read permission for others is enough for their turn, since flock needs no write access.
    if (fd_ < 0) fd_ = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;  // no lock to be had: the test runs as it did before there was one
    // Waits without a time limit; a signal that interrupts the wait gives EINTR, and the wait
    // starts again.
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

FixedPortsTurn::~FixedPortsTurn() {
    // Closing releases the lock. The file itself stays: if it were removed, a waiting process and
    // a newcomer could each lock a different file under the same name.
    if (fd_ >= 0) close(fd_);
}

namespace {

// A Sway's display: "wayland:" with its Wayland socket and its IPC socket, separated by "|".
constexpr std::string_view WAYLAND_PREFIX = "wayland:";
bool is_wayland(const std::string& display) { return display.starts_with(WAYLAND_PREFIX); }
// Example: in "wayland:/tmp/d/wayland-1|/tmp/d/ipc.sock" the prefix takes 8 characters and the bar
// is at index 24, so 16 characters from index 8 are the socket's path. Call it only after
// is_wayland has said yes.
std::string wayland_socket(const std::string& display) {
    return display.substr(WAYLAND_PREFIX.size(), display.find('|') - WAYLAND_PREFIX.size());
}
std::string sway_ipc(const std::string& display) { return display.substr(display.find('|') + 1); }
// Builds the assignments to put before a shell command. The single quotes keep each path one word,
// so a path must not contain a single quote itself.
std::string wayland_env(const std::string& display) {
    return "WAYLAND_DISPLAY='" + wayland_socket(display) + "' SWAYSOCK='" + sway_ipc(display) + "'";
}

// Where the compositor's keyboard takes its keys, beside the compositor's sockets.
constexpr const char* KEY_SOCKET = "keys.sock";

// Types one key on the compositor's keyboard and waits until it has reached the compositor.
bool type_on_wayland(const std::string& display, const std::string& key) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The key socket's path is not part of the display string. It is derived from the Wayland
    // socket's folder, by the same rule as in start_input, so the two must change together.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  (fs::path(wayland_socket(display)).parent_path() / KEY_SOCKET).c_str());
    std::string answer;
    const std::string line = key + "\n";
    // One line goes out and one comes back. A failed connection or a short write leaves the answer
    // empty, which counts as failure like anything else but "done".
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    }
    close(fd);
    return answer == "done";
}

// Returns the first match in directory order, or an empty string. The socket check matters for the
// prefix "wayland-" with an empty suffix, which would also match a regular lock file such as
// wayland-1.lock. The error code makes an unreadable folder look empty instead of throwing, so the
// caller can simply poll again.
std::string socket_in(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(suffix) && entry.is_socket(ec)) return entry.path().string();
    }
    return "";
}

}  // namespace

Sway::Sway() {
    std::string pattern = (fs::temp_directory_path() / "orvessa-wayland-XXXXXX").string();
    // mkdtemp replaces the X's in place, so afterwards the pattern holds the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    {
        // The inner block closes the stream, and so writes the file out, before the fork; sway
        // must find a complete configuration.
        std::ofstream config(dir_ / "config");
        config << "xwayland disable\ndefault_border none\ndefault_floating_border none\n"
                  "output HEADLESS-1 resolution 1600x1000\nfor_window [app_id=\".*\"] floating enable\n";
    }
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string runtime = "XDG_RUNTIME_DIR=" + dir_.string(), config = (dir_ / "config").string();
        // "env -i" drops the test's own environment, so no display or session variable of the host
        // reaches sway. env replaces itself with sway, so pid_ is the compositor's own process and
        // can be signalled directly.
        execlp("env", "env", "-i", runtime.c_str(), "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
               "WLR_RENDERER=pixman", "PATH=/usr/bin:/bin", "sway", "-c", config.c_str(), nullptr);
        _exit(127);
    }
    std::string socket, ipc;
    // Up to 600 looks, 50 ms apart, give about 30 seconds. The two sockets need not appear
    // together, so the loop goes on until both are there.
    for (int i = 0; i < 600 && (socket.empty() || ipc.empty()); ++i) {
        socket = socket_in(dir_, "wayland-", "");
        ipc = socket_in(dir_, "sway-ipc.", ".sock");
        if (socket.empty() || ipc.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (socket.empty() || ipc.empty()) throw std::runtime_error("sway did not start");
    display_ = std::string(WAYLAND_PREFIX) + socket + "|" + ipc;
    // Needs the compositor's socket, and finishes before the constructor returns, so that the seat
    // has its devices before a test can start a client.
    start_input(socket);
}

// Starts the helper with two pipes: its stdin, held open here for as long as the devices are
// wanted, and its stdout, read once for the line that says it is ready.
void Sway::start_input(const std::string& socket) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string keys = (fs::path(socket).parent_path() / KEY_SOCKET).string();
    input_pid_ = fork();
    if (input_pid_ == 0) {
        // The copies on 0 and 1 survive the exec while the original pipe ends close. If the helper
        // kept a copy of its input's write end, closing input_pipe_ would never give it an end of
        // file.
        dup2(input[0], 0);
        dup2(output[1], 1);
        setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
        execl(ORVESSA_WAYLAND_INPUT, ORVESSA_WAYLAND_INPUT, keys.c_str(), nullptr);
        _exit(127);
    }
    close(input[0]);
    // Without this the parent would hold a write end itself, and the read below would wait forever
    // if the helper died before answering.
    close(output[1]);
    input_pipe_ = input[1];
    std::string said;
    char c;
    while (read(output[0], &c, 1) == 1 && c != '\n') said += c;
    close(output[0]);
    if (said != "ready") throw std::runtime_error("the compositor's input devices did not start");
}

// The helper goes first, while its compositor still runs: closing its stdin is the sign to end,
// and waitpid collects it. The folder goes last, since both processes have sockets in it.
Sway::~Sway() {
    if (input_pid_ > 0) {
        close(input_pipe_);
        waitpid(input_pid_, nullptr, 0);
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// With -displayfd the server picks a free display number itself and reports it once it is up, so
// tests running side by side do not compete for a number and no polling is needed. A reported "99"
// becomes the display ":99".
Xvfb::Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 3);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // -noreset: a client connecting while the server resets after its last client left is turned away.
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset", nullptr);
        _exit(127);
    }
    // Leaves the server as the only writer: if it dies early, the read ends with an empty number
    // instead of hanging.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

ShellRun::ShellRun(const fs::path& home, const std::string& display,
                   std::vector<std::pair<std::string, std::string>> extra_env, const std::string& executable,
                   std::vector<std::string> arguments, std::optional<std::pair<unsigned, unsigned>> run_as)
    : home_(home), display_(display) {
    fs::create_directories(home_ / "runtime");
    // XDG_RUNTIME_DIR has to be accessible to its owner alone; replace also corrects the mode of a
    // folder left by an earlier run.
    fs::permissions(home_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    if (run_as) {
        if (chown(home_.c_str(), run_as->first, run_as->second) != 0 ||
            chown((home_ / "runtime").c_str(), run_as->first, run_as->second) != 0)
            throw std::runtime_error("chown " + home_.string());
    }
    std::error_code ec;
    // Taken before the fork, so that everything the new process writes lies behind the offset and
    // log_lines misses none of it.
    log_offset_ = fs::exists(log_path(), ec) ? fs::file_size(log_path(), ec) : 0;
    pid_ = fork();
    if (pid_ == 0) {
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        setenv("DESKTOP_USER_DATA", data_dir().c_str(), 1);
        // Only one of the two display variables is left set, so the program cannot end up on the
        // display of whoever runs the tests.
        if (is_wayland(display_)) {
            unsetenv("DISPLAY");
            setenv("WAYLAND_DISPLAY", wayland_socket(display_).c_str(), 1);
            setenv("GDK_BACKEND", "wayland", 1);
        } else {
            setenv("DISPLAY", display_.c_str(), 1);
            unsetenv("WAYLAND_DISPLAY");
        }
        // Keeps the program off the session bus of the account running the test, unless extra_env
        // names one.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Applied after the settings above, so a caller's pair wins over each of them.
        for (const auto& [k, v] : extra_env) setenv(k.c_str(), v.c_str(), 1);
        // Opened before the account changes, so the child can write to files that it may not be
        // able to open itself. Both are truncated, so they hold the latest run only.
        int out = open((home_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((home_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Code 126 tells this failure from 127, a failed exec.
        if (run_as && (setgroups(0, nullptr) != 0 || setgid(run_as->second) != 0 || setuid(run_as->first) != 0))
            _exit(126);
        std::string exe = executable.starts_with('/') ? executable : std::string(ORVESSA_BINARY_DIR) + "/" + executable;
        // execv wants a null-terminated array of writable pointers. They point into exe and
        // arguments, which stay alive until the exec.
        std::vector<char*> argv{exe.data()};
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
}

ShellRun::~ShellRun() {
    // A known exit code means the process has been collected and its number may already belong to
    // another, so no signal may be sent then. Otherwise it gets 60 seconds to end after SIGTERM
    // before SIGKILL.
    if (pid_ > 0 && !exit_code_) {
        kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(60))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
}

// Opens the file anew on each call and reads from the run's offset to the present end. While there
// is no log yet the result is empty, and a line still being written can come back incomplete.
std::vector<std::string> ShellRun::log_lines() const {
    std::ifstream in(log_path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(log_offset_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads the run's whole log again every 200 ms, so a line written before the call is found too.
bool ShellRun::wait_for_log(const std::string& needle, std::chrono::seconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : log_lines())
            if (line.find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::optional<int> ShellRun::wait_exit(std::chrono::seconds limit) {
    // A child can be collected only once; later calls must answer from the stored code.
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A death by signal is coded as shells do it: SIGKILL, number 9, gives 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// Takes the window as it is now and does not wait for it to appear, so the caller has to know that
// it is up.
std::string ShellRun::close_normally(std::chrono::seconds limit) {
    auto window = find_window("Varnholt Orvessa");
    if (!window) return "no main window to close";
    close_window(*window);
    auto code = wait_exit(limit);
    if (!code) return "still running " + std::to_string(limit.count()) + " s after its window was closed";
    if (*code != 0) return "ended with code " + std::to_string(*code);
    return "";
}

std::string ShellRun::stderr_text() const {
    std::ifstream in(home_ / "stderr.txt", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ShellRun::kill_hard() {
    kill(pid_, SIGKILL);
    // Collects the process and stores its code, so the destructor does not signal it again.
    wait_exit(std::chrono::seconds(10));
}

std::vector<SwayWindow> ShellRun::sway_windows() const {
    // swaymsg prints the window tree as raw JSON, the script turns it into the text that
    // parse_sway_windows reads.
    return parse_sway_windows(run_command(wayland_env(display_) + " swaymsg -r -t get_tree | python3 '" +
                                          ORVESSA_SWAY_WINDOWS + "'"));
}

std::optional<unsigned long> ShellRun::find_window(const std::string& title) const {
    if (is_wayland(display_)) {
        for (const auto& w : sway_windows())
            if (w.visible && w.name == title) return w.id;
        return std::nullopt;
    }
    // xdotool takes the title as a regular expression. The anchors demand the whole title, but
    // characters such as "(" or "?" in it keep their special meaning, unlike in the plain
    // comparison under Wayland.
    std::string out = run_command("DISPLAY=" + display_ + " xdotool search --all --onlyvisible --name '^" + title + "$'");
    std::istringstream in(out);
    unsigned long id;
    // With several matches the first one counts; empty output fails the extraction and gives
    // nullopt.
    if (in >> id) return id;
    return std::nullopt;
}

// The number must come from the same display: it is sway's con_id under Wayland and an X window id
// otherwise.
void ShellRun::close_window(unsigned long window) const {
    if (is_wayland(display_)) {
        run_command(wayland_env(display_) + " swaymsg '[con_id=" + std::to_string(window) + "] kill'");
        return;
    }
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, which is the one that handles WM_DELETE_WINDOW.
    XSendEvent(d, window, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
}

void ShellRun::press_return(unsigned long window) const { press_key(window, "Return"); }

void ShellRun::press_key(unsigned long window, const std::string& key) const {
    if (is_wayland(display_)) {
        // The keys of a virtual keyboard reach GTK 3 here, read with its own keymap rather than theirs: under
        // Wayland a dialog is answered with the compositor's close, as by its close button (a question's decline).
        if (key == "Return" || key == "Escape")
            run_command(wayland_env(display_) + " swaymsg '[con_id=" + std::to_string(window) + "] kill'");
        return;
    }
    // --sync waits until the focus has really moved; otherwise the key could go to the window
    // focused before.
    run_command("DISPLAY=" + display_ + " xdotool windowfocus --sync " + std::to_string(window) + " key " + key);
}

std::optional<unsigned long> ShellRun::focused() const {
    if (is_wayland(display_)) {
        for (const auto& w : sway_windows())
            if (w.focused) return w.id;
        return std::nullopt;
    }
    std::istringstream in(run_command("DISPLAY=" + display_ + " xdotool getwindowfocus"));
    unsigned long id = 0;
    // X reports 0 for no focus and 1 for a focus that follows the pointer; neither is a window.
    if (in >> id && id > 1) return id;
    return std::nullopt;
}

void ShellRun::focus(unsigned long window) const {
    if (is_wayland(display_)) {
        run_command(wayland_env(display_) + " swaymsg '[con_id=" + std::to_string(window) + "] focus'");
        return;
    }
    run_command("DISPLAY=" + display_ + " xdotool windowfocus --sync " + std::to_string(window));
}

void ShellRun::type_key(const std::string& key) const {
    if (is_wayland(display_)) {
        // The helper's answer makes a lost key visible here, whereas under X run_command hides a
        // failure of xdotool.
        if (!type_on_wayland(display_, key)) throw std::runtime_error("the key " + key + " could not be typed");
        return;
    }
    run_command("DISPLAY=" + display_ + " xdotool key " + key);
}

void ShellRun::type_into(unsigned long window, const std::string& key) const {
    focus(window);
    type_key(key);
}

void ShellRun::click_bottom_row(unsigned long window, double fraction) const {
    if (is_wayland(display_)) {
        // The window's place on the output, from the compositor's own list.
        for (const auto& w : sway_windows()) {
            if (w.id != window) continue;
            const int x = w.x, y = w.y, width = w.width, height = w.height;
            // Sway keeps no dialog above its parent: a main window focused since (a key typed into the page)
            // covers the prompt. Raise it first, as a user brings a covered window up before clicking it; a
            // click focuses the window it lands on all the same.
            focus(window);
            const std::string seat = wayland_env(display_) + " swaymsg 'seat - cursor ";
            // The cursor is placed in output coordinates, so the window's own position is added.
            // For a window at 100,50 sized 400x150 and a fraction of 0.25 the click lands at
            // 200,184, 16 pixels above the lower edge.
            run_command(seat + "set " + std::to_string(x + static_cast<int>(width * fraction)) + " " +
                        std::to_string(y + height - 16) + "'");
            run_command(seat + "press button1'");
            run_command(seat + "release button1'");
            return;
        }
        return;
    }
    std::istringstream geometry(
        run_command("DISPLAY=" + display_ + " xdotool getwindowgeometry --shell " + std::to_string(window)));
    int width = 0, height = 0;
    for (std::string line; std::getline(geometry, line);) {
        // --shell prints lines like "WIDTH=400"; the 6 and the 7 skip the name and the equals
        // sign.
        if (line.starts_with("WIDTH=")) width = std::stoi(line.substr(6));
        if (line.starts_with("HEIGHT=")) height = std::stoi(line.substr(7));
    }
    int x = static_cast<int>(width * fraction), y = height - 16;
    // --window makes the coordinates relative to the window, so its position is not needed here as
    // it is under Wayland.
    run_command("DISPLAY=" + display_ + " xdotool mousemove --window " + std::to_string(window) + " " +
                std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// Success is judged by the file's existence, because run_command drops the tool's status. Give a
// path that is not yet in use, so that the answer speaks of this picture.
bool ShellRun::screenshot(const fs::path& png) const {
    if (is_wayland(display_)) {
        run_command(wayland_env(display_) + " grim '" + png.string() + "'");
        return fs::exists(png);
    }
    run_command("DISPLAY=" + display_ + " import -window root '" + png.string() + "'");
    return fs::exists(png);
}

}  // namespace orvessa::test
