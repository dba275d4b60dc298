// The URL opener: xdg-open from PATH, started without a terminal, with its standard streams on /dev/null and in
// a session of its own, so that it outlives nothing and holds nothing of the shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/opener.h"

extern char** environ;

namespace orvessa::platform {

namespace {

std::optional<std::string> find_on_path(const std::string& program) {
    auto path = env_var("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(*path);
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        // An empty entry means the current folder, which is no place to pick a program from.
        if (!folder.empty() && folder.front() == '/') {
            std::string candidate = std::string(folder) + "/" + program;
            struct stat info {};
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace

Status open_url(const std::string& url) {
    auto program = find_on_path("xdg-open");
    if (!program) return fail("xdg-open was not found on PATH.");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    std::vector<char*> argv{program->data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return fail("xdg-open cannot be started: " + std::string(std::strerror(error)));
    // Reap it whenever it ends, so that no zombie is left behind; nobody waits for its answer.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace orvessa::platform
