#pragma once
// Just enough of the WHATWG URL rules to tell where a page would take the window: scheme, host (in its ASCII
// form), port and the origin's serialisation. Paths are kept as written; nothing here fetches anything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

struct Url {
    std::string scheme;  // lower case
    bool has_host = false;
    std::string host;                  // special schemes: lower case, IDN labels as "xn--", IPv4 dotted, IPv6 "[..]"
    std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
    bool opaque_path = false;           // "about:blank", "mailto:x", "data:..."
    std::string path;                   // as written, without query and fragment
};

// Parses an absolute URL; nothing when the text is not one.
std::optional<Url> parse_url(std::string_view text);

// The origin's ASCII serialisation ("https://xn--bcher-kva.example", "http://127.0.0.1:47831"), or nothing when
// the URL does not parse or its origin is opaque (file, data, mailto, about, custom schemes).
std::optional<std::string> url_origin(std::string_view text);
std::optional<std::string> url_origin(const Url& url);

// The text with the leading and trailing C0 controls and spaces and every tab and line break removed, as a URL
// parser reads it.
std::string trim_url_text(std::string_view text);

}  // namespace orvessa
