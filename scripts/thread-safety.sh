#!/usr/bin/env bash
# Runs clang's thread-safety analysis over every .cpp of src/ and sdk/, with the include paths
# and definitions the build uses, and fails on any finding.
#   scripts/thread-safety.sh [BUILD_DIR] [SOURCE_ROOT]
# BUILD_DIR (default build/) holds the compile_commands.json CMake wrote; SOURCE_ROOT defaults
# to this checkout. Exits 77 when clang++ is missing, so that ctest can report a skip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
src_root=$(cd "${2:-$root}" && pwd)
db=$build_dir/compile_commands.json
clang=${CLANGXX:-clang++}

if ! command -v "$clang" >/dev/null; then
    echo "thread-safety: $clang not found, skipped" >&2
    exit 77
fi
if [[ ! -f $db ]]; then
    echo "thread-safety: $db missing; configure the build first" >&2
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One line per translation unit: the file, then the flags clang needs of its command (include
# paths, definitions, language standard). CMake writes "command" before "file" in each entry.
awk -v out="$tmp/flags" '
    /^[[:space:]]*"command":/ {
        cmd = $0
        sub(/^[[:space:]]*"command":[[:space:]]*"/, "", cmd)
        sub(/",?[[:space:]]*$/, "", cmd)
        gsub(/\\"/, "\"", cmd)
        gsub(/\\\\/, "\\", cmd)
        n = split(cmd, t, /[[:space:]]+/)
        flags = ""
        for (i = 1; i <= n; i++) {
            if (t[i] == "-isystem" || t[i] == "-include" || t[i] == "-I" || t[i] == "-D") {
                flags = flags " " t[i] " " t[i + 1]; i++
            } else if (t[i] ~ /^-(I|D|std=|isystem)/) {
                flags = flags " " t[i]
            }
        }
    }
    /^[[:space:]]*"file":/ {
        f = $0
        sub(/^[[:space:]]*"file":[[:space:]]*"/, "", f)
        sub(/",?[[:space:]]*$/, "", f)
        print f "\t" flags > out
    }
' "$db"

mapfile -t files < <(find "$src_root/src" "$src_root/sdk" -name '*.cpp' 2>/dev/null | sort)
if ((${#files[@]} == 0)); then
    echo "thread-safety: no sources below $src_root/src or $src_root/sdk" >&2
    exit 1
fi

check_one() {
    local file=$1 flags
    flags=$(awk -F'\t' -v f="$file" '$1 == f { print $2; exit }' "$TS_TMP/flags")
    local log=$TS_TMP/$(echo "$file" | tr '/' '_').log
    if [[ -z $flags ]] && ! grep -qF "$file	" "$TS_TMP/flags"; then
        echo "$file: not in the compilation database" >"$log"
        return 1
    fi
    # shellcheck disable=SC2086  # the flags are a list of words
    if ! "$TS_CLANG" -fsyntax-only -Wno-everything -Wthread-safety -Werror=thread-safety \
        $flags "$file" >"$log" 2>&1; then
        return 1
    fi
    rm -f "$log"
}
export -f check_one
export TS_TMP=$tmp TS_CLANG=$clang

status=0
printf '%s\0' "${files[@]}" | xargs -0 -n1 -P"$(nproc)" bash -c 'check_one "$1"' _ || status=$?

failed=0
for log in "$tmp"/*.log; do
    [[ -e $log ]] || continue
    cat "$log" >&2
    failed=$((failed + 1))
done
if ((status != 0 && failed == 0)); then
    echo "thread-safety: the analysis did not run (xargs status $status)" >&2
    failed=1
fi
echo "thread-safety: $((${#files[@]} - failed)) passed, $failed failed"
((failed == 0))
