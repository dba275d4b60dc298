#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/posix/errno_text.h"
#include "platform/posix/regular_file.h"
#include "platform/process.h"
#include "platform/text.h"

extern char** environ;

namespace orvessa::platform {

namespace {


// Pids above INT_MAX would turn into negative numbers, which kill() reads as "every process of a group" or
// "every process there is". Such a value never names one process.
bool usable_pid(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

// Keeps a descriptor clear of 0, 1 and 2, which the child's file actions overwrite.
bool raise_above_stdio(UniqueFd& fd) {
    if (fd.get() > 2) return true;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd.reset(moved);
    return true;
}

// A close-on-exec pipe whose ends are clear of 0, 1 and 2.
Expected<PipeEnds> make_pipe() {
    auto p = open_pipe();
    if (!p) return p;
    if (!raise_above_stdio(p->read) || !raise_above_stdio(p->write)) return fail(errno_text(errno));
    return p;
}

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    for (const auto& [name, value] : extra) {
        std::string key = name + "=";
        std::string entry = key + value;
        bool replaced = false;
        for (auto& existing : entries) {
            if (existing.compare(0, key.size(), key) == 0) {
                existing = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct StatLine {
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

// Reads "pid (comm) state ppid pgrp ..." of /proc/<pid>/stat. The command name may hold blanks and
// parentheses, so the fields are found after the last ')'. errno is set when the entry cannot be read.
std::optional<StatLine> read_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd guard(fd);
    char buffer[1024];
    std::size_t used = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer + used, sizeof buffer - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used == sizeof buffer - 1) break;
    }
    buffer[used] = '\0';
    char* close = std::strrchr(buffer, ')');
    if (close == nullptr) {
        errno = EIO;
        return std::nullopt;
    }
    StatLine line;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d", &line.state, &ppid, &pgrp) != 3) {
        errno = EIO;
        return std::nullopt;
    }
    line.ppid = ppid;
    line.pgrp = pgrp;
    return line;
}

// The kernel shows a program file that was deleted, or replaced by a rename over it, as "<path> (deleted)".
// The suffix counts only when the file the process runs really has no name left: a file may be called so.
std::string strip_deleted_mark(const char* exe_link, std::string target, bool& replaced) {
    static constexpr std::string_view MARK = " (deleted)";
    if (!std::string_view(target).ends_with(MARK)) return target;
    struct stat st {};
    if (::stat(exe_link, &st) != 0 || st.st_nlink != 0) return target;
    replaced = true;
    target.resize(target.size() - MARK.size());
    return target;
}

bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::vector<pid_t> list_processes() {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        char* end = nullptr;
        long value = std::strtol(name, &end, 10);
        if (*end != '\0' || value <= 0 || value > INT_MAX) continue;
        out.push_back(static_cast<pid_t>(value));
    }
    ::closedir(dir);
    return out;
}

}  // namespace

Expected<SpawnedProcess> spawn_hidden(const SpawnRequest& request) {
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());

    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) return fail(errno_text(ENOMEM));

    int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
    if (rc == 0 && request.working_directory)
        rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory->c_str());
    // Descriptors that a library opened without close-on-exec must not leak into a child either: a leftover
    // child holding the shell's lock or log breaks the next start.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (rc != 0) return fail(errno_text(rc));

    // A group of its own keeps a terminal's Ctrl-C away from the child; the shell stops its children in
    // order. Signal mask and dispositions start clean whatever the shell's threads have set.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    rc = ::posix_spawnattr_setflags(attributes.get(),
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &empty);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    if (rc != 0) return fail(errno_text(rc));

    std::vector<std::string> args;
    args.reserve(request.arguments.size() + 1);
    args.push_back(request.program.native());
    for (const auto& a : request.arguments) args.push_back(a);
    std::vector<std::string> env = merged_environment(request.environment);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    const std::string& program = request.program.native();
    if (program.empty()) return fail(errno_text(ENOENT));
    pid_t pid = 0;
    bool search = program.find('/') == std::string::npos;
    rc = search ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data())
                : ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) return fail(errno_text(rc));

    SpawnedProcess spawned;
    spawned.pid = static_cast<std::uint32_t>(pid);
    spawned.stdout_read = std::move(out->read);
    spawned.stderr_read = std::move(err->read);
    return spawned;
}

bool wait_for_child_end(std::uint32_t pid) {
    if (!usable_pid(pid)) return false;
    for (;;) {
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        if (rc == 0) return true;
        if (errno != EINTR) return false;
    }
}

std::optional<std::int32_t> reap_child(std::uint32_t pid) {
    if (!usable_pid(pid)) return std::nullopt;
    for (;;) {
        int status = 0;
        pid_t rc = ::waitpid(static_cast<pid_t>(pid), &status, 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc != static_cast<pid_t>(pid)) return std::nullopt;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return std::nullopt;
    }
}

void kill_tree(std::uint32_t pid) {
    if (!usable_pid(pid) || pid == 1) return;
    const pid_t root = static_cast<pid_t>(pid);
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    if (root == self) return;

    // Everything is stopped as soon as it is found, so nothing can fork a new process or exit (which would
    // hand its children to init and cut them off from the tree) while the rest is collected.
    std::set<pid_t> tree{root};
    std::set<pid_t> groups;
    if (root != own_group) groups.insert(root);
    ::kill(root, SIGSTOP);

    for (bool found = true; found;) {
        found = false;
        for (pid_t p : list_processes()) {
            if (p == self || p == 1 || tree.count(p) != 0) continue;
            auto line = read_stat(p);
            if (!line || ended_state(line->state)) continue;
            if (tree.count(line->ppid) == 0 && groups.count(line->pgrp) == 0) continue;
            tree.insert(p);
            ::kill(p, SIGSTOP);
            if (line->pgrp == p && p != own_group) groups.insert(p);
            found = true;
        }
    }
    for (pid_t p : tree) ::kill(p, SIGKILL);
}

ImageProbe probe_image(std::uint32_t pid) {
    if (!usable_pid(pid)) return {};
    auto line = read_stat(static_cast<pid_t>(pid));
    if (!line) {
        if (errno == ENOENT || errno == ESRCH) return {};
        return {ImageState::Unreadable, {}};
    }
    if (ended_state(line->state)) return {};

    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/exe", static_cast<unsigned>(pid));
    std::string target(PATH_MAX, '\0');
    bool replaced = false;
    for (;;) {
        ssize_t n = ::readlink(path, target.data(), target.size());
        if (n >= 0 && static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return {ImageState::Image, sanitize_utf8(strip_deleted_mark(path, std::move(target), replaced)),
                    replaced};
        }
        if (n >= 0) {
            target.resize(target.size() * 2);
            continue;
        }
        int err = errno;
        if (err == EACCES || err == EPERM) return {ImageState::Unreadable, {}};
        // The process may have ended between the two reads; a live process without a program file (a kernel
        // thread) cannot be judged.
        auto again = read_stat(static_cast<pid_t>(pid));
        if (!again || ended_state(again->state)) return {};
        return {ImageState::Unreadable, {}};
    }
}

bool process_entry_exists(std::uint32_t pid) {
    if (!usable_pid(pid)) return false;
    return read_stat(static_cast<pid_t>(pid)).has_value();
}

Expected<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto fd = posix::open_regular(path, O_RDONLY);
    if (!fd) return fail(fd.error());
    std::string data;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > max_bytes) return fail(errno_text(EFBIG));
    }
    return data;
}

void unlink_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace orvessa::platform
