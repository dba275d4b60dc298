// A second launch as the Windows core makes it: the entry's single-instance step, with the identifier as the
// first argument so that a test can use one of its own. Ends with 0 once it has handed over (the step ends the
// process itself); 3 when it found no running instance and would have run; 4 when the guard could not be taken.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/second_launch.h"

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::vector<std::string> arguments(argv, argv + argc);
    auto guard = orvessa::take_instance_or_hand_over(arguments[1], arguments);
    if (!guard) {
        std::fprintf(stderr, "%s\n", guard.error().c_str());
        return 4;
    }
    return 3;
}
