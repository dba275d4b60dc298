// The CTest fixture that makes the template cluster once per test run (see pg_template.h).
#include <cstdio>
#include <filesystem>

#include "pg_template.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DATA_FOLDER\n", argv[0]);
        return 2;
    }
    std::string failure = orvessa::test::make_template_cluster(argv[1]);
    if (!failure.empty()) {
        std::fprintf(stderr, "make_pg_template: %s\n", failure.c_str());
        return 1;
    }
    std::printf("template cluster in %s\n", argv[1]);
    return 0;
}
