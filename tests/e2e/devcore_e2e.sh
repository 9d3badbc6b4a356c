#!/usr/bin/env bash
# The development core as a separate process, driven over HTTP as a client drives it:
# start-up, the private address file, loopback, credentials, readiness, save and fetch
# through the stand-in server, the server's documents as the core shows them, hashes,
# the live event stream, telemetry, an unreachable server and a clean stop on SIGTERM.
# What needs no process of its own (odd resources, churn, accounts, event naming) is
# tested in devcore_scenario_tests.
#
#   devcore_e2e.sh DEVCORE PLUGIN [EMULATOR]
set -uo pipefail
devcore=$1
plugin=$2
emulator=${3:-}
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

# Starts a core in run directory $1 with extra arguments; waits for its address file.
start_core() {
  local dir=$1; shift
  mkdir -p "$dir"
  $emulator "$devcore" --port 0 --run-dir "$dir" --plugin "$plugin" "$@" >"$dir/out.txt" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do
    [ -s "$dir/local-api.url" ] && return 0
    sleep 0.2
  done
  echo "the core did not start:"; cat "$dir/out.txt"; return 1
}

start_core "$work/a" || exit 1
base=$(cat "$work/a/local-api.url")
check "address file is private" "600" "$(stat -c %a "$work/a/local-api.url")"
port=${base##*:}
contains "listens on loopback only" "127.0.0.1" "$(grep -o 'http://127.0.0.1:[0-9]*' "$work/a/out.txt" | head -1)"

wait_ready "$work/a/out.txt" || exit 1

document='{"volume": 7, "name": "dev"}'
saved=$(request PUT /pex-player-preferences/v1/preference \
  "{\"type\":\"game cfg\",\"version\":\"3\",\"data\":$(printf '%s' "$document" | sed 's/["\\]/\\&/g; s/^/"/; s/$/"/')}")
check "save answers 200" "200" "${saved%% *}"
hash=$(printf '%s' "$saved" | grep -o '"hash":"[0-9a-f]*"' | cut -d'"' -f4)
fetched=$(request GET "/pex-player-preferences/v1/preference/game%20cfg")
check "fetch answers 200" "200" "${fetched%% *}"
contains "fetch returns the saved document" '"data":"{\"volume\": 7, \"name\": \"dev\"}"' "$fetched"
contains "fetch returns the saved version" '"version":"3"' "$fetched"
check "fetch with the current hash answers 304" "304" "$(request GET "/pex-player-preferences/v1/preference/game%20cfg?hash=$hash" | cut -d' ' -f1)"
listed=$(request GET "/devcore/documents?type=game+cfg")
contains "the core lists the saved document" '"total":1,' "$listed"
contains "with its address and verified hash" '"path":"2001/DEV1/game%20cfg","hashVerified":true' "$listed"
shown=$(request GET /devcore/documents/2001/DEV1/game%20cfg)
contains "the core shows it decoded" '"data":"{\"volume\": 7, \"name\": \"dev\"}"' "$shown"
contains "its stored hash is the save's" "\"hash\":\"$hash\"" "$shown"
check "a bad limit is the caller's fault" '400 {"message":"limit must be a whole number from 1 to 200"}' \
  "$(request GET '/devcore/documents?limit=500')"
check "a document the core deletes is gone" "204" "$(request DELETE /devcore/documents/2001/DEV1/game%20cfg | cut -d' ' -f1)"
check "from the plug-in's fetch too" "404" "$(request GET "/pex-player-preferences/v1/preference/game%20cfg" | cut -d' ' -f1)"
notfound=$(request GET /pex-player-preferences/v1/preference/never-saved)
check "an unknown type answers 404" "404" "${notfound%% *}"
contains "with its message" "The user has no saved data" "$notfound"

text='some text to hash'
expected=$(printf '%s' "$text" | sha256sum | cut -d' ' -f1)
check "hash matches sha256sum" "200 \"$expected\"" "$(request POST /pex-player-preferences/v1/hash "\"$text\"")"
check "a YAML body is read" "200 \"$expected\"" "$(request POST /pex-player-preferences/v1/hash "\"$text\"" application/x-yaml)"
unsupported=$(request POST /pex-player-preferences/v1/hash "$text" text/plain)
check "an unsupported body is the caller's fault" "400" "${unsupported%% *}"

noauth=http://127.0.0.1:$port
for path in /pex-player-preferences/v1/player-preferences-ready /devcore/resources /devcore/events /devcore/telemetry \
  /devcore/exported-api /devcore/console/ /devcore/log /devcore/memory /devcore/documents; do
  check "no credentials: 401 for $path" "401" "$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$noauth$path")"
  check "wrong credentials: 401 for $path" "401" "$(curl -s -m 10 -o /dev/null -w '%{http_code}' -u devcore:wrong "$noauth$path")"
done

