#!/usr/bin/env bash
# Faults around the development core, driven over HTTP as a client drives it: the
# preference server down, slow beyond the service's 5 s, answering garbage, answering a
# huge body, closing mid-answer; resource publishers sending payloads of the wrong kinds;
# resources deleted and recreated while requests run. Each case prints the service's
# answer, and every save that a server acknowledged is found again by the next fetch.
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

# request METHOD PATH [BODY] -> "STATUS BODY"; the body cut to 300 characters.
request() {
  local method=$1 path=$2 body=${3:-}
  local args=(-s -m 60 -o "$work/body" -w '%{http_code}' -X "$method")
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
  local status
  status=$(curl "${args[@]}" "$base$path")
  echo "$status $(head -c 300 "$work/body")"
}
put_document() { request PUT /pex-player-preferences/v1/preference "{\"type\":\"$1\",\"version\":\"1\",\"data\":\"$2\"}"; }
save() {  # type, data -> $answer; a 200 is remembered as acknowledged
  answer=$(put_document "$1" "$2")
  if [ "${answer%% *}" = 200 ]; then acknowledged+=("$1|$2"); fi
}
fetch() { request GET "/pex-player-preferences/v1/preference/$1"; }
data_of() { grep -o '"data":"[^"]*"' <<<"$1" | cut -d'"' -f4; }
ready() { request GET /pex-player-preferences/v1/player-preferences-ready; }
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

# --- The stand-in server down and back -------------------------------------------------
start_server 0
port=${server_url##*:}
mkdir -p "$work/core"
$emulator "$devcore" --port 0 --run-dir "$work/core" --plugin "$plugin" --server-url "$server_url" \
  --ca-file "$(sed -n 's/^certificate *//p' "$work/server.out")" --server-token "$token" >"$work/core/out.txt" 2>&1 &
core_pid=$!
pids+=("$core_pid")
wait_for "$work/core/local-api.url" http || { echo "the core did not start:"; cat "$work/core/out.txt"; exit 1; }
base=$(cat "$work/core/local-api.url")
for _ in $(seq 1 150); do
  [ "$(ready)" = "200 true" ] && break
  sleep 0.2
done
if [ "$(ready)" != "200 true" ]; then
  echo "FAIL: the service does not become ready; the core's output:"
  tail -n 60 "$work/core/out.txt"
  exit 1
fi
for path in pex-login/v1/session pex-platform-config/v1/namespaces/LoginDataPacket/platformId \
  pex-platform-config/v1/namespaces/PlayerPreferences kta-auth/v1/authorization/access-token; do
  request GET "/devcore/resources/$path" | cut -d' ' -f2- >"$work/$(tr / _ <<<"$path").json"
done
restore() {  # every resource back as the settings gave it
  local path
  for path in pex-login/v1/session pex-platform-config/v1/namespaces/LoginDataPacket/platformId \
    pex-platform-config/v1/namespaces/PlayerPreferences kta-auth/v1/authorization/access-token; do
    request PUT "/devcore/resources/$path" "$(cat "$work/$(tr / _ <<<"$path").json")" >/dev/null
  done
}

save kept-1 volume=7
check "a save before the faults is acknowledged" 200 "${answer%% *}"
stop "$server_pid"
down=$(fetch kept-1)
echo "server down, fetch -> $down"
check "server down: the fetch answers 500" 500 "${down%% *}"
contains "with the connection failure" "Failed; url: $server_url/playerPref/v1/getPreference/2001/DEV1/kept-1/ - '" "$down"
save kept-down volume=1
echo "server down, save -> $answer"
check "server down: the save answers 500" 500 "${answer%% *}"
start_server "$port"
check "the server is back on its port" "$port" "${server_url##*:}"
check "a save refused while the server was down is not there" 404 "$(fetch kept-down | cut -d' ' -f1)"
nothing_lost kept- "the restarted stand-in server"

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

# --- Outside requests over http and https only --------------------------------------------
# libcurl goes wherever a URL's scheme leads (local files, gopher, dict or mail to any
# listener). Whatever reaches the core with another scheme is refused before connecting;
# the fault server's port stands in for such a listener.
fault normal
listener=127.0.0.1:${fault_url##*:}
while IFS='|' read -r scheme endpoint; do
  check "a $scheme endpoint is published" 204 "$(configure "$endpoint" false)"
  answer=$(fetch fault-base)
  echo "$scheme endpoint, fetch -> $answer"
  [ "${answer%% *}" != 200 ] && echo "ok: $scheme endpoint: the fetch fails" || fail "$scheme endpoint: the fetch answered $answer"
  # Every request the plug-in sent there was refused by the core without an answer.
  sent=$(grep -cF "[http] GET $endpoint/" "$work/core/devcore.log")
  check "every $scheme request is refused by the core ($sent sent)" "$sent" \
    "$(grep -F "[http] GET $endpoint/" "$work/core/devcore.log" |
      grep -F -e "-> no answer: Protocol \"$scheme\"" | grep -cF disabled)"
done <<EOF
file|file://$work
ftp|ftp://$listener
gopher|gopher://$listener
dict|dict://$listener
smtp|smtp://$listener
telnet|telnet://$listener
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
nothing_lost kept- "the stand-in server after the faults"

# --- Resources of the wrong kinds -------------------------------------------------------
while IFS='|' read -r path body; do
  [ -z "$path" ] && continue
  put=$(request PUT "/devcore/resources/$path" "$body")
  state=$(ready)
  echo "PUT $path $body -> ${put%% *}; ready -> $state"
  case "$body" in '{oops') check "a body that is not JSON is refused" 400 "${put%% *}" ;;
    *) check "published: $path $body" 204 "${put%% *}" ;; esac
  case "$state" in "200 true" | "200 false") ;; *) fail "the core answers the ready route with [$state]" ;; esac
  restore
