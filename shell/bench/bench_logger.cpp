// Lines per second through Logger::log against plain write(2), one call per line, to a file on the same disk.
// Standard output goes to /dev/null while the logger runs, as it would for a shell without a console.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "log/logger.h"

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
    auto dir = std::filesystem::temp_directory_path() / ("orvessa-bench-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string message = "GET /api/health 200 1.2ms";

    // Baseline: the same file lines (timestamp and target included) written with one write(2) each.
    std::string sample = orvessa::format_log_timestamp(0) + " [backend] " + message + "\n";
    int fd = open((dir / "baseline.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i)
        if (write(fd, sample.data(), sample.size()) < 0) return 1;
    auto t1 = std::chrono::steady_clock::now();
    close(fd);

    int saved_stdout = dup(1);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, 1);
    auto logger = orvessa::Logger::open(dir / "desktop.log");
    if (!logger) return 1;
    auto t2 = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) (*logger)->log("backend", message);
    auto t3 = std::chrono::steady_clock::now();
    dup2(saved_stdout, 1);

    double base_s = std::chrono::duration<double>(t1 - t0).count();
    double log_s = std::chrono::duration<double>(t3 - t2).count();
    std::printf("lines: %d\n", lines);
    std::printf("baseline write(2): %.0f lines/s (%.3f s)\n", lines / base_s, base_s);
    std::printf("Logger::log:       %.0f lines/s (%.3f s)\n", lines / log_s, log_s);
    std::printf("ratio logger/baseline: %.2f (target >= 0.50)\n", base_s / log_s);
    std::filesystem::remove_all(dir);
    return 0;
}
