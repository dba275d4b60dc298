#!/usr/bin/env bash
# Faults from outside, on one data folder kept across rounds. Each round starts the built application
# (out/orvessa-desktop under its own Xvfb), kills the shell, the backend, the frontend or the postmaster with
# SIGKILL during startup, while it runs or during shutdown, and then starts the application again and checks:
# the login page answers (served by the new run), every row committed so far is still there, and after a clean
# close nothing of this or an earlier run is left (postgres, node, initdb, pg_ctl, or whatever holds the fixed
# ports). Rows are committed between rounds through psql-like statements (out/bench/bench_fault_db) and through
# the backend's own login API. Prints one line per round and, at the end: rounds, recoveries, orphans, rows
# lost and the seed; exits 1 unless every round recovered with no orphan and no row lost.
#
# Usage: fault_injection.sh [--rounds N] [--seed S] [--victim shell|backend|frontend|postmaster]
#                           [--moment startup|running|shutdown] [--keep]
# Needs out/orvessa-desktop, out/bench/bench_fault_db and build/ (npm run build:apps). It uses the fixed ports:
# run it under `flock /tmp/orvessa-fixed-ports.lock`. As root it re-runs itself under the unprivileged account,
# because PostgreSQL refuses root. --keep leaves the work folder (data folder, logs, the shell's stderr) behind.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
user="${ORVESSA_TEST_USER:-orvessa-test}"
exe="$root/out/orvessa-desktop"
dbtool="$root/out/bench/bench_fault_db"
if [ "$(id -u)" = 0 ]; then
  for f in "$exe" "$dbtool" "$root/build/backend/app.mjs" "$root/build/frontend/server.js"; do
    runuser -u "$user" -- test -r "$f" || setfacl -R -m "u:$user:rX" "$root/out" "$root/build"
  done
  exec runuser -u "$user" -- env HOME=/tmp bash "$0" "$@"
fi

rounds=20
seed=$((SRANDOM % 1000000))
only_victim=""
only_moment=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --victim) only_victim="$2"; shift 2 ;;
    --moment) only_moment="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--rounds N] [--seed S] [--victim NAME] [--moment NAME] [--keep]" >&2; exit 2 ;;
  esac
done
for f in "$exe" "$dbtool" "$root/build/backend/app.mjs" "$root/build/frontend/server.js"; do
  [ -r "$f" ] || { echo "fault_injection: $f is missing (build the shell, the bench and the apps first)" >&2; exit 2; }
done
RANDOM=$seed
victims=(shell backend frontend postmaster)
moments=(startup running shutdown)
LOGIN_URL="http://127.0.0.1:47831/login"
LOGIN_API="http://127.0.0.1:47832/auth/login"

work="$(mktemp -d /tmp/orvessa-fault.XXXXXX)"
data="$work/data"
mkdir -p "$work/home" "$work/xdg" "$work/config" && chmod 700 "$work/xdg"
shell_pid=""
xvfb=""

# ---- processes --------------------------------------------------------------------------------------------
# Every process of the application inherits this variable; nothing else on the machine carries it.
MARK="ORVESSA_FAULT_RUN=$work"

# Sets p_state, p_ticks (start time in clock ticks since boot) and p_comm; fails when the pid is gone.
proc_info() {
  local s
  { read -r s < "/proc/$1/stat"; } 2>/dev/null || return 1
  p_comm="${s#*(}"; p_comm="${p_comm%)*}"
  s="${s##*) }"
  local fields=($s)
  p_state="${fields[0]}"
  p_ticks="${fields[19]}"
}
# Exists and is not a zombie (this machine's PID 1 does not reap orphans).
alive() { proc_info "$1" && [ "$p_state" != Z ]; }

