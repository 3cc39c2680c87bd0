#!/usr/bin/env bash
# Directory rename through the mount against the emulator's rename capacity, on one emulator:
#   mount - `mv` of a directory of 10000 objects (100 directories of 100) on a flat bucket,
#           timed as a whole (listing, renames, cache re-keying, marker removal)
#   ref   - the same 10000 renames sent straight by the client library's pipelined batch
#           (tov-rename-tool: one request per object, the daemon's window in flight, no rate
#           limit); only the renames are timed, not its listing
# Both sides move their tree back and forth DIR_RENAME_RUNS times (default 5), alternating; the
# best run of each counts. After each mount run the store is checked: every object moved,
# nothing left behind, and the daemon sent one rename request per object.
# The mount runs without the client-side rename rate ceiling (rename_qps_limit=0), like the
# reference: the emulator has no quota, and the default ceiling of 4000 a second would measure
# the ceiling instead of the engine. DIR_RENAME_MOUNT_OPTS replaces that -o item list (set it
# empty to measure the defaults).
# Prints both rates and the peak number of requests in flight (from the client library's batch
# summaries); the last line is
#   dir-rename ratio=R mount_qps=.. ref_qps=.. mount_ms=.. ref_ms=.. peak_in_flight=.. ...
# with R = reference time / mount time.
# Needs root (FUSE mount), curl, fusermount3.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
runs=${DIR_RENAME_RUNS:-5}
limit_s=${DIR_RENAME_TIMEOUT_S:-600}
dirs=100
files=100
objects=$((dirs * files))
window=160  # the daemon's default tov.fs.rename_max_in_flight
mount_opts=${DIR_RENAME_MOUNT_OPTS-rename_qps_limit=0}

source "$here/lib/fixture.bash"
require_built src/tovfs2 emulator/tov-emulator bench/tov-store-tool bench/tov-rename-tool
require_tools curl fusermount3 timeout

work=$(mktemp -d /tmp/tovfs2-bench-dir-rename.XXXXXX)
mnt=$work/mnt
mkdir -p "$mnt"
trap fixture_cleanup EXIT
start_emulator

store() { "$build/bench/tov-store-tool" "$url" $ak $sk $bucket "$@"; }
rename_ref() { "$build/bench/tov-rename-tool" "$url" $ak $sk $bucket "$1/" "$2/" $window "$3"; }
count_files() { store find "$1" | sed -n 's/.*files=\([0-9]*\).*/\1/p'; }
# The largest peak_in_flight of the batch summaries in a client library log (0 when none).
peak_of() {
    sed -n 's/.*send_request_epoll finished.* peak_in_flight:\([0-9]*\).*/\1/p' "$1" |
        sort -n | tail -1 | grep . || echo 0
}

echo "filling $objects objects twice (mount tree and reference tree)"
store fill m0 $dirs $files 16 "$fill_threads"
store fill r0 $dirs $files 16 "$fill_threads"

mount_fs "tov.sdk.log.file=$work/sdk.log${mount_opts:+,$mount_opts}"
mount_ms=()
ref_ms=()
peak_mount=0
peak_ref=0
for i in $(seq "$runs"); do
    from=$(((i + 1) % 2))
    to=$((i % 2))

    ref_log=$work/ref-$i.log
    line=$(rename_ref "r$from" "r$to" "$ref_log")
    p=$(peak_of "$ref_log")
    echo "ref run $i:   $line peak_in_flight=$p"
    [[ $line == "renamed=$objects failed=0 "* ]] || { echo "reference run failed" >&2; exit 1; }
    ((p > peak_ref)) && peak_ref=$p
    ref_ms+=("$(sed -n 's/.*rename_ms=\([0-9]*\).*/\1/p' <<<"$line")")

    # The kernel has looked the directory up beforehand, as a shell user's mv would find it.
    stat "$mnt/m$from" >/dev/null
    : >"$work/sdk.log"
    emu_stats_reset
    t0=$(now_ns)
    timeout "$limit_s" mv "$mnt/m$from" "$mnt/m$to"
    t1=$(now_ns)
    ms=$(((t1 - t0) / 1000000))
    renames=$(emu_stat_count "$(emu_stats)" RenameObject)
    p=$(peak_of "$work/sdk.log")
    echo "mount run $i: mv ${ms} ms RenameObject=$renames peak_in_flight=$p"
    moved=$(count_files "m$to")
    left=$(count_files "m$from")
    if [[ $moved != "$objects" || $left != 0 || $renames != "$objects" ]]; then
        echo "mount run $i: moved=$moved left=$left renames=$renames, want $objects/0/$objects" >&2
        exit 1
    fi
    ((p > peak_mount)) && peak_mount=$p
    mount_ms+=("$ms")
done
umount_fs

best() { printf '%s\n' "$@" | sort -n | head -1; }
qps() { awk -v n="$objects" -v ms="$1" 'BEGIN { if (ms < 1) ms = 1; printf "%.0f", n * 1000 / ms }'; }
mount_best=$(best "${mount_ms[@]}")
ref_best=$(best "${ref_ms[@]}")
ratio=$(awk -v r="$ref_best" -v m="$mount_best" 'BEGIN { if (m < 1) m = 1; printf "%.2f", r / m }')
echo "best of $runs: mount ${mount_best} ms ($(qps "$mount_best")/s), reference ${ref_best} ms ($(qps "$ref_best")/s)   (runs: mount ${mount_ms[*]}; ref ${ref_ms[*]})"
echo "dir-rename ratio=$ratio mount_qps=$(qps "$mount_best") ref_qps=$(qps "$ref_best") mount_ms=$mount_best ref_ms=$ref_best peak_in_flight=$peak_mount ref_peak_in_flight=$peak_ref window=$window objects=$objects mount_opts=${mount_opts:-none} latency_ms=$latency_ms"
