#!/usr/bin/env bash
# The disk cache (cache_dir) across mounts, against reading the same bytes from local files:
#   epoch 1  - 200 objects of 1 MiB and one of 512 MiB read through a fresh mount with
#              cache_dir (from the store; the cache fills), after the same read through a
#              mount without cache_dir (what filling the cache costs)
#   epoch 2  - unmounted, mounted again on the same cache_dir, the same objects read again:
#              every block comes from the cache directory
#   local    - the same bytes, as files of the same sizes, read from the filesystem that holds
#              the cache directory
# Every read lists the data directory and then `cat`s the files by name (as a data loader scans
# its data set and reads it), timed as a whole. Epoch 2 and the local read are measured twice: "cold", with the page cache of the
# cache directory's and the local files dropped first (posix_fadvise through dd iflag=nocache,
# so only those files are dropped), as when the data outgrow memory; and "warm", with both read
# once just before. The store's requests of each epoch-2 read are counted (no GET is expected;
# the listing names every object's version, so no HEAD per object either).
# The daemon's processor time during a cold epoch 2 is printed per GiB read.
# Each figure is the best of CACHE_RUNS runs (default 5). CACHE_SMALL_COUNT, CACHE_SMALL_KB and
# CACHE_BIG_MB change the data set; CACHE_DIR_ROOT the filesystem of the cache (default /var/tmp).
# The last line is
#   cache ratio=R gets_second_epoch=N heads_second_epoch=N lists_second_epoch=N warm_ratio=W
#         epoch1_ratio=E latency_ms=L
# with R = cold local time / cold epoch-2 time, W the same warm, E = cold local time / epoch-1
# time (what reading from the store costs on this machine).
# Needs root (FUSE mount), curl, openssl, dd, md5sum, fusermount3.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
runs=${CACHE_RUNS:-5}
small_count=${CACHE_SMALL_COUNT:-200}
small_kb=${CACHE_SMALL_KB:-1024}
big_mb=${CACHE_BIG_MB:-512}
root=${CACHE_DIR_ROOT:-/var/tmp}
limit_s=${CACHE_TIMEOUT_S:-600}

source "$here/lib/fixture.bash"
require_built src/tovfs2 emulator/tov-emulator
require_tools curl openssl dd md5sum fusermount3 timeout xargs

work=$(mktemp -d "$root/tovfs2-bench-cache.XXXXXX")
mnt=$work/mnt
cache=$work/cache
ref=$work/local
mkdir -p "$mnt" "$cache" "$ref/data"
trap fixture_cleanup EXIT
start_emulator

echo "writing $small_count objects of $small_kb KiB and one of $big_mb MiB (and local copies in $root)"
names=$work/names
: >"$names"
puts=$work/puts.curl
: >"$puts"
add_object() {
    local name=$1
    echo "data/$name" >>"$names"
    printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' \
        "$(presign PUT "/$bucket/data/$name")" "$ref/data/$name" >>"$puts"
}
for i in $(seq -w 1 "$small_count"); do
    head -c $((small_kb * 1024)) /dev/urandom >"$ref/data/s$i"
    add_object "s$i"
done
head -c $((big_mb * 1024 * 1024)) /dev/urandom >"$ref/data/big"
add_object big
curl -s --no-progress-meter --fail --parallel --parallel-max "$fill_threads" -m "$limit_s" -K "$puts" ||
    { echo "uploading the objects failed" >&2; exit 1; }
sync
total=$(cd "$ref" && xargs -a "$names" stat -c %s | awk '{ s += $1 } END { print s }')
want_sum=$(cd "$ref" && xargs -a "$names" cat | md5sum | cut -d' ' -f1)