done <<'EOF'
pex-login/v1/session|"oops"
pex-login/v1/session|42
pex-login/v1/session|[1,2]
pex-login/v1/session|null
pex-login/v1/session|{"state":7,"summonerId":"x","accountId":[]}
pex-login/v1/session|{"state":"SUCCEEDED","summonerId":-1,"accountId":1e300}
pex-login/v1/session|{"state":"SUCCEEDED","summonerId":5,"accountId":2001,"idToken":{"a":1}}
pex-platform-config/v1/namespaces/LoginDataPacket/platformId|{"a":1}
pex-platform-config/v1/namespaces/LoginDataPacket/platformId|12
pex-platform-config/v1/namespaces/LoginDataPacket/platformId|[]
pex-platform-config/v1/namespaces/PlayerPreferences|"text"
pex-platform-config/v1/namespaces/PlayerPreferences|{"Enabled":"yes","ServiceEndpoint":42}
pex-platform-config/v1/namespaces/PlayerPreferences|{"Enabled":true,"ServiceEndpoint":["x"],"Version":7,"EnforceHttps":"no","Retries":"many"}
pex-platform-config/v1/namespaces/PlayerPreferences|null
kta-auth/v1/authorization/access-token|5
kta-auth/v1/authorization/access-token|{"token":{"x":1}}
kta-auth/v1/authorization/access-token|{"token":null}
pex-login/v1/session|{oops
EOF
check "ready again with every resource restored" "200 true" "$(ready)"
nothing_lost kept- "the stand-in server after the odd resources"

# --- Resources deleted and recreated while requests run ---------------------------------
churn() {
  local path
  for _ in $(seq 1 6); do
    for path in pex-login/v1/session pex-platform-config/v1/namespaces/PlayerPreferences \
      pex-platform-config/v1/namespaces/LoginDataPacket/platformId kta-auth/v1/authorization/access-token; do
      request DELETE "/devcore/resources/$path" >/dev/null
      request PUT "/devcore/resources/$path" "$(cat "$work/$(tr / _ <<<"$path").json")" >/dev/null
    done
  done
  touch "$work/churn.done"
}
churn &
churn_pid=$!
pids+=("$churn_pid")
declare -A statuses=()
churned=()
i=0
while [ ! -e "$work/churn.done" ] || [ "$i" -lt 10 ]; do
  i=$((i + 1))
  answer=$(put_document "churn-$i" "round=$i")
  statuses["save ${answer%% *}"]=$((${statuses["save ${answer%% *}"]:-0} + 1))
  [ "${answer%% *}" = 200 ] && churned+=("churn-$i|round=$i")
  answer=$(fetch "churn-$i")
  statuses["fetch ${answer%% *}"]=$((${statuses["fetch ${answer%% *}"]:-0} + 1))
done
wait "$churn_pid"
restore
for key in "${!statuses[@]}"; do echo "during the churn: $key answered ${statuses[$key]} times"; done
for key in "${!statuses[@]}"; do
  case "${key#* }" in 200 | 204 | 401 | 404 | 500) ;; *) fail "during the churn a request answered ${key#* }" ;; esac
