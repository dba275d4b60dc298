/*
 * Writes a message to standard error as one prepared line, in a single fwrite.
 */
#include "desktop/console.h"

#include <cstdio>
#include <string>

namespace orvessa {

void print_error(std::string_view text) {
    std::string line = std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace orvessa
