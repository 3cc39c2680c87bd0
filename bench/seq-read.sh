#!/usr/bin/env bash
# Sequential reads through the mount against the same objects fetched raw with curl:
#   seq   - `dd bs=1M` of one 1 GiB object on a fresh mount vs one curl GET to /dev/null
#   ttfb  - `dd bs=1 count=1` on a fresh mount (lookup, open, first read) vs curl's
#           time_starttransfer for a one-byte ranged GET
#   par4  - four 1 GiB objects read in parallel through one fresh mount vs four curls
# plus the bdi read_ahead_kb of the mount, sampled when each dd starts and ends, and the same
# single-stream dd through bench/tov-nullfs (a FUSE filesystem that returns zeros at once).
# Each figure is the best of SEQ_READ_RUNS runs (default 3) on all sides.
# The last line is
#   seq-read ratio=R fuse_ratio=F ttfb_ms=.. ref_ttfb_ms=.. par4_ratio=.. read_ahead_kb=..
#            latency_ms=..
# with R = mount MB/s / curl MB/s of one stream, F = mount MB/s / tov-nullfs MB/s (what the
# daemon costs against FUSE's own ceiling), and read_ahead_kb the value seen at the end of the
# last single-stream read.
# Every read through the mount is bounded by SEQ_READ_TIMEOUT_S (default 600) so that a hung
# daemon ends the run instead of stalling it.
# Needs root (FUSE mount), curl, openssl, dd, fusermount3.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
runs=${SEQ_READ_RUNS:-3}
size_mb=${SEQ_READ_SIZE_MB:-1024}
settle_s=${SEQ_READ_SETTLE_S:-0}  # pause between mounting and reading
limit_s=${SEQ_READ_TIMEOUT_S:-600}

source "$here/lib/fixture.bash"
require_built src/tovfs2 emulator/tov-emulator bench/tov-nullfs
require_tools curl openssl dd fusermount3 timeout

scratch_root=/dev/shm
[[ -d $scratch_root && -w $scratch_root ]] || scratch_root=${TMPDIR:-/tmp}
work=$(mktemp -d /tmp/tovfs2-bench-seq-read.XXXXXX)
src=$(mktemp "$scratch_root/tovfs2-bench-seq-read.XXXXXX")
mnt=$work/mnt
mkdir -p "$mnt"
mount_device() { awk -v m="$mnt" '$5 == m { print $3 }' /proc/self/mountinfo; }
trap 'fixture_cleanup; rm -f "$src"' EXIT
start_emulator

# Four distinct objects with the same bytes: a shared object would share one file handle
# and its cache through the mount.
echo "uploading 4 objects of $size_mb MiB"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$src"
size=$(stat -c %s "$src")
sum=$(md5sum <"$src" | cut -d' ' -f1)
for i in 0 1 2 3; do
    code=$(curl -s -m "$limit_s" -o /dev/null -T "$src" "$(presign PUT "/$bucket/obj$i")" -w '%{http_code}')
    [[ $code == 200 ]] || { echo "PUT obj$i failed: $code" >&2; exit 1; }
done
rm -f "$src"
get_url=()
for i in 0 1 2 3; do get_url+=("$(presign GET "/$bucket/obj$i")"); done

mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.0f", b / (ns / 1e9) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
max() { sort -g | tail -1; }
min() { sort -g | head -1; }

mount_fresh() { mount_fs "${SEQ_READ_MOUNT_OPTS:-}" && sleep "$settle_s"; }
read_ahead_kb() { cat "/sys/class/bdi/$(mount_device)/read_ahead_kb" 2>/dev/null || echo "?"; }

# Reads FILE with dd bs=1M; prints "bytes ns" or fails on a read error or a short read.
dd_read() {
    local out t0 t1 bytes
    t0=$(now_ns)
    out=$(timeout "$limit_s" dd if="$1" bs=1M of=/dev/null 2>&1) || { echo "dd $1: $out" >&2; return 1; }
    t1=$(now_ns)
    bytes=$(awk '/copied/ { print $1 }' <<<"$out")
    [[ $bytes == "$size" ]] || { echo "dd $1 read $bytes of $size bytes" >&2; return 1; }
    echo "$bytes $((t1 - t0))"
}

echo "checking the bytes read through the mount"
mount_fresh
got=$(timeout "$limit_s" md5sum "$mnt/obj0" | cut -d' ' -f1)
umount_fs
[[ $got == "$sum" ]] || { echo "the mount returned different bytes (md5 $got, want $sum)" >&2; exit 1; }