# The live processes carrying this run's mark, one "pid comm" a line.
marked() {
  local f pid
  for f in $(grep -lzx -- "$MARK" /proc/[0-9]*/environ 2>/dev/null); do
    pid="${f#/proc/}"; pid="${pid%/environ}"
    alive "$pid" && echo "$pid $p_comm"
  done
  return 0
}
# The pid listening on a fixed port, if any (ss shows the owner of this account's sockets).
# "?" when the listener belongs to another account.
port_holder() {
  local line; line="$(ss -ltnpH "sport = :$1" 2>/dev/null | head -1)"
  [ -n "$line" ] || return 0
  [[ "$line" =~ pid=([0-9]+) ]] && echo "${BASH_REMATCH[1]}" || echo "?"
}

# The victim's pid in the current run, in vpid; fails while it does not exist (yet). A pid file that an earlier
# run left names a process older than the current shell, or none.
victim_pid() {
  local pid="" file=""
  vpid=""
  case "$1" in
    shell) pid="$shell_pid" ;;
    postmaster) file="$data/pgdata/postmaster.pid" ;;
    backend) file="$data/run/backend.pid" ;;
    frontend) file="$data/run/frontend.pid" ;;
  esac
  # The shell's pid files end without a newline: read then reports end-of-file but has the number.
  [ -z "$file" ] || { read -r pid < "$file"; } 2>/dev/null || [ -n "$pid" ] || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  alive "$pid" && [ "$p_ticks" -ge "$shell_ticks" ] || return 1
  vpid="$pid"
}

now_ms() { local t="${EPOCHREALTIME/./}"; echo $((t / 1000)); }
# Sets rnd to a number from 0 to $1. Never in $(...): a subshell draws from a copy, so the seed would not repeat.
rand_upto() { rnd=$(((RANDOM * 32768 + RANDOM) % ($1 + 1))); }
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }
secs() { printf '%d.%02d' $(($1 / 1000)) $((($1 % 1000) / 10)); }

# ---- the application ---------------------------------------------------------------------------------------
starts=0
declare -A appear_ms=([postmaster]=1000 [backend]=3000 [frontend]=4000)  # launch to the victim's first sight
ready_ms=5000   # launch to the frontend's port opening (the end of the startup) in the latest start
login_ms=6000   # launch to the login page of the latest start
stop_ms=500     # SIGTERM to exit of the latest clean close
declare -A gone_ms=([frontend]=100 [backend]=300 [postmaster]=1000)  # SIGTERM to each child's end, same close

start_shell() {
  for p in 47831 47832; do
    local holder; holder="$(port_holder $p)"
    [ -z "$holder" ] || echo "  note: port $p is held by pid $holder before start $((starts + 1))"
  done
  starts=$((starts + 1))
  err_file="$work/start-$starts.err"
  log_from=0
  [ -f "$data/logs/desktop.log" ] && log_from=$(stat -c %s "$data/logs/desktop.log")
  t_launch=$(now_ms)
  env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" XDG_RUNTIME_DIR="$work/xdg" \
    XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/home/share" XDG_CACHE_HOME="$work/home/cache" \
    DESKTOP_USER_DATA="$data" DISPLAY="$DISPLAY" "$MARK" "$exe" >"$work/start-$starts.out" 2>"$err_file" &
  shell_pid=$!
  proc_info "$shell_pid" && shell_ticks="$p_ticks" || shell_ticks=0
}

# The text of the shell's failure dialog (it prints the same line on stderr), if it has shown one.
fatal_text() { grep -m1 -E '^Varnholt Orvessa (could not start|stopped): ' "$err_file" 2>/dev/null || true; }

# The desktop log's lines written since the current start, last n.
log_tail() {  # $1 lines, $2 the byte offset of the start (default: the current start)
  local f="$data/logs/desktop.log" from="${2:-$log_from}"
  [ -f "$f" ] || return 0
  [ "$(stat -c %s "$f")" -ge "$from" ] || from=0
  tail -c +"$((from + 1))" "$f" | tail -n "$1" | sed 's/^/      | /'
}

