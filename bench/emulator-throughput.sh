#!/usr/bin/env bash
# Throughput of tov-emulator against plain local transfers, measured in one run:
#   GET  - one 1 GiB object, one stream, vs. curl reading the same bytes from file://
#   PUT  - the same object uploaded, vs. curl writing the same bytes to file://
#   HEAD - small-request rate with keep-alive, 8 concurrent clients (wrk, pre-signed URL)
# Every request is signed (pre-signed URLs), so the server checks signatures throughout.
# Each transfer is measured three times on both sides and the best run is reported.
# Prints the figures and ends with one line
#   emulator-throughput ratio=R get_ratio=... put_ratio=... head_rps=...
# where R is the smaller of the GET and PUT ratios (1.0 = as fast as the local copy).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
emu_bin=$build/emulator/tov-emulator
[[ -x $emu_bin ]] || { echo "no emulator binary at $emu_bin (build the tov-emulator target)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh --bench" >&2; exit 1; }

size_mb=${EMU_BENCH_SIZE_MB:-1024}
head_seconds=${EMU_BENCH_HEAD_SECONDS:-5}
ak=bench-ak
sk=bench-sk
bucket=bench-bucket
scratch_root=/dev/shm
[[ -d $scratch_root && -w $scratch_root ]] || scratch_root=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch_root/emu-bench.XXXXXX")
emu_pid=
cleanup() {
    if [[ -n $emu_pid ]]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$emu_bin" --listen 127.0.0.1:0 --ak "$ak" --sk "$sk" --bucket "$bucket" --threads 2 \
    >"$work/emu.out" 2>"$work/emu.err" &
emu_pid=$!
for _ in $(seq 100); do
    grep -q '^listening on ' "$work/emu.out" 2>/dev/null && break
    sleep 0.05
done
addr=$(sed -n 's/^listening on //p' "$work/emu.out")
[[ -n $addr ]] || { echo "emulator did not start:" >&2; cat "$work/emu.err" >&2; exit 1; }

source "$here/lib/presign.bash"

src=$work/object.bin
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$src"
bytes=$(stat -c %s "$src")
mbps() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1e6 }'; }

# Each transfer runs three times and the best run counts, for both sides alike: the
# machine is shared, and one slow run says more about the neighbours than about us.
best() { sort -g | tail -1; }

# PUT: reference is curl copying the file to file://, the same tool and buffer sizes.
ref_put=$(for _ in 1 2 3; do
    curl -s -T "$src" "file://$work/copy.bin" -w '%{speed_upload}\n'
    rm -f "$work/copy.bin"
done | best)
emu_put=$(for _ in 1 2 3; do
    out=$(curl -s -o /dev/null -T "$src" "$(presign PUT "/$bucket/big")" \
          -w '%{http_code} %{speed_upload}')
    [[ ${out%% *} == 200 ]] || { echo "PUT failed: $out" >&2; exit 1; }
    echo "${out#* }"
done | best)

# GET: reference is curl reading the file from file:// to /dev/null.
ref_get=$(for _ in 1 2 3; do curl -s -o /dev/null "file://$src" -w '%{speed_download}\n'; done | best)
get_url=$(presign GET "/$bucket/big")
out=$(curl -s -o "$work/back.bin" "$get_url" -w '%{http_code}')
[[ $out == 200 ]] || { echo "GET failed: $out" >&2; exit 1; }
cmp -s "$src" "$work/back.bin" || { echo "GET returned different bytes" >&2; exit 1; }
rm -f "$work/back.bin"
emu_get=$(for _ in 1 2 3; do curl -s -o /dev/null "$get_url" -w '%{speed_download}\n'; done | best)

# HEAD rate: 8 keep-alive connections on 2 wrk threads, on an empty object (wrk does
# not know that a HEAD answer has no body, so the announced length must be 0).
[[ $(curl -s -o /dev/null -X PUT --data-binary '' "$(presign PUT "/$bucket/small")" \
      -w '%{http_code}') == 200 ]] || { echo "PUT of the small object failed" >&2; exit 1; }
printf 'wrk.method = "HEAD"\n' >"$work/head.lua"
head_url=$(presign HEAD "/$bucket/small")
wrk_out=$(wrk -t2 -c8 -d"${head_seconds}s" -s "$work/head.lua" "$head_url")
head_rps=$(awk '/Requests\/sec/ { printf "%.0f", $2 }' <<<"$wrk_out")
non2xx=$(awk '/Non-2xx/ { print $NF }' <<<"$wrk_out")
[[ -z $non2xx ]] || { echo "HEAD answers were not all 2xx: $non2xx" >&2; exit 1; }

get_ratio=$(awk -v a="$emu_get" -v b="$ref_get" 'BEGIN { printf "%.2f", a / b }')
put_ratio=$(awk -v a="$emu_put" -v b="$ref_put" 'BEGIN { printf "%.2f", a / b }')
ratio=$(awk -v a="$get_ratio" -v b="$put_ratio" 'BEGIN { printf "%.2f", (a < b ? a : b) }')

echo "object: $bytes bytes"
echo "GET  emulator $(mbps "$emu_get") MB/s   file:// $(mbps "$ref_get") MB/s   ratio $get_ratio"
echo "PUT  emulator $(mbps "$emu_put") MB/s   file:// $(mbps "$ref_put") MB/s   ratio $put_ratio"
echo "HEAD emulator $head_rps requests/s (keep-alive, 8 clients, signed)"
echo "emulator-throughput ratio=$ratio get_ratio=$get_ratio put_ratio=$put_ratio" \
     "get_MBps=$(mbps "$emu_get") put_MBps=$(mbps "$emu_put") head_rps=$head_rps"
