// Readiness latency of the child service: from the moment the child's listen() returned (the helper prints a
// steady-clock timestamp) to the moment start() returned, over 20 starts, beside the 250 ms probe interval.
// The helper listens after a delay that moves through one and a half probe intervals, so the figures cover
// every phase of the probe loop. Baseline, same run: the launch-to-listen time of the process itself.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "supervision/child_service.h"

namespace fs = std::filesystem;
using namespace orvessa;
using Clock = std::chrono::steady_clock;

namespace {

// The macro is joined to the path as adjacent string literals, so it must itself be defined as
// one.
const fs::path HELPER = ORVESSA_BINARY_DIR "/tests/orvessa_test_child";
constexpr int STARTS = 20;

// A file that cannot be opened gives an empty string, which listen_stamp treats as "not written
// yet".
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The helper's "listening <ns>" line, once its capture thread has written it.
long long listen_stamp(const fs::path& log) {
    // The line may reach the log after start() has returned, so the file is read again every 5 ms
    // for up to 10 seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::string text = read_text(log);
        auto at = text.find("[backend] listening ");
        // The marker is 20 characters long, so at + 20 is the first digit, and atoll stops at the
        // first character after the number. The marker contains the service name, so it must
        // change together with config.name.
        if (at != std::string::npos) return std::atoll(text.c_str() + at + 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // No line appeared in time; main treats a negative stamp as a failed start.
    return -1;
}

double ms(long long ns) { return static_cast<double>(ns) / 1e6; }

// Picks a measured value by rank and does not average. Adding 0.999999 before truncating rounds
// up, yet a tiny floating-point excess does not push the rank one too far. With 20 values, p = 95
// gives 19.999999, so rank 19, and p = 50 gives rank 10, the lower of the two middle values. The
// list must not be empty, or the clamp's bounds would cross.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

}  // namespace

int main() {
    if (!fs::exists(HELPER)) {
        std::fprintf(stderr, "build the helper first: %s\n", HELPER.c_str());
        return 2;
    }
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("orvessa-bench-readiness-" + std::to_string(rd()));
    fs::create_directories(dir);

    std::vector<double> ready_ms, launch_ms;
    for (int i = 0; i < STARTS; ++i) {
        auto port = platform::pick_free_port();
        if (!port) {
            std::fprintf(stderr, "no free port: %s\n", port.error().c_str());
            return 1;
        }
        // Each start has its own log, so listen_stamp cannot pick up the stamp of an earlier one.
        const fs::path log_path = dir / ("desktop-" + std::to_string(i) + ".log");
        auto logger = Logger::open(log_path, LOG_ROTATE_LIMIT, false);
        if (!logger) {
            std::fprintf(stderr, "log: %s\n", logger.error().c_str());
            return 1;
        }
        // With 20 starts the delays are 0, 19, 38 and so on up to 361; the remainder would first
        // wrap at i = 20, giving 5.
        const int delay = (i * 19) % 375;  // 0..374 ms, spread over the probe phases
        ChildServiceConfig config;
        config.name = "backend";
        config.program = HELPER;
        // The helper must listen on the same port that config.port names below.
        config.arguments = {"sleep", std::to_string(delay), "listen", std::to_string(*port), "forever"};
        config.port = *port;
        config.logger = *logger;
        config.run_dir = dir / "run";
        auto service = std::make_shared<ChildService>(std::move(config));

        const auto launched = Clock::now();
        auto started = service->start();
        // Taken before the log is searched, so waiting for the listen line does not count as
        // readiness time.
        const auto returned = Clock::now();
        long long stamp = listen_stamp(log_path);
        // Comes before the check, so the service is also stopped when the start failed or no stamp
        // was found.
        service->stop();
        if (!started || stamp < 0) {
            std::fprintf(stderr, "start %d failed: %s\n", i, started ? "no listen line" : started.error().c_str());
            return 1;
        }
        // On Linux the steady clock is shared by all processes, so these values can be compared
        // with the stamp the helper printed.
        const long long t_launch = std::chrono::duration_cast<std::chrono::nanoseconds>(launched.time_since_epoch()).count();
        const long long t_ready = std::chrono::duration_cast<std::chrono::nanoseconds>(returned.time_since_epoch()).count();
        ready_ms.push_back(ms(t_ready - stamp));
        // Removes the requested sleep, leaving the cost of starting the process: 350 ms from
        // launch to listen with a delay of 304 leaves 46 ms.
        launch_ms.push_back(ms(stamp - t_launch) - delay);
    }
    std::error_code ec;
    // With the error code, a failed removal does not throw and the results are still printed.
    fs::remove_all(dir, ec);

    const double interval = static_cast<double>(READY_PROBE_INTERVAL.count());
    const double median = percentile(ready_ms, 50), p95 = percentile(ready_ms, 95);
    std::printf("child readiness over %d starts (listen delayed 0..374 ms to sample every probe phase)\n", STARTS);
    std::printf("  listen() -> start() returned : median %7.1f ms   p95 %7.1f ms   max %7.1f ms\n", median, p95,
                percentile(ready_ms, 100));
    std::printf("  probe interval               : %7.1f ms   median/interval %.2f   p95/interval %.2f\n", interval,
                median / interval, p95 / interval);
    std::printf("  baseline launch -> listen()  : median %7.1f ms   p95 %7.1f ms   (process start, delay removed)\n",
                percentile(launch_ms, 50), percentile(launch_ms, 95));
    return 0;
}
