#!/usr/bin/env bash
# Client-library transfer speed against the local emulator, each figure measured in the same
# run against a reference that talks to the same server without the library:
#   PUT  - one object from memory through Client::put_object  vs. curl -T (pre-signed URL)
#   GET  - the object into a memory buffer via Client::get_object vs. curl -o /dev/null
#   HEAD - small-request rate, 8 threads sharing one pooled Client vs. 8 threads of plain
#          libcurl easy handles (keep-alive, pre-signed URL), same duration
# Prints the figures and ends with one line
#   sdk-transfer ratio=R get_ratio=... put_ratio=... head_ratio=...
# where R is the smallest of the three (1.0 = as fast as the reference).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
emu_bin=$build/emulator/tov-emulator
tool=$build/bench/sdk-transfer-tool
[[ -x $emu_bin ]] || { echo "no emulator binary at $emu_bin (build tov-emulator)" >&2; exit 1; }
[[ -x $tool ]] || { echo "no $tool (build the sdk-transfer-tool target)" >&2; exit 1; }

size_mb=${SDK_BENCH_SIZE_MB:-512}
head_seconds=${SDK_BENCH_HEAD_SECONDS:-5}
head_threads=${SDK_BENCH_HEAD_THREADS:-8}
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

# Pre-signed URL for METHOD PATH, computed with openssl: only the host header is signed.
presign() {
    local method=$1 path=$2 ts prefix key canon sig auth
    ts=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    prefix="kuc-auth-v1/$ak/$ts/3600"
    key=$(printf '%s' "$prefix" | openssl dgst -sha256 -hmac "$sk" -r | cut -d' ' -f1)
    canon=$(printf '%s\n%s\n\nhost:%s' "$method" "$path" "${addr//:/%3A}")
    sig=$(printf '%s' "$canon" | openssl dgst -sha256 -hmac "$key" -r | cut -d' ' -f1)
    auth="$prefix/host/$sig"
    auth=${auth//\//%2F}
    echo "http://$addr$path?authorization=${auth//:/%3A}"
}

field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$2"; }
mbps() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1e6 }'; }
speed() { awk -v b="$1" -v ms="$2" 'BEGIN { printf "%.0f", b * 1000 / (ms > 0 ? ms : 1) }'; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

src=$work/object.bin
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$src"
bytes=$(stat -c %s "$src")

# PUT, reference first, then the library (each writes its own key).
put_url=$(presign PUT "/$bucket/ref")
ref_out=$(curl -s -o /dev/null -T "$src" "$put_url" -w '%{http_code} %{speed_upload}')
[[ ${ref_out%% *} == 200 ]] || { echo "reference PUT failed: $ref_out" >&2; exit 1; }
ref_put=${ref_out#* }
out=$("$tool" "$addr" "$ak" "$sk" "$bucket" put big "$src")
[[ $(field bytes "$out") == "$bytes" ]] || { echo "sdk PUT failed: $out" >&2; exit 1; }
sdk_put=$(speed "$bytes" "$(field ms "$out")")

# The object the library wrote must read back identical.
get_url=$(presign GET "/$bucket/big")
curl -s -o "$work/back.bin" "$get_url"
cmp -s "$src" "$work/back.bin" || { echo "object written by the sdk reads back different" >&2; exit 1; }
rm -f "$work/back.bin"

# GET: curl to /dev/null vs. the library into a preallocated buffer.
ref_get=$(curl -s -o /dev/null "$get_url" -w '%{speed_download}')
out=$("$tool" "$addr" "$ak" "$sk" "$bucket" get big "$bytes")
[[ $(field bytes "$out") == "$bytes" ]] || { echo "sdk GET failed: $out" >&2; exit 1; }
sdk_get=$(speed "$bytes" "$(field ms "$out")")

# HEAD rate.
head_url=$(presign HEAD "/$bucket/big")
ref_out=$("$tool" raw-head "$head_url" "$head_threads" "$head_seconds")
ref_rps=$(speed "$(field requests "$ref_out")" "$(field ms "$ref_out")")
out=$("$tool" "$addr" "$ak" "$sk" "$bucket" head big "$head_threads" "$head_seconds")
sdk_rps=$(speed "$(field requests "$out")" "$(field ms "$out")")

get_ratio=$(ratio_of "$sdk_get" "$ref_get")
put_ratio=$(ratio_of "$sdk_put" "$ref_put")
head_ratio=$(ratio_of "$sdk_rps" "$ref_rps")
ratio=$(awk -v a="$get_ratio" -v b="$put_ratio" -v c="$head_ratio" \
    'BEGIN { m = a; if (b < m) m = b; if (c < m) m = c; printf "%.2f", m }')

echo "object: $bytes bytes"
echo "PUT  sdk $(mbps "$sdk_put") MB/s   curl $(mbps "$ref_put") MB/s   ratio $put_ratio"
echo "GET  sdk $(mbps "$sdk_get") MB/s   curl $(mbps "$ref_get") MB/s   ratio $get_ratio"
echo "HEAD sdk $sdk_rps req/s   libcurl $ref_rps req/s   ($head_threads threads)   ratio $head_ratio"
echo "sdk-transfer ratio=$ratio get_ratio=$get_ratio put_ratio=$put_ratio head_ratio=$head_ratio" \
     "get_MBps=$(mbps "$sdk_get") put_MBps=$(mbps "$sdk_put") head_rps=$sdk_rps"
