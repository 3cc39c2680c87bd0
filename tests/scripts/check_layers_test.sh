#!/usr/bin/env bash
# The layer check accepts a tree that includes only downwards and refuses an
# upward include and a libfuse include outside the FUSE front end.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mk() { mkdir -p "$(dirname "$tmp/$1")"; printf '%s\n' "$2" > "$tmp/$1"; }
mk common/log.h '#pragma once'
mk tov/tov_ops.h '#include "common/log.h"'
mk meta/inode.cpp '#include "tov/tov_ops.h"'
mk fuse/fs.cpp '#include <fuse_lowlevel.h>
#include "meta/inode.h"'
mk main.cpp '#include "fuse/fs.h"'
"$check" "$tmp" >/dev/null || { echo "FAIL: a clean tree was refused"; exit 1; }

mk tov/bad.cpp '#include "meta/inode.h"'
if out=$("$check" "$tmp" 2>&1); then
    echo "FAIL: an upward include passed"; exit 1
fi
grep -q "tov/bad.cpp:1: layer 'tov' includes 'meta'" <<<"$out" || { echo "FAIL: $out"; exit 1; }
rm "$tmp/tov/bad.cpp"

mk meta/fuse_user.cpp '  #  include <fuse_lowlevel.h>'
if out=$("$check" "$tmp" 2>&1); then
    echo "FAIL: libfuse outside the front end passed"; exit 1
fi
grep -q "only the FUSE front end includes libfuse" <<<"$out" || { echo "FAIL: $out"; exit 1; }
echo "check_layers_test passed"
