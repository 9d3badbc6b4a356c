#!/usr/bin/env bash
# Faults of a server process beside the development core, driven over HTTP as a client
# drives it: a server slow beyond the service's 5 s, answering garbage, a huge body, a
# body over the 64 MiB read or a decompression bomb, closing mid-answer, answering 503,
# gone; endpoints of other schemes, or with a query, fragment or user part, refused by the
# plug-in; no bearer token over http. Each case prints the service's answer,
# and every save that a server acknowledged is found again by the next fetch. The stand-in
# server down and back, odd resources, churn and accounts are tested in
# devcore_scenario_tests.
#
#   devcore_faults.sh DEVCORE PLUGIN PREFSERVER FAULT_SERVER [EMULATOR]
set -uo pipefail
devcore=$1
plugin=$2
prefserver=$3
faultserver=$4
emulator=${5:-}
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
token=fault-test-token
acknowledged=()  # "type|data" of every save a server answered with 200
wait_for() {  # file, pattern
  for _ in $(seq 1 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

start_server() {  # port (0: any) -> server_url, server_pid
  : >"$work/server.out"
  $emulator "$prefserver" --run-dir "$work/server" --port "$1" --token "$token" >"$work/server.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_for "$work/server.out" '^preference server' || { echo "the stand-in server did not start"; exit 1; }
  server_url=$(grep -o 'https://127.0.0.1:[0-9]*' "$work/server.out" | head -1)
}
stop() {  # pid
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

put_document() { request PUT /pex-player-preferences/v1/preference "{\"type\":\"$1\",\"version\":\"1\",\"data\":\"$2\"}"; }
save() {  # type, data -> $answer; a 200 is remembered as acknowledged
  answer=$(put_document "$1" "$2")
  if [ "${answer%% *}" = 200 ]; then acknowledged+=("$1|$2"); fi
}
fetch() { request GET "/pex-player-preferences/v1/preference/$1"; }
data_of() { grep -o '"data":"[^"]*"' <<<"$1" | cut -d'"' -f4; }
in_use() { request GET /devcore/memory | grep -o '"bytesInUse":[0-9]*' | cut -d: -f2; }
configure() {  # service endpoint, enforce https
  request PUT /devcore/resources/pex-platform-config/v1/namespaces/PlayerPreferences \
    "{\"Enabled\":true,\"ServiceEndpoint\":\"$1\",\"Version\":\"v1\",\"EnforceHttps\":$2}" | cut -d' ' -f1
}
# Every acknowledged save of `prefix` is found with its data by a fetch.
nothing_lost() {  # prefix, where
  local entry type data answer lost=0
  for entry in "${acknowledged[@]}"; do
    type=${entry%%|*}
    data=${entry#*|}
    case "$type" in "$1"*) ;; *) continue ;; esac
    answer=$(fetch "$type")
    if [ "${answer%% *}" != 200 ] || [ "$(data_of "$answer")" != "$data" ]; then
      fail "the acknowledged save $type is not found on $2: $answer"
      lost=$((lost + 1))
    fi
  done
  [ "$lost" = 0 ] && echo "ok: every acknowledged save of $1 is found on $2"
}
timed() {  # command... -> "SECONDS ANSWER"
  local started=$SECONDS answer
  answer=$("$@")
  echo "$((SECONDS - started)) $answer"
}

start_server 0
port=${server_url##*:}
mkdir -p "$work/core"
$emulator "$devcore" --port 0 --run-dir "$work/core" --plugin "$plugin" --server-url "$server_url" \
  --ca-file "$(sed -n 's/^certificate *//p' "$work/server.out")" --server-token "$token" >"$work/core/out.txt" 2>&1 &
core_pid=$!
pids+=("$core_pid")
wait_for "$work/core/local-api.url" http || { echo "the core did not start:"; cat "$work/core/out.txt"; exit 1; }
base=$(cat "$work/core/local-api.url")
wait_ready "$work/core/out.txt" || exit 1
# --- A misbehaving server ----------------------------------------------------------------
$emulator "$faultserver" --port-file "$work/fault.port" >"$work/fault.out" 2>&1 &
fault_pid=$!
pids+=("$fault_pid")
wait_for "$work/fault.port" '^[0-9]' || { echo "the fault server did not start"; exit 1; }
fault_url=http://127.0.0.1:$(cat "$work/fault.port")
fault() { curl -s -m 10 -o /dev/null -X PUT --data-binary '' "$fault_url/fault/$1"; }
check "an http endpoint is accepted without https enforced" 204 "$(configure "$fault_url" false)"
check "still ready" "200 true" "$(ready)"
save fault-base volume=3
check "a save on the fault server is acknowledged" 200 "${answer%% *}"
fetch_url="$fault_url/playerPref/v1/getPreference/2001/DEV1/fault-base/"

fault slow
slow=$(timed fetch fault-base)
echo "slow server, fetch -> $slow"
seconds=${slow%% *}
slow=${slow#* }
check "slow server: the fetch answers 500" 500 "${slow%% *}"
contains "after the timeout" "Failed; url: $fetch_url - 'Operation timed out after" "$slow"
[ "$seconds" -ge 4 ] && [ "$seconds" -le 15 ] && echo "ok: the fetch gave up after about 5 s ($seconds s)" ||
  fail "the fetch gave up after $seconds s"
save fault-slow volume=4
echo "slow server, save -> $answer"
check "slow server: the save answers 500" 500 "${answer%% *}"

fault garbage
garbage=$(fetch fault-base)
echo "garbage, fetch -> $garbage"
check "garbage: the fetch answers 500" 500 "${garbage%% *}"
contains "as an undecodable answer" "Error deserializing server response: 'Error deserializing json response for GET $fetch_url" "$garbage"
save fault-garbage volume=5
echo "garbage, save -> $answer"
check "garbage: the save answers 500" 500 "${answer%% *}"

fault normal
before=$(in_use)
fault huge
huge=$(fetch fault-base)
echo "16 MiB document, fetch -> ${huge:0:200}"
# Mended: the undecodable data used to be handed out empty with 200.
check "huge document: the fetch answers 502" 502 "${huge%% *}"
contains "as a document that does not inflate" "The document from the server could not be inflated" "$huge"
fault bomb
bomb=$(fetch fault-base)
echo "80 KB that inflate to 80 MiB, fetch -> ${bomb:0:200}"
check "decompression bomb: the fetch answers 502" 502 "${bomb%% *}"
contains "as a document too large" "The document from the server is too large" "$bomb"
fault hugegarbage
huge=$(fetch fault-base)
echo "16 MiB of garbage, fetch -> ${huge:0:200}"
check "huge garbage: the fetch answers 500" 500 "${huge%% *}"
contains "as an undecodable answer" "Error deserializing server response: " "$huge"
fault normal
check "the plug-in's bytes in use are back after the huge answers and the bomb" "$before" "$(in_use)"

# An answer longer than the 64 MiB a client reads: the core refuses it from the length
# its head announces, before the body, and reports no answer, which the service answers
# 500 with the reason. The body comes slower than the service's 5 s timeout allows: the
# reason is the limit's only when nothing of the body is waited for (a chunked one, read
# up to the limit, is CurlTransportTest's). Mended: a 512 MiB answer was read whole and
# made the plug-in peak at 2 GB; and the row, chunked, timed out at 5 s with 44 MB
# received under ThreadSanitizer on a busy machine.
fault giant
giant=$(timed fetch fault-base)
seconds=${giant%% *}
giant=${giant#* }
echo "65 MiB answer, fetch -> ${giant:0:300} (after $seconds s)"
check "an answer over the limit: the fetch answers 500" 500 "${giant%% *}"
contains "with the core's reason" "Failed; url: $fetch_url - 'The answer is larger than 67108864 bytes" "$giant"
fault normal
check "the plug-in's bytes in use are back after the answer over the limit" "$before" "$(in_use)"

fault close
closed=$(fetch fault-base)
echo "closed mid-answer, fetch -> $closed"
check "closed mid-answer: the fetch answers 500" 500 "${closed%% *}"
contains "with the transfer failure" "Failed; url: $fetch_url - 'transfer closed with 99000 bytes remaining to read'" "$closed"
save fault-close volume=6
echo "closed mid-answer, save -> $answer"
check "closed mid-answer: the save answers 500" 500 "${answer%% *}"

fault error
unavailable=$(fetch fault-base)
echo "503, fetch -> $unavailable"
check "503: the fetch answers 500" 500 "${unavailable%% *}"
contains "with the server's status" "STATUS: '503'" "$unavailable"

# --- Endpoints: an http or https URL of a host, port and path ------------------------------
# An endpoint of another scheme (libcurl would read a local file or talk gopher, dict or
# mail to any listener), or one whose query, fragment or user part would move the account
# and platform out of the path, is refused by the plug-in before anything is sent: the
# configuration leaves the service not ready, and an override with it answers 400. The
# fault server's port stands in for a listener. (The core's transport refuses other
# schemes as well: CurlTransportTest.) Mended: these were accepted, the service ready,
# and only the core stopped the other schemes.
fault normal
listener=127.0.0.1:${fault_url##*:}
while IFS='|' read -r name endpoint; do
  check "the $name endpoint is published" 204 "$(configure "$endpoint" false)"
  check "the $name endpoint leaves the service not ready" "200 false" "$(ready)"
  answer=$(fetch fault-base)
  echo "$name endpoint, fetch -> $answer"
  check "nothing was sent to the $name endpoint" 0 "$(grep -cF "[http] GET ${endpoint%%[?#]*}" "$work/core/devcore.log")"
  check "an override to the $name endpoint answers 400" 400 \
    "$(request POST /pex-player-preferences/v1/player-preferences-endpoint-override \
      "{\"Enabled\":true,\"EnforceHttps\":false,\"ServiceEndpoint\":\"$endpoint\"}" | cut -d' ' -f1)"
done <<EOF
file|file://$work
ftp|ftp://$listener
gopher|gopher://$listener
dict|dict://$listener
smtp|smtp://$listener
telnet|telnet://$listener
query|$fault_url/playerPref/v1/savePreference/9999/OTHER?
fragment|$fault_url/playerPref/v1/getPreference/9999/OTHER/game/#
user|http://9999@$listener
EOF
check "back to the fault server" 204 "$(configure "$fault_url" false)"

fault normal
nothing_lost fault- "the fault server"
# Saves that failed late were stored all the same: the service said 500, the data is there.
for type in fault-slow fault-close fault-garbage; do
  echo "after the faults, $type on the server -> $(fetch "$type" | cut -c1-60)"
done
stop "$fault_pid"
gone=$(fetch fault-base)
echo "fault server gone, fetch -> $gone"
check "fault server gone: the fetch answers 500" 500 "${gone%% *}"
contains "with the connection failure" "Failed; url: $fetch_url - '" "$gone"

check "back to the stand-in server" 204 "$(configure "$server_url" true)"
check "ready with the stand-in server" "200 true" "$(ready)"

# Last, as an override is for good: to an http endpoint after the https one, the bearer
# token stays home. Mended: the header built for the https endpoint went out in clear.
$emulator "$faultserver" --port-file "$work/fault2.port" >"$work/fault2.out" 2>&1 &
pids+=($!)
wait_for "$work/fault2.port" '^[0-9]' || { echo "the fault server did not start again"; exit 1; }
fault_url=http://127.0.0.1:$(cat "$work/fault2.port")
check "an override to the http fault server is accepted" 204 \
  "$(request POST /pex-player-preferences/v1/player-preferences-endpoint-override \
    "{\"Enabled\":true,\"EnforceHttps\":false,\"ServiceEndpoint\":\"$fault_url\"}" | cut -d' ' -f1)"
fault headers
headers=$(fetch any)
echo "over http, the fault server received the headers -> $headers"
contains "the request arrived" '"headers":"' "$headers"
case "$headers" in *authorization*) fail "the bearer token went out over http: $headers" ;;
  *) echo "ok: no AUTHORIZATION header over http" ;; esac
fault normal

kill -TERM "$core_pid"
wait "$core_pid"
check "SIGTERM still ends the core with 0" 0 "$?"

[ "$failures" = 0 ] && echo "all fault checks passed" || echo "$failures fault checks failed"
exit $((failures > 0))
