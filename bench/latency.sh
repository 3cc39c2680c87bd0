#!/usr/bin/env bash
# What common commands cost in round trips when the store is far away. The emulator answers
# every request BENCH_LATENCY_MS late (default 100 here; 0 is refused), and each command below
# runs through a fresh mount, timed as a whole, reported as elapsed / latency (its round trips)
# with the emulator's request counts by operation:
#   stat    `stat` of a missing name in a directory just listed with `ls`
#   new     a new 4 KiB file in a directory just listed: `dd` opens it O_CREAT|O_TRUNC, writes
#           once, closes
#   cp      `cp -r` of 20 files of 4 KiB into a new directory (figure per file)
#   rm      `rm -rf` of that directory right after the copy, same mount (figure per file)
#   cat     `cat` of a 64 MiB file in a directory not yet looked up
#   recat   `cat` of that file again, right after, same mount
#   ls      `ls -l` of 1000 objects in a directory not yet looked up
#   rels    `ls -l` of them again, right after, same mount, the kernel made to forget every
#           name first (echo 2 > /proc/sys/vm/drop_caches): what the daemon's own cache saves
# The parent of each command's directory is looked up just before the command, so only the
# command's own directory is new to the mount. Three settings: the default options,
# dir_expires=60 and lookup_probe=parallel (LATENCY_SETTINGS, a space-separated list of -o item
# lists with "default" for none, replaces them). Each command is the best of LATENCY_RUNS runs
# (default 1), each on objects of its own.
# The raw reference is what a minimal client needs, sent one after another with curl against the
# same emulator: one PUT per new file, one DELETE per removed file, one GET per file read. The
# last line is
#   latency ratio=R latency_ms=.. stat_rt=a/b/c new_rt=.. cp_rt=.. rm_rt=.. cat_rt=.. ls_rt=..
#           recat_rt=.. rels_rt=..
# with R = the raw time of new, cp, rm and cat together / the mount's time of the same commands
# with the default options, and a/b/c the round trips of the three settings in order.
# LATENCY_LOG_DIR=DIR keeps the daemon's log of every command there (add loglevel=debug to the
# settings to see each request's start and duration in it).
# Needs root (FUSE mount, drop_caches), curl, openssl, dd, fusermount3.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
export BENCH_LATENCY_MS=${BENCH_LATENCY_MS:-100}
runs=${LATENCY_RUNS:-1}
read -ra settings <<<"${LATENCY_SETTINGS:-default dir_expires=60 lookup_probe=parallel}"
log_dir=${LATENCY_LOG_DIR:-}
cp_files=20
ls_files=1000
big_mb=64

source "$here/lib/fixture.bash"
require_built src/tovfs2 emulator/tov-emulator bench/tov-store-tool
require_tools curl openssl dd stat cp rm ls cat fusermount3 timeout
((latency_ms > 0)) || { echo "the latency benchmark needs BENCH_LATENCY_MS > 0" >&2; exit 2; }

scratch_root=/dev/shm
[[ -d $scratch_root && -w $scratch_root ]] || scratch_root=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch_root/tovfs2-bench-latency.XXXXXX")
mnt=$(mktemp -d -t tovfs2-bench-latency-mnt.XXXXXX)
trap 'fixture_cleanup; rmdir "$mnt" 2>/dev/null || true' EXIT
start_emulator
[[ -z $log_dir ]] || mkdir -p "$log_dir"
store() { "$build/bench/tov-store-tool" "$url" $ak $sk $bucket "$@"; }

src=$work/src
mkdir -p "$src"
for i in $(seq -w 1 $cp_files); do head -c 4096 /dev/urandom >"$src/f$i"; done

# Objects of setting S, run R live below the top-level directory "S-R-COMMAND" (S the index).
echo "filling the objects of ${#settings[@]} settings x $runs runs (latency $latency_ms ms)"
for s in "${!settings[@]}"; do
    for r in $(seq "$runs"); do
        t=$s-$r
        store fill "$t-stat" 1 10 1024 "$fill_threads"
        store fill "$t-new" 1 10 1024 "$fill_threads"
        store put "$t-cp/keep" x
        store fill "$t-cat" 1 1 $((big_mb << 20)) 1
        store fill "$t-ls" 1 $ls_files 1 "$fill_threads"
    done
