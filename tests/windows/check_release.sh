#!/usr/bin/env bash
# check_release.sh ZIP RELEASE_CHECK VERSION API_VERSION WINE... - the release as a
# Windows developer gets it: unpacked, its files and their SHA-256 list, the DLL stripped
# with its debug link and passing the static checks, then loaded under 32-bit wine
# through the test host (release_check), which reads its version resource.
set -euo pipefail
zip=$1 check=$2 version=$3 api=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$zip: $*" >&2; exit 1; }

(cd "$work" && cmake -E tar xf "$zip")
folder=$work/$(basename "$zip" .zip)
[ -d "$folder" ] || fail "no folder $(basename "$folder") inside"
cd "$folder"
dll=zup-be-pex-player-preferences.dll debug=zup-be-pex-player-preferences.debug
files=$(ls -A | sort | tr '\n' ' ')
[ "$files" = "README.txt SHA256SUMS $debug $dll " ] || fail "holds $files"
# Every file but the list itself, each once.
[ "$(awk '{print $2}' SHA256SUMS | sort | tr '\n' ' ')" = "README.txt $debug $dll " ] || fail "SHA256SUMS lists $(awk '{print $2}' SHA256SUMS | tr '\n' ' ')"
sha256sum --strict --quiet -c SHA256SUMS || fail "a file does not match its SHA-256"

sections=$(i686-w64-mingw32-objdump -h "$dll")
! grep -q '\.debug_' <<<"$sections" || fail "the DLL still carries debug sections"
i686-w64-mingw32-objcopy --dump-section .gnu_debuglink="$work/link" "$dll" "$work/copy"
link=$(tr -d '\0' <"$work/link" | head -c ${#debug})
[ "$link" = "$debug" ] || fail "debug link: ${link:-none}"
i686-w64-mingw32-objdump -h "$debug" | grep -q '\.debug_info' || fail "$debug holds no DWARF"
grep -q "load_pex_player_preferences" README.txt && grep -q "$api" README.txt || fail "README.txt names no export or API version"
for static in file_name pe32 machine_i386 one_export system_imports tracing_imported; do
  bash "$here/check_dll.sh" "$static" "$folder/$dll" >/dev/null
done
echo "sizes: $(stat -c '%n %s' "$dll" "$debug" | tr '\n' ' ')"

"$@" "$check" "$folder/$dll" "$version" "$api"
