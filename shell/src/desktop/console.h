#pragma once
// What the program says on its standard error: the reasons it could not run, for whoever started it from a
// terminal or a launcher's log.
#include <string_view>

namespace orvessa {

// The text and a line end, flushed at once.
void print_error(std::string_view text);

}  // namespace orvessa
