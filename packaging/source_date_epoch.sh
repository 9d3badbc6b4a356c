#!/bin/sh
# source_date_epoch.sh CHECKOUT FILE - writes the time the release's entries carry, in
# seconds since 1970, to FILE, and touches FILE only when it changes, so that the zip is
# made again when the commit moves and only then: the caller's SOURCE_DATE_EPOCH, else
# the time of the checkout's commit, else 1980-01-01 00:00 UTC (a source tree without
# git). A zip cannot hold a time before 1980.
set -eu
checkout=$1 file=$2
number() { case $1 in '' | *[!0-9]*) return 1 ;; esac; }
epoch=${SOURCE_DATE_EPOCH:-}
number "$epoch" || epoch=$(git -C "$checkout" log -1 --format=%ct 2>/dev/null) || epoch=
number "$epoch" || epoch=315532800
[ "$epoch" -ge 315532800 ] || epoch=315532800
printf '%s\n' "$epoch" >"$file.new"
if cmp -s "$file.new" "$file"; then rm -f "$file.new"; else mv "$file.new" "$file"; fi
