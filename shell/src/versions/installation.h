#pragma once
// What a run started from: its own program and build, and the build identities of the apps it runs. A package
// upgrade renames new program files over these while the old programs keep running; comparing against what the
// start read tells the run that it no longer matches its installation.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/layout.h"

namespace orvessa {

inline constexpr std::chrono::milliseconds INSTALLATION_POLL{1000};
// How long a change may look half done (the program file gone, the app folders still there) before it counts
// as a removal all the same.
inline constexpr int SETTLE_POLLS = 10;

// What a run started from: its own program and build, and the build identities of the apps it runs (when it
// runs the built ones).
struct Installation {
    std::filesystem::path program;  // where the shell was started from
    std::string shell;              // "desktop {version}", and the program's build id: see shell_build()
    bool builds = false;
    std::filesystem::path backend_build, frontend_build;
    std::string backend_id, frontend_id;
    // The backend's migration folder as the start read it (migration_source_digest); empty when it could not be
    // read, which the schema step then reports itself.
    std::string migrations;
};

// "desktop {version}" with the version this shell was built with, and ", shell build {id}" with the first 16
// hexadecimal digits of its program's build id when it has one: two builds of one version differ there.
std::string shell_build();

// Reads the identities now; without `use_build` only the shell's own program counts.
Installation read_installation(const RuntimeLayout& layout, bool use_build);

// The build identity a data folder records: "desktop {version}, backend {id}, frontend {id}[, shell build {id}]
// [, migrations {digest}]". The part before the shell's build id is what earlier versions wrote.
std::string build_identity(const Installation& installation);

// Why the installation is no longer the one the run started from, or nothing while it is: the shell's own
// program file was replaced, or an app's build identity changed.
std::optional<std::string> installation_change(const Installation& started);

enum class InstallationFate { updated, removed };

// What became of a changed installation: removed when the program file is gone and so are the app folders;
// updated when the program file is there (replaced or not). A removal half done is looked at again for
// SETTLE_POLLS polls. Sleeps: never on the UI thread.
InstallationFate settled_fate(const Installation& started);

}  // namespace orvessa
