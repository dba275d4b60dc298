#pragma once
// Where everything is: ports, the resource and data directories, the app folders, Node.js and PostgreSQL.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/expected.h"
#include "settings/runtime_layout.h"

namespace orvessa {

// What stands for a build, or a part of one, that does not say what it is.
inline constexpr const char* UNKNOWN_BUILD = "unknown";

struct Ports {
    std::uint16_t frontend_port = DEFAULT_FRONTEND_PORT;
    std::uint16_t backend_port = DEFAULT_BACKEND_PORT;
};
using PortChoice = Expected<Ports>;

struct ResolvedLayout {
    std::filesystem::path resource_dir;
    RuntimeLayout layout;
};

// What the window shell can tell about its folders; tests hand in their own.
struct AppDirs {
    std::function<Expected<std::filesystem::path>()> resource_dir;  // the executable's folder
    std::function<Expected<std::filesystem::path>()> app_data_dir;  // roaming data folder joined with the identifier
};
AppDirs system_app_dirs();

// The parent of the shell's own project folder as recorded by the build; "." when it has none.
std::filesystem::path project_dir();

PortChoice choose_ports(bool use_build);
Expected<std::uint16_t> parse_port(const std::optional<std::string>& value, std::uint16_t default_port);
Expected<ResolvedLayout> resolve_layout(const AppDirs& dirs, const std::filesystem::path& project_dir, bool packaged,
                                        bool use_build);
std::filesystem::path make_absolute(const std::filesystem::path& path);
std::filesystem::path simplify_path(const std::filesystem::path& path);
// The extended-length rule on text: "\\?\C:\x" becomes "C:\x" when the ordinary form names the same file.
std::string simplify_path_text(const std::string& path);
Status check_app_files(const RuntimeLayout& layout);
Status check_sources(const RuntimeLayout& layout);
Status check_seed_allowed(bool use_build, bool seed);
Expected<std::filesystem::path> resolve_node(const std::filesystem::path& resource_dir, bool packaged, bool use_build);
std::filesystem::path resolve_pg_root(const std::filesystem::path& project_dir,
                                      const std::filesystem::path& resource_dir, bool packaged, bool use_build);
std::string resolve_sync_url();
std::string read_build_id(const std::filesystem::path& folder);

}  // namespace orvessa
