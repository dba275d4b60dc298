// A small real program for the process tests. It runs its arguments as a list of actions, left to right:
//
//   out TEXT        print TEXT and a line end on stdout          err TEXT     the same on stderr
//   partial TEXT    print TEXT on stdout without a line end      invalid      print a line with invalid UTF-8
//   spam N          print N numbered lines on stdout
//   listen PORT     listen on 127.0.0.1:PORT (address reuse on, like Node.js), accept and close connections on a
//                   thread, and print "listening <steady clock ns>"
//   wait-accept     block until the listener has accepted a connection
//   sleep MS        sleep                                        forever      sleep until killed
//   exit CODE       end with the code                            crash SIG    end by the signal
//   ignore-term     ignore SIGTERM                                setsid       start a session of its own
//   child           fork: the parent sleeps until killed, the child goes on with the remaining actions
//   orphan          fork: the parent ends at once, the child goes on (it stays in the process group)
//   pid-to FILE     append this process's pid and a line end to FILE
//   zombie FILE     fork a child that appends its pid to FILE and exits at once; it is never reaped
//   fds             print "fds" and the open descriptors          stdin        print "stdin <bytes read>"
//   env NAME        print "env NAME=value" or "env NAME unset"    cwd          print "cwd <folder>"
//   pgid            print "pgid self" when it leads its own process group, else "pgid other"
//   sigs            print "sigmask empty|blocked" and "sigpipe default|ignored"
// With no actions left it ends with code 0.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> accepted{0};

void write_fd(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void say(const std::string& line) { write_fd(1, line + "\n"); }

[[noreturn]] void sleep_forever() {
    for (;;) ::pause();
}

void append_pid(const char* file, pid_t pid) {
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_fd(fd, std::to_string(pid) + "\n");
    ::close(fd);
}

void listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        write_fd(2, std::string("listen failed: ") + std::strerror(errno) + "\n");
        std::_Exit(90);
    }
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    say("listening " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::thread([fd]() {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ::close(c);
                accepted.fetch_add(1);
            }
        }
    }).detach();
}

void print_fds() {
    std::string line = "fds";
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    int own = ::dirfd(dir);
    std::vector<int> fds;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) line += " " + std::to_string(fd);
    say(line);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto arg = [&](std::size_t i) -> const std::string& {
        static const std::string none;
        return i < args.size() ? args[i] : none;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "out") {
            say(arg(++i));
        } else if (a == "err") {
            write_fd(2, arg(++i) + "\n");
        } else if (a == "partial") {
            write_fd(1, arg(++i));
        } else if (a == "invalid") {
            write_fd(1, "bad \xff\xfe here\n");
        } else if (a == "spam") {
            int n = std::atoi(arg(++i).c_str());
            for (int k = 0; k < n; ++k) say("line " + std::to_string(k));
        } else if (a == "listen") {
            listen_on(std::atoi(arg(++i).c_str()));
        } else if (a == "wait-accept") {
            while (accepted.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (a == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg(++i).c_str())));
        } else if (a == "forever") {
            sleep_forever();
        } else if (a == "exit") {
            std::_Exit(std::atoi(arg(++i).c_str()));
        } else if (a == "crash") {
            int sig = std::atoi(arg(++i).c_str());
            ::signal(sig, SIG_DFL);
            ::raise(sig);
            std::_Exit(99);
        } else if (a == "ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (a == "setsid") {
            ::setsid();
        } else if (a == "child") {
            pid_t pid = ::fork();
            if (pid > 0) sleep_forever();
        } else if (a == "orphan") {
            pid_t pid = ::fork();
            if (pid > 0) std::_Exit(0);
        } else if (a == "pid-to") {
            append_pid(arg(++i).c_str(), ::getpid());
        } else if (a == "zombie") {
            const std::string file = arg(++i);
            pid_t pid = ::fork();
            if (pid == 0) {
                append_pid(file.c_str(), ::getpid());
                std::_Exit(0);
            }
        } else if (a == "fds") {
            print_fds();
        } else if (a == "stdin") {
            char buffer[256];
            long total = 0;
            for (;;) {
                ssize_t n = ::read(0, buffer, sizeof buffer);
                if (n <= 0) break;
                total += n;
            }
            say("stdin " + std::to_string(total));
        } else if (a == "env") {
            const std::string& name = arg(++i);
            const char* value = std::getenv(name.c_str());
            say(value ? "env " + name + "=" + value : "env " + name + " unset");
        } else if (a == "cwd") {
            char buffer[4096];
            say(std::string("cwd ") + (::getcwd(buffer, sizeof buffer) ? buffer : "?"));
        } else if (a == "pgid") {
            say(::getpgrp() == ::getpid() ? "pgid self" : "pgid other");
        } else if (a == "sigs") {
            sigset_t mask;
            sigemptyset(&mask);
            ::sigprocmask(SIG_SETMASK, nullptr, &mask);
            bool blocked = false;
            for (int s = 1; s < NSIG; ++s)
                if (sigismember(&mask, s) == 1) blocked = true;
            say(blocked ? "sigmask blocked" : "sigmask empty");
            struct sigaction sa {};
            ::sigaction(SIGPIPE, nullptr, &sa);
            say(sa.sa_handler == SIG_IGN ? "sigpipe ignored" : "sigpipe default");
        } else {
            write_fd(2, "unknown action: " + a + "\n");
            return 64;
        }
    }
    return 0;
}
