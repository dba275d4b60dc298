#!/usr/bin/env bash
# The Windows core: cross-built with mingw-w64 into out-win/ and tested under Wine (CTest label win), in a Wine
# prefix made fresh for this run. Prints the build and test times.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/fetch-windows-postgres.sh
start=$(date +%s)
cmake -S shell -B out-win --toolchain "$root/shell/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out-win -j"$(nproc)"
built=$(date +%s)
# One prefix per run: a leftover one could hold state (registry, DPAPI keys) from an earlier run.
wineserver=/usr/lib/wine/wineserver
WINEPREFIX="$root/out-win/wineprefix" "$wineserver" -k 2>/dev/null || true
rm -rf out-win/wineprefix out-win/wineprefix.lock
status=0
# Wine 8 keeps a deleted file that is still open under its name, readable, and reports no pending delete, so the
# log cannot tell it was deleted; Windows does report it. That one case runs on Linux only.
(cd out-win && ctest --output-on-failure -j2 -L win -E '^Logger\.ALogDeletedOrMovedWhileRunning' "$@") || status=$?
WINEPREFIX="$root/out-win/wineprefix" "$wineserver" -k 2>/dev/null || true
echo "test-windows.sh: build $((built - start)) s, tests $(($(date +%s) - built)) s"
exit "$status"
