/*
 * Hands run_app the command line and two numeric build macros as booleans.
 */
#include "desktop/app.h"

int main(int argc, char** argv) {
    orvessa::run_app(argc, argv, orvessa::BuildSwitches{ORVESSA_PACKAGED != 0, ORVESSA_USE_BUILD != 0});
}
