#!/usr/bin/env bash
# check_links.sh ROOT - every relative link of ROOT/README.md and ROOT/docs/*.md resolves:
# the file or folder it names exists inside the checkout, a "#section" names a heading of
# the Markdown page it points to, and every page of docs/ is linked from README.md. Text
# inside code (fenced or indented blocks, `spans`) holds no links. Needs no network.
set -euo pipefail
root=$(cd "${1:?the root of the checkout}" && pwd -P)
cd "$root"

# "LINE<TAB>TARGET" for each link of a Markdown file: inline links and images, and
# reference definitions ("[name]: target").
links_of() {
  awk '
    /^ ? ? ?(```|~~~)/ { fenced = !fenced; blank = 0; next }
    fenced { next }
    {
      # An indented block starts after a blank line and goes on while lines stay indented.
      indented = /^(    |\t)/ && (blank || indented)
      blank = /^[ \t]*$/
      if (indented) next
      line = $0
      gsub(/`[^`]*`/, "", line)
      if (match(line, /^ ? ? ?\[[^]]+\]:[ \t]+[^ \t]+/)) {
        definition = substr(line, RSTART, RLENGTH)
        sub(/^ ? ? ?\[[^]]+\]:[ \t]+/, "", definition)
        print NR "\t" definition
        next
      }
      while (match(line, /\]\([^)]*\)/)) {
        print NR "\t" substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

# The anchors of a Markdown file's headings as the renderer makes them: lower case,
# punctuation dropped, spaces as "-"; a repeated one gains "-1", "-2", ...
anchors_of() {
  awk '
    /^ ? ? ?(```|~~~)/ { fenced = !fenced; next }
    fenced || !/^ ? ? ?#+[ \t]/ { next }
    {
      text = $0
      sub(/^ ? ? ?#+[ \t]+/, "", text)
      sub(/[ \t]+#+[ \t]*$/, "", text)
      sub(/[ \t]+$/, "", text)
      text = tolower(text)
      gsub(/[^a-z0-9 _-]/, "", text)
      gsub(/ /, "-", text)
      slug = text
      if (slug in seen) slug = slug "-" seen[text]
      seen[text]++
      print slug
    }' "$1"
}

pages=(README.md)
for page in docs/*.md; do
  [ -e "$page" ] && pages+=("$page")
done

failures=0 checked=0
fail() {
  echo "$1" >&2
  failures=$((failures + 1))
}
linked_from_readme=" "
for page in "${pages[@]}"; do
  dir=$(dirname "$page")
  while IFS=$'\t' read -r line target; do
    target=${target#<}
    target=${target%>}
    target=${target%% *}  # a title after the target
    case $target in
      '' | [A-Za-z]*:* | //*) continue ;;  # empty, or with a scheme: not a file here
    esac
    checked=$((checked + 1))
    path=${target%%#*}
    anchor=
    [ "$path" != "$target" ] && anchor=${target#*#}
    path=${path//%20/ }
    if [ -z "$path" ]; then
      file=$page
    elif [ "${path#/}" != "$path" ]; then
      file=${path#/}
    else
      file=$dir/$path
    fi
    resolved=$(realpath -m "$root/$file")
    case $resolved/ in
      "$root"/*) ;;
      *) fail "$page:$line: $target: outside the checkout"; continue ;;
    esac
    if [ ! -e "$resolved" ]; then
      fail "$page:$line: $target: no such file or folder"
      continue
    fi
    [ "$page" = README.md ] && linked_from_readme+="${resolved#"$root"/} "
    if [ -n "$anchor" ] && [[ $resolved == *.md ]] && ! anchors_of "$resolved" | grep -qxF -- "$anchor"; then
      fail "$page:$line: $target: no heading with the anchor #$anchor in ${resolved#"$root"/}"
    fi
  done < <(links_of "$page")
done

for page in "${pages[@]}"; do
  [ "$page" = README.md ] && continue
  [[ $linked_from_readme == *" $page "* ]] || fail "$page: not linked from README.md"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures broken of $checked links in ${#pages[@]} pages" >&2
  exit 1
fi
echo "$checked links in ${#pages[@]} pages resolve"
