// First start of the PostgreSQL service on an empty data folder (initdb, server start, readiness, database
// created) against a plain script that runs initdb, pg_ctl start -w and createdb on the same server programs.
// Usage: bench_postgres_start [rounds]   (as an unprivileged account)
#include <cstdio>
#include <cstdlib>

#include "bench_pg_support.h"
#include "database/postgres_service.h"
#include "log/logger.h"

using namespace orvessa;
using namespace orvessa::bench;

namespace {

// Both sides set up their cluster with the same password.
const std::string PASSWORD = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each call gets its own temporary folder, so every start meets an empty data folder. Opening the
// log and picking the port happen before the clock starts.
double time_service(const fs::path& pg_root) {
    TempDir dir("pgstart");
    auto logger = Logger::open(dir.path() / "logs" / "desktop.log", LOG_ROTATE_LIMIT, false);
    if (!logger) {
        std::fprintf(stderr, "log: %s\n", logger.error().c_str());
        std::exit(1);
    }
    PostgresService service(pg_root, dir.path() / "data" / "pgdata", PASSWORD, *logger, {}, free_port());
    auto start = Clock::now();
    auto started = service.start();
    // Taken before stop(), so the shutdown is not counted. The service is stopped even after a
    // failed start, because std::exit below does not run the destructors of locals.
    double seconds = seconds_since(start);
    (void)service.stop();
    if (!started) {
        std::fprintf(stderr, "service start failed: %s\n", started.error().c_str());
        std::exit(1);
    }
    return seconds;
}

double time_script(const fs::path& pg_root) {
    TempDir dir("pgscript");
    // With set -e the first failing step ends the script with an error, which must_run reports.
    // The umask keeps the password file readable by its owner only, and the file is removed once
    // initdb has read it. pg_ctl -w waits until the server accepts connections, which createdb
    // needs; -k '' turns Unix sockets off, leaving TCP.
    const std::string script = R"(set -e
umask 077
printf '%s\n' "$PW" > "$D/pw"
"$BIN/initdb" --pgdata="$D/pgdata" --auth=scram-sha-256 --username=varnholt --pwfile="$D/pw" --encoding=UTF8 --lc-messages=C >>"$D/log" 2>&1
rm -f "$D/pw"
"$BIN/pg_ctl" start -D "$D/pgdata" -w -t 120 -o "-p $P -h 127.0.0.1 -k ''" >>"$D/log" 2>&1
PGPASSWORD="$PW" "$CLIENT/createdb" -h 127.0.0.1 -p "$P" -U varnholt orvessa
)";
    std::vector<std::pair<std::string, std::string>> env = {
        {"D", dir.path().string()},        {"BIN", (pg_root / "bin").string()},
        {"CLIENT", client_bin().string()}, {"P", std::to_string(free_port())},
        {"PW", PASSWORD},                  {"LC_MESSAGES", "C"}};
    auto start = Clock::now();
    must_run(shell_script(script, env), "the baseline script");
    double seconds = seconds_since(start);
    // The server outlives the script, so it must be stopped before the temporary folder is
    // removed. This happens after the time was taken.
    must_run(Command{pg_root / "bin" / "pg_ctl",
                     {"stop", "-D", (dir.path() / "pgdata").string(), "-m", "fast", "-w"},
                     std::nullopt,
                     {}},
             "pg_ctl stop");
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    // An optional second argument names another server folder; it must contain bin/initdb and
    // bin/pg_ctl.
    const fs::path pg_root = argc > 2 ? fs::path(argv[2]) : embedded_pg_root();
    std::vector<double> service_times, script_times;
    (void)time_script(pg_root);  // warms the page cache for both sides
    for (int i = 0; i < rounds; ++i) {
        // Even rounds run the service first and odd rounds the script. Each round adds one value
        // to both lists, which keeps the pairs aligned for paired_ratio.
        if (i % 2 == 0) {
            service_times.push_back(time_service(pg_root));
            script_times.push_back(time_script(pg_root));
        } else {
            script_times.push_back(time_script(pg_root));
            service_times.push_back(time_service(pg_root));
        }
    }
    std::printf("first start of the database, %d rounds each (%s)\n", rounds, pg_root.c_str());
    print_row("baseline: initdb + pg_ctl start -w + createdb", script_times);
    print_row("PostgresService::start", service_times);
    std::printf("  ratio service/baseline: %.3f of the medians, %.3f round by round (target <= 1.15)\n",
                median(service_times) / median(script_times), paired_ratio(service_times, script_times));
    return 0;
}
