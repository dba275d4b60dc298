#!/usr/bin/env bash
# The Windows core: cross-built with mingw-w64 into out-win/ and tested under Wine (CTest label win), in a Wine
# prefix copied afresh for this run from a booted template. Prints the build and test times.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/fetch-windows-postgres.sh
start=$(date +%s)
cmake -S shell -B out-win --toolchain "$root/shell/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out-win -j"$(nproc)"
built=$(date +%s)
# One prefix per run: a leftover one could hold state (registry, DPAPI keys) from an earlier run. Booting a prefix
# takes seconds to minutes on a loaded machine, so a booted one that no test ever runs in is kept as a template
# (made again when Wine changes) and each run starts from a copy of it.
wineserver=/usr/lib/wine/wineserver
wine=/usr/lib/wine/wine64
template="$root/out-win/wineprefix-template"
wine_version="$("$wine" --version)"
if [ "$(cat "$template/.orvessa-wine-version" 2>/dev/null)" != "$wine_version" ]; then
  WINEPREFIX="$template" "$wineserver" -k 2>/dev/null || true
  rm -rf "$template"
  WINEPREFIX="$template" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i >/dev/null 2>&1
  # The prefix is written to disk only once its server has ended.
  WINEPREFIX="$template" "$wineserver" -w
  touch "$template/.orvessa-ready"
  echo "$wine_version" >"$template/.orvessa-wine-version"
fi
WINEPREFIX="$root/out-win/wineprefix" "$wineserver" -k 2>/dev/null || true
rm -rf out-win/wineprefix out-win/wineprefix.lock
cp -a --reflink=auto "$template" out-win/wineprefix
status=0
# Wine 8 keeps a deleted file that is still open under its name, readable, and reports no pending delete, so the
# log cannot tell it was deleted; Windows does report it. That one case runs on Linux only.
(cd out-win && ctest --output-on-failure -j2 -L win -E '^Logger\.ALogDeletedOrMovedWhileRunning' "$@") || status=$?
WINEPREFIX="$root/out-win/wineprefix" "$wineserver" -k 2>/dev/null || true
echo "test-windows.sh: build $((built - start)) s, tests $(($(date +%s) - built)) s"
# scripts/test.sh prints these among its stages.
if [ -n "${ORVESSA_STAGE_TIMES:-}" ]; then
  echo "Windows_build $((built - start))" >>"$ORVESSA_STAGE_TIMES"
  echo "Windows_tests $(($(date +%s) - built))" >>"$ORVESSA_STAGE_TIMES"
fi
exit "$status"
