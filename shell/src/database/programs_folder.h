#pragma once
// Where PostgreSQL's programs run from. Its tools start one another through a command interpreter, each naming
// its own folder in double quotes: a folder whose path holds a character that the interpreter reads inside
// double quotes ($, a backquote, a double quote, a doubled backslash) would run as a command or fail. Such an
// installation runs from a copy of its bin folder in a private folder of this user's, beside links to the rest of
// it, so the tools only ever name the copy.
#include <filesystem>
#include <vector>

#include "log/logger.h"
#include "platform/expected.h"

namespace orvessa {

// The folder to give PostgresService: `pg_root` itself when its tools can run from it, otherwise the copy, made
// or brought up to date in the first of `places` whose own path the tools can run from. Fails with a sentence for
// the user when none can.
Expected<std::filesystem::path> programs_folder_for_tools(const std::filesystem::path& pg_root,
                                                          const std::vector<std::filesystem::path>& places,
                                                          Logger& logger);

}  // namespace orvessa