done

rt() { awk -v ns="$1" -v l="$latency_ms" 'BEGIN { printf "%.1f", ns / 1e6 / l }'; }
rt_per() { awk -v ns="$1" -v l="$latency_ms" -v n="$2" 'BEGIN { printf "%.2f", ns / 1e6 / l / n }'; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.0f", ns / 1e6 }'; }
best() { printf '%s\n' "$@" | sort -n | head -1; }

# timed NAME COMMAND...: runs the command on the current mount with fresh request counts; sets
# run_ns and run_ops. The command may fail (stat of a missing name does).
timed() {
    local name=$1 t0 t1
    shift
    emu_stats_reset
    t0=$(now_ns)
    timeout "$fixture_limit_s" "$@" >/dev/null 2>&1 || true
    t1=$(now_ns)
    run_ops=$(emu_stats_member ops "$(emu_stats)")
    run_ns=$((t1 - t0))
}

# One command of setting S, run R on a fresh mount; appends to ns_<cmd>_<S> and ops_<cmd>_<S>.
mount_opts_of() { [[ $1 == default ]] && echo "" || echo "$1"; }
record() {
    local cmd=$1 s=$2
    eval "ns_${cmd}_$s+=(\"$run_ns\")"
    eval "ops_${cmd}_$s=\"\$run_ops\""
}
keep_log() {
    [[ -z $log_dir ]] && return 0
    cp "$work/tovfs2.log" "$log_dir/$1.log" 2>/dev/null || true
    : >"$work/tovfs2.log"
}
check() { "$@" || { echo "check failed: $*" >&2; exit 1; }; }

for s in "${!settings[@]}"; do
    opts=$(mount_opts_of "${settings[$s]}")
    for r in $(seq "$runs"); do
        t=$s-$r
        : >"$work/tovfs2.log"

        mount_fs "$opts"
        ls "$mnt/$t-stat/d000" >/dev/null
        timed stat stat "$mnt/$t-stat/d000/missing"
        record stat "$s"
        umount_fs
        keep_log "$t-stat"

        mount_fs "$opts"
        ls "$mnt/$t-new/d000" >/dev/null
        timed new dd if="$src/f01" of="$mnt/$t-new/d000/new" bs=4096 count=1 status=none
        record new "$s"
        check test "$(stat -c %s "$mnt/$t-new/d000/new")" = 4096
        umount_fs
        keep_log "$t-new"

        mount_fs "$opts"
        stat "$mnt/$t-cp" >/dev/null
        timed cp cp -r "$src" "$mnt/$t-cp/copy"
        record cp "$s"
        # Counted in the store: reading the copy back would change what rm -rf finds cached.
        check grep -q "files=$cp_files " <<<"$(store ls "$t-cp/copy")"
        stat "$mnt/$t-cp" >/dev/null
        timed rm rm -rf "$mnt/$t-cp/copy"
        record rm "$s"
        check test ! -e "$mnt/$t-cp/copy"
        umount_fs
        keep_log "$t-cp-rm"

        mount_fs "$opts"
        stat "$mnt/$t-cat" >/dev/null
        timed cat cat "$mnt/$t-cat/d000/f00000"
        record cat "$s"
        timed recat cat "$mnt/$t-cat/d000/f00000"
        record recat "$s"
        umount_fs
        keep_log "$t-cat"

        mount_fs "$opts"
        stat "$mnt/$t-ls" >/dev/null
        timed ls ls -l "$mnt/$t-ls/d000"
        record ls "$s"
        echo 2 >/proc/sys/vm/drop_caches
        timed rels ls -l "$mnt/$t-ls/d000"
        record rels "$s"
        check test "$(ls "$mnt/$t-ls/d000" | wc -l)" = $ls_files
        umount_fs
        keep_log "$t-ls"
    done
done

# The minimal client, one curl per command keeping its connection: raw_requests WANT CONFIG
# sends the requests of a curl config file and sets raw_ns (the sum of the requests' own times)
# after checking that every answer has the status WANT.
raw_requests() {
    local out
    out=$(curl -s -K "$2" -w '%{http_code} %{time_total}\n')
    if grep -qv "^$1 " <<<"$out"; then echo "a raw request failed: $out" >&2; exit 1; fi
    raw_ns=$(awk '{ s += $2 } END { printf "%.0f", s * 1e9 }' <<<"$out")
}
raw_new=()
raw_cp=()
raw_rm=()
raw_cat=()
conf=$work/raw.curl
for r in $(seq "$runs"); do
    printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' \
        "$(presign PUT "/$bucket/raw-$r/new")" "$src/f01" >"$conf"
    raw_requests 200 "$conf"
    raw_new+=("$raw_ns")
    for f in "$src"/*; do
        printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' \
            "$(presign PUT "/$bucket/raw-$r/copy/${f##*/}")" "$f"
    done >"$conf"
    raw_requests 200 "$conf"
    raw_cp+=("$raw_ns")
    for f in "$src"/*; do
        printf 'url = "%s"\nrequest = "DELETE"\noutput = "/dev/null"\n' \
            "$(presign DELETE "/$bucket/raw-$r/copy/${f##*/}")"
    done >"$conf"
    raw_requests 204 "$conf"
    raw_rm+=("$raw_ns")
    printf 'url = "%s"\noutput = "/dev/null"\n' "$(presign GET "/$bucket/0-1-cat/d000/f00000")" >"$conf"
    raw_requests 200 "$conf"
    raw_cat+=("$raw_ns")
