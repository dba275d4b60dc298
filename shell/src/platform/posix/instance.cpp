// The single-instance guard: flock on a lock file and a Unix socket beside it for the hand-over, in $XDG_RUNTIME_DIR
// and in a folder of the user's data that only the user can write. It needs no session bus.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/posix/errno_text.h"
#include "platform/private_dir.h"
#include "platform/text.h"

namespace orvessa::platform {

namespace {

constexpr std::size_t MESSAGE_LIMIT = 1 << 20;
constexpr auto CONNECT_WAIT = std::chrono::seconds(5);
constexpr auto CONNECT_RETRY = std::chrono::milliseconds(50);
constexpr int IO_TIMEOUT_MS = 3000;

// One place where the guard lives: its lock file and the socket beside it.
struct GuardPlace {
    std::string lock_path;
    std::string socket_path;
};

std::string guard_name(const std::string& identifier) {
    return identifier + "-" + std::to_string(static_cast<unsigned long>(getuid()));
}

// <user data>/<identifier>/run, made private to the user and checked: nobody else can make the lock first or
// listen in the user's place, as anyone can in a shared folder like /tmp. Nothing when it cannot be had.
std::optional<std::filesystem::path> private_guard_folder(const std::string& identifier, std::string& why) {
    auto root = user_data_root();
    if (!root) {
        why = "No folder for the single-instance lock: " + root.error();
        return std::nullopt;
    }
    std::filesystem::path folder = *root / identifier / "run";
    if (auto made = make_own_dir_private(folder); !made) {
        why = "The folder " + folder.string() + " cannot be made: " + made.error();
        return std::nullopt;
    }
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0) {
        why = "The folder " + folder.string() + " is not private to this user.";
        return std::nullopt;
    }
    return folder;
}

// Where the guard lives, in the order they are locked: the user's runtime folder when the session has one, and
// always the private folder, so that a launch without the runtime folder (ssh, su) meets one with it.
std::vector<GuardPlace> guard_places(const std::string& identifier, std::string& why) {
    std::vector<GuardPlace> places;
    if (auto runtime = env_nonempty("XDG_RUNTIME_DIR")) {
        std::filesystem::path dir(*runtime);
        std::error_code ec;
        if (dir.is_absolute() && std::filesystem::is_directory(dir, ec)) {
            std::string name = guard_name(identifier);
            places.push_back({(dir / (name + ".lock")).string(), (dir / (name + ".sock")).string()});
        }
    }
    // Short names: the folder's path is long already, and a socket's path has a small limit.
    if (auto folder = private_guard_folder(identifier, why))
        places.push_back({(*folder / "guard.lock").string(), (*folder / "guard.sock").string()});
    return places;
}

// A folder this process may not write in (the runtime folder of another account after `runuser`, a read-only
// one): the next folder is tried.
bool folder_refused(int error) { return error == EACCES || error == EPERM || error == EROFS || error == ENOENT; }

// Lock descriptors a previous image of this process handed over, not yet adopted.
std::mutex handed_mutex;
std::vector<int> handed_fds;

// Takes over a handed descriptor when it is open on the file at `path` (the same file, not one of the same name),
// the file is this user's, and its lock is held through it or free. A descriptor that fits none of these stays
// unused.
bool adopt_handed_lock(const std::string& path, UniqueFd& fd) {
    std::lock_guard lock(handed_mutex);
    struct stat named {};
    if (handed_fds.empty() || lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
    for (auto it = handed_fds.begin(); it != handed_fds.end(); ++it) {
        struct stat opened {};
        if (fstat(*it, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
            opened.st_uid != getuid())
            continue;
        // Asking again for a lock this open file already holds succeeds at once; one held elsewhere refuses.
        if (flock(*it, LOCK_EX | LOCK_NB) != 0) continue;
        fd.reset(*it);
        handed_fds.erase(it);
        return true;
    }
    return false;
}

// Opens (or makes) a lock file of this user's and takes its lock without waiting. The descriptor is set in
// either case; `taken` says whether this process now holds the lock.
Status lock_file(const std::string& path, UniqueFd& fd, bool& taken, int& open_error) {
    open_error = 0;
    if (adopt_handed_lock(path, fd)) {
        taken = true;
        return {};
    }
    int raw = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0) {
        open_error = errno;
        return fail("The lock file " + path + " cannot be opened: " + errno_text(open_error));
    }
    fd.reset(raw);
    struct stat info {};
    if (fstat(raw, &info) != 0) return fail("The lock file " + path + " cannot be read: " + errno_text(errno));
    // Where another account can write, it could have made the file first.
    if (info.st_uid != getuid() || !S_ISREG(info.st_mode))
        return fail("The lock file " + path + " belongs to another user.");
    for (;;) {
        if (flock(raw, LOCK_EX | LOCK_NB) == 0) {
            taken = true;
            return {};
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            taken = false;
            return {};
        }
        return fail("The lock file " + path + " cannot be locked: " + errno_text(errno));
    }
}

// A socket's address, and the folder it names through /proc when the path itself is longer than an address
// holds (a user data folder deep in the tree): the folder stays open while the address is used.
struct SocketAddress {
    sockaddr_un address{};
    UniqueFd folder;
};

bool fill_address(const std::string& path, SocketAddress& out) {
    std::memset(&out.address, 0, sizeof out.address);
    out.address.sun_family = AF_UNIX;
    std::string usable = path;
    if (usable.size() >= sizeof out.address.sun_path) {
        std::filesystem::path full(path);
        out.folder.reset(::open(full.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!out.folder.valid()) return false;
        usable = "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + full.filename().string();
        if (usable.size() >= sizeof out.address.sun_path) return false;
    }
    std::memcpy(out.address.sun_path, usable.c_str(), usable.size() + 1);
    return true;
}

bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == getuid();
}

// Waits until the descriptor is ready for the events or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        int n = poll(&entry, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    return true;
}

// Everything up to the peer's end of stream; false on a timeout, an error or more than `limit` bytes.
bool read_all(int fd, std::string& out, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline)) return false;
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        if (out.size() + static_cast<std::size_t>(n) > limit) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Listener {
    UniqueFd socket;
    std::function<void(HandOver)> handler;
};

