#!/usr/bin/env bash
# Sequential write through the mount against the same bytes uploaded raw with curl:
#   mount - `dd bs=1M` of a 1 GiB file into a fresh mount; the whole dd command is timed, and
#           its close returns only after the daemon has completed the multipart upload
#   raw   - the same bytes as one multipart upload with the same part size: initiate, the
#           parts by as many curl processes as the daemon has upload workers (its log line
#           "tovfs2 multi thread: N"), each sending its share on one connection, complete.
#           The three steps are timed; pre-signing the part URLs, which needs the upload id,
#           happens between them and is not counted.
#   fuse  - the same dd into bench/tov-nullfs, a FUSE filesystem that discards what it gets
# The part size is SEQ_WRITE_PART_MB (default 16, the daemon's default), set on both sides.
# The two sides alternate SEQ_WRITE_RUNS times (default 3); the best run of each counts.
# Each object is read back and compared with the source before it is deleted.
# Prints MB/s of both sides, the daemon's peak resident memory (VmHWM) and the emulator's
# request counts of each mount run; the last line is
#   seq-write ratio=R fuse_ratio=F mount_MBps=.. raw_MBps=.. vmhwm_mib=.. parts=.. workers=..
#             latency_ms=..
# with R = raw time / mount time, F = tov-nullfs time / mount time (what the daemon costs against
# FUSE's own ceiling), and vmhwm_mib the highest of the mount runs.
# Needs root (FUSE mount), curl, openssl, dd, split, md5sum, fusermount3.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
runs=${SEQ_WRITE_RUNS:-3}
size_mb=${SEQ_WRITE_SIZE_MB:-1024}
part_mb=${SEQ_WRITE_PART_MB:-16}

source "$here/lib/fixture.bash"
require_built src/tovfs2 emulator/tov-emulator bench/tov-nullfs
require_tools curl openssl dd split md5sum fusermount3 timeout

# Source and parts live in memory so that reading them costs both sides little and alike.
scratch_root=/dev/shm
[[ -d $scratch_root && -w $scratch_root ]] || scratch_root=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch_root/tovfs2-bench-seq-write.XXXXXX")
mnt=$(mktemp -d -t tovfs2-bench-seq-write-mnt.XXXXXX)
trap 'fixture_cleanup; rmdir "$mnt" 2>/dev/null || true' EXIT
start_emulator
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

src=$work/source.bin
echo "preparing $size_mb MiB of random bytes in parts of $part_mb MiB"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$src"
size=$(stat -c %s "$src")
sum=$(md5sum <"$src" | cut -d' ' -f1)
mkdir "$work/parts"
split -b "${part_mb}M" -d -a 5 "$src" "$work/parts/"
parts=$(find "$work/parts" -type f | wc -l)
mount_opts="tov.sdk.multipart_size=${part_mb}MB${SEQ_WRITE_MOUNT_OPTS:+,$SEQ_WRITE_MOUNT_OPTS}"

mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.0f", b / (ns / 1e9) / 1e6 }'; }
secs() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

# check_object KEY: the stored object has the source's bytes; then it is deleted.
check_object() {
    local got code
    got=$(curl -s -f -m "$fixture_limit_s" "$(presign GET "/$bucket/$1")" | md5sum | cut -d' ' -f1)
    [[ $got == "$sum" ]] || { echo "object $1 differs from the source (md5 $got, want $sum)" >&2; return 1; }
    code=$(curl -s -o /dev/null -X DELETE "$(presign DELETE "/$bucket/$1")" -w '%{http_code}')
    [[ $code == 2* ]] || { echo "DELETE $1 failed: $code" >&2; return 1; }
}

# One dd into a fresh mount; sets run_ns, run_hwm_kb (daemon VmHWM), run_stats (request
# counts) and workers.
workers=
through_mount() {
    local t0 t1 out
    mount_fs "$mount_opts"
    workers=$(sed -n 's/.*tovfs2 multi thread: \([0-9]*\).*/\1/p' "$work/tovfs2.log" | tail -1)
    [[ -n $workers ]] || { echo "the daemon's log names no worker count" >&2; return 1; }
    emu_stats_reset
    t0=$(now_ns)
    out=$(timeout "$fixture_limit_s" dd if="$src" of="$mnt/seq.bin" bs=1M 2>&1) || {
        echo "dd into the mount failed: $out" >&2
        return 1
    }
    t1=$(now_ns)
    run_stats=$(emu_stats)
    run_hwm_kb=$(daemon_hwm_kb)
    umount_fs
    run_ns=$((t1 - t0))
}

