// The whole Windows start and stop under Wine, the window aside: the shipped configuration's program (everything but
// the window is the shipped code; windowless_shell.cpp stands in for WebView2) from an installation folder that holds
// PostgreSQL, Node.js and the built example apps. PostgreSQL starts with initdb, the example migrations run, the
// backend and the frontend start on Node.js for Windows and are ready by their ports, the frontend answers /login, a
// crashed backend is started again, and closing the window stops everything in order.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "database/server_lock.h"
#include "log/logger.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/text.h"
#include "supervision/leftovers.h"
#include "supervision/process.h"
#include "test_support.h"

namespace orvessa::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t FRONTEND_PORT = 47831;
constexpr std::uint16_t BACKEND_PORT = 47832;

// The status line's code of a GET on 127.0.0.1, or nothing when no answer came.
std::optional<int> http_status(std::uint16_t port, const std::string& path) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::nullopt;
    std::optional<int> status;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        DWORD timeout = 30000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            send(s, request.data(), static_cast<int>(request.size()), 0);
            char buffer[64] = {};
            int n = recv(s, buffer, sizeof buffer - 1, 0);
            int code = 0;
            if (n > 0 && std::sscanf(buffer, "HTTP/%*s %d", &code) == 1) status = code;
        }
        closesocket(s);
    }
    WSACleanup();
    return status;
}

// The pid a child's pid file records (its first line).
std::optional<std::uint32_t> recorded_pid(const fs::path& file) {
    std::string text = read_file(file);
    return parse_u32(trim_ascii(std::string_view(text).substr(0, text.find('\n'))));
}

// The log's lines that hold any of the needles, with their time after the first line of the log.
std::string timeline(const std::string& log, const std::vector<std::string>& needles) {
    std::istringstream lines(log);
    std::string line, out;
    std::optional<double> first;
    auto seconds_of = [](const std::string& l) -> std::optional<double> {
        // 2027-01-01T20:33:42.386Z
        int h = 0, m = 0;
        double s = 0;
        if (l.size() < 24 || std::sscanf(l.c_str() + 11, "%d:%d:%lfZ", &h, &m, &s) != 3) return std::nullopt;
        return h * 3600.0 + m * 60.0 + s;
    };
    while (std::getline(lines, line)) {
        auto at = seconds_of(line);
        if (!at) continue;
        if (!first) first = at;
        for (const auto& needle : needles) {
            if (line.find(needle) == std::string::npos) continue;
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%8.2f s  ", *at - *first);
            out += stamp + line.substr(25) + "\n";
            break;
        }
    }
    return out;
}

bool in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) return false;
        at += part.size();
    }
    return true;
}

