#!/usr/bin/env bash
# Checks the package in the given folder the way a distribution would: lintian, the AppStream and desktop-entry
# validators, and what it holds: the resource directory's layout, the link on PATH, dependencies from dpkg-shlibdeps,
# and that every program and library in it finds the libraries it loads.
set -euo pipefail
dir="$1"
deb="$(ls "$dir"/orvessa-desktop_*_amd64.deb | head -n1)"
fail=0
problem() { echo "check-package: $*" >&2; fail=1; }

echo "check-package: lintian $deb"
lintian --fail-on error --info "$deb" || problem "lintian reports errors"

tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
appstreamcli validate --no-net "$tree"/usr/share/metainfo/com.varnholt.orvessa.desktop.metainfo.xml ||
  problem "appstreamcli validate fails"
desktop-file-validate "$tree"/usr/share/applications/com.varnholt.orvessa.desktop.desktop ||
  problem "desktop-file-validate fails"

res="$tree/usr/lib/orvessa-desktop"
[ "$(readlink "$tree/usr/bin/orvessa-desktop")" = "../lib/orvessa-desktop/orvessa-desktop" ] ||
  problem "/usr/bin/orvessa-desktop is not a relative link to the shell"
for f in orvessa-desktop node/node postgres/bin/initdb postgres/bin/pg_ctl postgres/bin/postgres; do
  [ -f "$res/$f" ] && [ -x "$res/$f" ] || problem "$f is missing or not executable"
done
for f in backend/app.mjs backend/db/baseline.sql frontend/server.js postgres/share/postgresql/postgres.bki \
         postgres/lib/postgresql/plpgsql.so; do
  [ -f "$res/$f" ] || problem "$f is missing"
done
for f in applications/com.varnholt.orvessa.desktop.desktop metainfo/com.varnholt.orvessa.desktop.metainfo.xml \
         icons/hicolor/256x256/apps/com.varnholt.orvessa.desktop.png doc/orvessa-desktop/copyright; do
  [ -f "$tree/usr/share/$f" ] || problem "/usr/share/$f is missing"
done
grep -qx 'net.ipv4.ip_local_reserved_ports = 47831-47832' "$tree/usr/lib/sysctl.d/10-orvessa-desktop.conf" ||
  problem "/usr/lib/sysctl.d/10-orvessa-desktop.conf does not reserve the fixed ports"
"$res/node/node" --version | grep -q '^v24\.' || problem "node/node is not the pinned Node.js 24"

depends="$(dpkg-deb -f "$deb" Depends)"
echo "check-package: Depends: $depends"
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libpq5; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || problem "Depends lacks $lib"
done
[[ "$depends" != *nodejs* && "$depends" != *postgresql* ]] || problem "Depends names the distribution's Node.js or PostgreSQL"

# Every ELF file of the package loads with what the package and its dependencies provide.
while IFS= read -r -d '' f; do
  if head -c4 "$f" | grep -q $'^\x7fELF'; then
    missing="$(ldd "$f" 2>/dev/null | grep 'not found' || true)"
    [ -z "$missing" ] || problem "${f#"$tree"} does not find: $missing"
  fi
done < <(find "$tree/usr" -type f \( -perm -u+x -o -name '*.so*' -o -name '*.node' \) -print0)

[ "$fail" = 0 ] && echo "check-package: ok"
exit "$fail"
