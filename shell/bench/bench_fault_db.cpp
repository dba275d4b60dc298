// The fault-injection run's way into an installation's database: one statement against the application
// database of a data folder, as the installation's own superuser, with the password read from that folder's
// protected secrets (XDG_CONFIG_HOME must name the same key the shell used). The password stays inside this
// process; it never reaches a command line, the screen or a file.
// Usage: bench_fault_db <data-dir> <sql> [text parameter...]
// Prints each row's columns separated by tabs (cast them to text in the statement). Exit status 1 with one line
// on stderr when the server cannot be reached or the statement fails.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "database/connection.h"
#include "secrets/secrets.h"

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

// postmaster.pid: the pid, the data folder, the start time, then the port on the fourth line.
Expected<std::uint16_t> server_port(const fs::path& pgdata) {
    std::ifstream in(pgdata / "postmaster.pid");
    std::string line;
    for (int i = 0; i < 4 && std::getline(in, line); ++i) {
    }
    if (!in) return fail("no running server in " + pgdata.string());
    try {
        int port = std::stoi(line);
        if (port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
    } catch (const std::exception&) {
    }
    return fail("no port in " + (pgdata / "postmaster.pid").string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_fault_db <data-dir> <sql> [parameter...]\n");
        return 2;
    }
    const fs::path data = argv[1];
    DbParams params(argv + 3, argv + argc);

    auto port = server_port(data / "pgdata");
    if (!port) {
        std::fprintf(stderr, "%s\n", port.error().c_str());
        return 1;
    }
    // The cluster exists, so this only reads: a missing or unreadable file is an error, never a new one.
    auto secrets = load_or_create_secrets(data / "secrets.json", true);
    if (!secrets) {
        std::fprintf(stderr, "%s\n", secrets.error().c_str());
        return 1;
    }
    auto db = connect(*port, secrets->postgres_password, APP_DATABASE);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    auto rows = db->query_rows(argv[2], params);
    if (!rows) {
        std::fprintf(stderr, "%s\n", rows.error().c_str());
        return 1;
    }
    for (const auto& row : *rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            auto cell = row.text_at(i);
            if (!cell) {
                std::fprintf(stderr, "%s\n", cell.error().c_str());
                return 1;
            }
            line += (i ? "\t" : "") + *cell;
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
