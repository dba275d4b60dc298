#pragma once
// The loop-mounted file systems of one test run (support/file-systems.sh, made as root by the fixture
// orvessa_file_systems): one mount point a kind, each owned by the test account.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvessa::test {

inline std::filesystem::path file_systems_dir() { return std::filesystem::path(ORVESSA_BINARY_DIR) / "file-systems"; }

// The kinds mounted (ext4, xfs, btrfs, tmpfs, bindfs), each at file_systems_dir() / kind. Empty, with the
// reason in `why`, when the set is not there: a test that needs it fails with that reason.
inline std::vector<std::string> mounted_file_systems(std::string& why) {
    std::ifstream list(file_systems_dir() / "kinds");
    std::vector<std::string> kinds;
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) kinds.push_back(line);
    if (kinds.empty())
        why = "the loop-mounted file systems are missing in " + file_systems_dir().string() +
              ": their fixture (support/file-systems.sh up) must run as root, and the tests with it";
    return kinds;
}

}  // namespace orvessa::test
