#pragma once
// The files of assets/ that travel inside the executable: the splash page, its logo and the application images.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

// The main window's first page, by its address under the asset scheme.
inline constexpr const char* SPLASH_URL = "orvessa://localhost/splash.html";
// The window icon.
inline constexpr const char* WINDOW_ICON_ASSET = "/logo.png";

// The file's exact bytes, decompressed afresh; nothing when no file has exactly this path ("/splash.html").
std::optional<std::string> find_asset(std::string_view path);

// The media type that follows from the file's extension.
std::string asset_media_type(std::string_view path);

// Every embedded path, in table order.
std::vector<std::string> asset_paths();

}  // namespace orvessa
