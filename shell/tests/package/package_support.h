#pragma once
// What the package tests share: the package the build test made, and small probes of a running shell.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace orvessa::test {

// The package made by the build test in this build folder, of the project's own version.
inline std::optional<std::filesystem::path> built_package() {
    auto deb = std::filesystem::path(ORVESSA_PACKAGE_TEST_DIR) / "orvessa-desktop_0.1.0_amd64.deb";
    if (std::filesystem::exists(deb)) return deb;
    return std::nullopt;
}

inline std::optional<std::uint32_t> read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::uint32_t pid;
    if (in >> pid) return pid;
    return std::nullopt;
}

// The program a process runs, as the kernel names it ("<path> (deleted)" once the file was replaced).
inline std::string exe_of(std::uint32_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Pids of the shell's children: backend, frontend, PostgreSQL.
inline std::vector<std::uint32_t> child_pids(const std::filesystem::path& data) {
    std::vector<std::uint32_t> pids;
    for (const char* f : {"run/backend.pid", "run/frontend.pid", "pgdata/postmaster.pid"})
        if (auto pid = read_pid(data / f)) pids.push_back(*pid);
    return pids;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace orvessa::test