TEST(WindowsStart, TheBuiltAppsStartAnswerRecoverAndStopInOrder) {
    const fs::path install = ORVESSA_WINE_INSTALL;
    for (const char* part : {"orvessa-desktop.exe", "node/node.exe", "postgres/bin/pg_ctl.exe", "backend/app.mjs",
                             "frontend/server.js"})
        ASSERT_TRUE(fs::exists(install / part)) << (install / part) << " is missing (npm run build:apps, "
                                                                       "scripts/fetch-wine-test-programs.sh)";
    // The turn's last holder may leave connections in TIME_WAIT on the ports, and under Wine those keep a listener
    // from binding for a minute (Linux's rule without address reuse): the start would be refused at once.
    ASSERT_TRUE(wait_until([] { return platform::port_is_free(FRONTEND_PORT) && platform::port_is_free(BACKEND_PORT); },
                           150s))
        << "the fixed ports are taken";
    TempDir dir;
    const fs::path data = dir / "data", control = dir / "control";
    const fs::path log_file = data / "logs" / "desktop.log";
    auto output = Logger::open(dir / "shell-output.log", LOG_ROTATE_LIMIT, false);
    ASSERT_TRUE(output) << output.error();
    Command command{install / "orvessa-desktop.exe",
                    {},
                    std::nullopt,
                    {{"DESKTOP_USER_DATA", data.string()},
                     {"ORVESSA_WINDOWLESS_CONTROL", control.string()},
                     {"NEXT_TELEMETRY_DISABLED", "1"}}};
    const auto launched_at = std::chrono::steady_clock::now();
    auto shell = launch_and_watch(command, *output, "shell");
    ASSERT_TRUE(shell) << shell.error();
    auto ended = [&] { return exit_status(*shell->record).state != EXIT_STATE_RUNNING; };
    // Whatever happens below, nothing of this start outlives the test.
    // A pid from a file is ended only while it is the process that wrote the file: Wine gives ids again within
    // seconds, and a stale one may name another test's process.
    struct EndAll {
        ProcessHandle& shell;
        fs::path data;
        fs::path postgres;
        ~EndAll() {
            kill_tree_if_running(*shell.record, shell.pid);
            for (const char* name : {"run/frontend.pid", "run/backend.pid"}) {
                auto record = read_pid_record(data / name);
                if (record && record->start_time && platform::process_start_time(record->pid) == record->start_time)
                    kill_process_tree(record->pid);
            }
            LockFileState server = check_lock_file(data / "pgdata", postgres);
            if (const auto* ours = std::get_if<LockOursRunning>(&server)) kill_process_tree(ours->pid);
        }
    } end_all{*shell, data, install / "postgres" / "bin" / "postgres.exe"};
    auto events = [&] { return read_file(control / "events.log"); };
    auto diagnosis = [&] {
        return "\nevents:\n" + events() + "\nlog:\n" + read_file(log_file) + "\noutput:\n" +
               read_file(dir / "shell-output.log");
    };

    const std::string login = "navigate main http://127.0.0.1:" + std::to_string(FRONTEND_PORT) + "/login";
    ASSERT_TRUE(wait_until([&] { return events().find(login) != std::string::npos || ended(); }, 600s))
        << diagnosis();
    ASSERT_FALSE(ended()) << diagnosis();
    std::cout << "frontend shown " << std::chrono::duration<double>(std::chrono::steady_clock::now() - launched_at).count()
              << " s after the launch\n";
    EXPECT_EQ(events().find("error "), std::string::npos) << diagnosis();
    EXPECT_EQ(http_status(FRONTEND_PORT, "/login"), std::optional<int>(200)) << diagnosis();
    EXPECT_TRUE(in_order(read_file(log_file), {"starting postgres", "creating configuration files",
                                               "starting collation check", "starting database schema",
                                               "starting backend", "starting frontend"}))
        << diagnosis();

    // The backend crashes: killed from outside, it is started again on its port.
    auto backend = recorded_pid(data / "run" / "backend.pid");
    ASSERT_TRUE(backend) << diagnosis();
    kill_process_tree(*backend);
    ASSERT_TRUE(wait_until([&] { return read_file(log_file).find("backend exited (code") != std::string::npos; }, 60s))
        << diagnosis();
    EXPECT_NE(read_file(log_file).find("); starting it again"), std::string::npos) << diagnosis();
    ASSERT_TRUE(wait_until(
        [&] {
            auto now = recorded_pid(data / "run" / "backend.pid");
            return now && *now != *backend && test::someone_listens(BACKEND_PORT);
        },
        120s))
        << diagnosis();
    EXPECT_FALSE(ended()) << diagnosis();

    // The window closes: the ordered stop, then the process ends with 0.
    write_file(control / "close", "");
    ASSERT_TRUE(wait_for_exit(*shell->record, 180s)) << diagnosis();
    ExitStatus status = exit_status(*shell->record);
    EXPECT_EQ(status.state, EXIT_STATE_CODE);
    EXPECT_EQ(status.code, 0) << diagnosis();
    const std::string log = read_file(log_file);
    EXPECT_TRUE(in_order(log, {"stopping frontend", "stopping backend", "stopping database schema",
                               "stopping collation check", "stopping postgres"}))
        << diagnosis();
    EXPECT_FALSE(fs::exists(data / "pgdata" / "postmaster.pid")) << diagnosis();
    EXPECT_TRUE(wait_until([&] { return platform::port_is_free(FRONTEND_PORT) && platform::port_is_free(BACKEND_PORT); },
                           60s));
    // The log and the stand-in's events, in the order of their stamps (the frontend is ready when it is shown).
    std::vector<std::string> lines;
    for (const std::string& text : {log, events()}) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::string& a, const std::string& b) { return a.substr(0, 24) < b.substr(0, 24); });
    std::string merged;
    for (const auto& line : lines) merged += line + "\n";
    std::cout << "timeline of the Windows start:\n"
              << timeline(merged, {"navigate main http", "closed", "starting postgres", "starting collation check", "starting database schema",
                                "starting backend", "starting frontend", "backend exited", "stopping frontend",
                                "stopping postgres", "database system is shut down"});
}

}  // namespace
}  // namespace orvessa::test
