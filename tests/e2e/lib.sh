# Shared by the end-to-end scripts: the work directory, processes to stop at exit, and
# the checks that count failures. Each script sources it; it sets work, pids and
# failures.
work=$(mktemp -d)
pids=()
failures=0

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # name, expected, actual
  if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: expected [$2], got [$3]"; fi
}
contains() {  # name, needle, haystack
  case "$3" in *"$2"*) echo "ok: $1" ;; *) fail "$1: [$2] not in [${3:0:400}]" ;; esac
}

# request METHOD PATH [BODY [CONTENT-TYPE]] -> "STATUS BODY" from the core at $base. The
# path goes out as written (no dot segments folded), a body as JSON unless a type is
# given, and no request waits more than 60 s.
request() {
  local method=$1 path=$2 body=${3:-} type=${4:-application/json}
  local args=(-s --path-as-is -m 60 -o "$work/body" -w '%{http_code}' -X "$method")
  [ -n "$body" ] && args+=(-H "Content-Type: $type" --data-binary "$body")
  local status
  status=$(curl "${args[@]}" "$base$path")
  echo "$status $(cat "$work/body")"
}
ready() { request GET /pex-player-preferences/v1/player-preferences-ready; }
# Waits until the service answers ready; prints the core's last output lines ($1) and
# fails when it never does.
wait_ready() {  # output file
  for _ in $(seq 1 150); do
    [ "$(ready)" = "200 true" ] && return 0
    sleep 0.2
  done
  echo "FAIL: the service does not become ready; the core's output:"
  tail -n 60 "$1"
  return 1
}
