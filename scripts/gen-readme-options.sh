#!/usr/bin/env bash
# Regenerates the option table of README.md from the built daemon's help text,
# so the README lists exactly what `tovfs2 -h` prints.
#   scripts/gen-readme-options.sh [BUILD_DIR]     (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-${BUILD_DIR:-$root/build}}
bin=$build_dir/src/tovfs2
readme=$root/README.md
[[ -x $bin ]] || { echo "no tovfs2 binary at $bin; build first" >&2; exit 1; }
grep -q '^<!-- options:begin -->$' "$readme" && grep -q '^<!-- options:end -->$' "$readme" || {
    echo "README.md lacks the options markers" >&2
    exit 1
}

table=$(mktemp)
trap 'rm -f "$table"' EXIT
"$bin" -h | awk -f "$root/scripts/help-options.awk" | awk -F '\t' '
    function cell(s) { gsub(/\|/, "\\|", s); return s }
    BEGIN { print "| Option | Alias | Value | Description |"; print "|---|---|---|---|" }
    { printf "| `%s` | %s | %s | %s |\n", $1, ($2 == "" ? "" : "`" $2 "`"), cell($3), cell($4) }
' >"$table"

awk -v table="$table" '
    /^<!-- options:begin -->$/ { print; while ((getline l < table) > 0) print l; skip = 1; next }
    /^<!-- options:end -->$/ { skip = 0 }
    !skip { print }
' "$readme" >"$readme.tmp"
mv "$readme.tmp" "$readme"
