// The shell's side of the startup benchmark: the real shell (window shell, instance guard, asset scheme, main
// window with the splash page) with a startup worker that does nothing. When the splash page has finished
// loading it prints "ready <steady clock ns> <VmRSS kB>" and ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop/app.h"

namespace {

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    orvessa::RunHooks hooks;
    hooks.startup = [](orvessa::StartupInputs) {};
    hooks.page_loaded = [](const std::string& label, const std::string& url) {
        if (label != "main" || url.rfind("orvessa:", 0) != 0) return;
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        std::printf("ready %lld %ld\n", ns, resident_kb());
        std::fflush(stdout);
        std::_Exit(0);
    };
    orvessa::run_app_with(argc, argv, orvessa::BuildSwitches{false, false}, std::move(hooks));
}
