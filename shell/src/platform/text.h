#pragma once
// Text helpers that every folder shares: UTF-8 validation and repair, trimming, path display.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string sanitize_utf8(std::string_view bytes);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);
// Unicode white space at both ends removed (the standard trim).
std::string_view trim_unicode(std::string_view text);
// ASCII white space (space, tab, CR, LF, VT, FF) at both ends removed.
std::string_view trim_ascii(std::string_view text);
// A path as text for messages and children: lossless where possible, U+FFFD otherwise.
std::string path_text(const std::filesystem::path& path);
// A path's own name as bytes: unchanged where the system names files in bytes, UTF-8 where it names them in
// UTF-16 (unpaired surrogates become U+FFFD).
std::string path_bytes(const std::filesystem::path& path);
// UTF-16 (or UTF-32, as wchar_t holds it) to UTF-8; unpaired surrogates and values outside Unicode become U+FFFD.
std::string wide_to_utf8(std::wstring_view text);
// An optional "+" then decimal digits that fit 32 bits unsigned; nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text);
// The system's text for an error code ("No such file or directory").
std::string error_text_of(const std::error_code& ec);

}  // namespace orvessa
