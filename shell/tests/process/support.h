#pragma once
// What the process tests share: the helper program, temporary folders, a quiet log, and a sweeper that ends
// every helper process a test started, in every outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "leftovers/leftovers.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/text.h"
#include "process/process.h"
#include "state/logger.h"

namespace orvessa::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path HELPER = ORVESSA_TEST_HELPER;

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (;;) {
            path_ = fs::temp_directory_path() / ("orvessa-proc-" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(path_, ec)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// The pids that helper processes appended to a file with "pid-to".
inline std::vector<std::uint32_t> read_pids(const fs::path& path) {
    std::vector<std::uint32_t> pids;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line))
        if (auto pid = parse_u32(line)) pids.push_back(*pid);
    return pids;
}

// Polls until the condition holds or the (generous) limit passes; the machines are small and shared.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

inline bool gone(std::uint32_t pid) { return std::holds_alternative<ProbeGone>(probe_process(pid)); }

inline bool runs_helper(std::uint32_t pid) {
    auto probe = probe_process(pid);
    auto* image = std::get_if<ProbeImage>(&probe);
    return image != nullptr && same_executable(image->path, HELPER);
}

// Ends, when dropped, every listed process that still runs the helper program (a pid that has since gone to
// another program is left alone). Declare it after the folder that holds its pid lists.
class Sweeper {
public:
    void add(std::uint32_t pid) { pids_.push_back(pid); }
    void add_file(const fs::path& pids_file) { files_.push_back(pids_file); }
    ~Sweeper() {
        std::vector<std::uint32_t> all = pids_;
        for (const auto& f : files_)
            for (auto pid : read_pids(f)) all.push_back(pid);
        for (auto pid : all)
            if (runs_helper(pid)) kill_process_tree(pid);
        for (auto pid : all) wait_until_gone(pid, std::chrono::seconds(10));
    }

private:
    std::vector<std::uint32_t> pids_;
    std::vector<fs::path> files_;
};

// A log in a folder of its own, without the echo on standard output.
struct QuietLog {
    TempDir dir;
    std::shared_ptr<Logger> logger;
    QuietLog() {
        auto opened = Logger::open(dir / "desktop.log", LOG_ROTATE_LIMIT, false);
        if (opened) logger = *opened;
    }
    std::string text() const { return read_text(dir / "desktop.log"); }
    bool has(const std::string& needle, std::chrono::milliseconds limit = 30s) const {
        return eventually([&] { return text().find(needle) != std::string::npos; }, limit);
    }
};

inline Command helper_command(std::vector<std::string> actions) {
    Command c;
    c.program = HELPER;
    c.arguments = std::move(actions);
    return c;
}

// Whether a listener of this user answers on the port now: what the child service counts as ready.
inline bool port_ready(std::uint16_t port) {
    return platform::probe_port(port, 1000ms) == platform::PeerOwner::this_user;
}

inline std::uint16_t free_port() {
    auto port = platform::pick_free_port();
    EXPECT_TRUE(port.has_value());
    return port ? *port : 0;
}

}  // namespace orvessa::test
