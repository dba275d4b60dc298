/*
 * Fails when the data folder holds the restore journal or the parked pgdata; it does not look at
 * pgdata itself, so the caller must already know that it is missing.
 */
#include "database/set_aside.h"

#include <system_error>

#include "platform/folder_swap.h"
#include "platform/text.h"

namespace orvessa {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present.
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

Status check_nothing_set_aside(const fs::path& data_dir) {
    const fs::path pgdata = data_dir / "pgdata";
    for (const fs::path& aside : {data_dir / RESTORE_JOURNAL, platform::parked_folder(pgdata)}) {
        if (present(aside))
            return fail("The database folder " + path_text(pgdata) + " is missing while " + path_text(aside) +
                        " remains of a restore that was cut short; no new, empty database is made beside it.");
    }
    return {};
}

}  // namespace orvessa