# One stream.
seq_mount=()
seq_raw=()
seq_null=()
ra_samples=()
ra="?"
for _ in $(seq "$runs"); do
    mount_fresh
    ra_start=$(read_ahead_kb)
    res=$(dd_read "$mnt/obj0")
    read -r bytes ns <<<"$res"
    ra=$(read_ahead_kb)
    ra_samples+=("$ra_start->$ra")
    umount_fs
    seq_mount+=("$(mbps "$bytes" "$ns")")
    out=$(curl -s -m "$limit_s" -o /dev/null "${get_url[0]}" -w '%{http_code} %{size_download} %{speed_download}')
    read -r code got_bytes speed <<<"$out"
    [[ $code == 200 && $got_bytes == "$size" ]] || { echo "GET failed: $out" >&2; exit 1; }
    seq_raw+=("$(awk -v s="$speed" 'BEGIN { printf "%.0f", s / 1e6 }')")
    mount_null "$size"
    res=$(dd_read "$null_mnt/obj0")
    read -r bytes ns <<<"$res"
    umount_null
    seq_null+=("$(mbps "$bytes" "$ns")")
done
seq_mount_best=$(printf '%s\n' "${seq_mount[@]}" | max)
seq_raw_best=$(printf '%s\n' "${seq_raw[@]}" | max)
seq_null_best=$(printf '%s\n' "${seq_null[@]}" | max)

# Time to the first byte.
ttfb=()
ref_ttfb=()
for _ in $(seq "$runs"); do
    mount_fresh
    t0=$(now_ns)
    timeout "$limit_s" dd if="$mnt/obj1" bs=1 count=1 of=/dev/null status=none
    t1=$(now_ns)
    umount_fs
    ttfb+=("$(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.2f", ns / 1e6 }')")
    out=$(curl -s -m "$limit_s" -o /dev/null -r 0-0 "${get_url[1]}" -w '%{http_code} %{time_starttransfer}')
    read -r code start <<<"$out"
    [[ $code == 206 || $code == 200 ]] || { echo "ranged GET failed: $out" >&2; exit 1; }
    ref_ttfb+=("$(awk -v s="$start" 'BEGIN { printf "%.2f", s * 1e3 }')")
done
ttfb_best=$(printf '%s\n' "${ttfb[@]}" | min)
ref_ttfb_best=$(printf '%s\n' "${ref_ttfb[@]}" | min)

# Four streams at once.
par_mount=()
par_raw=()
for _ in $(seq "$runs"); do
    mount_fresh
    t0=$(now_ns)
    pids=()
    for i in 0 1 2 3; do
        dd_read "$mnt/obj$i" >"$work/par$i" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || { echo "a parallel read failed" >&2; exit 1; }; done
    t1=$(now_ns)
    umount_fs
    par_mount+=("$(mbps $((4 * size)) $((t1 - t0)))")

    t0=$(now_ns)
    for i in 0 1 2 3; do
        curl -s -m "$limit_s" -o /dev/null "${get_url[$i]}" -w '%{http_code} %{size_download}' >"$work/curl$i" &
        pids[i]=$!
    done
    for pid in "${pids[@]}"; do wait "$pid" || { echo "a parallel GET failed" >&2; exit 1; }; done
    t1=$(now_ns)
    for i in 0 1 2 3; do
        [[ $(cat "$work/curl$i") == "200 $size" ]] || { echo "GET obj$i: $(cat "$work/curl$i")" >&2; exit 1; }
    done
    par_raw+=("$(mbps $((4 * size)) $((t1 - t0)))")
done
par_mount_best=$(printf '%s\n' "${par_mount[@]}" | max)
par_raw_best=$(printf '%s\n' "${par_raw[@]}" | max)

r=$(ratio "$seq_mount_best" "$seq_raw_best")
fuse_r=$(ratio "$seq_mount_best" "$seq_null_best")
par4_ratio=$(ratio "$par_mount_best" "$par_raw_best")
echo "object: $size bytes, best of $runs runs"
echo "one stream    mount $seq_mount_best MB/s   curl $seq_raw_best MB/s   ratio $r   (runs: mount ${seq_mount[*]}; curl ${seq_raw[*]})"
echo "FUSE ceiling  tov-nullfs $seq_null_best MB/s   fuse_ratio $fuse_r   (runs: ${seq_null[*]})"
echo "first byte    mount $ttfb_best ms (dd process included)   curl $ref_ttfb_best ms   (runs: ${ttfb[*]}; ${ref_ttfb[*]})"
echo "four streams  mount $par_mount_best MB/s   curl $par_raw_best MB/s   ratio $par4_ratio"
echo "read_ahead_kb at start->end of each single-stream read: ${ra_samples[*]}"
echo "seq-read ratio=$r fuse_ratio=$fuse_r ttfb_ms=$ttfb_best ref_ttfb_ms=$ref_ttfb_best par4_ratio=$par4_ratio read_ahead_kb=$ra latency_ms=$latency_ms"
