#!/usr/bin/env bash
# Runs the application in the "built apps from a checkout" configuration: installs what is missing, builds the
# shell and the example apps, then starts the shell. PostgreSQL refuses root, so as root the shell runs under the
# unprivileged account. Without a display it runs under Xvfb and saves a screenshot once the login page shows.
# It runs until the window closes or Ctrl-C.
set -euo pipefail
# The shell runs as another account when this runs as root, and must read what this builds, whatever the umask.
umask 022
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install.sh
cmake -S shell -B out -DCMAKE_BUILD_TYPE=Release -DORVESSA_USE_BUILD=ON -DORVESSA_PACKAGED=OFF >/dev/null
cmake --build out -j"$(nproc)" --target orvessa-desktop
npm run --silent build:apps

run_as=()
user_home="$HOME"
if [ "$(id -u)" = 0 ]; then
  user="${ORVESSA_TEST_USER:-orvessa-test}"
  setfacl -R -m "u:$user:rX" "$root/out" "$root/build" 2>/dev/null || true
  user_home="$(getent passwd "$user" | cut -d: -f6)"
  # setpriv execs the shell itself, so the TERM below reaches the shell and it stops its children in order;
  # runuser stays in between and kills the shell two seconds after a TERM, leaving the children running.
  run_as=(setpriv --reuid="$user" --regid="$user" --init-groups env HOME="$user_home" USER="$user" LOGNAME="$user")
fi

xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  # A session of its own: a Ctrl-C or TERM to this script's group must not take the display away while the shell
  # is still stopping its children (GTK ends at once when its display goes).
  exec 3< <(setsid Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp -noreset 2>/dev/null)
  xvfb_pid=$!
  read -r display_number <&3
  export DISPLAY=":$display_number"
  echo "run.sh: no display; running under Xvfb on $DISPLAY"
elif [ "$(id -u)" = 0 ] && command -v xhost >/dev/null; then
  xhost "+SI:localuser:$user" >/dev/null 2>&1 || true
fi

data_dir="${DESKTOP_USER_DATA:-$user_home/.local/share/orvessa-desktop-build}"
log="$data_dir/logs/desktop.log"
"${run_as[@]}" "$root/out/orvessa-desktop" &
shell_pid=$!
cleanup() {
  kill -TERM "$shell_pid" 2>/dev/null || true
  wait "$shell_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup INT TERM

if [ -n "$xvfb_pid" ]; then
  # The login page has shown once the frontend served it after this start.
  start_lines=$( (cat "$log" 2>/dev/null || true) | wc -l)
  for _ in $(seq 1 600); do
    kill -0 "$shell_pid" 2>/dev/null || break
    if tail -n +"$((start_lines + 1))" "$log" 2>/dev/null | grep -q '\[frontend\] .*GET /login'; then
      sleep 2
      shot="$root/out/screenshot.png"
      import -display "$DISPLAY" -window root "$shot" && echo "run.sh: screenshot of the window saved to $shot"
      break
    fi
    sleep 0.5
  done
fi
status=0
wait "$shell_pid" || status=$?
[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
exit "$status"
