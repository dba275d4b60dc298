#pragma once
// The error convention of the whole shell: an operation that can fail returns the value or one
// user-facing English sentence that names the thing first.
#include <expected>
#include <string>
#include <utility>

namespace orvessa {

template <class T>
using Expected = std::expected<T, std::string>;
using Status = Expected<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace orvessa
