# Sourced by the benchmarks that write through a mount: one emulator, one mount at a time,
# and everything stopped and removed on exit.
# The caller sets build (the build directory), then checks what it needs with require_built and
# require_tools, sets work (a scratch directory the fixture may fill and removes at exit) and
# mnt (an empty directory), then calls start_emulator; afterwards addr (HOST:PORT) and url are
# set and presign works. The emulator's keys and bucket are ak, sk and bucket.
# mount_fs [OPTS] mounts a fresh tovfs2 in the foreground with its log in $work/tovfs2.log;
# FIXTURE_TIMEOUT_S (default 600) bounds every wait for the daemon. mount_null and umount_null
# do the same for the minimal filesystem bench/tov-nullfs on $null_mnt.
# BENCH_LATENCY_MS (default 0) delays every store answer of the emulator by that many
# milliseconds, for the mount and the raw references alike, as a store that far away would;
# latency_ms holds it, and every benchmark prints it on its last line. fill_threads is the
# number of uploaders a benchmark's setup should use, more when each answer waits.

fixture_limit_s=${FIXTURE_TIMEOUT_S:-600}
latency_ms=${BENCH_LATENCY_MS:-0}
[[ $latency_ms =~ ^[0-9]+$ ]] || { echo "BENCH_LATENCY_MS must be a whole number of ms: $latency_ms" >&2; exit 2; }
fill_threads=$((latency_ms > 0 ? 64 : 8))
ak=bench-ak
sk=bench-sk
bucket=bench
emu_pid=
fs_pid=
null_pid=
null_mnt=
addr=
url=

fixture_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$fixture_here/presign.bash"

# require_built PATH...: the build directory has these executables.
require_built() {
    local bin
    for bin in "$@"; do
        [[ -x $build/$bin ]] || { echo "missing $build/$bin: build it first" >&2; exit 1; }
    done
}
# require_tools TOOL...: these commands are installed.
require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
    done
}

# is_mounted [DIR] (default $mnt). The mount table is read instead of stat-ing the mount point,
# which would wait on a hung daemon.
is_mounted() { awk -v m="${1:-$mnt}" '$5 == m { found = 1 } END { exit !found }' /proc/self/mountinfo; }

fixture_cleanup() {
    if is_mounted; then timeout 10 fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt"; fi
    if [[ -n $null_mnt ]] && is_mounted "$null_mnt"; then
        timeout 10 fusermount3 -u "$null_mnt" 2>/dev/null || umount -l "$null_mnt"
    fi
    if [[ -n $null_pid ]]; then kill "$null_pid" 2>/dev/null || true; wait "$null_pid" 2>/dev/null || true; fi
    if [[ -n $fs_pid ]]; then
        kill "$fs_pid" 2>/dev/null && sleep 1
        kill -9 "$fs_pid" 2>/dev/null || true
        wait "$fs_pid" 2>/dev/null || true
    fi
    if [[ -n $emu_pid ]]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}

start_emulator() {
    # Created here: the emulator's shell opens it only after the fork, and the wait below reads it.
    : >"$work/emulator.out"
    "$build/emulator/tov-emulator" --listen 127.0.0.1:0 --ak "$ak" --sk "$sk" --bucket "$bucket" \
        --threads 2 --latency-ms "$latency_ms" >"$work/emulator.out" 2>&1 &
    emu_pid=$!
    for _ in $(seq 100); do
        addr=$(sed -n 's/^listening on //p' "$work/emulator.out")
        [[ -n $addr ]] && break
        sleep 0.05
    done
    [[ -n $addr ]] || { cat "$work/emulator.out" >&2; return 1; }
    url=http://$addr
}

mount_fs() {
    "$build/src/tovfs2" "$bucket" "$mnt" -f \
        -o "endpoint=$url,ak=$ak,sk=$sk,tov.fs.log.file=$work/tovfs2.log${1:+,$1}" \
        >>"$work/tovfs2.out" 2>&1 &
    fs_pid=$!
    for _ in $(seq 250); do
        is_mounted && return 0
        kill -0 "$fs_pid" 2>/dev/null || break
        sleep 0.02
    done
    echo "mount did not come up:" >&2
    cat "$work/tovfs2.out" >&2
    return 1
}

# mount_null FILE_SIZE mounts tov-nullfs (every name a file of FILE_SIZE zero bytes, writes
# discarded) on $null_mnt, below $work, with the read-ahead the daemon gives its mount
# (read_ahead_kb 1024): the FUSE ceiling the benchmarks print as fuse_ratio.
mount_null() {
    null_mnt=$work/nullfs
    mkdir -p "$null_mnt"
    "$build/bench/tov-nullfs" "$null_mnt" --file-size "$1" -f >>"$work/nullfs.out" 2>&1 &
    null_pid=$!
    local dev=
    for _ in $(seq 250); do
        dev=$(awk -v m="$null_mnt" '$5 == m { print $3 }' /proc/self/mountinfo)
        [[ -n $dev ]] && break
        sleep 0.02
    done
    [[ -n $dev ]] || { echo "tov-nullfs did not come up:" >&2; cat "$work/nullfs.out" >&2; return 1; }
    echo 1024 >"/sys/class/bdi/$dev/read_ahead_kb"
}

umount_null() {
    timeout 60 fusermount3 -u "$null_mnt"
    wait "$null_pid" || echo "tov-nullfs exited with status $?" >&2
    null_pid=
}

umount_fs() {
    timeout 60 fusermount3 -u "$mnt"
    wait "$fs_pid" || echo "tovfs2 exited with status $?" >&2
    fs_pid=
}

# Peak resident memory of the running daemon in KiB.
daemon_hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$fs_pid/status"; }

# Request counters of the emulator (unsigned control interface, loopback only).
emu_stats_reset() { curl -s -X POST "$url/_emu/stats/reset" >/dev/null; }
emu_stats() { curl -s "$url/_emu/stats"; }
# emu_stat_count JSON NAME: the counter NAME of a stats answer (0 when absent).
emu_stat_count() { sed -n "s/.*\"$2\": *\([0-9]*\).*/\1/p" <<<"$1" | grep . || echo 0; }
# emu_stats_member NAME JSON: the members of object NAME of a stats answer as "k=n k=n".
emu_stats_member() { sed -n "s/.*\"$1\":{\([^}]*\)}.*/\1/p" <<<"$2" | tr -d '"' | tr ',:' ' ='; }
# emu_stats_line JSON: "ops: NAME=n ...  statuses: CODE=n ...  uploads_in_progress=n".
emu_stats_line() {
    local ops statuses
    ops=$(emu_stats_member ops "$1")
    statuses=$(emu_stats_member statuses "$1")
    echo "ops: ${ops:-none}  statuses: ${statuses:-none}  uploads_in_progress=$(emu_stat_count "$1" uploads_in_progress)"
}

now_ns() { date +%s%N; }