# One multipart upload of the parts with curl; sets run_ns (the requests only).
raw_upload() {
    local key=$1 t0 t1 ns answer id out n etag code body= complete_url
    t0=$(now_ns)
    answer=$(curl -s -f -X POST "$(presign POST "/$bucket/$key" uploads=)")
    t1=$(now_ns)
    ns=$((t1 - t0))
    id=$(sed -n 's/.*"uploadId":"\([^"]*\)".*/\1/p' <<<"$answer")
    [[ -n $id ]] || { echo "no upload id in: $answer" >&2; return 1; }
    # One curl per upload worker, each sending its share of the parts one after another on
    # its own connection: as many parts in flight as the daemon has workers, and as many
    # processes competing for the processors as the daemon has upload threads.
    local uploaders=$((workers < parts ? workers : parts)) k pids=()
    for ((k = 0; k < uploaders; k++)); do : >"$work/parts.$k.curl"; done
    n=0
    for part in "$work"/parts/*; do
        n=$((n + 1))
        printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' \
            "$(presign PUT "/$bucket/$key" "partNumber=$n&uploadId=$id")" "$part" \
            >>"$work/parts.$(((n - 1) % uploaders)).curl"
    done
    t0=$(now_ns)
    for ((k = 0; k < uploaders; k++)); do
        curl -s -K "$work/parts.$k.curl" -w '%{http_code} %{url_effective} %header{etag}\n' \
            >"$work/parts.$k.out" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || { echo "a part upload failed" >&2; return 1; }; done
    t1=$(now_ns)
    ns=$((ns + t1 - t0))
    out=$(cat "$work"/parts.*.out)
    # The answers come grouped by uploader; the part list must be in part order.
    while read -r code u etag; do
        [[ $code == 200 ]] || { echo "part upload failed: $code $u" >&2; return 1; }
        n=$(sed -n 's/.*partNumber=\([0-9]*\).*/\1/p' <<<"$u")
        echo "$n ${etag//\"/}"
    done <<<"$out" | sort -n >"$work/etags"
    [[ $(wc -l <"$work/etags") == "$parts" ]] || { echo "not every part was uploaded" >&2; return 1; }
    while read -r n etag; do
        body+="${body:+,}{\"eTag\":\"$etag\",\"partNumber\":$n}"
    done <"$work/etags"
    complete_url=$(presign POST "/$bucket/$key" "uploadId=$id")
    t0=$(now_ns)
    code=$(curl -s -o /dev/null -X POST --data-binary "{\"parts\":[$body]}" "$complete_url" -w '%{http_code}')
    t1=$(now_ns)
    [[ $code == 200 ]] || { echo "complete failed: $code" >&2; return 1; }
    run_ns=$((ns + t1 - t0))
}

# The same dd into tov-nullfs; sets run_ns.
through_null() {
    local t0 t1 out
    mount_null 0
    t0=$(now_ns)
    out=$(timeout "$fixture_limit_s" dd if="$src" of="$null_mnt/seq.bin" bs=1M 2>&1) || {
        echo "dd into tov-nullfs failed: $out" >&2
        return 1
    }
    t1=$(now_ns)
    umount_null
    run_ns=$((t1 - t0))
}

mount_ns=()
raw_ns=()
null_ns=()
hwm_kb=()
for i in $(seq "$runs"); do
    through_mount
    check_object seq.bin
    mount_ns+=("$run_ns")
    hwm_kb+=("$run_hwm_kb")
    echo "run $i mount: $(secs "$run_ns") s  $(mbps "$size" "$run_ns") MB/s  VmHWM $((run_hwm_kb / 1024)) MiB"
    echo "      requests: $(emu_stats_line "$run_stats")"
    ups=$(emu_stat_count "$run_stats" UploadPart)
    [[ $ups == "$parts" ]] || echo "      note: $ups parts uploaded through the mount, $parts expected" >&2
    raw_upload raw.bin
    check_object raw.bin
    raw_ns+=("$run_ns")
    echo "run $i raw:   $(secs "$run_ns") s  $(mbps "$size" "$run_ns") MB/s  ($parts parts, $((workers < parts ? workers : parts)) curl processes)"
    through_null
    null_ns+=("$run_ns")
    echo "run $i fuse:  $(secs "$run_ns") s  $(mbps "$size" "$run_ns") MB/s  (tov-nullfs)"
done

best() { printf '%s\n' "$@" | sort -n | head -1; }
mount_best=$(best "${mount_ns[@]}")
raw_best=$(best "${raw_ns[@]}")
hwm_max=$(printf '%s\n' "${hwm_kb[@]}" | sort -n | tail -1)
null_best=$(best "${null_ns[@]}")
r=$(awk -v a="$raw_best" -v b="$mount_best" 'BEGIN { printf "%.2f", a / b }')
fuse_r=$(awk -v a="$null_best" -v b="$mount_best" 'BEGIN { printf "%.2f", a / b }')
echo "object: $size bytes in $parts parts of $part_mb MiB, best of $runs runs"
echo "mount $(mbps "$size" "$mount_best") MB/s ($(secs "$mount_best") s)   raw $(mbps "$size" "$raw_best") MB/s ($(secs "$raw_best") s)   ratio $r"
echo "FUSE ceiling: tov-nullfs $(mbps "$size" "$null_best") MB/s ($(secs "$null_best") s)   fuse_ratio $fuse_r"
echo "load average at start: $load_start  at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "daemon VmHWM per run (MiB): $(for k in "${hwm_kb[@]}"; do printf '%s ' $((k / 1024)); done)"
echo "seq-write ratio=$r fuse_ratio=$fuse_r mount_MBps=$(mbps "$size" "$mount_best") raw_MBps=$(mbps "$size" "$raw_best")" \
     "vmhwm_mib=$((hwm_max / 1024)) parts=$parts workers=$workers latency_ms=$latency_ms"
