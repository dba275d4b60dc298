#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds into out/, builds the example apps, runs CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install.sh
cmake -S shell -B out -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out -j"$(nproc)"
npm run --silent build:apps
# Files made by the build must be readable by the unprivileged test account too.
if [ "$(id -u)" = 0 ]; then setfacl -R -m "u:${ORVESSA_TEST_USER:-orvessa-test}:rX" "$root/out" "$root/build" 2>/dev/null || true; fi
cd out
ctest --output-on-failure -j2 "$@"
