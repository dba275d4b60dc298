#pragma once
#include <cstddef>

namespace orvessa::assets_detail {
// One embedded file: its path with a leading slash, the zlib stream and both sizes.
struct PackedAsset {
    const char* path;
    const unsigned char* data;
    std::size_t packed_size;
    std::size_t size;
};
// Ends with an entry whose path is null.
extern const PackedAsset PACKED_ASSETS[];
}  // namespace orvessa::assets_detail
