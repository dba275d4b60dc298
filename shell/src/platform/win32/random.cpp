// ProcessPrng where the system has it (Windows 10 and later, in bcryptprimitives.dll); the import libraries here
// lack it, so it is looked up at run time, and BCryptGenRandom with the system's preferred generator stands in
// where it is missing.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "platform/random.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFn process_prng() {
    static const ProcessPrngFn fn = [] {
        HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return ProcessPrngFn{};
        return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")));
    }();
    return fn;
}

}  // namespace

Status fill_random(std::span<unsigned char> out) {
    if (out.empty()) return {};
    if (ProcessPrngFn prng = process_prng()) {
        // Documented never to fail.
        prng(out.data(), out.size());
        return {};
    }
    std::size_t done = 0;
    while (done < out.size()) {
        ULONG slice = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 0x40000000u));
        NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, slice, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status))
            return fail("The system's random generator failed: " + win32::error_text(static_cast<DWORD>(status)));
        done += slice;
    }
    return {};
}

}  // namespace orvessa::platform
