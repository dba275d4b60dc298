#pragma once
// The folders and fixed ports a run works with, as plain values: the layout resolves them, the services and the
// command builders of the children take them as they are.
#include <cstdint>
#include <filesystem>

namespace orvessa {

inline constexpr std::uint16_t DEFAULT_FRONTEND_PORT = 47831;
inline constexpr std::uint16_t DEFAULT_BACKEND_PORT = 47832;
inline constexpr const char* LOOPBACK_HOST = "127.0.0.1";

struct RuntimeLayout {
    std::filesystem::path backend_source;
    std::filesystem::path frontend_source;
    std::filesystem::path backend_build;
    std::filesystem::path frontend_build;
    std::filesystem::path pgdata;
    std::filesystem::path secrets_file;
    std::filesystem::path schema_stamp;
    std::filesystem::path runtime_dir;
    std::filesystem::path imports_dir;
    std::filesystem::path files_dir;
    std::filesystem::path run_dir;
    std::filesystem::path desktop_log;
};

}  // namespace orvessa
