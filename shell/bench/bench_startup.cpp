// Startup of the window: the time from exec to the splash page's load-finished, and the UI process's resident
// memory at that moment, for the shell (bench_shell_window: the real shell, startup worker idle) beside a bare
// WebKitGTK window that loads the same page from a custom scheme (bench_baseline_window), alternating, on an
// Xvfb display of its own. Prints every run, the medians and the ratios shell / baseline.
//
//   bench_startup [ROUNDS]      (default 7, after one warm-up run of each)
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One run's reading: the time from just before the spawn to the clock value the program printed,
// and the resident memory it printed, in kB.
struct Sample {
    double milliseconds = 0;
    long rss_kb = 0;
};

// Passing 1 to -displayfd makes Xvfb pick a free display number and write it to its standard
// output, so a reply of "99" becomes ":99". An empty result means that the spawn failed or the
// output ended without a line. The caller owns *server.
std::string start_xvfb(GSubprocess** server) {
    const gchar* argv[] = {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr};
    *server = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                nullptr);
    if (*server == nullptr) return "";
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(*server));
    // Blocks until Xvfb reports its number, which it does once it accepts connections, so no
    // separate wait is needed before the first run.
    gchar* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    std::string display = line != nullptr ? std::string(":") + line : "";
    g_free(line);
    g_object_unref(lines);
    return display;
}

// Each run gets folders of its own, so no run finds the profile or cache an earlier one left. The
// run folder is for the owner alone, as XDG_RUNTIME_DIR requires.
fs::path fresh_folder() {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("orvessa-bench-" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* sub : {"home", "run", "config", "data"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    return dir;
}

// Gives nothing when the spawn fails, the output ends without a line, or the line is not "ready"
// followed by two numbers.
std::optional<Sample> run_once(const std::string& program, const std::string& display) {
    fs::path dir = fresh_folder();
    std::map<std::string, std::string> env;
    gchar** inherited = g_get_environ();
    for (gchar** e = inherited; *e != nullptr; ++e) {
        std::string entry(*e);
        std::size_t eq = entry.find('=');
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    g_strfreev(inherited);
    // Left in place, these could lead the program to the user's own session bus, Wayland display,
    // data or theme instead of the private setup below.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "GTK_THEME", "XAUTHORITY"})
        env.erase(name);
    env["DISPLAY"] = display;
    env["HOME"] = (dir / "home").string();
    env["XDG_RUNTIME_DIR"] = (dir / "run").string();
    env["XDG_CONFIG_HOME"] = (dir / "config").string();
    env["DESKTOP_USER_DATA"] = (dir / "data").string();
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    // These pointers lead into the strings of entries, so they are taken only once that vector is
    // complete; growing it later could leave them dangling.
    std::vector<gchar*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    g_subprocess_launcher_set_environ(launcher, envp.data());
    const gchar* argv[] = {program.c_str(), nullptr};
    // Taken before the spawn, so process creation counts too. On Linux the steady clock is shared
    // by all processes, which is why the child's reading can be subtracted from this one.
    auto started = std::chrono::steady_clock::now();
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
    g_object_unref(launcher);
    std::optional<Sample> sample;
    if (process != nullptr) {
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
        gchar* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        if (line != nullptr) {
            std::istringstream fields(line);
            std::string word;
            long long ready_ns = 0;
            long rss = 0;
            if (fields >> word >> ready_ns >> rss && word == "ready") {
                auto start_ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
                // A start at 4600000000 ns and a ready line of 5000000000 give 400.0 ms.
                sample = Sample{double(ready_ns - start_ns) / 1e6, rss};
            }
        }
        g_free(line);
        g_object_unref(lines);
        // The program must have ended before its folders are removed below.
        g_subprocess_wait(process, nullptr, nullptr);
        g_object_unref(process);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return sample;
}

// Needs at least one value. With an even count it takes the upper of the two middle values: 1, 2,
// 3, 4 gives 3.
template <class T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to one round.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    GSubprocess* server = nullptr;
    std::string display = start_xvfb(&server);
    if (display.empty()) {
        std::fprintf(stderr, "bench_startup: Xvfb did not start\n");
        return 1;
    }
    const std::string shell = BENCH_SHELL, baseline = BENCH_BASELINE;
    std::printf("startup to the splash page's load-finished, %d rounds (after one warm-up each), display %s\n",
                rounds, display.c_str());
    // Both warm-up results are dropped; these runs only fill the caches.
    run_once(shell, display);
    run_once(baseline, display);

    std::vector<double> shell_ms, base_ms;
    std::vector<long> shell_rss, base_rss;
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first, so that neither always finds the caches the other warmed.
        for (int k = 0; k < 2; ++k) {
            // Round 0 runs the shell first, round 1 the baseline first, and so on.
            bool shell_turn = (round + k) % 2 == 0;
            auto sample = run_once(shell_turn ? shell : baseline, display);
            // A failed run is reported and left out, so the two lists can differ in length; the
            // medians don't need pairs.
            if (!sample) {
                std::fprintf(stderr, "bench_startup: %s gave no reading\n", shell_turn ? "shell" : "baseline");
                continue;
            }
            (shell_turn ? shell_ms : base_ms).push_back(sample->milliseconds);
            (shell_turn ? shell_rss : base_rss).push_back(sample->rss_kb);
            std::printf("  round %d  %-8s  %8.1f ms  %8.1f MB\n", round + 1, shell_turn ? "shell" : "baseline",
                        sample->milliseconds, double(sample->rss_kb) / 1024.0);
        }
    }
    g_subprocess_send_signal(server, 15);
    g_subprocess_wait(server, nullptr, nullptr);
    // Guards median(), which would read past the end of an empty list.
    if (shell_ms.empty() || base_ms.empty()) return 1;
    double sm = median(shell_ms), bm = median(base_ms);
    double sr = double(median(shell_rss)) / 1024.0, br = double(median(base_rss)) / 1024.0;
    // The target is only printed: the exit status is 0 whatever the ratio.
    std::printf("median time   shell %8.1f ms   baseline %8.1f ms   ratio %.3f (target <= 1.10)\n", sm, bm, sm / bm);
    std::printf("median RSS    shell %8.1f MB   baseline %8.1f MB   ratio %.3f (target <= 1.10)\n", sr, br, sr / br);
    return 0;
}
