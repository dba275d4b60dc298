/*
 * Derives an identifier for the running program from its own image in memory. The DOS header leads
 * to the NT headers and these to the debug directory, whose first usable CodeView record gives the
 * result; failing that, the link time does. Nothing is returned when the module or a header
 * signature is missing.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/build_id.h"

namespace orvessa::platform {

namespace {

// The "RSDS" record that a linker writes for the debugger: a GUID and an age, new for every link.
struct CodeViewRecord {
    DWORD signature;
    GUID guid;
    DWORD age;
};

std::string hex_of(const void* data, std::size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::optional<std::string> program_build_id() {
    const auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
    if (base == nullptr) return std::nullopt;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return std::nullopt;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return std::nullopt;
    const IMAGE_DATA_DIRECTORY& debug = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + debug.VirtualAddress);
    // Without a debug directory the address is 0 and entries points at the image's own start, so
    // the test comes before any entry is read.
    for (DWORD i = 0; debug.VirtualAddress != 0 && i < debug.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
        // AddressOfRawData is relative to the loaded base, and 0 when the data is not mapped.
        if (entries[i].Type != IMAGE_DEBUG_TYPE_CODEVIEW || entries[i].AddressOfRawData == 0 ||
            entries[i].SizeOfData < sizeof(CodeViewRecord))
            continue;
        CodeViewRecord record;
        std::memcpy(&record, base + entries[i].AddressOfRawData, sizeof record);
        if (record.signature != 0x53445352) continue;  // "RSDS"
        // Bytes go out in memory order: 32 digits of GUID, then 8 of age, where an age of 1 reads
        // "01000000".
        return hex_of(&record.guid, sizeof record.guid) + hex_of(&record.age, sizeof record.age);
    }
    // Without a debug record the link time still tells two links apart.
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%08lx", static_cast<unsigned long>(nt->FileHeader.TimeDateStamp));
    return std::string(stamp);
}

}  // namespace orvessa::platform
