#!/usr/bin/env bash
# check_dll.sh CHECK DLL - one static check of the 32-bit Windows DLL, read with the
# MinGW objdump: its PE header, machine, export table and imported libraries.
set -euo pipefail
check=$1 dll=$2
headers=$(i686-w64-mingw32-objdump -p "$dll")
fail() { echo "$dll: $*" >&2; exit 1; }

case $check in
  file_name)
    [ "$(basename "$dll")" = zup-be-pex-player-preferences.dll ] || fail "named $(basename "$dll")" ;;
  pe32)
    grep -Eq '^Magic[[:space:]]+010b' <<<"$headers" || fail "$(grep -E '^Magic' <<<"$headers")" ;;
  machine_i386)
    i686-w64-mingw32-objdump -f "$dll" | grep -q '^architecture: i386,' || fail "not an i386 file" ;;
  one_export)
    # The names of the [Ordinal/Name Pointer] table, one per line until its blank line.
    exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
    [ "$exports" = load_pex_player_preferences ] || fail "exports: ${exports:-none}" ;;
  system_imports)
    imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort)
    [ -n "$imports" ] || fail "no import table read"
    # Advapi32.dll is loaded at run time for event tracing, never linked.
    unexpected=$(grep -Evx 'KERNEL32.dll|msvcrt.dll|bcrypt.dll' <<<"$imports" || true)
    [ -z "$unexpected" ] || fail "imports $(tr '\n' ' ' <<<"$unexpected")" ;;
  *)
    fail "no check named $check" ;;
esac
echo "$check: ok"
