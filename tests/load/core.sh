# Shared by the load test and the end-to-end figures (bench/e2e.sh): starting the
# development core for wrk, and the texts mix.lua hashes. Sourced after `work` and `pids`
# are set.

# start_core DEVCORE PLUGIN: starts the core in $work/run (under $CORE_EMULATOR when set,
# qemu-i386 for the 32-bit build) and waits until the service is ready. Sets core_pid,
# base (with the credentials), address (without them) and authorization (the header wrk
# sends); returns 1 with the core's output when it never gets there.
start_core() {
  ${CORE_EMULATOR:+"$CORE_EMULATOR"} "$1" --port 0 --run-dir "$work/run" --plugin "$2" >"$work/out.txt" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
  for _ in $(seq 1 300); do
    [ -s "$work/run/local-api.url" ] && break
    sleep 0.2
  done
  [ -s "$work/run/local-api.url" ] || { echo "the core did not start:"; cat "$work/out.txt"; return 1; }
  base=$(cat "$work/run/local-api.url")
  local credentials
  credentials=$(sed -E 's#http://([^@]*)@.*#\1#' <<<"$base")
  address=http://127.0.0.1:${base##*:}
  authorization="Basic $(printf '%s' "$credentials" | base64 -w0)"
  for _ in $(seq 1 150); do
    [ "$(curl -s -m 5 "$base/pex-player-preferences/v1/player-preferences-ready")" = true ] && return 0
    sleep 0.2
  done
  echo "FAIL: the service does not become ready; the core's output:"
  tail -n 60 "$work/out.txt"
  return 1
}

# write_hashes FILE PREFIX: 64 texts to hash, with their digests worked out here.
write_hashes() {
  {
    echo "return {"
    for i in $(seq 1 64); do
      local text="$2 marker $i $RANDOM$RANDOM"
      echo "  {\"$text\", \"$(printf '%s' "$text" | sha256sum | cut -d' ' -f1)\"},"
    done
    echo "}"
  } >"$1"
}
