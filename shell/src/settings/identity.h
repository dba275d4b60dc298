/*
 * Compile-time text constants; IDENTIFIER also names the folder that system_app_dirs adds to the
 * user's data root, so changing it moves where existing data is looked for.
 */
#pragma once
// The application's identity, in one place.
namespace orvessa::identity {
inline constexpr const char* PRODUCT_NAME = "Varnholt Orvessa";
inline constexpr const char* VERSION = "0.1.0";
inline constexpr const char* IDENTIFIER = "com.varnholt.orvessa.desktop";
inline constexpr const char* PACKAGE_NAME = "orvessa-desktop";
inline constexpr const char* AUTHORS = "Varnholt";
inline constexpr const char* DESCRIPTION = "Desktop packaging of the Varnholt orvessa backend and frontend";
}  // namespace orvessa::identity
