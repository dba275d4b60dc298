#pragma once
// A small backend source checkout for the schema sync: Prisma schema files, the setup scripts and the
// stand-in Prisma command line at node_modules/prisma/build/index.js.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"
#include "test_support.h"

namespace orvessa::test {

// What the stand-in applies on "db push": one table, created when missing, as Prisma would.
inline constexpr const char* SCHEMA_SQL = "CREATE TABLE IF NOT EXISTS public.items (id int PRIMARY KEY);\n";
// Runs after every push: needs the schema "shared" made before the push and the table the push made.
inline constexpr const char* AUDIT_SQL =
    "CREATE TABLE IF NOT EXISTS shared.audit_log (note text NOT NULL);\n"
    "ALTER TABLE public.items ADD COLUMN IF NOT EXISTS audited boolean;\n";
// Runs after the audit script: needs its table.
inline constexpr const char* SYNC_SQL = "INSERT INTO shared.audit_log (note) VALUES ('sync setup ran');\n";

class BackendFixture {
public:
    BackendFixture() {
        write_file(root() / "prisma/schema.prisma", "model Item {\n  id Int @id\n}\n");
        write_file(root() / "prisma/schema.sql", SCHEMA_SQL);
        write_file(root() / "prisma/migrations/audit_setup.sql", AUDIT_SQL);
        write_file(root() / "prisma/sync_setup.sql", SYNC_SQL);
        std::filesystem::create_directories(root() / "node_modules/prisma/build");
        std::filesystem::copy_file(ORVESSA_TEST_SOURCE_DIR "/../fixtures/prisma-stub/index.js",
                                   root() / "node_modules/prisma/build/index.js");
        auto opened = Logger::open(log_path(), 1 << 20, false);
        if (opened) logger_ = *opened;
    }

    const std::filesystem::path& root() const { return backend_.path(); }
    std::filesystem::path data() const { return data_.path(); }
    std::filesystem::path stamp() const { return data() / "schema.stamp"; }
    std::filesystem::path log_path() const { return data() / "logs" / "desktop.log"; }

    // Every call the stand-in received, one line each ("generate", "db push --skip-generate").
    std::vector<std::string> prisma_calls() const {
        std::vector<std::string> calls;
        std::istringstream in(read_file(root() / "prisma-calls.log"));
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }

    const std::shared_ptr<Logger>& logger() const { return logger_; }

    // The log's lines without their time stamps: "[target] message".
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log_path()));
        for (std::string line; std::getline(in, line);) {
            auto at = line.find(" [");
            lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
        }
        return lines;
    }

private:
    TempDir backend_;
    TempDir data_;
    std::shared_ptr<Logger> logger_;
};

}  // namespace orvessa::test
