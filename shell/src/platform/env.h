#pragma once
#include <optional>
#include <string>

namespace orvessa::platform {

// An environment variable of the shell's own process; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_var(const char* name);
// Like env_var, but an empty value also counts as unset.
std::optional<std::string> env_nonempty(const char* name);
// Sets (or, without a value, removes) a variable of the shell's own environment; children launched later see it.
void set_env_var(const char* name, const std::optional<std::string>& value);

}  // namespace orvessa::platform
