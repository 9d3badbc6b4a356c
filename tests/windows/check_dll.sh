#!/usr/bin/env bash
# check_dll.sh CHECK DLL [OBJDUMP] - one static check of the Windows DLL, read with the
# MinGW objdump (the 32-bit one unless named): its PE header, machine, export table and
# imported libraries.
set -euo pipefail
check=$1 dll=$2 objdump=${3:-i686-w64-mingw32-objdump}
headers=$("$objdump" -p "$dll")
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
    unexpected=$(grep -Evx 'KERNEL32.dll|msvcrt.dll|bcrypt.dll|ADVAPI32.dll' <<<"$imports" || true)
    [ -z "$unexpected" ] || fail "imports $(tr '\n' ' ' <<<"$unexpected")" ;;
  tracing_imported)
    # Event tracing's functions come from the import table: the loader loads ADVAPI32.dll
    # before the DLL's start-up runs, so that nothing is loaded under the loader's lock.
    functions=$(sed -n '/^[[:space:]]*DLL Name: ADVAPI32.dll$/,/^$/p' <<<"$headers" \
      | awk 'NF >= 3 && $1 ~ /^[0-9a-f]+$/ {print $NF}' | sort | tr '\n' ' ')
    [ "$functions" = "EventRegister EventUnregister EventWrite " ] || fail "imports from ADVAPI32.dll: ${functions:-none}" ;;
  *)
    fail "no check named $check" ;;
esac
echo "$check: ok"
