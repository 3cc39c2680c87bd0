#!/usr/bin/env bash
# Reading the same unchanged files again through one mount, against reading the same bytes from
# /dev/shm (memory, through the kernel's page cache):
#   big    - `dd bs=1M` of one object of REREAD_SIZE_MB MiB (default 64): the first read, then
#            REREAD_RUNS re-reads (default 3), each a new open
#   small  - `cat` of 50 objects of 256 KiB each, first and again
# with the store's GETs of the first read and of all re-reads together (0 when the re-reads
# come from the kernel's page cache, which the mount keeps for an unchanged object).
# The last line is
#   reread ratio=R small_ratio=S first_ms=.. reread_ms=.. shm_ms=.. first_gets=..
#          reread_gets=.. small_reread_gets=.. latency_ms=..
# with R = the /dev/shm read time / the mount's best re-read time of the big object, and S the
# same for the 50 small files.
# Needs root (FUSE mount), curl, openssl, dd, fusermount3.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
runs=${REREAD_RUNS:-3}
size_mb=${REREAD_SIZE_MB:-64}
small_files=50
small_kb=256
limit_s=${REREAD_TIMEOUT_S:-600}

source "$here/lib/fixture.bash"
require_built src/tovfs2 emulator/tov-emulator
require_tools curl openssl dd md5sum fusermount3 timeout

[[ -d /dev/shm && -w /dev/shm ]] || { echo "the reference needs a writable /dev/shm" >&2; exit 1; }
work=$(mktemp -d /tmp/tovfs2-bench-reread.XXXXXX)
shm=$(mktemp -d /dev/shm/tovfs2-bench-reread.XXXXXX)
mnt=$work/mnt
mkdir -p "$mnt"
trap 'fixture_cleanup; rm -rf "$shm"' EXIT
start_emulator

put() {
    local code
    code=$(curl -s -m "$limit_s" -o /dev/null -T "$2" "$(presign PUT "/$bucket/$1")" -w '%{http_code}')
    [[ $code == 200 ]] || { echo "PUT $1 failed: $code" >&2; exit 1; }
}
echo "uploading one object of $size_mb MiB and $small_files of $small_kb KiB"
head -c $((size_mb << 20)) /dev/urandom >"$shm/big"
put big "$shm/big"
mkdir -p "$shm/small"
for i in $(seq -w 1 $small_files); do
    head -c $((small_kb << 10)) /dev/urandom >"$shm/small/f$i"
    put "small/f$i" "$shm/small/f$i"
done
sum=$(md5sum <"$shm/big" | cut -d' ' -f1)
small_sum=$(cat "$shm"/small/f* | md5sum | cut -d' ' -f1)

ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
best() { printf '%s\n' "$@" | sort -n | head -1; }
gets() { emu_stat_count "$(emu_stats)" GetObject; }

# timed_read FILE...: reads the files with dd bs=1M; sets read_ns and read_sum (md5 of all).
timed_read() {
    local t0 t1
    t0=$(now_ns)
    read_sum=$(for f in "$@"; do timeout "$limit_s" dd if="$f" bs=1M status=none; done | md5sum | cut -d' ' -f1)
    t1=$(now_ns)
    read_ns=$((t1 - t0))
}
check() { [[ $1 == "$2" ]] || { echo "$3 read other bytes (md5 $1, want $2)" >&2; exit 1; }; }

shm_ns=()
small_shm_ns=()
for r in $(seq "$runs"); do
    timed_read "$shm/big"
    shm_ns+=("$read_ns")
    timed_read "$shm"/small/f*
    small_shm_ns+=("$read_ns")
done

# read_again WANT_SUM LABEL FILES...: a first read of the files through the mount, then $runs
# re-reads, each file opened anew; sets first_ns, first_gets, best_ns (of the re-reads) and
# again_gets (of all re-reads together).
read_again() {
    local want=$1 label=$2 r times=()
    shift 2
    emu_stats_reset
    timed_read "$@"
    check "$read_sum" "$want" "the first read of $label"
    first_ns=$read_ns
    first_gets=$(gets)
    emu_stats_reset
    for r in $(seq "$runs"); do
        timed_read "$@"
        check "$read_sum" "$want" "re-read $r of $label"
        times+=("$read_ns")
    done
    again_gets=$(gets)
    best_ns=$(best "${times[@]}")
}

mount_fs "${REREAD_MOUNT_OPTS:-}"
read_again "$sum" "the large object" "$mnt/big"
big_first_ns=$first_ns
big_first_gets=$first_gets
reread_gets=$again_gets
b_re=$best_ns
read_again "$small_sum" "the small files" "$mnt"/small/f*
small_first_ns=$first_ns
small_reread_gets=$again_gets
b_small=$best_ns
umount_fs

b_shm=$(best "${shm_ns[@]}")
b_small_shm=$(best "${small_shm_ns[@]}")
echo "one object of $size_mb MiB: first read $(ms "$big_first_ns") ms ($big_first_gets GETs)," \
     "best re-read $(ms "$b_re") ms ($reread_gets GETs in $runs re-reads), /dev/shm $(ms "$b_shm") ms"
echo "$small_files objects of $small_kb KiB: first read $(ms "$small_first_ns") ms," \
     "best re-read $(ms "$b_small") ms ($small_reread_gets GETs in $runs re-reads)," \
     "/dev/shm $(ms "$b_small_shm") ms"
echo "reread ratio=$(ratio "$b_shm" "$b_re") small_ratio=$(ratio "$b_small_shm" "$b_small")" \
     "first_ms=$(ms "$big_first_ns") reread_ms=$(ms "$b_re") shm_ms=$(ms "$b_shm")" \
     "first_gets=$big_first_gets reread_gets=$reread_gets small_reread_gets=$small_reread_gets" \
     "latency_ms=$latency_ms"
