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
