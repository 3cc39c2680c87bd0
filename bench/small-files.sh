#!/usr/bin/env bash
# Many small files through the mount against the same uploads made raw with curl:
#   cp   - `cp -r` of a tree of 1000 files of 4 KiB (10 directories of 100) into a fresh mount
#   raw  - the same 1000 files as PUTs one after another by one curl process, which keeps a
#          single connection alive for all of them (its connection count is reported; a note
#          says so when it is not 1)
#   tar  - `tar -xf` of the same tree into a fresh mount, reported beside them
# Every command is timed as a whole; the mount's copies are compared with the source tree on
# a fresh mount afterwards. The emulator's request counts of each command are printed.
# The three run SMALL_FILES_RUNS times (default 3) in turn; the best run of each counts.
# SMALL_FILES_MOUNT_OPTS adds mount options (for example tov.fs.dir.expires=60).
# The last line is
#   small-files ratio=R cp_ms=.. raw_ms=.. tar_ms=.. tar_ratio=.. tar_files_per_s=.. ...
# with R = raw time / cp time and tar_ratio = raw time / tar time.
# Needs root (FUSE mount), curl, openssl, cp, tar, diff, fusermount3.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
runs=${SMALL_FILES_RUNS:-3}
dirs=10
per_dir=100
file_kb=4
files=$((dirs * per_dir))

source "$here/lib/fixture.bash"
require_built src/tovfs2 emulator/tov-emulator
require_tools curl openssl cp tar diff fusermount3 timeout

scratch_root=/dev/shm
[[ -d $scratch_root && -w $scratch_root ]] || scratch_root=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch_root/tovfs2-bench-small-files.XXXXXX")
mnt=$(mktemp -d -t tovfs2-bench-small-files-mnt.XXXXXX)
trap 'fixture_cleanup; rmdir "$mnt" 2>/dev/null || true' EXIT
start_emulator
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

echo "preparing $files files of $file_kb KiB in $dirs directories and pre-signing their PUTs"
tree=$work/tree
cfg=$work/puts.curl
: >"$cfg"
for d in $(seq -w 0 $((dirs - 1))); do
    mkdir -p "$tree/d$d"
    for f in $(seq -w 0 $((per_dir - 1))); do
        head -c $((file_kb * 1024)) /dev/urandom >"$tree/d$d/f$f"
        printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' \
            "$(presign PUT "/$bucket/raw/d$d/f$f")" "$tree/d$d/f$f" >>"$cfg"
    done
done
tar -cf "$work/tree.tar" -C "$work" tree

ms() { awk -v ns="$1" 'BEGIN { printf "%.0f", ns / 1e6 }'; }
per_s() { awk -v n="$files" -v ns="$1" 'BEGIN { printf "%.0f", n / (ns / 1e9) }'; }

# timed_in_mount NAME COMMAND...: runs the command on a fresh mount; sets run_ns and run_stats.
timed_in_mount() {
    local name=$1 t0 t1
    shift
    mount_fs "${SMALL_FILES_MOUNT_OPTS:-}"
    emu_stats_reset
    t0=$(now_ns)
    timeout "$fixture_limit_s" "$@" || { echo "$name through the mount failed" >&2; return 1; }
    t1=$(now_ns)
    run_stats=$(emu_stats)
    umount_fs
    run_ns=$((t1 - t0))
}

# One curl, one connection, the PUTs one after another; sets run_ns, run_stats, run_connects.
raw_puts() {
    local t0 t1 out
    emu_stats_reset
    t0=$(now_ns)
    out=$(curl -s -K "$cfg" -w '%{http_code} %{num_connects}\n')
    t1=$(now_ns)
    run_stats=$(emu_stats)
    run_ns=$((t1 - t0))
    [[ $(grep -c '^200 ' <<<"$out") == "$files" ]] || { echo "not every raw PUT answered 200" >&2; return 1; }
    run_connects=$(awk '{ n += $2 } END { print n }' <<<"$out")
}

# The copies of run I are read back through a fresh mount and compared with the source.
check_copies() {
    mount_fs
    diff -r "$tree" "$mnt/cp$1" >/dev/null || { echo "cp -r copy $1 differs from the source" >&2; return 1; }
    diff -r "$tree" "$mnt/tar$1/tree" >/dev/null || { echo "tar copy $1 differs from the source" >&2; return 1; }
    umount_fs
}

cp_ns=()
raw_ns=()
tar_ns=()
connects=()
for i in $(seq "$runs"); do
    timed_in_mount "cp -r" cp -r "$tree" "$mnt/cp$i"
    cp_ns+=("$run_ns")
    echo "run $i cp -r: $(ms "$run_ns") ms  $(per_s "$run_ns") files/s"
    echo "      requests: $(emu_stats_line "$run_stats")"
    cp_stats=$run_stats

    raw_puts
    raw_ns+=("$run_ns")
    connects+=("$run_connects")
    echo "run $i raw:   $(ms "$run_ns") ms  $(per_s "$run_ns") PUTs/s  connections opened: $run_connects"
    echo "      requests: $(emu_stats_line "$run_stats")"

    mount_fs
    mkdir "$mnt/tar$i"
    umount_fs
    timed_in_mount "tar -xf" tar -xf "$work/tree.tar" -C "$mnt/tar$i"
    tar_ns+=("$run_ns")
    echo "run $i tar:   $(ms "$run_ns") ms  $(per_s "$run_ns") files/s"
    echo "      requests: $(emu_stats_line "$run_stats")"
    tar_stats=$run_stats

    check_copies "$i"
done

best() { printf '%s\n' "$@" | sort -n | head -1; }
cp_best=$(best "${cp_ns[@]}")
raw_best=$(best "${raw_ns[@]}")
tar_best=$(best "${tar_ns[@]}")
r=$(awk -v a="$raw_best" -v b="$cp_best" 'BEGIN { printf "%.2f", a / b }')
tar_r=$(awk -v a="$raw_best" -v b="$tar_best" 'BEGIN { printf "%.2f", a / b }')
conn_max=$(printf '%s\n' "${connects[@]}" | sort -n | tail -1)
[[ $conn_max == 1 ]] || echo "note: the raw PUTs opened up to $conn_max connections, not one" >&2
echo "tree: $files files of $file_kb KiB in $dirs directories, best of $runs runs"
echo "cp -r  $(ms "$cp_best") ms  $(per_s "$cp_best") files/s   raw $(ms "$raw_best") ms  $(per_s "$raw_best") PUTs/s   ratio $r"
echo "load average at start: $load_start  at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tar -xf $(ms "$tar_best") ms  $(per_s "$tar_best") files/s   ratio to raw $tar_r"
echo "small-files ratio=$r cp_ms=$(ms "$cp_best") raw_ms=$(ms "$raw_best") tar_ms=$(ms "$tar_best")" \
     "tar_ratio=$tar_r tar_files_per_s=$(per_s "$tar_best") raw_connections=$conn_max" \
     "cp_puts=$(emu_stat_count "$cp_stats" PutObject) cp_heads=$(emu_stat_count "$cp_stats" HeadObject)" \
     "tar_puts=$(emu_stat_count "$tar_stats" PutObject) tar_heads=$(emu_stat_count "$tar_stats" HeadObject) latency_ms=$latency_ms"
