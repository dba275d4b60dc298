#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvessa {

// Called by a service when its program ended by itself and it gives up: (display name, exit code if known).
// Must be callable from any thread.
using ExitNotifier = std::function<void(const std::string& name, std::optional<std::int32_t> code)>;

}  // namespace orvessa