done
check "ready after the churn" "200 true" "$(ready)"
# Where each acknowledged save went: never to account 0 (a save while logged out is
# refused with 401); one made while the platform id was deleted goes out with an empty
# one, as the service sends it, and is stored all the same.
elsewhere=0
for entry in "${churned[@]}"; do
  type=${entry%%|*}
  data=${entry#*|}
  row=$(sqlite3 -readonly "$work/server/preferences.sqlite3" \
    "SELECT account || '|' || platform || '|' || hash FROM preferences WHERE type = '$type'")
  if [ "${row##*|}" != "$(printf '%s' "$data" | sha256sum | cut -d' ' -f1)" ]; then
    fail "the acknowledged save $type is not stored with its data: [$row]"
  elif [ "${row%%|*}" = 0 ]; then
    fail "the acknowledged save $type was stored for account 0: [$row]"
  elif [ "${row%|*}" != "2001|DEV1" ]; then
    elsewhere=$((elsewhere + 1))
  else
    acknowledged+=("$entry")
  fi
done
echo "during the churn: ${#churned[@]} saves acknowledged, $elsewhere of them without a platform id"
nothing_lost churn- "the stand-in server after the churn"

# --- Accounts, tokens and overrides ---------------------------------------------------
stored_for() {  # type -> "account|platform" of its row on the stand-in server
  sqlite3 -readonly "$work/server/preferences.sqlite3" \
    "SELECT account || '|' || platform FROM preferences WHERE type = '$1'"
}
rows_before=$(sqlite3 -readonly "$work/server/preferences.sqlite3" "SELECT count(*) FROM preferences")
request DELETE /devcore/resources/pex-login/v1/session >/dev/null
check "logged out: a save answers 401" "401" "$(put_document acct-out v=1 | cut -d' ' -f1)"
contains "logged out: a fetch answers 401, no signed-in account" "401 {" "$(fetch kept-1)"
contains "with its message" "No signed-in account" "$(fetch kept-1)"
check "logged out: nothing reached the server" "$rows_before" \
  "$(sqlite3 -readonly "$work/server/preferences.sqlite3" "SELECT count(*) FROM preferences")"
check "no row for account 0" 0 \
  "$(sqlite3 -readonly "$work/server/preferences.sqlite3" "SELECT count(*) FROM preferences WHERE account = 0")"
restore
request PUT /devcore/resources/pex-login/v1/session \
  '{"state":"SUCCEEDED","summonerId":7,"accountId":3003,"idToken":"id-3003"}' >/dev/null
save acct-switch v=2
check "another account while signed in: the save is acknowledged" 200 "${answer%% *}"
check "and stored for the new account" "3003|DEV1" "$(stored_for acct-switch)"
restore
request PUT /devcore/resources/kta-auth/v1/authorization/access-token '{"token":"tok\r\nX-Injected: yes"}' >/dev/null
injected=$(fetch kept-1)
echo "an access token holding CR LF, fetch -> $injected"
contains "it counts as absent: the id token goes instead, which the server refuses" "STATUS: '401'" "$injected"
restore
check "ready again" "200 true" "$(ready)"
for body in '{"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"file:///etc"}' \
  '{"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"gopher://127.0.0.1:70"}' \
  '{"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"ftp://127.0.0.1"}' \
  "{\"Enabled\":true,\"ServiceEndpoint\":\"$server_url\",\"Version\":\"v1/getPreference/3003/DEV1/acct-switch/?\"}"; do
  refused=$(request POST /pex-player-preferences/v1/player-preferences-endpoint-override "$body")
  echo "override $body -> $refused"
  check "the override is refused: $body" 400 "${refused%% *}"
done
check "still ready after the refused overrides" "200 true" "$(ready)"
nothing_lost kept- "the stand-in server after the refused overrides"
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
