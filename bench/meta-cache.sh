#!/usr/bin/env bash
# Memory of the names the metadata cache keeps after the kernel forgot them (their attributes,
# inode number and entity tag, so that a later stat sends no request within meta_expires): the
# daemon's inode cache filled with META_CACHE_NAMES of them (default 1000000, the default bound
# meta_forgotten_max), in a process of its own, resident memory read before and after.
# The last line is
#   meta-cache ratio=R names=N rss_mib=M bytes_per_name=B
# with R = 512 MiB / the resident memory with the names kept (R >= 1: a million names stay
# within 512 MiB).
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
names=${META_CACHE_NAMES:-1000000}
[[ -x $build/bench/meta-cache-fill ]] || { echo "missing $build/bench/meta-cache-fill: build it first" >&2; exit 1; }

out=$("$build/bench/meta-cache-fill" "$names")
echo "$out"
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$out"; }
rss_kib=$(field rss_after_kib)
mib=$(awk -v k="$rss_kib" 'BEGIN { printf "%.0f", k / 1024 }')
echo "$(field kept) names kept: resident $mib MiB, $(field bytes_per_name) bytes a name above the start"
echo "meta-cache ratio=$(awk -v k="$rss_kib" 'BEGIN { printf "%.2f", 512 * 1024 / k }') names=$names rss_mib=$mib bytes_per_name=$(field bytes_per_name)"
