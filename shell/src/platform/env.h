#pragma once
#include <optional>
#include <string>

namespace orvessa::platform {

// An environment variable of the shell's own process; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_var(const char* name);
// Like env_var, but an empty value also counts as unset.
std::optional<std::string> env_nonempty(const char* name);
// Removes a variable from the process's environment (and so from every child's). Only while no other thread
// runs: the environment is not safe to change while another thread may read it.
void unset_env(const char* name);

}  // namespace orvessa::platform
