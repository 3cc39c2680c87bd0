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
# Help lines come in pairs: "    [-o ALIAS, ]-o KEY[=<HINT>]" then "    <TAB>DESCRIPTION".
"$bin" -h | awk '
    function cell(s) { gsub(/\|/, "\\|", s); return s }
    function flush() {
        if (key != "") printf "| `%s` | %s | %s | %s |\n", key, alias, cell(hint), cell(desc)
        key = ""; alias = ""; hint = ""; desc = ""
    }
    /^TOV options:$/ { on = 1; print "| Option | Alias | Value | Description |"; print "|---|---|---|---|"; next }
    /^FUSE options:$/ { flush(); on = 0; next }
    !on { next }
    /^    \t/ { desc = substr($0, 6); next }
    /^    -o / {
        flush()
        line = substr($0, 5)
        if (match(line, /^-o [^ ,]+, /)) { alias = "`" substr(line, 4, RLENGTH - 5) "`"; line = substr(line, RLENGTH + 1) }
        line = substr(line, 4)
        eq = index(line, "=<")
        if (eq > 0) { key = substr(line, 1, eq - 1); hint = substr(line, eq + 2, length(line) - eq - 2) }
        else { key = line }
    }
    END { flush() }
' >"$table"

awk -v table="$table" '
    /^<!-- options:begin -->$/ { print; while ((getline l < table) > 0) print l; skip = 1; next }
    /^<!-- options:end -->$/ { skip = 0 }
    !skip { print }
' "$readme" >"$readme.tmp"
mv "$readme.tmp" "$readme"