# Waits until /login answers 200 from a frontend of the current start. Records when each victim first showed and
# when the frontend's port opened.
# Fails when the shell ends or reports a failure first, or after $1 seconds.
wait_login() {
  local deadline=$((SECONDS + $1)) v code holder ready=""
  declare -A seen=()
  while :; do
    for v in postmaster backend frontend; do
      [ -n "${seen[$v]:-}" ] || ! victim_pid "$v" || seen[$v]=$(($(now_ms) - t_launch))
    done
    if [ -z "$ready" ]; then
      holder="$(port_holder 47831)"
      [ -z "$holder" ] || ! proc_info "$holder" || [ "$p_ticks" -lt "$shell_ticks" ] || ready=$(($(now_ms) - t_launch))
    fi
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$LOGIN_URL" || true)
    if [ "$code" = 200 ]; then
      holder="$(port_holder 47831)"
      if [ -n "$holder" ] && proc_info "$holder" && [ "$p_ticks" -ge "$shell_ticks" ]; then
        login_ms=$(($(now_ms) - t_launch))
        ready_ms="${ready:-$login_ms}"
        for v in "${!seen[@]}"; do appear_ms[$v]=${seen[$v]}; done
        return 0
      fi
      login_note="the login page was served by pid ${holder:-?}, older than this start"
    fi
    alive "$shell_pid" || return 1
    [ -z "$(fatal_text)" ] || return 1
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Ends the shell as its user would: answers the failure dialog with Return when it shows one, otherwise closes
# it with SIGTERM. Sets close_how; a shell that has not ended after 90 s is killed and counted as a hang.
close_shell() {
  close_how="closed"
  if [ -z "$shell_pid" ]; then return 0; fi
  if alive "$shell_pid"; then
    local t0 deadline=$((SECONDS + 90)) answered=0 win v
    declare -A stopping=() ended=()
    t0=$(now_ms)
    if [ -n "$(fatal_text)" ]; then
      close_how="dialog answered"
      while alive "$shell_pid" && [ "$SECONDS" -lt "$deadline" ]; do
        win=$(xdotool search --all --onlyvisible --name '^Varnholt Orvessa (stopped|could not start)$' 2>/dev/null | head -1 || true)
        if [ -n "$win" ]; then
          timeout 20 xdotool windowfocus --sync "$win" key Return >/dev/null 2>&1 || true
          answered=1
          break
        fi
        sleep 0.1
      done
      [ "$answered" = 1 ] || { close_how="dialog never showed; SIGTERM"; kill -TERM "$shell_pid" 2>/dev/null || true; }
    else
      # Watch each child end, so that shutdown kills can land while it still runs.
      for v in postmaster backend frontend; do ! victim_pid "$v" || stopping[$v]="$vpid"; done
      kill -TERM "$shell_pid" 2>/dev/null || true
    fi
    local term_at=$((SECONDS + 30))
    while alive "$shell_pid" && [ "$SECONDS" -lt "$deadline" ]; do
      if [ "$answered" = 1 ] && [ "$SECONDS" -ge "$term_at" ]; then
        close_how+="; Return left it running, SIGTERM"
        answered=2
        kill -TERM "$shell_pid" 2>/dev/null || true
      fi
      for v in "${!stopping[@]}"; do
        [ -n "${ended[$v]:-}" ] || alive "${stopping[$v]}" || ended[$v]=$(($(now_ms) - t0))
      done
      sleep 0.02
    done
    if alive "$shell_pid"; then
      close_how="HUNG: still running 90 s after the close; killed"
      kill -KILL "$shell_pid" 2>/dev/null || true
    elif [ "$close_how" = closed ]; then
      stop_ms=$(($(now_ms) - t0))
      for v in "${!ended[@]}"; do gone_ms[$v]=${ended[$v]}; done
    fi
  fi
  local code=0
  wait "$shell_pid" 2>/dev/null || code=$?
  close_how="$close_how (exit $code)"
  shell_pid=""
}

# ---- rows --------------------------------------------------------------------------------------------------
tenant_ids=()
session_hashes=()
bench_password=""
rows_lost=0
commit_failures=0

db() { XDG_CONFIG_HOME="$work/config" "$dbtool" "$data" "$@"; }

# A user of this run's own, so that the login API can commit sessions. The password is random and exists only
# in this process and the stored scrypt hash (the backend's format).
create_bench_user() {
  bench_password="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
  local hash tenant
  hash="$(BENCH_PASSWORD="$bench_password" node -e '
    const c = require("crypto"); const salt = c.randomBytes(16);
    const key = c.scryptSync(process.env.BENCH_PASSWORD.normalize("NFKC"), salt, 32, { N: 16384, r: 8, p: 1 });
    console.log(["scrypt", 16384, 8, 1, salt.toString("base64"), key.toString("base64")].join("$"));')"
  tenant="$(db 'insert into tenants (name) values ($1) returning id::text' "fault bench $seed")" || return 1
  tenant_ids+=("$tenant")
  db 'insert into users (tenant_id, email, display_name, password_hash) values ($1::uuid, $2, $3, $4)
      on conflict (email) do update set password_hash = excluded.password_hash, tenant_id = excluded.tenant_id
      returning id::text' "$tenant" "fault-bench@example.invalid" "Fault bench" "$hash" >/dev/null
}

# Two rows through a database connection of our own, one session through the backend's login API.
commit_rows() {
  local id token i
  for i in 1 2; do
    if id="$(db 'insert into tenants (name) values ($1) returning id::text' "fault bench $seed start $starts row $i")"; then
      tenant_ids+=("$id")
    else
      commit_failures=$((commit_failures + 1))
    fi
  done
  token="$(printf '{"email":"fault-bench@example.invalid","password":"%s"}' "$bench_password" |
    curl -s --max-time 30 -H 'content-type: application/json' --data-binary @- "$LOGIN_API" |
    sed -n 's/.*"token":"\([A-Za-z0-9_-]*\)".*/\1/p')" || true
  if [ -n "$token" ]; then
    session_hashes+=("$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)")
  else
    commit_failures=$((commit_failures + 1))
  fi
}

