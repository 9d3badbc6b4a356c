#!/usr/bin/env bash
# Security checks of the development core as a separate process: credentials on every
# endpoint, listening on loopback only, deeply nested bodies, and no token or
# AUTHORIZATION value in the log, the output or the telemetry of the whole run. Types and
# platform ids that try to address another server path, SQL text in a type, accounts and
# refused overrides are tested in devcore_scenario_tests.
#
#   devcore_security.sh DEVCORE PLUGIN [EMULATOR]
set -uo pipefail
devcore=$1
plugin=$2
emulator=${3:-}
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

mkdir -p "$work/run"
$emulator "$devcore" --port 0 --run-dir "$work/run" --plugin "$plugin" >"$work/out.txt" 2>&1 &
core_pid=$!
pids+=("$core_pid")
for _ in $(seq 1 300); do
  [ -s "$work/run/local-api.url" ] && break
  sleep 0.2
done
[ -s "$work/run/local-api.url" ] || { echo "the core did not start:"; cat "$work/out.txt"; exit 1; }
base=$(cat "$work/run/local-api.url")
port=${base##*:}
plain=http://127.0.0.1:$port
password=$(sed -E 's#http://[^:]*:([^@]*)@.*#\1#' <<<"$base")

wait_ready "$work/out.txt" || exit 1
# The secrets the run must never log: the access token the settings seeded (the one the
# embedded server accepts) and the login session's id token.
accessToken=$(request GET /devcore/resources/kta-auth/v1/authorization/access-token | grep -o '"token":"[^"]*"' | cut -d'"' -f4)
idToken=$(request GET /devcore/resources/pex-login/v1/session | grep -o '"idToken":"[^"]*"' | cut -d'"' -f4)
[ "${#accessToken}" -ge 16 ] && [ -n "$idToken" ] && echo "ok: the tokens are known" || fail "the tokens were not read"

# Every byte but letters and digits as %XX: what a client sends for a path segment.
encode() {
  local text=$1 out="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case "$c" in [a-zA-Z0-9]) out+=$c ;; *) out+=$(printf '%%%02X' "'$c") ;; esac
  done
  echo "$out"
}
save() {  # type, data -> "STATUS BODY"
  request PUT /pex-player-preferences/v1/preference "{\"type\":\"$1\",\"version\":\"1\",\"data\":\"$2\"}"
}
fetch() { request GET "/pex-player-preferences/v1/preference/$(encode "$1")"; }

# --- The core's endpoints, from its table ------------------------------------------------
# "METHOD EXAMPLE-PATH TABLE-PATH openapi|-" a line.
table=$($emulator "$devcore" --core-endpoints)
[ "$(wc -l <<<"$table")" -ge 10 ] && echo "ok: the core lists its endpoints" || fail "the core's endpoints: [$table]"
# Each is routed: with credentials no method and path of the table falls through to the
# "no such endpoint" answer, or is refused as a method it does not take. Paths with a
# variable part take a made-up one, so that nothing the run holds is changed.
operations=$(request GET /devcore/openapi.json | sed '1s/^[0-9]* //' | awk '
  /^  "paths": \{/ { inPaths = 1; next }
  inPaths && /^  \}/ { inPaths = 0 }
  inPaths && /^    "/ { path = $1; gsub(/[":]/, "", path); print "PATH " path }
  inPaths && /^      "(get|put|post|delete|patch|head|options)": \{/ { m = $1; gsub(/[":]/, "", m); print toupper(m) " " path }')
listed=$(sed -n '/^core endpoints/{N;p}' "$work/out.txt" | grep -o '/devcore/[^, ]*')
while read -r method _ path openapi; do
  probe=$(sed -E 's/\{[^}]*\}/routed-probe/g; s#/$#/routed-probe/v1#' <<<"$path")
  body=
  [ "$method" = PUT ] && body='{}'
  status=$(curl -s -m 2 -o "$work/routed" -w '%{http_code}' -X "$method" -H 'Content-Type: application/json' \
    ${body:+--data-binary "$body"} "$base$probe")
  if [ "$status" = 405 ] || { [ "$status" = 404 ] && grep -q 'No resource or endpoint for' "$work/routed"; }; then
    fail "$method $probe ($path) is not routed: $status $(head -c 200 "$work/routed")"
  fi
  if [ "$openapi" = openapi ]; then
    grep -qx "$method $path" <<<"$operations" || fail "$method $path is not in the OpenAPI document"
  else
    ! grep -qx "PATH $path" <<<"$operations" || fail "$path is in the OpenAPI document without an entry of the table"
  fi
  grep -qx "$(sed -E 's#^(/devcore/[^/]*).*#\1#' <<<"$path")" <<<"$listed" || fail "$path is not in the start-up list"
done <<<"$table"
echo "ok: the table's endpoints are routed, described and listed"
check "the table's made-up resource is gone" "404" "$(request GET /devcore/resources/routed-probe/v1 | cut -d' ' -f1)"

# --- Credentials on every endpoint -----------------------------------------------------
# The table's endpoints at their examples, the console's files, a path under /devcore/
# that is nobody's and paths of the plug-in's.
endpoints=()
while read -r method example _; do endpoints+=("$method $example"); done <<<"$table"
endpoints+=(
  "GET /devcore/console/" "GET /devcore/console/index.html" "GET /devcore/nothing"
  "GET /devcore/console/documents.html" "GET /devcore/console/uplot/uPlot.esm.js"
  "GET /" "OPTIONS /" "GET /no/such/route" "DELETE /pex-player-preferences/v1/preference/x"
)
# Every route the plug-in exports, with its captures filled.
while read -r method route; do
  endpoints+=("$method ${route//\{*\}/x}")
done < <(request GET /devcore/exported-api | cut -d' ' -f2- | grep -o '"method":"[A-Z]*","customMethod":"[^"]*","route":"[^"]*"' |
  sed -E 's/"method":"([A-Z]*)".*"route":"([^"]*)"/\1 \2/')
[ "${#endpoints[@]}" -ge 21 ] && echo "ok: ${#endpoints[@]} endpoints to try" || fail "the exported routes were not read"
basic() { printf 'Basic %s' "$(printf '%s' "$1" | base64 -w0)"; }
refusals=0
for endpoint in "${endpoints[@]}"; do
  method=${endpoint%% *}
  path=${endpoint#* }
  for authorization in "" "$(basic "devcore:wrong")" "$(basic "other:$password")" "$(basic "devcore:")" \
    "$(basic "devcore:${password}x")" "$(basic "devcore:${password%?}#")" "Basic !!!" "Bearer $password" "basic $(printf 'devcore:%s' "$password" | base64 -w0)"; do
    args=(-s -m 10 -o /dev/null -D "$work/headers" -w '%{http_code}' -X "$method" -H 'Content-Type: application/json')
    [ -n "$authorization" ] && args+=(-H "Authorization: $authorization")
    [ "$method" = PUT ] || [ "$method" = POST ] && args+=(--data-binary '{"state":"LOGGING_OUT"}')
    status=$(curl "${args[@]}" "$plain$path")
    if [ "$status" != 401 ] || ! grep -qi '^WWW-Authenticate: Basic' "$work/headers"; then
      fail "$method $path with [${authorization:0:12}...] answered $status"
    else
      refusals=$((refusals + 1))
    fi
  done
done
echo "ok: $refusals requests without valid credentials answered 401"
check "nothing changed without credentials" "200 true" "$(ready)"
contains "the session is as it was" '"state":"SUCCEEDED"' "$(request GET /devcore/resources/pex-login/v1/session)"

# --- Loopback only -----------------------------------------------------------------------
# Every listening TCP socket of the core's process (the local API and the embedded
# server) is bound to 127.0.0.1.
inodes=$(find "/proc/$core_pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n' | sort -u)
listening=0
while read -r _ local _ state _ _ _ _ _ inode _; do
  [ "$state" = 0A ] || continue
  grep -qx "$inode" <<<"$inodes" || continue
  listening=$((listening + 1))
  check "listening socket $local is on 127.0.0.1" 0100007F "${local%%:*}"
done < <(tail -n +2 /proc/net/tcp)
while read -r _ local _ state _ _ _ _ _ inode _; do
  [ "$state" = 0A ] && grep -qx "$inode" <<<"$inodes" && fail "the core listens on IPv6 at $local"
done < <(tail -n +2 /proc/net/tcp6 2>/dev/null)
[ "$listening" -ge 2 ] && echo "ok: $listening listening sockets, all on loopback" ||
  fail "found $listening listening sockets of the core"
check "the local API's own port is among them" 1 "$(tail -n +2 /proc/net/tcp | awk '$4 == "0A"' | grep -ci ":$(printf '%04X' "$port") ")"

# --- Deeply nested resource bodies ------------------------------------------------------
# A resource body is parsed without recursion and refused beyond 512 levels of nesting:
# a few hundred KB of "[" answer 400 instead of overflowing the core's stack.
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }  # character, count
nested() { printf '%s%s' "$(repeat '[' "$1")" "$(repeat ']' "$1")"; }  # levels
opened=$(for _ in $(seq 1 40000); do printf '{"a":'; done)
deepPath=/devcore/resources/probe/v1/deep
while IFS='|' read -r name status body; do
  printf '%s' "$body" >"$work/deep.json"
  answer=$(curl -s -m 60 -o "$work/body" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
    --data-binary "@$work/deep.json" "$base$deepPath")
  check "a resource body of $name answers $status" "$status" "$answer"
  if [ "$status" = 400 ]; then
    check "a resource body of $name is refused for its nesting" \
      '{"message":"The body is nested more than 512 levels deep"}' "$(cat "$work/body")"
  fi
  check "after a resource body of $name the core still answers" "200 true" "$(ready)"
done <<EOF
512 levels|204|$(nested 512)
513 levels|400|$(nested 513)
512 levels inside an object|204|{"a":$(nested 511)}
200 KB of [|400|$(repeat '[' 204800)
200 KB of [ closed|400|$(nested 102400)
200 KB of open objects|400|$opened
EOF
check "the last accepted body is stored whole" "200 {\"a\":$(nested 511)}" "$(request GET "$deepPath")"

# --- Endpoints that would move the account out of the path --------------------------------
# A query or fragment after the endpoint would put the account and platform that follow
# where the server does not read them: a save of account 2001 landed under 9999/OTHER with
# 2001's token. Such an endpoint leaves the service not ready when configured and answers
# 400 as an override; nothing is stored for another account. Mended.
configuration=$(request GET /devcore/resources/pex-platform-config/v1/namespaces/PlayerPreferences | cut -d' ' -f2-)
server=$(grep -o '"ServiceEndpoint":"[^"]*"' <<<"$configuration" | cut -d'"' -f4)
others_stored() { request GET "/devcore/documents?account=9999" | grep -o '"total":[0-9]*' | cut -d: -f2; }
while IFS='|' read -r name endpoint; do
  request PUT /devcore/resources/pex-platform-config/v1/namespaces/PlayerPreferences \
    "{\"Enabled\":true,\"ServiceEndpoint\":\"$endpoint\",\"EnforceHttps\":true}" >/dev/null
  check "an endpoint with $name leaves the service not ready" "200 false" "$(ready)"
  save moved "x=1" >/dev/null
  check "an endpoint with $name stores nothing for another account" 0 "$(others_stored)"
  request PUT /devcore/resources/pex-platform-config/v1/namespaces/PlayerPreferences "$configuration" >/dev/null
  check "an override with $name answers 400" 400 \
    "$(request POST /pex-player-preferences/v1/player-preferences-endpoint-override \
      "{\"Enabled\":true,\"ServiceEndpoint\":\"$endpoint\"}" | cut -d' ' -f1)"
  check "after the override with $name the service is ready again" "200 true" "$(ready)"
done <<EOF
a query|$server/playerPref/v1/savePreference/9999/OTHER?
a fragment|$server/playerPref/v1/getPreference/9999/OTHER/game/#
a user part|https://9999@${server#https://}
EOF

# --- MessagePack bodies that end inside a map or array ----------------------------------------
# A partial value is refused, never saved as what was read. Mended: a map announcing
# 4,294,967,295 entries, none present, saved an empty record under type "".
stored() { request GET "/devcore/documents?account=2001" | grep -o '"total":[0-9]*' | cut -d: -f2; }
before=$(stored)
while IFS='|' read -r name bytes; do
  answer=$(request PUT /pex-player-preferences/v1/preference "$(printf "$bytes")" application/x-msgpack)
  check "a MessagePack body of $name answers 400" 400 "${answer%% *}"
  contains "a MessagePack body of $name is refused as open" "The input ends inside an array or map" "$answer"
done <<EOF
a map of 4294967295 entries, none present|\xdf\xff\xff\xff\xff
a record cut after a key|\x82\xa4type\xa1t\xa4data
an array of two with one|\x92\x01
EOF
check "no partial MessagePack body was saved" "$before" "$(stored)"

# --- The rest of a whole run: hash, 304, 404, a failing server, telemetry ------------------
text='hash me'
check "hash" "200 \"$(printf '%s' "$text" | sha256sum | cut -d' ' -f1)\"" "$(request POST /pex-player-preferences/v1/hash "\"$text\"")"
hash=$(save whole-run "x=1" | grep -o '"hash":"[0-9a-f]*"' | cut -d'"' -f4)
check "304 with the current hash" 304 "$(request GET "/pex-player-preferences/v1/preference/whole-run?hash=$hash" | cut -d' ' -f1)"
check "404 for an unknown type" 404 "$(fetch never-saved | cut -d' ' -f1)"
configuration=$(request GET /devcore/resources/pex-platform-config/v1/namespaces/PlayerPreferences | cut -d' ' -f2-)
request PUT /devcore/resources/pex-platform-config/v1/namespaces/PlayerPreferences \
  '{"Enabled":true,"ServiceEndpoint":"https://127.0.0.1:9","EnforceHttps":true}' >/dev/null
check "an unreachable server answers 500" 500 "$(fetch whole-run | cut -d' ' -f1)"
request PUT /devcore/resources/pex-platform-config/v1/namespaces/PlayerPreferences "$configuration" >/dev/null
check "the token is refused by the server when wrong" 500 "$(request PUT /devcore/resources/kta-auth/v1/authorization/access-token '{"token":"not-the-token"}' >/dev/null; fetch whole-run | cut -d' ' -f1)"

telemetry=$(request GET /devcore/telemetry | cut -d' ' -f2-)
request GET /devcore/log | cut -d' ' -f2- >"$work/log.json"
contains "telemetry arrived" '"tokenLen"' "$telemetry"
# The store's own members (capacity, received, dropped, events: it keeps the latest
# events) are left out with each record's number, times, name and fields.
check "telemetry carries only its own fields" "details latency retries status tokenLen type" \
  "$(grep -o '"[a-zA-Z]*":' <<<"$telemetry" | tr -d '":' | sort -u |
    grep -vxE 'number|time|epochMs|name|fields|capacity|received|dropped|events' | tr '\n' ' ' | sed 's/ $//')"
kill -TERM "$core_pid"
wait "$core_pid"
check "the core stops with 0" 0 "$?"

for secret in "$accessToken" "$idToken" "$password" "not-the-token" "Bearer " "JwtBearer" "AUTHORIZATION" \
  "$(printf 'devcore:%s' "$password" | base64 -w0)"; do
  [ -n "$secret" ] || continue
  found=$(grep -l -F -- "$secret" "$work/out.txt" "$work/run/devcore.log" "$work/log.json" <(echo "$telemetry") 2>/dev/null)
  [ -z "$found" ] && echo "ok: [${secret:0:6}...] is in no log line, output or telemetry field" ||
    fail "[${secret:0:6}...] appears in $found"
done

[ "$failures" = 0 ] && echo "all security checks passed" || echo "$failures security checks failed"
exit $((failures > 0))
