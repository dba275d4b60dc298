#!/usr/bin/env bash
# Builds the Debian package of the shipped edition, orvessa-desktop_<version>_amd64.deb, and prints its path and size.
#
#   bash scripts/package.sh [--output DIR] [--version V] [--apps DIR] [--from-build DIR] [--compression TYPE]
#                           [--print-build-dir]
#
# By default: installs what is missing, builds the apps (npm run build:apps), makes a release build of the shipped
# configuration in out-package/, and writes the package into out-package/dist. The release build has a folder of its
# own: the test build in out/ makes files of its own (the link package/orvessa-desktop of its package rules among them),
# and a build inside it would meet them.
#   --output DIR      where the .deb goes
#   --version V       the package's version (default: the project's); the shell is built with it, so that it names
#                     it in its build identity (with --from-build the shell keeps the version it was built with)
#   --apps DIR        take backend/ and frontend/ from DIR as they are, without building the apps
#   --from-build DIR  package from an existing, built CMake folder (any configuration: it carries the shipped
#                     executable beside its own) without installing, configuring or compiling anything
#   --compression T   none, gzip, xz or zstd instead of the shipped package's xz (the tests' package uses gzip, which
#                     lintian checks without complaint)
#   --print-build-dir print the folder of the release build and stop
set -euo pipefail
# What goes into the package gets its modes from what the build makes: as dpkg-buildpackage does, whatever the
# umask of the session that runs this, folders 755 and files 644 (a builder's umask of 077 made /usr/lib/orvessa-desktop
# unreadable to every other account).
umask 022
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

output="" version="" apps="" from_build="" compression=""
release_build="$root/out-package"
while [ $# -gt 0 ]; do
  case "$1" in
    --output) output="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --apps) apps="$2"; shift 2 ;;
    --from-build) from_build="$2"; shift 2 ;;
    --compression) compression="$2"; shift 2 ;;
    --print-build-dir) echo "$release_build"; exit 0 ;;
    *) echo "usage: package.sh [--output DIR] [--version V] [--apps DIR] [--from-build DIR] [--compression TYPE]" \
            "[--print-build-dir]" >&2
       exit 2 ;;
  esac
done

started=$(date +%s)
if [ -n "$from_build" ]; then
  build="$(cd "$from_build" && pwd)"
  [ -f "$build/CPackConfig.cmake" ] || { echo "package.sh: $build has no CPackConfig.cmake" >&2; exit 1; }
else
  bash scripts/install.sh
  build="$release_build"
  # A release build of the shipped configuration, without the tests.
  # The shell carries its version in its build identity: a package of another version is a build of it.
  cmake -S shell -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVESSA_PACKAGED=ON -DORVESSA_USE_BUILD=ON \
    -DORVESSA_TESTS=OFF -DORVESSA_VERSION="$version" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target orvessa-desktop
fi
if [ -z "$apps" ]; then
  npm run --silent build:apps
  apps="$root/build"
fi
output="${output:-$build/dist}"
mkdir -p "$output"
output="$(cd "$output" && pwd)"

# The install rules read the apps folder, the version and the compression from the environment when cpack runs them.
export ORVESSA_APPS_DIR="$(cd "$apps" && pwd)"
export ORVESSA_PACKAGE_VERSION="$version"
export ORVESSA_PACKAGE_COMPRESSION="$compression"
log="$output/cpack.log"
if ! cpack --config "$build/CPackConfig.cmake" -B "$output" >"$log" 2>&1; then
  cat "$log" >&2
  echo "package.sh: cpack failed" >&2
  exit 1
fi
deb="$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log" | tail -n1)"
[ -f "$deb" ] || { cat "$log" >&2; echo "package.sh: cpack made no package" >&2; exit 1; }
# CPack's staging tree is only needed while it works.
rm -rf "$output/_CPack_Packages"

size=$(stat -c %s "$deb")
installed=$(dpkg-deb -f "$deb" Installed-Size)
echo "package.sh: $deb"
echo "package.sh: $(( size / 1024 / 1024 )) MiB compressed, $(( installed / 1024 )) MiB installed, made in $(( $(date +%s) - started )) s"
