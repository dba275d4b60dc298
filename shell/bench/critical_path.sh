#!/usr/bin/env bash
# The critical path of the last start in a desktop log: each step of the start with the time since the start began
# and how long it waited on the step before it, up to the window's report that the login page has loaded.
#
#   bash shell/bench/critical_path.sh <data folder>/logs/desktop.log
#
# Steps: the identity line (the checks have passed), each service's start in the supervisor's order, the first line
# each program wrote, the backend's and frontend's readiness, the window's GET /login, and the window's report that
# the page has finished loading.
set -euo pipefail
log="${1:?usage: critical_path.sh DESKTOP_LOG}"
[ -r "$log" ] || { echo "critical_path: cannot read $log" >&2; exit 1; }
# A start begins with the identity line (built apps), or else with the database's start (the development build).
start_line="$(grep -n '\[supervisor\] desktop [0-9]' "$log" | tail -n 1 | cut -d: -f1)"
[ -n "$start_line" ] || start_line="$(grep -n '\[supervisor\] starting postgres' "$log" | tail -n 1 | cut -d: -f1)"
[ -n "$start_line" ] || { echo "critical_path: no start in $log" >&2; exit 1; }
tail -n "+$start_line" "$log" | awk '
  function ms(stamp,   t) {  # 2026-12-14T06:05:51.123Z -> milliseconds within the day
    t = substr(stamp, 12, 12)
    return ((substr(t, 1, 2) * 60 + substr(t, 4, 2)) * 60 + substr(t, 7, 2)) * 1000 + substr(t, 10, 3)
  }
  {
    target = $2; line = $0; sub(/^[^]]*] /, "", line)
    step = ""
    if (target == "[supervisor]" && line ~ /^(desktop |starting |ending the |stopping the database|removing the lock|the window has loaded)/) step = line
    else if (!(target in seen)) step = "first line of " target
    else if (target ~ /backend|frontend/ && line ~ /(Ready|listening|started server)/) step = target " ready: " line
    else if (target == "[frontend]" && line ~ /^GET \/login/) step = "window asks for /login"
    seen[target] = 1
    if (step == "") next
    t = ms($1)
    if (begin == "") { begin = t; last = t }
    printf "%7d ms  +%6d ms  %s\n", t - begin, t - last, substr(step, 1, 90)
    last = t
    if (step ~ /^the window has loaded/) exit
  }'