# read_all DIR: cat of every name below DIR; prints the nanoseconds it took.
read_all() {
    local t0 t1
    t0=$(now_ns)
    (cd "$1" && ls -f data >/dev/null && timeout "$limit_s" xargs -a "$names" cat >/dev/null) ||
        { echo "reading $1 failed" >&2; return 1; }
    t1=$(now_ns)
    echo $((t1 - t0))
}
# drop_pages DIR: the page cache of every file below DIR goes (nothing else's).
drop_pages() {
    find "$1" -type f -print0 | xargs -0 -r -n 64 sh -c \
        'for f; do dd if="$f" iflag=nocache count=0 status=none; done' sh
}
# The daemon's processor time so far (user and system), in clock ticks.
daemon_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$fs_pid/stat"; }
mbps() { awk -v b="$total" -v ns="$1" 'BEGIN { printf "%.0f", b / (ns / 1e9) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
min() { sort -g | head -1; }
opts="cache_dir=$cache"

echo "the same read through a mount without cache_dir, for the cost of filling the cache"
mount_fs ""
plain_ns=$(read_all "$mnt")
umount_fs

echo "epoch 1: the first mount reads from the store"
mount_fs "$opts"
epoch1_ns=$(read_all "$mnt")
umount_fs
held=$(du -sb "$cache" | cut -f1)

echo "checking the bytes of a second mount"
mount_fs "$opts"
got_sum=$(cd "$mnt" && xargs -a "$names" cat | md5sum | cut -d' ' -f1)
umount_fs
[[ $got_sum == "$want_sum" ]] || { echo "the mount returned other bytes (md5 $got_sum, want $want_sum)" >&2; exit 1; }

cold=()
cpu_ticks=()
warm=()
local_cold=()
local_warm=()
gets=
heads=
lists=
for run in $(seq "$runs"); do
    drop_pages "$cache"
    mount_fs "$opts"
    emu_stats_reset
    cpu0=$(daemon_cpu_ticks)
    cold+=("$(read_all "$mnt")")
    cpu_ticks+=($(( $(daemon_cpu_ticks) - cpu0 )))
    stats=$(emu_stats)
    if [[ $run == 1 ]]; then
        gets=$(emu_stat_count "$stats" GetObject)
        heads=$(emu_stat_count "$stats" HeadObject)
        lists=$(emu_stat_count "$stats" ListObjects)
        echo "epoch 2 store requests: $(emu_stats_line "$stats")"
    fi
    umount_fs
    mount_fs "$opts"
    read_all "$mnt" >/dev/null
    warm+=("$(read_all "$mnt")")
    umount_fs

    drop_pages "$ref"
    local_cold+=("$(read_all "$ref")")
    read_all "$ref" >/dev/null
    local_warm+=("$(read_all "$ref")")
done
cold_best=$(printf '%s\n' "${cold[@]}" | min)
warm_best=$(printf '%s\n' "${warm[@]}" | min)
local_cold_best=$(printf '%s\n' "${local_cold[@]}" | min)
local_warm_best=$(printf '%s\n' "${local_warm[@]}" | min)

r=$(ratio "$local_cold_best" "$cold_best")
warm_r=$(ratio "$local_warm_best" "$warm_best")
epoch1_r=$(ratio "$local_cold_best" "$epoch1_ns")
objects=$((small_count + 1))
echo "data set: $objects objects, $total bytes; cache directory after epoch 1: $held bytes"
echo "epoch 1 (store)       $(mbps "$epoch1_ns") MB/s   without cache_dir $(mbps "$plain_ns") MB/s"
echo "epoch 2, cold         $(mbps "$cold_best") MB/s   local files cold $(mbps "$local_cold_best") MB/s   ratio $r"
echo "epoch 2, warm         $(mbps "$warm_best") MB/s   local files warm $(mbps "$local_warm_best") MB/s   ratio $warm_r"
echo "epoch 2 requests: GET $gets, HEAD $heads, LIST $lists for $objects objects"
cpu_best=$(printf '%s\n' "${cpu_ticks[@]}" | min)
echo "daemon processor time of a cold epoch 2: $(awk -v t="$cpu_best" -v hz="$(getconf CLK_TCK)" -v b="$total" \
    'BEGIN { printf "%.0f ms, %.0f ms per GiB", t * 1000 / hz, t * 1000 / hz / (b / 2^30) }')"
echo "runs (ms): cold ${cold[*]}; warm ${warm[*]}; local cold ${local_cold[*]}; local warm ${local_warm[*]}" |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+;?$/) { s = ($i ~ /;$/); $i = sprintf("%.0f", $i / 1e6) (s ? ";" : "") } print }'
echo "cache ratio=$r gets_second_epoch=$gets heads_second_epoch=$heads lists_second_epoch=$lists warm_ratio=$warm_r epoch1_ratio=$epoch1_r latency_ms=$latency_ms"
