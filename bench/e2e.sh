#!/usr/bin/env bash
# End-to-end figures of the main job: the development core (plug-in, local API, embedded
# stand-in server) under wrk over loopback, each route alone and the mix, at 1, 16 and 64
# connections, beside the bare handler of the same HTTP server (bare_server) in the
# same run. Every answer is checked against its request (tests/load/mix.lua); a run with
# errors or mismatched answers is marked. Prints one table: requests per second, p50 and
# p99 of each row, the plug-in's bytes in use before and after each row, and the cores
# kept busy by the server process (the core with its embedded stand-in server, or the
# bare handler) and by the whole machine, wrk included.
#
#   bench/e2e.sh DEVCORE PLUGIN BARE_SERVER [SECONDS]
#
# CORE_EMULATOR (qemu-i386 for the 32-bit build) runs the core and the bare handler.
set -uo pipefail
devcore=$1
plugin=$2
bare=$3
seconds=${4:-10}
here=$(cd "$(dirname "$0")" && pwd)
mix="$here/../tests/load/mix.lua"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../tests/load/core.sh
source "$here/../tests/load/core.sh"
${CORE_EMULATOR:+"$CORE_EMULATOR"} "$bare" --port-file "$work/bare.port" >/dev/null 2>&1 &
bare_pid=$!
pids+=("$bare_pid")
start_core "$devcore" "$plugin" || exit 1
for _ in $(seq 1 300); do
  [ -s "$work/bare.port" ] && break
  sleep 0.2
done
bare_address=http://127.0.0.1:$(cat "$work/bare.port")
write_hashes "$work/hashes.lua" bench
in_use() { curl -s -m 5 "$base/devcore/memory" | grep -o '"bytesInUse":[0-9]*' | cut -d: -f2; }

# CPU time in clock ticks: of one process (user and system), and of the whole machine
# (busy and all), so that a row says how many cores the server and the machine kept busy.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
machine() { awk '/^cpu /{print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8; exit}' /proc/stat; }
hz=$(getconf CLK_TCK)

# One row: name, target address, server pid, connections, routes, data bytes ("" for the
# default).
run=0
row() {
  local name=$1 target=$2 server=$3 connections=$4 routes=$5 bytes=$6 out="$work/row.txt" before after
  run=$((run + 1))
  # A short warm-up on the same connections, then the level is taken.
  wrk -t "$connections" -c "$connections" -d 1s --timeout 10s -s "$mix" "$target" -- \
    "$authorization" "$work/hashes.lua" "warm$run" "$routes" $bytes >/dev/null 2>&1
  sleep 1  # requests wrk gave up at its deadline may still be finishing
  before=$(in_use)
  local t0 m0 w0 t1 m1 w1
  t0=$(ticks "$server")
  m0=$(machine)
  w0=$(date +%s.%N)
  wrk -t "$connections" -c "$connections" -d "${seconds}s" --timeout 10s -s "$mix" "$target" -- \
    "$authorization" "$work/hashes.lua" "b$run" "$routes" $bytes >"$out" 2>&1
  t1=$(ticks "$server")
  m1=$(machine)
  w1=$(date +%s.%N)
  # Cores kept busy by the server process and by the whole machine (wrk included).
  local cpu
  cpu=$(awk -v t0="$t0" -v t1="$t1" -v m0="$m0" -v m1="$m1" -v w0="$w0" -v w1="$w1" -v hz="$hz" -v n="$(nproc)" 'BEGIN {
    split(m0, a, " "); split(m1, b, " ");
    printf "%.2f/%.2f", (t1 - t0) / hz / (w1 - w0), n * (b[1] - a[1]) / (b[2] - a[2]) }')
  for _ in $(seq 1 50); do
    after=$(in_use)
    [ "$after" = "$before" ] && break
    sleep 0.2
  done
  local flag=""
  grep -q '^errors connect 0 read 0 write 0 status 0 timeout 0$' "$out" || flag="$flag errors"
  grep -q '^mismatches 0$' "$out" || flag="$flag MISMATCHES"
  [ "$after" = "$before" ] || flag="$flag memory"
  local total=0 route
  for route in ${routes//,/ }; do
    total=$(awk -v t="$total" -v r="$route" '$1 == "route" && $2 == r {printf "%.1f", t + $5}' "$out")
  done
  for route in ${routes//,/ }; do
    grep -E "^route $route " "$out" | awk -v n="$name" -v c="$connections" -v t="$total" -v b="$before" -v a="$after" \
      -v f="$flag" -v u="$cpu" '{printf "%-22s %5d  %-6s %10.1f %10.1f %9.2f %9.2f %9s %9s %10s %s\n", n, c, $2, $5, t, $7, $10, b, a, u, f}'
  done
}

printf '%-22s %5s  %-6s %10s %10s %9s %9s %9s %9s %10s\n' scenario conns route "req/s" "all req/s" "p50 ms" "p99 ms" \
  "in use" "after" "cpu srv/all"
for connections in 1 16 64; do
  row "bare handler (peer)" "$bare_address" "$bare_pid" "$connections" ready ""
  row "ready alone" "$address" "$core_pid" "$connections" ready ""
  row "hash alone" "$address" "$core_pid" "$connections" hash ""
  row "save alone" "$address" "$core_pid" "$connections" save ""
  row "fetch 1 KB alone" "$address" "$core_pid" "$connections" fetch 1024
  row "mix" "$address" "$core_pid" "$connections" ready,hash,save,fetch ""
done
kill -0 "$core_pid" 2>/dev/null || echo "FAIL: the core is gone"
