#pragma once
// What the PostgreSQL programs said their major version was, kept in the data folder so that a start need not run
// "postgres -V" again while the program file stays the same one (same path, size and modification time).
#include <filesystem>
#include <optional>
#include <string>

namespace orvessa {

// The major version recorded for this program file, if the record is about this very file.
std::optional<std::string> remembered_major_version(const std::filesystem::path& record,
                                                    const std::filesystem::path& program);

// Records the major version for this program file; a record that cannot be written is only a lost shortcut.
void remember_major_version(const std::filesystem::path& record, const std::filesystem::path& program,
                            const std::string& major);

}  // namespace orvessa
