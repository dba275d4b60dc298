#include "versions/installation.h"

#include <system_error>
#include <thread>
#include <tuple>

#include "build_info.h"
#include "database/migration_runner.h"
#include "platform/build_id.h"
#include "platform/db_support.h"
#include "platform/process.h"

namespace orvessa {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t SHOWN_BUILD_ID_DIGITS = 16;
constexpr std::size_t SHOWN_MIGRATIONS_DIGITS = 12;

bool is_there(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Where the shell was started from, whatever has since been renamed over it.
fs::path program_path() {
    platform::ImageProbe probe = platform::probe_image(platform::current_pid());
    return probe.path;
}

std::string migrations_as_read(const RuntimeLayout& layout) {
    auto source = load_migration_source(layout.backend_build / "db");
    return source ? migration_source_digest(*source) : std::string();
}

}  // namespace

std::string shell_build() {
    std::string text = std::string("desktop ") + build_info::VERSION;
    if (auto id = platform::program_build_id(); id && !id->empty())
        text += ", shell build " + id->substr(0, SHOWN_BUILD_ID_DIGITS);
    return text;
}

Installation read_installation(const RuntimeLayout& layout, bool use_build) {
    Installation installation;
    installation.program = program_path();
    installation.shell = shell_build();
    if (!use_build) return installation;
    installation.builds = true;
    installation.backend_build = layout.backend_build;
    installation.frontend_build = layout.frontend_build;
    installation.backend_id = read_build_id(layout.backend_build);
    installation.frontend_id = read_build_id(layout.frontend_build);
    installation.migrations = migrations_as_read(layout);
    return installation;
}

std::string build_identity(const Installation& installation) {
    // The version comes first, then the apps, then what tells two shell builds of one version apart: the
    // lines earlier versions wrote stay a prefix of this one's.
    const std::string& shell = installation.shell;
    std::size_t extra = shell.find(", ");
    std::string text = shell.substr(0, extra) + ", backend " + installation.backend_id + ", frontend " +
                       installation.frontend_id;
    if (extra != std::string::npos) text += shell.substr(extra);
    // The migrations as this start read them: an update that lands between the reading of the apps' ids and of
    // the migration folder then still counts as a new build, and gets its snapshot before they run.
    if (!installation.migrations.empty())
        text += ", migrations " + installation.migrations.substr(0, SHOWN_MIGRATIONS_DIGITS);
    return text;
}

std::optional<std::string> installation_change(const Installation& started) {
    if (platform::probe_image(platform::current_pid()).replaced) return "the shell's program file was replaced";
    if (!started.builds) return std::nullopt;
    for (const auto& [name, folder, id] : {std::tuple{"backend", started.backend_build, started.backend_id},
                                           std::tuple{"frontend", started.frontend_build, started.frontend_id}}) {
        std::string now = read_build_id(folder);
        if (now != id) return std::string("the ") + name + " build changed from " + id + " to " + now;
    }
    return std::nullopt;
}

InstallationFate settled_fate(const Installation& started) {
    for (int poll = 0;; ++poll) {
        if (is_there(started.program)) return InstallationFate::updated;
        bool apps_gone = !started.builds || (!is_there(started.backend_build) && !is_there(started.frontend_build));
        // dpkg removes the files first and the folders last: a program file gone beside app folders still
        // there is a removal under way, or a rebuild of a checkout about to write the program again.
        if (apps_gone || poll >= SETTLE_POLLS) return InstallationFate::removed;
        std::this_thread::sleep_for(INSTALLATION_POLL);
    }
}

}  // namespace orvessa
