#!/usr/bin/env bash
# Fails when a source file of the daemon includes a header of a layer above its
# own, or when a file outside the FUSE front end includes libfuse.
#   scripts/check-layers.sh [SRC_DIR]     (default: src/ of this checkout)
# Each folder of SRC_DIR is one layer; a layer may include itself and the
# layers listed for it below. Files directly in SRC_DIR (main.cpp) may include
# every layer.
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}

declare -A below=(
    [common]=""
    [config]="common"
    [tov]="common config"
    [meta]="common config tov"
    [mem]="common config"
    [sched]="common config mem"
    [data]="common config tov meta mem sched"
    [maint]="common config tov meta mem sched data"
    [fuse]="common config tov meta mem sched data maint"
)
layers=" ${!below[*]} "

bad=0
while IFS= read -r -d '' file; do
    rel=${file#"$src"/}
    if [[ $rel == */* ]]; then
        layer=${rel%%/*}
        if [[ $layers != *" $layer "* ]]; then
            echo "$rel: folder '$layer' is not a known layer" >&2
            bad=1
            continue
        fi
        allowed=" $layer ${below[$layer]} "
        fuse_ok=$([[ $layer == fuse ]] && echo 1 || echo 0)
    else
        layer=top
        allowed=$layers
        fuse_ok=1
    fi
    while IFS= read -r line; do
        num=${line%%:*}
        text=${line#*:}
        if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([a-z_]+)/ ]]; then
            dep=${BASH_REMATCH[1]}
            if [[ $layers == *" $dep "* && $allowed != *" $dep "* ]]; then
                echo "$rel:$num: layer '$layer' includes '$dep', a layer above it" >&2
                bad=1
            fi
        elif [[ $fuse_ok == 0 && $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<fuse ]]; then
            echo "$rel:$num: only the FUSE front end includes libfuse" >&2
            bad=1
        fi
    done < <(grep -n '#[[:space:]]*include' "$file" || true)
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

if [[ $bad != 0 ]]; then
    echo "layer check failed" >&2
    exit 1
fi
echo "layer check passed"
