#!/usr/bin/env bash
# Client transfer speed against curl's command-line tool, on the same emulator in the
# same run: a ranged GET of one object into memory and a PUT of the same bytes (curl
# uses pre-signed URLs made by the client), plus sequential HEAD latency.
# The client runs with its default options, so its PUT includes the CRC-32 of the body
# (the PUT without it is printed too). Each ratio is curl's time / the client's time.
# Env: BUILD_DIR (set by bench/run), SIZE_MB (default 256), RUNS (default 3), HEADS (default 2000).
set -euo pipefail
size_mb=${SIZE_MB:-256}
runs=${RUNS:-3}
heads=${HEADS:-2000}
size=$((size_mb * 1024 * 1024))
emulator=$BUILD_DIR/emulator/tov-emulator
driver=$BUILD_DIR/bench/sdk_transfer
for f in "$emulator" "$driver"; do
    [[ -x $f ]] || { echo "missing $f: build targets tov-emulator and sdk_transfer" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work=$(mktemp -d)
body=/dev/shm/sdk-transfer-$$.bin
emu_pid=
cleanup() {
    if [[ -n $emu_pid ]]; then
        kill "$emu_pid" 2>/dev/null || true
        wait "$emu_pid" 2>/dev/null || true
    fi
    rm -rf "$work" "$body"
}
trap cleanup EXIT

"$emulator" --listen 127.0.0.1:0 --ak bench-ak --sk bench-sk --bucket bench-bucket --threads 2 \
    >"$work/emu.out" 2>"$work/emu.err" &
emu_pid=$!
for _ in $(seq 100); do
    grep -q '^listening on ' "$work/emu.out" 2>/dev/null && break
    sleep 0.1
done
addr=$(sed -n 's/^listening on //p' "$work/emu.out")
[[ -n $addr ]] || { echo "emulator did not start:" >&2; cat "$work/emu.err" >&2; exit 1; }
endpoint=http://$addr
echo "emulator at $endpoint, object ${size_mb} MiB, best of $runs runs"

"$driver" "$endpoint" bench-ak bench-sk bench-bucket big.bin "$size" "$runs" "$heads" >"$work/sdk.out"
value() { awk -v k="$1" '$1 == k { print $2 }' "$work/sdk.out"; }
sdk_get=$(value sdk_get_s)
sdk_put=$(value sdk_put_s)
sdk_put_nocrc=$(value sdk_put_nocrc_s)
head_us=$(value sdk_head_us)
head_pooled_us=$(value sdk_head_pooled_us)
get_url=$(value get_url)
put_url=$(value put_url)
[[ -n $sdk_get && -n $get_url && -n $put_url ]] || { echo "driver said:" >&2; cat "$work/sdk.out" >&2; exit 1; }

# curl uploads the same bytes from a file on tmpfs (the driver left them in the store).
curl -sf -o "$body" "$get_url"
[[ $(stat -c %s "$body") -eq $size ]] || { echo "curl download has the wrong size" >&2; exit 1; }

best() { sort -g | head -1; }
curl_get=$(for _ in $(seq "$runs"); do
    curl -sf -r "0-$((size - 1))" -o /dev/null -w '%{time_total}\n' "$get_url"
done | best)
curl_put=$(for _ in $(seq "$runs"); do
    curl -sf -T "$body" -H 'Expect:' -o /dev/null -w '%{time_total}\n' "$put_url"
done | best)

mibs() { awk -v s="$1" -v m="$size_mb" 'BEGIN { printf "%.0f", m / s }'; }
echo "GET  sdk ${sdk_get}s ($(mibs "$sdk_get") MiB/s)  curl ${curl_get}s ($(mibs "$curl_get") MiB/s)"
echo "PUT  sdk ${sdk_put}s ($(mibs "$sdk_put") MiB/s, with CRC-32)  sdk ${sdk_put_nocrc}s ($(mibs "$sdk_put_nocrc") MiB/s, without)  curl ${curl_put}s ($(mibs "$curl_put") MiB/s)"
echo "HEAD sequential latency ${head_us} us (default options), ${head_pooled_us} us (handle pool)"
get_ratio=$(awk -v a="$curl_get" -v b="$sdk_get" 'BEGIN { printf "%.2f", a / b }')
put_ratio=$(awk -v a="$curl_put" -v b="$sdk_put" 'BEGIN { printf "%.2f", a / b }')
ratio=$(awk -v a="$get_ratio" -v b="$put_ratio" 'BEGIN { printf "%.2f", (a < b ? a : b) }')
echo "sdk-transfer ratio=$ratio get=$get_ratio put=$put_ratio head_us=$head_us head_pooled_us=$head_pooled_us"
