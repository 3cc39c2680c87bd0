#!/usr/bin/env bash
# A log written through the mount against the same bytes appended raw with curl:
#   mount - one open with O_APPEND (append_mode=auto), APPEND_LINES lines of APPEND_LINE_BYTES
#           bytes (default 100000 of 100), one write(2) per line, fsync every 1000 lines,
#           close; timed from the open to the end of the close, when every byte is stored
#   curl  - the same bytes as raw append requests of APPEND_BUFFER bytes each (the mount's
#           append_buffer_size, default 16 MiB) after creating the object, one curl per request
#   fuse  - the same writer into bench/tov-nullfs, a FUSE filesystem that discards what it gets
# Each figure is the best of APPEND_RUNS runs (default 3); the stored objects are checked
# against the bytes written. The last line is
#   append ratio=R fuse_ratio=F lines_per_s=.. ref_lines_per_s=.. fuse_lines_per_s=..
#          requests=.. ref_requests=.. latency_ms=..
# with R = mount lines/s / curl lines/s, F = mount lines/s / tov-nullfs lines/s (what the daemon
# costs against FUSE's own ceiling) and requests the AppendObject count of one mount run.
# Needs root (FUSE mount), curl, openssl, python3, fusermount3.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
runs=${APPEND_RUNS:-3}
lines=${APPEND_LINES:-100000}
line_bytes=${APPEND_LINE_BYTES:-100}
buffer=${APPEND_BUFFER:-16777216}

source "$here/lib/fixture.bash"
require_built src/tovfs2 emulator/tov-emulator bench/tov-nullfs
require_tools curl openssl python3 fusermount3 timeout md5sum

work=$(mktemp -d /tmp/tovfs2-bench-append.XXXXXX)
mnt=$work/mnt
mkdir -p "$mnt"
trap fixture_cleanup EXIT
start_emulator

appends() { emu_stat_count "$(emu_stats)" AppendObject; }
stored_md5() { curl -s -m "$fixture_limit_s" "$(presign GET "/$bucket/$1")" | md5sum | cut -d' ' -f1; }

# The log's bytes: numbered lines of exactly line_bytes bytes.
log=$work/log
python3 - "$log" "$lines" "$line_bytes" <<'EOF'
import sys
path, n, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "wb") as f:
    for i in range(n):
        f.write(("line %d " % i).ljust(width - 1, "x").encode() + b"\n")
EOF
sum=$(md5sum <"$log" | cut -d' ' -f1)

writer() {
    python3 - "$log" "$1" "$line_bytes" <<'EOF'
import os, sys, time
src, dst, width = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, "rb").read()
start = time.monotonic_ns()
fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
for i, off in enumerate(range(0, len(data), width)):
    os.write(fd, data[off:off + width])
    if i % 1000 == 999:
        os.fsync(fd)
os.close(fd)
print(time.monotonic_ns() - start)
EOF
}

lps() { python3 -c "print('%.0f' % ($lines / ($1 / 1e9)))"; }

mount_ns=()
requests=?
for r in $(seq "$runs"); do
    mount_fs "append_mode=auto,append_buffer_size=$buffer"
    emu_stats_reset
    ns=$(timeout 600 bash -c "$(declare -f writer); log=$log line_bytes=$line_bytes writer $mnt/log$r")
    requests=$(appends)
    umount_fs
    got=$(stored_md5 "log$r")
    [[ $got == "$sum" ]] || { echo "the mount stored different bytes (md5 $got, want $sum)" >&2; exit 1; }
    mount_ns+=("$ns")
    echo "mount run $r: $(lps "$ns") lines/s, $requests append requests"
done

null_ns=()
for r in $(seq "$runs"); do
    mount_null 0
    ns=$(timeout 600 bash -c "$(declare -f writer); log=$log line_bytes=$line_bytes writer $null_mnt/log$r")
    umount_null
    null_ns+=("$ns")
    echo "tov-nullfs run $r: $(lps "$ns") lines/s"
done

ref_ns=()
ref_requests=0
total=$(stat -c %s "$log")
for r in $(seq "$runs"); do
    key=ref$r
    ref_requests=0
    start=$(now_ns)
    code=$(curl -s -o /dev/null -X POST --data-binary '' "$(presign POST "/$bucket/$key" "append=")" -w '%{http_code}')
    [[ $code == 200 ]] || { echo "creating $key failed: $code" >&2; exit 1; }
    for ((off = 0; off < total; off += buffer)); do
        n=$((total - off < buffer ? total - off : buffer))
        code=$(tail -c +$((off + 1)) "$log" | head -c "$n" |
            curl -s -o /dev/null -X POST --data-binary @- \
                "$(presign POST "/$bucket/$key" "append=&offset=$off")" -w '%{http_code}')
        [[ $code == 200 ]] || { echo "append to $key at $off failed: $code" >&2; exit 1; }
        ref_requests=$((ref_requests + 1))
    done
    ns=$(($(now_ns) - start))
    got=$(stored_md5 "$key")
    [[ $got == "$sum" ]] || { echo "curl stored different bytes (md5 $got, want $sum)" >&2; exit 1; }
    ref_ns+=("$ns")
    echo "curl run $r: $(lps "$ns") lines/s, $ref_requests append requests"
done

best() { printf '%s\n' "$@" | sort -n | head -1; }
m=$(best "${mount_ns[@]}")
c=$(best "${ref_ns[@]}")
f=$(best "${null_ns[@]}")
ratio=$(python3 -c "print('%.3f' % ($c / $m))")
fuse_ratio=$(python3 -c "print('%.3f' % ($f / $m))")
echo "append ratio=$ratio fuse_ratio=$fuse_ratio lines_per_s=$(lps "$m") ref_lines_per_s=$(lps "$c") fuse_lines_per_s=$(lps "$f") requests=$requests ref_requests=$ref_requests latency_ms=$latency_ms"
