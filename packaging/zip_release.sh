#!/usr/bin/env bash
# zip_release.sh ZIP_PROGRAM FOLDER ZIP EPOCH_FILE FILE... - zips the release's FOLDER with
# Info-ZIP's zip so that the same files make the same bytes: the folder's entry, then its
# FILEs in the order given, every entry dated by EPOCH_FILE (source_date_epoch.sh), with
# fixed permissions and no extra fields (they would carry the owner's ids and the files'
# own times).
set -euo pipefail
program=$1 folder=$2 zip=$3 epoch=$(cat "$4")
shift 4
cd "$(dirname "$folder")"
name=$(basename "$folder")
entries=("$name/")
for file in "$@"; do
  chmod 0644 "$name/$file"
  touch -d "@$epoch" "$name/$file"
  entries+=("$name/$file")
done
chmod 0755 "$name"
touch -d "@$epoch" "$name"
rm -f "$zip"
# A zip's times are local ones: written in UTC, they do not depend on the machine's zone.
TZ=UTC "$program" -X -q "$zip" "${entries[@]}"