# Sets rows_found and rows_expected; fails when the database cannot be asked.
check_rows() {
  local ids hashes t s
  ids="{$(IFS=,; echo "${tenant_ids[*]}")}"
  hashes="{$(IFS=,; echo "${session_hashes[*]}")}"
  t="$(db 'select count(*)::text from tenants where id = any($1::uuid[])' "$ids")" || return 1
  s="$(db 'select count(*)::text from sessions where token_hash = any($1::text[])' "$hashes")" || return 1
  rows_expected=$((${#tenant_ids[@]} + ${#session_hashes[@]}))
  rows_found=$((t + s))
  local lost=$((rows_expected - rows_found))
  [ "$lost" -le "$rows_lost" ] || rows_lost=$lost
}

# ---- leftovers ---------------------------------------------------------------------------------------------
orphans=0
# After a clean close nothing of ours may live on. Processes that are already dying get five seconds; what is
# still there then is counted, printed and killed, so that the next round starts from a known state.
count_orphans() {
  local deadline=$((SECONDS + 5)) left holders p
  left="$(marked)"
  while [ -n "$left" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; left="$(marked)"; done
  holders=""
  for p in 47831 47832; do
    local h; h="$(port_holder $p)"
    [ -z "$h" ] || grep -q "^$h " <<<"$left" || holders+="$h port $p"$'\n'
  done
  round_orphans=0
  orphan_report=""
  while read -r p rest; do
    [ -n "$p" ] || continue
    round_orphans=$((round_orphans + 1))
    orphan_report+="      orphan: pid $p $rest: $(tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | cut -c1-150 || true)"$'\n'
    kill -KILL "$p" 2>/dev/null || true
  done <<<"$left"$'\n'"$holders"
  orphans=$((orphans + round_orphans))
}

cleanup() {
  set +e
  if [ -n "$shell_pid" ]; then kill -KILL "$shell_pid" 2>/dev/null; wait "$shell_pid" 2>/dev/null; fi
  local p rest
  while read -r p rest; do [ -n "$p" ] && kill -KILL "$p" 2>/dev/null; done <<<"$(marked)"
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  if [ "$keep" = 1 ]; then echo "fault_injection: the work folder is kept: $work"; else rm -rf "$work"; fi
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

for p in 47831 47832; do
  if (exec 9<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "fault_injection: port $p is busy (another run? use flock /tmp/orvessa-fixed-ports.lock)" >&2
    exit 1
  fi
done
exec 3< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp -noreset 2>/dev/null)
xvfb=$!
read -r dnum <&3
export DISPLAY=":$dnum"

# ---- the run -----------------------------------------------------------------------------------------------
echo "fault_injection: seed $seed, $rounds rounds, data folder $data"

# The first start makes the cluster, the schema and this run's user; it is not a round.
start_shell
if ! wait_login 300; then
  echo "fault_injection: the first start failed: $(fatal_text) ${login_note:-}" >&2
  log_tail 20 >&2
  exit 1
fi
create_bench_user || { echo "fault_injection: could not create the bench user" >&2; exit 1; }
commit_rows
close_shell
count_orphans
printf '%s' "$orphan_report"
echo "first start: frontend port open after $(secs "$ready_ms") s, login page after $(secs "$login_ms") s, $((${#tenant_ids[@]} + ${#session_hashes[@]})) rows committed, closed in $(secs "$stop_ms") s, orphans $round_orphans"

recoveries=0
failed_rounds=()
slow_rounds=()    # 30 s or more from the kill to a dialog, a restart or the shell's end
missed_rounds=()  # the victim had already ended (a shutdown kill after its own stop)
for r in $(seq 1 "$rounds"); do
  victim="${only_victim:-${victims[RANDOM % 4]}}"
  moment="${only_moment:-${moments[RANDOM % 3]}}"
  kill_at=""

  # -- the faulty run
  start_shell
  killed=""
  case "$moment" in
    startup)
      # Anywhere between launch and the frontend's port opening; a child from its first sight on.
      if [ "$victim" = shell ]; then
        rand_upto "$ready_ms"; delay=$rnd
      else
        rand_upto $((ready_ms > appear_ms[$victim] ? ready_ms - appear_ms[$victim] : 100))
        delay=$((appear_ms[$victim] + rnd))
      fi
      deadline=$((SECONDS + 300))
      until [ $(($(now_ms) - t_launch)) -ge "$delay" ] && victim_pid "$victim"; do
        alive "$shell_pid" || break
        [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.02
      done
      ;;
    running)
      wait_login 300 || true
      rand_upto 3000; sleep_ms "$rnd"
      ;;
    shutdown)
      wait_login 300 || true
      rand_upto 1000; sleep_ms "$rnd"
      # Between the close and the victim's own end in the last clean close.
      if [ "$victim" = shell ]; then window=$stop_ms; else window=${gone_ms[$victim]}; fi
      kill -TERM "$shell_pid" 2>/dev/null || true
      rand_upto "$window"; sleep_ms "$rnd"
      ;;
  esac
  at=$(($(now_ms) - t_launch))
  if victim_pid "$victim"; then
    listening="$(port_holder 47831)"
    kill -KILL "$vpid" 2>/dev/null || true
    killed="$vpid"
    kill_at="killed pid $vpid at +$(secs "$at") s"
    [ "$moment" != startup ] || [ -z "$listening" ] || kill_at+=" (the frontend was already listening)"
  else
    kill_at="no $victim to kill at +$(secs "$at") s"
    missed_rounds+=("$r")
  fi

  # -- what the shell made of it
  t_kill=$(now_ms)
  outcome=""
  if [ "$victim" = shell ] && [ -n "$killed" ]; then
    wait "$shell_pid" 2>/dev/null || true
    shell_pid=""
    outcome="shell gone; left running: $(marked | awk '{print $2}' | sort | uniq -c | awk '{printf "%s%s×%s", sep, $2, $1; sep=", "}')"
  else
    deadline=$((SECONDS + 180))
    while alive "$shell_pid"; do
      f="$(fatal_text)"
      if [ -n "$f" ]; then
        outcome="dialog after $(secs $(($(now_ms) - t_kill))) s: ${f#Varnholt Orvessa }"
        break
      fi
      if [ "$moment" != shutdown ] && [ -n "$killed" ] && { [ "$victim" = backend ] || [ "$victim" = frontend ]; }; then
        port=47831; [ "$victim" = frontend ] || port=47832
        h="$(port_holder $port)"
        if [ -n "$h" ] && [ "$h" != "$killed" ] &&
           [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$LOGIN_URL" || true)" = 200 ]; then
          outcome="restarted after $(secs $(($(now_ms) - t_kill))) s"
          break
        fi
      fi
      if [ "$SECONDS" -ge "$deadline" ]; then outcome="still running 180 s after the kill, no dialog"; break; fi
      sleep 0.1
    done
    [ -n "$outcome" ] || outcome="shell ended by itself after $(secs $(($(now_ms) - t_kill))) s"
    # The user waits behind the splash or a dead page meanwhile.
    [ $(($(now_ms) - t_kill)) -lt 30000 ] || slow_rounds+=("$r")
    close_shell
    outcome+="; $close_how"
  fi

  # -- the next start
  fault_log_from="$log_from"
  fault_stderr="$(grep -v -E '^\s*$' "$err_file" | tail -n 5 || true)"
  start_shell
  login_note=""
  recovered=0
  rows_text="rows not checked"
  if wait_login 300; then
    recovered=1
    recoveries=$((recoveries + 1))
    if check_rows; then rows_text="rows $rows_found/$rows_expected"; else rows_text="rows: the database could not be asked"; fi
    commit_rows
    check_text="port open after $(secs "$ready_ms") s, login page after $(secs "$login_ms") s"
  else
    f="$(fatal_text)"
    check_text="NO LOGIN PAGE: ${f:-${login_note:-the shell ended without a dialog}}"
  fi
  close_shell
  count_orphans

  printf 'round %2d/%d  %-10s %-8s  %s -> %s\n' "$r" "$rounds" "$victim" "$moment" "$kill_at" "$outcome"
  printf '            next start: %s, %s, %s, orphans %d\n' "$check_text" "$rows_text" "$close_how" "$round_orphans"
  printf '%s' "$orphan_report"
  if [ "$recovered" = 0 ] || [ "$round_orphans" -gt 0 ] || [[ "$rows_text" == rows\ [0-9]* && "$rows_found" -lt "$rows_expected" ]]; then
    failed_rounds+=("$r")
    if [ -n "$fault_stderr" ]; then echo "      the faulty start's stderr:"; sed 's/^/      | /' <<<"$fault_stderr"; fi
    echo "      the faulty start's log:"
    log_tail 12 "$fault_log_from"
    echo "      the next start's log:"
    log_tail 15
  fi
done

# A last look at the rows committed by the last round's start.
start_shell
if wait_login 300 && check_rows; then final_rows="$rows_found/$rows_expected"; else final_rows="not checked (no start)"; fi
close_shell
count_orphans
printf '%s' "$orphan_report"

echo
echo "rounds:      $rounds"
echo "recoveries:  $recoveries/$rounds"
echo "orphans:     $orphans"
echo "rows lost:   $rows_lost (final check $final_rows; commits that failed: $commit_failures)"
echo "seed:        $seed"
[ ${#failed_rounds[@]} -eq 0 ] || echo "failed rounds: ${failed_rounds[*]}"
[ ${#slow_rounds[@]} -eq 0 ] || echo "rounds with 30 s or more from the kill to the shell's reaction: ${slow_rounds[*]}"
[ ${#missed_rounds[@]} -eq 0 ] || echo "rounds whose victim had already ended: ${missed_rounds[*]}"
[ "$recoveries" = "$rounds" ] && [ "$orphans" = 0 ] && [ "$rows_lost" = 0 ]
