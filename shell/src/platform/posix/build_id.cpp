#include "platform/build_id.h"

#include <elf.h>
#include <link.h>

#include <cstring>

namespace orvessa::platform {

namespace {

std::string hex_of(const unsigned char* bytes, std::size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0x0F];
    }
    return out;
}

std::size_t aligned4(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

// The notes of one PT_NOTE segment, as the linker lays them out: header, name, descriptor, each padded to 4.
std::optional<std::string> build_id_in(const unsigned char* notes, std::size_t size) {
    std::size_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + at, sizeof header);
        std::size_t name_at = at + sizeof header;
        std::size_t desc_at = name_at + aligned4(header.n_namesz);
        std::size_t end = desc_at + aligned4(header.n_descsz);
        if (end > size) return std::nullopt;
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(notes + name_at, "GNU", 4) == 0 && header.n_descsz > 0)
            return hex_of(notes + desc_at, header.n_descsz);
        at = end;
    }
    return std::nullopt;
}

int look_at_main_image(dl_phdr_info* info, std::size_t, void* data) {
    auto* found = static_cast<std::optional<std::string>*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !*found; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        *found = build_id_in(reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr),
                             segment.p_memsz);
    }
    // The first image reported is the program itself; the libraries after it are not the shell's build.
    return 1;
}

}  // namespace

std::optional<std::string> program_build_id() {
    std::optional<std::string> found;
    dl_iterate_phdr(&look_at_main_image, &found);
    return found;
}

}  // namespace orvessa::platform
