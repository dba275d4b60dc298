#!/usr/bin/env bash
# The README's test command and package command, in either order on one checkout: the release build that
# package.sh makes and the test build (this CMake folder) must not reach into each other. A build inside the other
# meets the files that the other's configuration made (the test build's package rules make the link
# package/orvessa-desktop, where a release build in out/package links its executable) and the linker stops there.
#
#   check-build-folders.sh PROJECT_ROOT TEST_BUILD_DIR
set -euo pipefail
root="$1" tests="$2"
release="$(bash "$root/scripts/package.sh" --print-build-dir)"
release="$(realpath -m "$release")"
tests="$(realpath -m "$tests")"
inside() { case "$1/" in "$2"/*) return 0 ;; esac; return 1; }
if inside "$release" "$tests" || inside "$tests" "$release"; then
  echo "the release build $release and the test build $tests overlap" >&2
  exit 1
fi
# The file the release build links must be free of anything the test build made, whichever ran first.
executable="$release/orvessa-desktop"
if [ -L "$executable" ] && ! [ -e "$executable" ]; then
  echo "$executable is a dangling link: the release build cannot be linked there" >&2
  exit 1
fi
for made in "$tests"/package/*; do
  [ -e "$made" ] || [ -L "$made" ] || continue
  if [ "$(realpath -m "$made")" = "$(realpath -m "$executable")" ]; then
    echo "the test build's $made is where the release build links its executable" >&2
    exit 1
  fi
done
echo "release build in $release, test build in $tests: apart"
