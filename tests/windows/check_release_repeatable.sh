#!/usr/bin/env bash
# check_release_repeatable.sh BUILD ZIP SOURCE FOLDER... - the release made twice from the
# same commit is the same zip, byte for byte: made (or found up to date), kept, then made
# again after SOURCE is touched, which recompiles it (past the compiler cache) and
# relinks, strips and zips the DLL anew. A difference names the entries whose bytes
# differ. Neither the DLL nor its debug file names a FOLDER of the build (the checkout,
# the build tree, the libraries built for it), which would differ between machines.
set -euo pipefail
build=$1 zip=$2 source=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$zip: $*" >&2; exit 1; }

cmake --build "$build" --target release >"$work/first.log" || { cat "$work/first.log"; fail "the first build failed"; }
cp "$zip" "$work/first.zip"
made=$(stat -c %y "$zip")
touch "$source"
CCACHE_RECACHE=1 cmake --build "$build" --target release >"$work/second.log" \
  || { cat "$work/second.log"; fail "the second build failed"; }
[ "$(stat -c %y "$zip")" != "$made" ] || fail "touching $source did not make the zip again"
grep -q "$(basename "$source")" "$work/second.log" || fail "touching $source did not recompile it"

mkdir "$work/a" "$work/b"
(cd "$work/a" && cmake -E tar xf "$work/first.zip") && (cd "$work/b" && cmake -E tar xf "$zip")
if ! cmp -s "$work/first.zip" "$zip"; then
  changed=$(cd "$work/a" && find . -type f | sort | while read -r f; do cmp -s "$f" "$work/b/$f" || printf '%s ' "${f#./}"; done)
  [ -n "$changed" ] || changed="none (the zip records alone differ)"
  fail "made twice, the zips differ ($(cmp "$work/first.zip" "$zip" | head -n 1)); entries whose bytes differ: $changed"
fi
echo "made twice, the same $(stat -c %s "$zip") bytes: $(sha256sum "$zip" | cut -d' ' -f1)"

folder=$work/b/$(basename "$zip" .zip)
for file in "$folder"/*.dll "$folder"/*.debug; do
  for named in "$@"; do
    ! grep -qaF "${named%/}/" "$file" || fail "$(basename "$file") names $named"
  done
done
echo "the DLL and its debug file name none of: $*"
