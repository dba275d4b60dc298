#pragma once
// The fingerprint of the backend's schema sources, and schema.stamp, where the last synced one is kept.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/expected.h"

namespace orvessa {

// One file that goes into the fingerprint.
struct SchemaInput {
    std::filesystem::path path;           // as reached: below backend_source, through links, not resolved
    std::vector<std::string> components;  // the path relative to backend_source, one raw name per component
};

// The schema files (extension exactly "prisma") found below <backend_source>/prisma, following links, plus
// prisma/migrations/audit_setup.sql, plus prisma/sync_setup.sql when its metadata can be read; ordered by path,
// component by component. A folder that cannot be listed (prisma itself missing, say) or an entry that cannot
// be read fails with the system's text.
Expected<std::vector<SchemaInput>> collect_schema_inputs(const std::filesystem::path& backend_source);

// The relative path as it is hashed: UTF-8 (invalid bytes replaced) joined with '\' on every platform, so that
// a stamp written on one system matches on another.
std::string schema_input_text(const SchemaInput& input);

// SHA-256 over, for every input in order, its relative path text immediately followed by its raw bytes, with
// nothing in between; as 64 lowercase hexadecimal digits. An unreadable file fails with the system's text.
Expected<std::string> schema_fingerprint(const std::vector<SchemaInput>& inputs);
Expected<std::string> schema_fingerprint(const std::filesystem::path& backend_source);

// The stored fingerprint with white space around it removed; empty when the file is missing, unreadable or
// not UTF-8 text.
std::string read_schema_stamp(const std::filesystem::path& stamp);

// Exactly the 64 digits, no line end; fails with the system's text.
Status write_schema_stamp(const std::filesystem::path& stamp, const std::string& fingerprint);

}  // namespace orvessa
