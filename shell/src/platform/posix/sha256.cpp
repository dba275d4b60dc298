/*
 * Feeds bytes to an OpenSSL digest context and turns the result into hexadecimal text. An ok flag
 * links the calls: the constructor sets it, update needs it and clears it on failure, and
 * hex_digest needs it too.
 */
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace orvessa::platform {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    bool ok = false;
    // A failed allocation leaves ctx null, which EVP_MD_CTX_free accepts.
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    state_->ok = state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::update(std::string_view bytes) {
    if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) == 1;
    return state_->ok;
}

std::optional<std::string> Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) return std::nullopt;
    // The context is finalised, so later calls must fail without touching it.
    state_->ok = false;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace orvessa::platform
