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

#include "log/logger.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/text.h"
#include "supervision/leftovers.h"
#include "supervision/process.h"
#include "supervision/run.h"
#include "test_support.h"

namespace orvessa::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path HELPER = ORVESSA_TEST_HELPER;

inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// The pids that helper processes appended to a file with "pid-to".
inline std::vector<std::uint32_t> read_pids(const fs::path& path) {
    std::vector<std::uint32_t> pids;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line))
        if (auto pid = parse_u32(line)) pids.push_back(*pid);
    return pids;
}

inline bool gone(std::uint32_t pid) { return std::holds_alternative<ProbeGone>(probe_process(pid)); }

inline bool runs_helper(std::uint32_t pid) {
    auto probe = probe_process(pid);
    auto* image = std::get_if<ProbeImage>(&probe);
    return image != nullptr && same_executable(image->path, HELPER);
}

// Ends, when dropped, every listed process that still runs the helper program (a pid that has since gone to
// another program is left alone, and so is a launched one whose id another helper was given since: ids come back
// within seconds under Wine). Declare it after the folder that holds its pid lists.
class Sweeper {
public:
    void add(std::uint32_t pid) { launched_.push_back(record_of(pid)); }
    void add_file(const fs::path& pids_file) { files_.push_back(pids_file); }
    ~Sweeper() {
        std::vector<std::uint32_t> all;
        for (const auto& record : launched_)
            if (recorded_process_program(record, {HELPER})) all.push_back(record.pid);
        for (const auto& f : files_)
            for (auto pid : read_pids(f))
                if (runs_helper(pid)) all.push_back(pid);
        for (auto pid : all) kill_process_tree(pid);
        for (auto pid : all) wait_until_gone(pid, std::chrono::seconds(10));
    }

private:
    std::vector<PidRecord> launched_;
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
    std::string text() const { return read_file(dir / "desktop.log"); }
    bool has(const std::string& needle, std::chrono::milliseconds limit = 30s) const {
        return wait_until([&] { return text().find(needle) != std::string::npos; }, limit);
    }
};

inline Command helper_command(std::vector<std::string> actions) {
    Command c;
    c.program = HELPER;
    c.arguments = std::move(actions);
    return c;
}

// The helper started and watched as a child of the shell's own is, and listed for the sweeper.
inline ProcessHandle launch(Sweeper& sweeper, const std::shared_ptr<Logger>& logger, std::vector<std::string> actions,
                            const std::string& target = "backend") {
    auto handle = launch_and_watch(helper_command(std::move(actions)), logger, target);
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error());
    if (!handle) return {std::make_shared<ExitRecord>(), 0};
    sweeper.add(handle->pid);
    return *handle;
}

// Whether a listener of this user answers on the port now: what the child service counts as ready.
inline bool port_ready(std::uint16_t port) {
    return platform::probe_port(port, 1000ms) == platform::PeerOwner::this_user;
}

inline std::uint16_t free_port() { return free_listening_port(); }

}  // namespace orvessa::test
