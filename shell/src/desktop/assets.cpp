/*
 * Finds embedded files by path, inflates them with zlib and derives their media type. Lookup and
 * listing both walk the table until the entry with a null path, so the table must end with one.
 */
#include "desktop/assets.h"

#include <zlib.h>

#include "desktop/assets_table.h"

namespace orvessa {

using assets_detail::PACKED_ASSETS;

std::optional<std::string> find_asset(std::string_view path) {
    for (const auto* entry = PACKED_ASSETS; entry->path != nullptr; ++entry) {
        if (path != entry->path) continue;
        // An empty file counts as found: it gives an empty string, not the nothing of an unknown
        // path, and skips zlib.
        if (entry->size == 0) return std::string();
        std::string bytes(entry->size, '\0');
        // Going in, this is the room in the buffer; uncompress overwrites it with the bytes
        // produced, which exposes a stream that is too short.
        uLongf size = static_cast<uLongf>(entry->size);
        // A table that does not inflate to its recorded size is a broken build; serve nothing rather than junk.
        if (uncompress(reinterpret_cast<Bytef*>(bytes.data()), &size, entry->data,
                       static_cast<uLong>(entry->packed_size)) != Z_OK ||
            size != entry->size)
            return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

std::string asset_media_type(std::string_view path) {
    // The match is case-sensitive: "/logo.PNG" falls through to application/octet-stream.
    auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends_with(".html")) return "text/html";
    if (ends_with(".svg")) return "image/svg+xml";
    if (ends_with(".png")) return "image/png";
    if (ends_with(".css")) return "text/css";
    if (ends_with(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

std::vector<std::string> asset_paths() {
    std::vector<std::string> paths;
    for (const auto* entry = PACKED_ASSETS; entry->path != nullptr; ++entry) paths.emplace_back(entry->path);
    return paths;
}

}  // namespace orvessa
