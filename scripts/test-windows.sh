#!/usr/bin/env bash
# The Windows core: cross-built with mingw-w64 into out-win/ and tested under Wine (CTest label win), in a Wine
# prefix copied afresh for this run from a booted template. Prints the build and test times.
#   test-windows.sh [build|test] [ctest arguments]: only that half (scripts/test.sh builds beside the Linux build
#   and tests, then tests); both halves without it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
phase=all
case "${1:-}" in build|test) phase="$1"; shift ;; esac
stage() { [ -z "${ORVESSA_STAGE_TIMES:-}" ] || echo "$1 $2" >>"$ORVESSA_STAGE_TIMES"; }
# One prefix per run: a leftover one could hold state (registry, DPAPI keys) from an earlier run. Booting a prefix
# takes seconds to minutes on a loaded machine, so a booted one that no test ever runs in is kept as a template
# (made again when Wine changes; by the build half, so that it boots while the Linux side works) and each run starts
# from a copy of it.
wineserver=/usr/lib/wine/wineserver
wine=/usr/lib/wine/wine64
template="$root/out-win/wineprefix-template"
make_template() {
  local wine_version
  # The recipe is part of the mark: a template made by an earlier recipe is made again.
  wine_version="$("$wine" --version) win10"
  [ "$(cat "$template/.orvessa-wine-version" 2>/dev/null)" != "$wine_version" ] || return 0
  WINEPREFIX="$template" "$wineserver" -k 2>/dev/null || true
  rm -rf "$template"
  WINEPREFIX="$template" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i >/dev/null 2>&1
  # Node.js 20 for Windows refuses the older Windows version that a fresh prefix of this Wine reports.
  WINEPREFIX="$template" WINEDEBUG=-all "$wine" winecfg /v win10 >/dev/null 2>&1
  # The prefix is written to disk only once its server has ended.
  WINEPREFIX="$template" "$wineserver" -w
  touch "$template/.orvessa-ready"
  echo "$wine_version" >"$template/.orvessa-wine-version"
}
start=$(date +%s)
if [ "$phase" != test ]; then
  bash scripts/fetch-windows-postgres.sh
  bash scripts/fetch-wine-test-programs.sh
  # Release: nothing reads debug information under Wine, and without it the tree builds a tenth quicker.
  # Nothing ships from this tree; its tests check behaviour, and at -Og it compiles in 70% of the processor time
  # that the release flags (-O3) take. Not -O0: MinGW's static C++ library then clashes with the type_info
  # comparison that unoptimised code emits.
  cmake -S shell -B out-win --toolchain "$root/shell/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-Og -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-Og -DNDEBUG" >/dev/null
  cmake --build out-win -j"$(nproc)"
  make_template
  built=$(date +%s)
  echo "test-windows.sh: build $((built - start)) s"
  stage Windows_build "$((built - start))"
  [ "$phase" = all ] || exit 0
fi
built=$(date +%s)
make_template
WINEPREFIX="$root/out-win/wineprefix" "$wineserver" -k 2>/dev/null || true
rm -rf out-win/wineprefix out-win/wineprefix.lock
cp -a --reflink=auto "$template" out-win/wineprefix
# The first Wine program in a prefix starts its server and background services, which inherit that program's output
# and keep it open until the server ends: CTest then counts the first test as running until the last one is done,
# and runs all the others in its one remaining slot. Started here, with their output elsewhere, they hold no test's.
WINEPREFIX="$root/out-win/wineprefix" "$wineserver" -p
WINEPREFIX="$root/out-win/wineprefix" WINEDEBUG=-all "$wine" wineboot </dev/null >/dev/null 2>&1 || true
status=0
# Wine 8 keeps a deleted file that is still open under its name, readable, and reports no pending delete, so the
# log cannot tell it was deleted; Windows does report it. That one case runs on Linux only.
# One slot more than there are cores, as for the Linux tests: the database tests spend most of their time waiting on
# Wine and on their server (the Windows tests took 174 s with three slots against 266 s with two).
(cd out-win && ctest --output-on-failure -j"$(( $(nproc) + 1 ))" -L win -E '^Logger\.ALogDeletedOrMovedWhileRunning' "$@") || status=$?
WINEPREFIX="$root/out-win/wineprefix" "$wineserver" -k 2>/dev/null || true
echo "test-windows.sh: tests $(($(date +%s) - built)) s"
stage Windows_tests "$(($(date +%s) - built))"
exit "$status"
