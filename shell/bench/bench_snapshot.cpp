// The snapshot a new build takes before it opens the data: the shell's copy of pgdata against `cp -a` of the
// same folder, and the first start of the database after an upgrade (snapshot included) against a warm start
// of the same build. Both in one run, on one cluster.
// Usage: bench_snapshot [rounds] [rows]   (as an unprivileged account)
#include <cstdio>
#include <cstdlib>

#include "bench_pg_support.h"
#include "database/connection.h"
#include "database/postgres_service.h"
#include "log/logger.h"
#include "versions/snapshots.h"

using namespace orvessa;
using namespace orvessa::bench;

namespace {

const std::string PASSWORD = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void must(const Status& done, const char* what) {
    if (done) return;
    std::fprintf(stderr, "%s: %s\n", what, done.error().c_str());
    std::exit(1);
}

// One start and stop of the service as the startup sequence makes it for `build`; the seconds start() took.
double timed_start(const fs::path& pg_root, const fs::path& pgdata, const std::string& build,
                   const std::shared_ptr<Logger>& logger, int rows = 0) {
    PostgresService service(pg_root, pgdata, PASSWORD, logger, {}, free_port());
    service.set_before_launch([&] { return snapshot_before_new_build(pgdata, build, *logger); });
    auto start = Clock::now();
    must(service.start(), "start");
    double seconds = seconds_since(start);
    if (rows > 0) {
        auto db = connect(service, APP_DATABASE);
        if (!db) must(fail(db.error()), "connect");
        must(db->run_script("CREATE TABLE item (id int PRIMARY KEY, label text);"
                            "INSERT INTO item SELECT g, md5(g::text) FROM generate_series(1, " +
                            std::to_string(rows) + ") g;"),
             "fill");
    }
    (void)service.stop();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int rows = argc > 2 ? std::atoi(argv[2]) : 300000;
    const fs::path pg_root = embedded_pg_root();
    TempDir dir("snapshot");
    const fs::path data = dir.path() / "data";
    const fs::path pgdata = data / "pgdata";
    auto logger = Logger::open(dir.path() / "logs" / "desktop.log", LOG_ROTATE_LIMIT, false);
    if (!logger) must(fail(logger.error()), "log");
    (void)timed_start(pg_root, pgdata, "build 0", *logger, rows);

    std::vector<double> snapshot_times, copy_times, upgrade_times, warm_times;
    std::uint64_t size = 0;
    for (int i = 0; i < rounds; ++i) {
        SnapshotManifest about{"", "bench", "bench", "", 0, {}};
        auto start = Clock::now();
        auto taken = take_snapshot(data, about, **logger);
        snapshot_times.push_back(seconds_since(start));
        if (!taken) must(fail(taken.error()), "snapshot");
        size = list_snapshots(data).back().manifest.size;

        const fs::path target = dir.path() / ("cp-" + std::to_string(i));
        start = Clock::now();
        must_run(shell_script("cp -a \"$FROM\" \"$TO\" && sync -f \"$TO\"",
                              {{"FROM", pgdata.string()}, {"TO", target.string()}}),
                 "cp -a");
        copy_times.push_back(seconds_since(start));
        std::error_code ec;
        fs::remove_all(target, ec);

        // Every round a new build: its first start copies the cluster before the server launches.
        upgrade_times.push_back(timed_start(pg_root, pgdata, "build " + std::to_string(i + 1), *logger));
        warm_times.push_back(timed_start(pg_root, pgdata, "build " + std::to_string(i + 1), *logger));
    }
    std::printf("snapshot of a cluster of %.1f MB (%d rows), %d rounds each\n", double(size) / 1e6, rows, rounds);
    print_row("baseline: cp -a pgdata + sync", copy_times);
    print_row("take_snapshot (copy, fsync, manifest)", snapshot_times);
    std::printf("  ratio snapshot / cp -a: %.2f\n", paired_ratio(snapshot_times, copy_times));
    print_row("baseline: warm start of the database", warm_times);
    print_row("first start after an upgrade (snapshot)", upgrade_times);
    std::printf("  ratio upgrade start / warm start: %.2f\n", paired_ratio(upgrade_times, warm_times));
    std::string log = [&] {
        auto bytes = std::string();
        FILE* f = std::fopen((dir.path() / "logs" / "desktop.log").c_str(), "r");
        if (!f) return bytes;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
        return bytes;
    }();
    auto method = log.rfind("is complete: ");
    if (method != std::string::npos)
        std::printf("  last copy: %s\n", log.substr(method + 13, log.find('\n', method) - method - 13).c_str());
    return 0;
}
