#!/usr/bin/env bash
# Listing through the mount against the client library: 10000 objects in 100 directories,
# `ls -lR` and `find -type f | wc -l` on a fresh mount each time, against the same directory
# walk (one paged listing with "/" per directory) made with the client library directly.
# Prints times and request counts; the last line is
#   listing ratio=R ls_ratio=.. find_ratio=.. ...   (R = the smaller of the two ratios)
# Needs root (FUSE mount), curl, fusermount3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
dirs=100
files=100
runs=${LISTING_RUNS:-3}

source "$here/lib/fixture.bash"
require_built src/tovfs2 emulator/tov-emulator bench/tov-store-tool
require_tools curl fusermount3 timeout

work=$(mktemp -d /tmp/tovfs2-bench-listing.XXXXXX)
mnt=$work/mnt
mkdir -p "$mnt"
trap fixture_cleanup EXIT
start_emulator
store() { "$build/bench/tov-store-tool" "$url" $ak $sk $bucket "$@"; }

echo "filling $((dirs * files)) objects in $dirs directories"
store fill data $dirs $files 1 "$fill_threads"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
op_count() { emu_stat_count "$(emu_stats)" "$1"; }

# Runs one listing command on a fresh mount; prints "ms lists heads".
through_mount() {
    mount_fs
    stat "$mnt/data" >/dev/null
    emu_stats_reset
    local t0 t1 out
    t0=$(now_ms)
    out=$(cd "$mnt" && eval "$1")
    t1=$(now_ms)
    echo "$((t1 - t0)) $(op_count ListObjects) $(op_count HeadObject) $out"
    umount_fs
}

best() { sort -n | head -1; }

ref_ms=()
for _ in $(seq "$runs"); do
    line=$(store find data)
    ref_ms+=("$(sed -n 's/.*ms=\([0-9.]*\).*/\1/p' <<<"$line" | cut -d. -f1)")
    ref_line=$line
done
ref=$(printf '%s\n' "${ref_ms[@]}" | best)
ref=$((ref > 0 ? ref : 1))
echo "client library walk: $ref_line (best of $runs: ${ref} ms)"

ls_results=()
find_results=()
for _ in $(seq "$runs"); do
    ls_results+=("$(through_mount 'ls -lR data | grep -c "^-"')")
    find_results+=("$(through_mount 'find data -type f | wc -l')")
done
ls_best=$(printf '%s\n' "${ls_results[@]}" | sort -n | head -1)
find_best=$(printf '%s\n' "${find_results[@]}" | sort -n | head -1)
read -r ls_ms ls_lists ls_heads ls_files <<<"$ls_best"
read -r find_ms find_lists find_heads find_files <<<"$find_best"
echo "ls -lR through the mount:   ${ls_ms} ms, files=$ls_files ListObjects=$ls_lists HeadObject=$ls_heads"
echo "find -type f through mount: ${find_ms} ms, files=$find_files ListObjects=$find_lists HeadObject=$find_heads"
if [[ $ls_files != $((dirs * files)) || $find_files != $((dirs * files)) ]]; then
    echo "wrong file count" >&2
    exit 1
fi

ratio() { awk -v r="$1" -v o="$2" 'BEGIN { if (o < 1) o = 1; printf "%.2f", r / o }'; }
ls_ratio=$(ratio "$ref" "$ls_ms")
find_ratio=$(ratio "$ref" "$find_ms")
r=$(awk -v a="$ls_ratio" -v b="$find_ratio" 'BEGIN { printf "%.2f", (a < b ? a : b) }')
echo "listing ratio=$r ls_ratio=$ls_ratio find_ratio=$find_ratio ref_ms=$ref ls_ms=$ls_ms find_ms=$find_ms ls_lists=$ls_lists ls_heads=$ls_heads find_lists=$find_lists find_heads=$find_heads latency_ms=$latency_ms"