done

declare -A per=([stat]=1 [new]=1 [cp]=$cp_files [rm]=$cp_files [cat]=1 [recat]=1 [ls]=1 [rels]=1)
declare -A what=(
    [stat]="stat of a missing name in a listed directory"
    [new]="new 4 KiB file: open O_CREAT, write, close"
    [cp]="cp -r of $cp_files x 4 KiB, per file"
    [rm]="rm -rf of those $cp_files, per file"
    [cat]="cat of a $big_mb MiB file in a directory not yet looked up"
    [recat]="cat of that file again"
    [ls]="ls -l of $ls_files objects in a directory not yet looked up"
    [rels]="ls -l of them again, every name forgotten by the kernel first"
)
echo "latency $latency_ms ms; round trips = elapsed / latency; best of $runs runs"
last=""
again=""
for cmd in stat new cp rm cat recat ls rels; do
    echo "${what[$cmd]}"
    figures=()
    for s in "${!settings[@]}"; do
        eval "b=\$(best \"\${ns_${cmd}_$s[@]}\")"
        eval "o=\$ops_${cmd}_$s"
        f=$(rt_per "$b" "${per[$cmd]}")
        figures+=("$f")
        printf '  %-24s %8s round trips  (%s ms)  requests: %s\n' "${settings[$s]}" "$f" \
            "$(ms "$b")" "${o:-none}"
    done
    case $cmd in
        recat | rels) again+=" ${cmd}_rt=$(IFS=/; echo "${figures[*]}")" ;;
        *) last+=" ${cmd}_rt=$(IFS=/; echo "${figures[*]}")" ;;
    esac
done
last+=$again

mount_sum=0
for cmd in new cp rm cat; do
    eval "b=\$(best \"\${ns_${cmd}_0[@]}\")"
    mount_sum=$((mount_sum + b))
done
raw_sum=$(($(best "${raw_new[@]}") + $(best "${raw_cp[@]}") + $(best "${raw_rm[@]}") + $(best "${raw_cat[@]}")))
echo "minimal client (curl, one request after another): new $(rt "$(best "${raw_new[@]}")")," \
     "cp $(rt_per "$(best "${raw_cp[@]}")" $cp_files) per file, rm $(rt_per "$(best "${raw_rm[@]}")" $cp_files) per file," \
     "cat $(rt "$(best "${raw_cat[@]}")") round trips"
r=$(awk -v a="$raw_sum" -v b="$mount_sum" 'BEGIN { printf "%.2f", a / b }')
echo "new + cp + rm + cat: mount ($(mount_opts_of "${settings[0]}" | sed 's/^$/default/')) $(ms $mount_sum) ms, minimal client $(ms $raw_sum) ms"
echo "latency ratio=$r latency_ms=$latency_ms$last settings=$(IFS=/; echo "${settings[*]}")"
