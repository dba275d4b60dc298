// The embedded files: the table holds exactly the files of assets/, byte for byte, found by exact path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "desktop/assets.h"
#include "test_support.h"

namespace orvessa {
namespace {

const std::filesystem::path ASSETS_DIR = std::filesystem::path(ORVESSA_PROJECT_DIR) / "assets";

TEST(AssetTable, HoldsTheFilesOfTheAssetsFolder) {
    std::vector<std::string> paths = asset_paths();
    // The order of asset_paths() does not matter here. In the sorted list "-" comes before ".",
    // which puts /new-logo-dark.svg ahead of /new-logo.svg.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/icon.png", "/logo.png", "/new-logo-dark.svg", "/new-logo.svg",
                                               "/splash.html"}));
    // The list above fixes the table; this loop checks the folder against it, so a file added to
    // assets/ has to be in both. The iterator does not descend: a subfolder would count as an
    // entry of its own and fail.
    for (const auto& entry : std::filesystem::directory_iterator(ASSETS_DIR)) {
        std::string path = "/";
        path += entry.path().filename().string();
        EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << entry.path();
    }
}

TEST(AssetTable, LookupsReturnTheExactBytesEveryTime) {
    for (const char* name : {"splash.html", "new-logo.svg", "new-logo-dark.svg", "logo.png", "icon.png"}) {
        std::string on_disk = test::read_file(ASSETS_DIR / name);
        // Stops here on empty content, which an empty asset would otherwise match.
        ASSERT_FALSE(on_disk.empty()) << name;
        std::string path = std::string("/") + name;
        auto first = find_asset(path);
        auto second = find_asset(path);
        ASSERT_TRUE(first.has_value()) << name;
        EXPECT_EQ(*first, on_disk) << name;
        // Compares the optionals themselves, so a second lookup that finds nothing fails as well.
        EXPECT_EQ(second, first) << name;
    }
}

TEST(AssetTable, OnlyTheExactPathFindsAFile) {
    // Near misses of a real path: %73 is an encoded "s" and /./ names the same folder, so a hit
    // would mean the lookup decodes or normalises.
    for (const char* path : {"/Splash.html", "/SPLASH.HTML", "/splash.HTML", "/Logo.png", "splash.html",
                             "//splash.html", "/splash.html/", "/splash.htm", "/splash.html ", "/./splash.html",
                             "/missing.html", "/", "", "/assets/splash.html", "/%73plash.html"})
        EXPECT_FALSE(find_asset(path).has_value()) << '"' << path << '"';
}

TEST(AssetTable, MediaTypesFollowTheExtension) {
    EXPECT_EQ(asset_media_type("/splash.html"), "text/html");
    EXPECT_EQ(asset_media_type("/new-logo.svg"), "image/svg+xml");
    EXPECT_EQ(asset_media_type("/logo.png"), "image/png");
    // No such file is in the table, so the type comes from the path alone, with a generic one for
    // this extension.
    EXPECT_EQ(asset_media_type("/data.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace orvessa
