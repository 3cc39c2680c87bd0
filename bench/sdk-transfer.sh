#!/usr/bin/env bash
# Client-library transfer speed against the local emulator, measured in one run against curl's
# command-line tool on the same server and the same object size:
#   PUT - one object from memory through Client::put_object (best of RUNS, with and without
#         the CRC-32) vs. curl -T of a file of that size on a pre-signed URL
#   GET - the object into a memory buffer through Client::get_object vs. curl -o /dev/null
#   HEAD - sequential latency of the sdk, without and with the handle pool (reported only)
# The sdk side is the sdk_transfer helper. Prints the figures and ends with one line
#   sdk-transfer ratio=R get_ratio=... put_ratio=... ...
# where each ratio is curl's time / the sdk's time and R is the smaller of GET and PUT.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
emu_bin=$build/emulator/tov-emulator
tool=$build/bench/sdk_transfer
[[ -x $emu_bin ]] || { echo "no emulator binary at $emu_bin (build tov-emulator)" >&2; exit 1; }
[[ -x $tool ]] || { echo "no $tool (build the sdk_transfer target)" >&2; exit 1; }

size_mb=${SDK_BENCH_SIZE_MB:-256}
runs=${SDK_BENCH_RUNS:-3}
heads=${SDK_BENCH_HEADS:-500}
ak=bench-ak
sk=bench-sk
bucket=bench-bucket
scratch_root=/dev/shm
[[ -d $scratch_root && -w $scratch_root ]] || scratch_root=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch_root/sdk-bench.XXXXXX")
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

bytes=$((size_mb * 1024 * 1024))
out=$("$tool" "http://$addr" "$ak" "$sk" "$bucket" big "$bytes" "$runs" "$heads")
value() { awk -v k="$1" '$1 == k { print $2 }' <<<"$out"; }
sdk_put=$(value sdk_put_s)
sdk_put_nocrc=$(value sdk_put_nocrc_s)
sdk_get=$(value sdk_get_s)
get_url=$(value get_url)
put_url=$(value put_url)
[[ -n $sdk_get && -n $get_url && -n $put_url ]] || { echo "sdk_transfer said: $out" >&2; exit 1; }

# curl, best of the same number of runs.
src=$work/object.bin
head -c "$bytes" /dev/urandom >"$src"
ref_put=
ref_get=
for _ in $(seq "$runs"); do
    r=$(curl -s -o /dev/null -T "$src" "$put_url" -w '%{http_code} %{time_total}')
    [[ ${r%% *} == 200 ]] || { echo "curl PUT failed: $r" >&2; exit 1; }
    ref_put=$(awk -v a="${r#* }" -v b="$ref_put" 'BEGIN { print (b == "" || a < b) ? a : b }')
    r=$(curl -s -o /dev/null "$get_url" -w '%{http_code} %{time_total}')
    [[ ${r%% *} == 200 ]] || { echo "curl GET failed: $r" >&2; exit 1; }
    ref_get=$(awk -v a="${r#* }" -v b="$ref_get" 'BEGIN { print (b == "" || a < b) ? a : b }')
done

mbps() { awk -v s="$1" -v b="$bytes" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
ratio_of() { awk -v r="$1" -v s="$2" 'BEGIN { printf "%.2f", r / s }'; }
get_ratio=$(ratio_of "$ref_get" "$sdk_get")
put_ratio=$(ratio_of "$ref_put" "$sdk_put_nocrc")
put_crc_ratio=$(ratio_of "$ref_put" "$sdk_put")
ratio=$(awk -v a="$get_ratio" -v b="$put_ratio" 'BEGIN { printf "%.2f", (a < b ? a : b) }')

echo "object: $bytes bytes, best of $runs"
echo "PUT  sdk $(mbps "$sdk_put_nocrc") MB/s ($(mbps "$sdk_put") MB/s with CRC-32)   curl $(mbps "$ref_put") MB/s   ratio $put_ratio"
echo "GET  sdk $(mbps "$sdk_get") MB/s   curl $(mbps "$ref_get") MB/s   ratio $get_ratio"
echo "HEAD sdk $(value sdk_head_us) us/request, $(value sdk_head_pooled_us) us with the handle pool"
echo "sdk-transfer ratio=$ratio get_ratio=$get_ratio put_ratio=$put_ratio" \
     "put_crc_ratio=$put_crc_ratio head_us=$(value sdk_head_us) head_pooled_us=$(value sdk_head_pooled_us)"
