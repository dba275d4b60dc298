#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds into out/, builds the example apps, runs CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install.sh
cmake -S shell -B out -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out -j"$(nproc)"
npm run --silent build:apps
# Files made by the build must be readable by the unprivileged test account too; `next dev` in the development
# tests writes its build folder into the example frontend.
if [ "$(id -u)" = 0 ]; then
  test_user="${ORVESSA_TEST_USER:-orvessa-test}"
  setfacl -R -m "u:$test_user:rX" "$root/out" "$root/build" "$root/examples"
  setfacl -m "u:$test_user:rwx" "$root/examples/frontend"
  [ -d "$root/examples/frontend/.next" ] && setfacl -R -m "u:$test_user:rwX" "$root/examples/frontend/.next"
fi
cd out
ctest --output-on-failure -j2 "$@"
