#!/usr/bin/env bash
# Load on the development core over loopback with wrk: ready, hash, save and fetch over
# many connections for a bounded time (mix.lua). Passes when no request failed, no answer
# belonged to another request, and the plug-in's bytes and blocks in use are back at
# their level before the load once it has ended. Prints requests per second and the
# latency percentiles of each route.
#
#   devcore_load.sh DEVCORE PLUGIN [SECONDS [CONNECTIONS]]
set -uo pipefail
devcore=$1
plugin=$2
seconds=${3:-20}
connections=${4:-32}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
failures=0
# shellcheck source=core.sh
source "$here/core.sh"

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

start_core "$devcore" "$plugin" || exit 1
write_hashes "$work/hashes.lua" load

# Bytes and blocks in use, as "BYTES BLOCKS".
in_use() {
  local json
  json=$(curl -s -m 5 "$base/devcore/memory")
  echo "$(grep -o '"bytesInUse":[0-9]*' <<<"$json" | cut -d: -f2) $(grep -o '"blocksInUse":[0-9]*' <<<"$json" | cut -d: -f2)"
}

load() {  # duration, tag, output file
  wrk -t "$connections" -c "$connections" -d "$1" --timeout 10s -s "$here/mix.lua" "$address" -- \
    "$authorization" "$work/hashes.lua" "$2" >"$3" 2>&1
}

# A short warm-up first: the core's worker threads and the plug-in's first-use state
# are in place before the level is taken.
load 2s warm "$work/warm.txt" || fail "the warm-up did not run: $(cat "$work/warm.txt")"
sleep 1
initial=$(in_use)
load "${seconds}s" "run$$" "$work/load.txt" || fail "wrk did not run: $(cat "$work/load.txt")"
after=""
for _ in $(seq 1 50); do  # requests that wrk gave up at its deadline may still be finishing
  after=$(in_use)
  [ "$after" = "$initial" ] && break
  sleep 0.2
done

echo "wrk: $connections connections, ${seconds}s"
grep -E '^(route|errors|mismatch)' "$work/load.txt"
echo "plug-in in use before the load: ${initial% *} bytes in ${initial#* } blocks; after: ${after% *} bytes in ${after#* } blocks"

grep -q '^errors connect 0 read 0 write 0 status 0 timeout 0$' "$work/load.txt" || fail "requests failed"
grep -q '^mismatches 0$' "$work/load.txt" || fail "answers did not match their requests"
for route in ready hash save fetch; do
  answers=$(grep -E "^route $route " "$work/load.txt" | awk '{print $4}')
  [ "${answers:-0}" -gt 0 ] || fail "no answers for $route"
done
[ "$after" = "$initial" ] || fail "the plug-in's memory in use did not return to its level before the load"
# An answer that waits for the client's delayed ACK (Nagle's algorithm on a keep-alive
# connection) takes 40 ms at least: the ready route, which does no work, stays below.
p50=$(grep -E '^route ready ' "$work/load.txt" | sed -E 's/.*p50 +([0-9]+)\..*/\1/')
[ "${p50:-99}" -lt 40 ] || fail "the ready route's median latency is ${p50} ms"
kill -0 "$core_pid" 2>/dev/null || fail "the core is gone"

[ "$failures" = 0 ] && echo "load passed" || echo "$failures load checks failed"
exit $((failures > 0))
