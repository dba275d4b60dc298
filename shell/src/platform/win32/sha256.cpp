/*
 * Computes a SHA-256 digest piece by piece through the Windows CNG API and returns it as lowercase
 * hex. The constructor creates a hash object from one process-wide provider, update feeds it, and
 * hex_digest finishes it. A failure at any step clears a shared flag that the later calls test, so
 * checking the final result is enough.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "platform/sha256.h"

namespace orvessa::platform {

namespace {

// Opened once for the life of the process; a provider handle may be shared between threads.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;
    ~State() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    state_->ok = provider != nullptr &&
                 BCRYPT_SUCCESS(::BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

bool Sha256::update(std::string_view bytes) {
    while (state_->ok && !bytes.empty()) {
        // BCryptHashData takes a 32-bit length, so input goes in slices of at most 1 GiB: 2.5 GiB
        // becomes 1, 1 and 0.5.
        ULONG slice = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 0x40000000u));
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        state_->ok = BCRYPT_SUCCESS(::BCryptHashData(state_->hash, data, slice, 0));
        bytes.remove_prefix(slice);
    }
    return state_->ok;
}

std::optional<std::string> Sha256::hex_digest() {
    unsigned char digest[32];
    if (!state_->ok || !BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest, sizeof digest, 0)))
        return std::nullopt;
    // A finished hash object takes no more data; from here update returns false and another
    // hex_digest returns nullopt.
    state_->ok = false;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (unsigned char b : digest) {
        hex += HEX[b >> 4];
        hex += HEX[b & 0x0F];
    }
    return hex;
}

}  // namespace orvessa::platform
