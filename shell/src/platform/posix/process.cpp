#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/file_mode.h"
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
    std::optional<std::uint64_t> start_time;  // field 22, in clock ticks after boot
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
    // Fields 6 to 21 lie between the process group and the start time.
    unsigned long long start = 0;
    if (std::sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &start) == 1)
        line.start_time = start;
    return line;
}

// The kernel shows a program file that was deleted, or replaced by a rename over it, as "<path> (deleted)".
// A file may really be called so: the suffix is taken literally only when that name leads to the very file the
// process runs. The file may keep other names meanwhile (a package manager links the old file to a backup name
// while it unpacks), so a count of its links cannot tell.
std::string strip_deleted_mark(const char* exe_link, std::string target, bool& replaced) {
    static constexpr std::string_view MARK = " (deleted)";
    if (!std::string_view(target).ends_with(MARK)) return target;
    struct stat running {};
    if (::stat(exe_link, &running) != 0) return target;
    struct stat named {};
    if (::stat(target.c_str(), &named) == 0 && named.st_dev == running.st_dev && named.st_ino == running.st_ino)
        return target;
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

struct ChildPlan {
    // The program's path, or for a bare name every place along PATH where it may be, in order.
    char** candidates = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    const char* working_directory = nullptr;
    int out_fd = -1;
    int err_fd = -1;
    int report_fd = -1;
    // 077 for a program of the data folder; the session's own mask for one that acts for the user elsewhere;
    // -1 keeps the shell's.
    int child_umask = 077;
};

// In the child between fork and exec. Only async-signal-safe calls: other threads of the shell may have held
// any lock at the fork. On failure the reason goes to the report pipe and the child ends.
[[noreturn]] void become_child(const ChildPlan& plan) {
    auto give_up = [&plan](int error) {
        (void)!::write(plan.report_fd, &error, sizeof error);
        ::_exit(127);
    };
    if (::dup2(plan.out_fd, 1) < 0 || ::dup2(plan.err_fd, 2) < 0) give_up(errno);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) give_up(errno);
    if (null_fd != 0) {
        if (::dup2(null_fd, 0) < 0) give_up(errno);
        ::close(null_fd);
    }
    // Descriptors that a library opened without close-on-exec must not leak into a child either: a leftover
    // child holding the shell's lock or log breaks the next start. The report pipe is close-on-exec.
    if (plan.report_fd > 3) ::close_range(3, static_cast<unsigned>(plan.report_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(plan.report_fd) + 1, ~0U, 0);
    // A group of its own keeps a terminal's Ctrl-C away from the child; the shell stops its children in
    // order. Signal dispositions and mask start clean whatever the shell's threads have set.
    if (::setpgid(0, 0) != 0) give_up(errno);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        ::sigaction(signal_number, &default_action, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) give_up(errno);
    // What the programs of the data folder write (documents, logs, the database) is the user's alone,
    // whatever the umask of the session that started the shell.
    if (plan.child_umask >= 0) ::umask(static_cast<mode_t>(plan.child_umask));
    // As posix_spawnp searches: the first place that runs wins; a file that is not a program is never handed
    // to a shell (execvp would); "permission denied" anywhere is reported when nothing ran.
    int error = ENOENT;
    bool denied = false;
    for (char** candidate = plan.candidates; *candidate != nullptr; ++candidate) {
        ::execve(*candidate, plan.argv, plan.envp);
        error = errno;
        if (error == EACCES) denied = true;
        else if (error != ENOENT && error != ENOTDIR && error != ELOOP && error != ENAMETOOLONG) give_up(error);
    }
    give_up(denied ? EACCES : error);
    ::_exit(127);  // not reached; give_up never returns
}

// Where a program is looked for: its path as given when it has a folder part, else each folder of the shell's
// own PATH joined with the name (an empty entry is the current folder, as the system's own search has it).
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (;;) {
        std::size_t colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        out.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return out;
}

}  // namespace

Expected<SpawnedProcess> spawn_hidden(const SpawnRequest& request) {
    const std::string& program = request.program.native();
    if (program.empty()) return fail(errno_text(ENOENT));
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());
    // The child reports a failed exec here; a successful one closes it unwritten.
    auto report = make_pipe();
    if (!report) return fail(report.error());

    std::vector<std::string> args;
    args.reserve(request.arguments.size() + 1);
    args.push_back(program);
    for (const auto& a : request.arguments) args.push_back(a);
    std::vector<std::string> env = merged_environment(request.environment);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    std::vector<std::string> places = program_candidates(program);
    std::vector<char*> candidates = pointers(places);
    ChildPlan plan;
    plan.candidates = candidates.data();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_directory = request.working_directory ? request.working_directory->c_str() : nullptr;
    plan.out_fd = out->write.get();
    plan.err_fd = err->write.get();
    plan.report_fd = report->write.get();
    // The shell's own mask is 077 while it runs (keep_new_files_private): a program that saves the user's files
    // elsewhere gets the mask the session started the shell with.
    if (!request.private_files) plan.child_umask = session_umask() ? static_cast<int>(*session_umask()) : -1;

    pid_t pid = ::fork();
    if (pid < 0) return fail(errno_text(errno));
    if (pid == 0) become_child(plan);
    report->write.reset();
    int error = 0;
    ssize_t n = 0;
    do n = ::read(report->read.get(), &error, sizeof error);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) {
        // The program never ran: nobody else will reap this child.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(errno_text(error));
    }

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

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (!usable_pid(pid)) return std::nullopt;
    auto line = read_stat(static_cast<pid_t>(pid));
    if (!line) return std::nullopt;
    return line->start_time;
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

std::optional<char> character_read_inside_quotes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '$' || c == '`' || c == '"') return c;
        // A backslash is read only before one of those, another backslash or a line end (which it removes);
        // before any other character it stays as it is.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '\n')) return c;
    }
    return std::nullopt;
}

void unlink_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace orvessa::platform
