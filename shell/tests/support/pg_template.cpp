#include "pg_template.h"

#include <fstream>
#include <system_error>

#include "database/postgres_service.h"
#include "log/logger.h"
#include "platform/net.h"

namespace orvessa::test {

namespace fs = std::filesystem;

namespace {

// A test server holds nothing worth keeping past a crash, so it need not wait for the disk: with fsync on, about
// fifty servers' writes queue behind the other builds on a shared machine. The product's clusters never see this.
constexpr const char* THROWAWAY_SETTINGS =
    "\n# Template cluster of the tests: nothing here must survive a crash.\n"
    "fsync = off\n"
    "synchronous_commit = off\n"
    "full_page_writes = off\n";

fs::path template_pgdata() { return template_data_folder() / "pgdata"; }

}  // namespace

std::string make_template_cluster(const fs::path& data_folder) {
    auto logger = Logger::open(data_folder / "logs" / "desktop.log", LOG_ROTATE_LIMIT, false);
    if (!logger) return "the log could not be opened: " + logger.error();
    auto port = platform::pick_free_port();
    if (!port) return "no free port: " + port.error();
    PostgresService service(embedded_pg_root(), data_folder / "pgdata", TEMPLATE_PASSWORD, *logger, {}, *port);
    Status started = service.start();
    (void)service.stop();
    if (!started) return "the template server did not start: " + started.error();
    if (fs::exists(data_folder / "pgdata" / "postmaster.pid")) return "the template server did not stop";
    std::ofstream conf(data_folder / "pgdata" / "postgresql.conf", std::ios::app);
    conf << THROWAWAY_SETTINGS;
    conf.close();
    if (!conf) return "the template's settings could not be written";
    return {};
}

bool copy_template_cluster(const fs::path& pgdata, std::string& why) {
    const fs::path from = template_pgdata();
    std::error_code ec;
    if (!fs::exists(from / "PG_VERSION", ec)) {
        why = "no template cluster at " + from.string() + " (the CTest fixture pg_template makes it)";
        return false;
    }
    fs::create_directories(pgdata.parent_path(), ec);
    // Directories are made with their source's mode and files keep theirs: the server insists on 0700.
    fs::copy(from, pgdata, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        why = "the template cluster could not be copied: " + ec.message();
        return false;
    }
    fs::permissions(pgdata, fs::perms::owner_all, ec);
    return true;
}

}  // namespace orvessa::test