# Resource bodies are bounded: 1 MiB is taken, a byte more is 413, and a PUT that
# announces more (or no length at all) is answered from its head, its body never sent.
printf '"%s"' "$(head -c $(((1 << 20) - 2)) /dev/zero | tr '\0' a)" >"$work/at-limit.json"
put_large() {  # extra curl arguments...
  curl -s -m 5 -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Type: application/json' "$@" \
    "$base/devcore/resources/e2e/large"
}
check "a resource body of 1 MiB is taken" "204" "$(put_large --data-binary @"$work/at-limit.json")"
printf ' ' >>"$work/at-limit.json"
check "a byte more is too large" "413" "$(put_large --data-binary @"$work/at-limit.json")"
check "10 MiB announced is refused before it is sent" "413" "$(put_large -H 'Content-Length: 10485760' --data-binary x)"
check "a chunked body is refused before it is sent" "411" "$(put_large -H 'Transfer-Encoding: chunked' --data-binary x)"
check "no credentials and 10 MiB announced: 401 before it is sent" "401" \
  "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Length: 10485760' --data-binary x "$noauth/devcore/resources/e2e/large")"
check "the large resource goes" "204" "$(request DELETE /devcore/resources/e2e/large | cut -d' ' -f1)"

# Live events: a disabled configuration publishes the ready resource as false.
curl -s -N -m 20 "$base/devcore/events" >"$work/events.txt" &
pids+=($!)
sleep 1
check "a disabled configuration is accepted" "204" "$(request PUT /devcore/resources/pex-platform-config/v1/namespaces/PlayerPreferences '{"Enabled":false,"ServiceEndpoint":"https://127.0.0.1:1"}' | cut -d' ' -f1)"
check "a logout is accepted" "204" "$(request DELETE /devcore/resources/pex-login/v1/session | cut -d' ' -f1)"
check "not ready after the logout" "200 false" "$(request GET /pex-player-preferences/v1/player-preferences-ready)"
sleep 1
contains "the ready resource turns false in the event stream" \
  '"name":"OnJsonApiEvent_pex-player-preferences_v1_player-preferences-ready","payload":{"data":false' "$(cat "$work/events.txt")"
contains "the logout is in the event stream" '"uri":"/pex-login/v1/session","eventType":"Delete"' "$(cat "$work/events.txt")"

telemetry=$(request GET /devcore/telemetry)
contains "telemetry arrives" '"name":"player_preferences__game_settings"' "$telemetry"
contains "with its fields" '"type":"SAVE_SUCCESS"' "$telemetry"
contains "a fetch's fields" '"type":"RECEIVE_SUCCESS"' "$telemetry"
received=$(grep -o '"received":[0-9]*' <<<"$telemetry" | cut -d: -f2)
check "the store says it keeps the latest 10,000 and has dropped none of the $received" \
  "200 {\"capacity\":10000,\"received\":$received,\"dropped\":0,\"events\":[" \
  "$(grep -o '^200 {"capacity":[0-9]*,"received":[0-9]*,"dropped":[0-9]*,"events":\[' <<<"$telemetry")"
check "it keeps every one it received" "$received" "$(grep -o '"time":' <<<"$telemetry" | wc -l)"
contains "the exported table is served" '"name":"GetPexPlayerPreferencesV1PreferenceByType"' "$(request GET /devcore/exported-api)"

password=$(sed -E 's#http://[^:]*:([^@]*)@.*#\1#' <<<"$base")
if grep -rq "$password" "$work/a/out.txt" "$work/a/devcore.log"; then
  fail "the password appears in the output or the log"
else
  echo "ok: the password is never logged"
fi

# A clean stop: the ready resource is withdrawn and the core exits 0.
kill -TERM "${pids[0]}"
wait "${pids[0]}"
check "SIGTERM ends the core with 0" "0" "$?"
contains "the ready resource is withdrawn" "player-preferences-ready deleted" "$(cat "$work/a/out.txt")"
contains "the memory statistics are printed" "memory after shutdown" "$(cat "$work/a/out.txt")"

# With no preference server to reach, a fetch fails with the connection message.
start_core "$work/b" --server-url https://127.0.0.1:9 --ca-file /dev/null || exit 1
base=$(cat "$work/b/local-api.url")
wait_ready "$work/b/out.txt" || exit 1
down=$(request GET /pex-player-preferences/v1/preference/abc)
check "an unreachable server answers 500" "500" "${down%% *}"
contains "with the connection message" "Failed; url: https://127.0.0.1:9/playerPref/v1/getPreference/" "$down"
contains "without an embedded server the core holds no documents" "404 {\"message\":\"this core embeds no preference server" \
  "$(request GET /devcore/documents)"

[ "$failures" = 0 ] && echo "all end-to-end checks passed" || echo "$failures end-to-end checks failed"
exit $((failures > 0))
