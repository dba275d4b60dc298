#pragma once
// SHA-256 from the system's cryptography library, fed in pieces.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa::platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False once the library has failed; every later call fails too.
    bool update(std::string_view bytes);
    // The digest of everything passed, as 64 lowercase hexadecimal digits; nothing when the library failed.
    // Ends the digest: call it once.
    std::optional<std::string> hex_digest();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace orvessa::platform