void serve_connection(int fd, const Listener& listener) {
    if (!peer_is_same_user(fd)) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IO_TIMEOUT_MS);
    std::string bytes;
    if (!read_all(fd, bytes, MESSAGE_LIMIT, deadline)) return;
    HandOver message;
    if (!decode_hand_over(bytes, message)) return;
    send_all(fd, "ok", deadline);
    try {
        listener.handler(std::move(message));
    } catch (...) {
        // A hand-over is a courtesy; nothing it does may end the listener.
    }
}

void listen_loop(std::shared_ptr<Listener> listener) {
    for (;;) {
        int fd = accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            // Out of descriptors or memory for a moment: back off rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        UniqueFd connection(fd);
        serve_connection(connection.get(), *listener);
    }
}

// Opens one hand-over socket and serves it on a thread of its own.
Status listen_at(const std::string& path, std::shared_ptr<std::function<void(HandOver)>> handler) {
    SocketAddress address;
    if (!fill_address(path, address)) return fail("The instance socket path is too long: " + path);
    auto listener = std::make_shared<Listener>();
    listener->handler = [handler](HandOver message) { (*handler)(std::move(message)); };
    listener->socket.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener->socket.valid()) return fail("A local socket cannot be made: " + errno_text(errno));
    // Holding the lock makes any socket file left here a stale one from an instance that ended.
    unlink(path.c_str());
    if (bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&address.address), sizeof address.address) != 0)
        return fail("The instance socket " + path + " cannot be opened: " + errno_text(errno));
    chmod(path.c_str(), 0600);
    if (::listen(listener->socket.get(), 16) != 0)
        return fail("The instance socket " + path + " cannot listen: " + errno_text(errno));
    std::thread(listen_loop, std::move(listener)).detach();
    return {};
}

}  // namespace

struct InstanceGuard::State {
    bool primary = false;
    std::vector<UniqueFd> locks;  // held for the life of the process, one per place
    std::vector<std::string> socket_paths;  // where the running instance listens, or the one to hand over to
};

InstanceGuard::InstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceGuard::InstanceGuard(InstanceGuard&&) noexcept = default;
InstanceGuard& InstanceGuard::operator=(InstanceGuard&&) noexcept = default;
InstanceGuard::~InstanceGuard() = default;

bool InstanceGuard::primary() const { return state_ && state_->primary; }

Expected<InstanceGuard> InstanceGuard::acquire(const std::string& identifier) {
    std::string last_error;
    auto places = guard_places(identifier, last_error);
    auto state = std::make_unique<State>();
    state->primary = true;
    for (const GuardPlace& place : places) {
        UniqueFd lock;
        bool taken = false;
        int open_error = 0;
        auto locked = lock_file(place.lock_path, lock, taken, open_error);
        if (!locked) {
            last_error = locked.error();
            if (folder_refused(open_error)) continue;
            return fail(last_error);
        }
        if (!taken) {
            // Another launch holds this place: this one hands over there and holds nothing.
            auto second = std::make_unique<State>();
            second->socket_paths.push_back(place.socket_path);
            return InstanceGuard(std::move(second));
        }
        state->locks.push_back(std::move(lock));
        state->socket_paths.push_back(place.socket_path);
    }
    if (state->locks.empty()) return fail(last_error.empty() ? "No folder can hold the single-instance lock." : last_error);
    return InstanceGuard(std::move(state));
}

