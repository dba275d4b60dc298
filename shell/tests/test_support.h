#pragma once
// Small helpers for tests: temporary folders, environment overrides, file contents.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/net.h"
#include "platform/net_common.h"

namespace orvessa::test {

// The seed of a test that draws at random: ORVESSA_TEST_SEED when it is set, so that a failure can be run again
// exactly, else a fresh one. Printed either way.
inline std::uint32_t random_seed() {
    const char* given = std::getenv("ORVESSA_TEST_SEED");
    const std::uint32_t seed =
        given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::printf("random seed %u (ORVESSA_TEST_SEED=%u draws the same again)\n", seed, seed);
    std::fflush(stdout);
    return seed;
}

// A port for a test's server or listener, below the systems' ranges of ports for outgoing connections (Linux
// from 32768, Windows from 49152). A port the system picks from those ranges may be taken by any client's
// connection before the server binds it, and on Windows (and Wine) a server that binds without address reuse is
// kept out even by that connection's TIME_WAIT, for a minute: with tests connecting beside each other, it happened.
inline std::uint16_t free_listening_port() {
    constexpr std::uint16_t FIRST = 20000, LAST = 32000;
    std::random_device random;
    std::uniform_int_distribution<int> draw(FIRST, LAST);
    for (int tries = 0; tries < 200; ++tries) {
        const auto port = static_cast<std::uint16_t>(draw(random));
        if (platform::port_is_free(port)) return port;
    }
    ADD_FAILURE() << "no free port between " << FIRST << " and " << LAST;
    return 0;
}

// Whether a program listens on port (on 127.0.0.1 or every address), read from Linux's socket tables (under Wine,
// the host's). The way to wait for a listener to come up: port_is_free binds the port for a moment, and a program
// that binds it in that moment fails.
inline bool someone_listens(std::uint16_t port) {
#ifdef _WIN32
    const std::string root = "Z:";
#else
    const std::string root;
#endif
    auto rows = platform::net_common::kernel_socket_rows(root);
    if (!rows) return false;
    for (const auto& row : *rows)
        if (row.state == platform::net_common::RowState::listening && row.local.port == port) return true;
    return false;
}

// A folder of its own under the system's temporary folder, removed with everything in it when dropped.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() / ("orvessa-test-" + std::to_string(rd()) + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(path_, ec)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        old_ = platform::env_var(name);
        platform::set_env_var(name, value);
    }
    ~ScopedEnv() { platform::set_env_var(name_.c_str(), old_); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Waits until another thread's or process's work shows (a log line a capture thread writes, an exit record a
// watch thread stores): true once the condition holds, false after the generous limit of a small shared machine.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Folder names that a command interpreter, a quoting rule or the 108-byte Unix socket limit could trip over; a
// command that ran from one of them would leave "ran-backquote" or "ran-dollar" in its working folder.
inline std::vector<std::pair<std::string, std::string>> awkward_folder_names() {
    const std::string long_name(120, 'l');
    return {
        {"spaces and both quotes", "Donn\u00e9es d'\u00e9t\u00e9 \"copy\" (2)"},
        {"dollar signs and backquotes", "a $HOME `touch ran-backquote` $(touch ran-dollar) ${PATH} b"},
        {"backslashes", "back\\slash \\\\ \\$HOME \\"},
        {"non-ASCII letters", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac \u65e5\u672c\u8a9e Gr\u00fc\u00dfe"},
        {"past the Unix socket limit", long_name + "/" + long_name},
    };
}

// Puts a named pipe at p, through the system's own command; false where the system has no such thing.
inline bool make_fifo(const std::filesystem::path& p) {
    return std::system(("mkfifo '" + p.string() + "' 2>/dev/null").c_str()) == 0 && std::filesystem::is_fifo(p);
}

// Puts a link to an endless character device at p; false where the system has none.
inline bool make_device_link(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::is_character_file("/dev/zero", ec)) return false;
    std::filesystem::create_symlink("/dev/zero", p, ec);
    return !ec;
}

}  // namespace orvessa::test
