#!/usr/bin/env bash
# Writes the man page tovfs2(1) from the hand-written template and the option lists that the
# built binary prints with -h, so that the page cannot drift from the option table.
#   scripts/gen-man.sh TOVFS2_BIN TEMPLATE OUT      (writes OUT and OUT.gz)
# Fails when the binary's help has no option list, or lacks an option the template names on
# an ".\" option: KEY" line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$1 template=$2 out=$3

help=$("$bin" -h)
version=$("$bin" -v | awk 'NR == 1 { print $2 }')
# The build's date, or the one a reproducible build asks for.
date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%d)
rows=$(printf '%s\n' "$help" | awk -f "$root/scripts/help-options.awk")
[[ -n $rows ]] || { echo "gen-man: no options in '$bin -h'" >&2; exit 1; }

missing=0
while read -r key; do
    if ! printf '%s\n' "$rows" | cut -f1 | grep -qxF "$key"; then
        echo "gen-man: $template names $key, which '$bin -h' does not list" >&2
        missing=1
    fi
done < <(sed -n 's/^\.\\" option: //p' "$template")
((missing == 0)) || exit 1

# roff text: backslashes escaped, hyphens as minus signs (no help line starts with a dot).
read -r -d '' to_roff <<'AWK' || true
function roff(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); return s }
items {
    split($0, f, "\t")
    item = "\\fB\\-o " roff(f[1]) "\\fR"
    if (f[3] != "") item = item "=\\fI" roff(f[3]) "\\fR"
    if (f[2] != "") item = item ", \\fB\\-o " roff(f[2]) "\\fR"
    print ".TP"; print item; print roff(f[4]); next
}
{ print roff($0) }
AWK
tov_options=$(printf '%s\n' "$rows" | awk -v items=1 "$to_roff")
fuse_options=$(printf '%s\n' "$help" | sed -n '/^FUSE options:$/,$p' | sed 1d | awk "$to_roff")

mkdir -p "$(dirname "$out")"
# Through the environment: awk -v would interpret the backslashes of the roff text.
TOV="$tov_options" FUSE="$fuse_options" awk -v version="$version" -v date="$date" '
    /^\.\\" option: / { next }
    /^@TOV_OPTIONS@$/ { print ENVIRON["TOV"]; next }
    /^@FUSE_OPTIONS@$/ { print ENVIRON["FUSE"]; next }
    { gsub(/@VERSION@/, version); gsub(/@DATE@/, date); print }
' "$template" >"$out.tmp"
mv "$out.tmp" "$out"
gzip -9n -c "$out" >"$out.gz"