Status InstanceGuard::hand_over(const std::vector<std::string>& arguments, const Activation& activation) const {
    HandOver message;
    message.arguments = arguments;
    message.activation = activation;
    std::error_code ec;
    message.working_directory = std::filesystem::current_path(ec).string();
    std::string bytes = encode_hand_over(message);

    const std::string& socket_path = state_->socket_paths.front();
    SocketAddress address;
    if (!fill_address(socket_path, address)) return fail("The instance socket path is too long: " + socket_path);
    auto connect_deadline = std::chrono::steady_clock::now() + CONNECT_WAIT;
    UniqueFd socket_fd;
    for (;;) {
        socket_fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket_fd.valid()) return fail("A local socket cannot be made: " + errno_text(errno));
        if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address.address), sizeof address.address) == 0)
            break;
        int error = errno;
        if (error == EINTR) continue;
        // The running instance takes its lock before it opens the socket: give it a moment.
        if ((error == ENOENT || error == ECONNREFUSED) && std::chrono::steady_clock::now() < connect_deadline) {
            std::this_thread::sleep_for(CONNECT_RETRY);
            continue;
        }
        return fail("The running instance cannot be reached: " + errno_text(error));
    }
    if (!peer_is_same_user(socket_fd.get())) return fail("The instance socket belongs to another user.");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IO_TIMEOUT_MS);
    if (!send_all(socket_fd.get(), bytes, deadline)) return fail("The running instance did not take the hand-over.");
    shutdown(socket_fd.get(), SHUT_WR);
    std::string answer;
    if (!read_all(socket_fd.get(), answer, 64, deadline) || answer != "ok")
        return fail("The running instance did not answer.");
    return {};
}

Status InstanceGuard::listen(std::function<void(HandOver)> handler) {
    if (!primary()) return fail("Only the running instance listens for hand-overs.");
    auto shared_handler = std::make_shared<std::function<void(HandOver)>>(std::move(handler));
    Status result;
    for (const std::string& path : state_->socket_paths) {
        auto opened = listen_at(path, shared_handler);
        if (!opened && result) result = opened;
    }
    return result;
}

struct FolderLock::State {
    UniqueFd lock;
    bool held = false;
};

// These need the State of this side complete, so each side defines them (the same lines on both).
FolderLock::FolderLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderLock::FolderLock(FolderLock&&) noexcept = default;
FolderLock& FolderLock::operator=(FolderLock&&) noexcept = default;
FolderLock::~FolderLock() = default;

bool FolderLock::held() const { return state_ && state_->held; }

Expected<FolderLock> FolderLock::acquire(const std::filesystem::path& file) {
    auto state = std::make_unique<State>();
    int open_error = 0;
    if (auto locked = lock_file(file.string(), state->lock, state->held, open_error); !locked)
        return fail(locked.error());
    return FolderLock(std::move(state));
}

void take_handed_locks() {
    const char* value = getenv(HANDED_LOCKS_VARIABLE);
    if (value == nullptr) return;
    const std::string list(value);
    unsetenv(HANDED_LOCKS_VARIABLE);
    std::lock_guard lock(handed_mutex);
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        start = end + 1;
        if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos) continue;
        int fd = std::stoi(item);
        // Never standard input, output or error. Close-on-exec again at once: the descriptor belongs to this
        // image now, and no child may carry a lock.
        if (fd > 2 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) handed_fds.push_back(fd);
    }
}

Status replace_process_image(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const InstanceGuard* guard, const FolderLock* folder_lock) {
    std::vector<int> kept;
    if (guard != nullptr && guard->primary())
        for (const UniqueFd& lock : guard->state()->locks) kept.push_back(lock.get());
    if (folder_lock != nullptr && folder_lock->held()) kept.push_back(folder_lock->state()->lock.get());

    // Descriptors that libraries opened without close-on-exec (the display's, the web engine's) end with this
    // image; only the locks pass.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    std::string handed;
    for (int fd : kept) {
        fcntl(fd, F_SETFD, 0);
        handed += (handed.empty() ? "" : ",") + std::to_string(fd);
    }

    const std::string prefix = std::string(HANDED_LOCKS_VARIABLE) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with(prefix)) environment.emplace_back(*entry);
    if (!handed.empty()) environment.push_back(prefix + handed);
    std::vector<std::string> argument_texts{program.string()};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());

    std::vector<char*> argv, envp;
    for (auto& a : argument_texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());

    const int error = errno;
    for (int fd : kept) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fail("The program " + program.string() + " cannot be started: " + errno_text(error));
}

}  // namespace orvessa::platform
