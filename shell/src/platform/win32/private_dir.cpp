#include "platform/atomic_file.h"
#include "platform/private_dir.h"

namespace orvessa::platform {

// Folders under the user's profile inherit its access rules, which already keep other users out: nothing is
// ever wider than the profile, so nothing needs narrowing.
Expected<bool> make_own_dir_private(const std::filesystem::path& dir) {
    if (auto made = create_private_directories(dir); !made) return fail(made.error());
    return false;
}

}  // namespace orvessa::platform
