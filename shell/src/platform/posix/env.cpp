/*
 * Reads environment variables as optional text and sets or removes them for this process.
 */
#include <cstdlib>

#include "platform/env.h"
#include "platform/text.h"

namespace orvessa::platform {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    // A value that is not valid UTF-8 reads like an unset variable, so callers cannot tell the two
    // apart.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> env_nonempty(const char* name) {
    auto value = env_var(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

void set_env_var(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

}  // namespace orvessa::platform
