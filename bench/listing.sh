#!/usr/bin/env bash
# Listing through the mount against the client library: 10000 objects in 100 directories,
# `ls -lR` and `find -type f | wc -l` on a fresh mount each time, against the same directory
# walk (one paged listing with "/" per directory) made with the client library directly.
# Prints times and request counts; the last line is
#   listing ratio=R ls_ratio=.. find_ratio=.. ...   (R = the smaller of the two ratios)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
dirs=100
files=100
runs=${LISTING_RUNS:-3}
ak=bench-ak
sk=bench-sk
bucket=bench

for bin in src/tovfs2 emulator/tov-emulator bench/tov-store-tool; do
    [[ -x $build/$bin ]] || { echo "missing $build/$bin: build tovfs2, tov-emulator and tov-store-tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tovfs2-bench-listing.XXXXXX)
mnt=$work/mnt
mkdir -p "$mnt"
emu_pid=
cleanup() {
    if mountpoint -q "$mnt" 2>/dev/null; then fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt"; fi
    [[ -n $emu_pid ]] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

"$build/emulator/tov-emulator" --listen 127.0.0.1:0 --ak $ak --sk $sk --bucket $bucket \
    --threads 2 >"$work/emulator.out" 2>&1 &
emu_pid=$!
endpoint=
for _ in $(seq 100); do
    endpoint=$(sed -n 's/^listening on //p' "$work/emulator.out")
    [[ -n $endpoint ]] && break
    sleep 0.05
done
[[ -n $endpoint ]] || { cat "$work/emulator.out" >&2; exit 1; }
url=http://$endpoint
store() { "$build/bench/tov-store-tool" "$url" $ak $sk $bucket "$@"; }

echo "filling $((dirs * files)) objects in $dirs directories"
store fill data $dirs $files 1 8

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
reset_stats() { curl -s -X POST "$url/_emu/stats/reset" >/dev/null; }
op_count() { curl -s "$url/_emu/stats" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" | grep . || echo 0; }

mount_fs() {
    "$build/src/tovfs2" $bucket "$mnt" -o "endpoint=$url,ak=$ak,sk=$sk,tov.fs.log.file=$work/tovfs2.log"
    for _ in $(seq 200); do mountpoint -q "$mnt" && return 0; sleep 0.02; done
    echo "mount did not come up" >&2
    exit 1
}
umount_fs() {
    fusermount3 -u "$mnt"
    for _ in $(seq 200); do mountpoint -q "$mnt" || return 0; sleep 0.02; done
}

# Runs one listing command on a fresh mount; prints "ms lists heads".
through_mount() {
    mount_fs
    stat "$mnt/data" >/dev/null
    reset_stats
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
echo "listing ratio=$r ls_ratio=$ls_ratio find_ratio=$find_ratio ref_ms=$ref ls_ms=$ls_ms find_ms=$find_ms ls_lists=$ls_lists ls_heads=$ls_heads find_lists=$find_lists find_heads=$find_heads"
