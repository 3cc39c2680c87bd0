#!/usr/bin/env bash
# The main job in one command: builds tovfs2 and the store emulator, starts the emulator with a
# bucket "demo" holding a few objects, mounts the bucket on a directory with tovfs2 and lists it.
# Both keep running afterwards; the script prints how to unmount and stop them.
#   scripts/demo.sh [MOUNT_DIR]      (default /tmp/tovfs2-demo; BUILD_DIR selects the build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
mnt=${1:-/tmp/tovfs2-demo}
ak=demo-ak
sk=demo-sk
bucket=demo

if [[ ! -f $build/build.ninja ]]; then
    "$root/scripts/install-deps.sh"
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target tovfs2 tov-emulator tov-store-tool

if mountpoint -q "$mnt" 2>/dev/null; then
    echo "$mnt is already a mount point; unmount it first: fusermount3 -u $mnt" >&2
    exit 1
fi
mkdir -p "$mnt"
work=$(mktemp -d /tmp/tovfs2-demo-work.XXXXXX)

"$build/emulator/tov-emulator" --listen 127.0.0.1:0 --ak "$ak" --sk "$sk" \
    --bucket "$bucket" >"$work/emulator.out" 2>&1 &
emu_pid=$!
endpoint=
for _ in $(seq 100); do
    endpoint=$(sed -n 's/^listening on //p' "$work/emulator.out")
    [[ -n $endpoint ]] && break
    sleep 0.05
done
if [[ -z $endpoint ]]; then
    echo "the emulator did not start:" >&2
    cat "$work/emulator.out" >&2
    kill "$emu_pid" 2>/dev/null || true
    exit 1
fi

store() { "$build/bench/tov-store-tool" "http://$endpoint" "$ak" "$sk" "$bucket" "$@"; }
store put hello.txt "Hello from the TOV object store emulator."
store put docs/ ""
store put docs/guide.md "# Guide"
store put "photos/2024/trip day 1.jpg" "not really a picture"
store put "photos/2024/café.txt" "UTF-8 names work"
store put empty/ ""
store fill data 3 5 1024

if ! "$build/src/tovfs2" "$bucket" "$mnt" \
    -o "endpoint=http://$endpoint,ak=$ak,sk=$sk,tov.fs.log.file=$work/tovfs2.log"; then
    echo "mount failed; see $work/tovfs2.log" >&2
    kill "$emu_pid" 2>/dev/null || true
    exit 1
fi
for _ in $(seq 100); do
    mountpoint -q "$mnt" && break
    sleep 0.05
done

echo "== ls -l $mnt"
ls -l "$mnt"
echo "== find $mnt"
find "$mnt" | sort
echo "== cat $mnt/hello.txt"
cat "$mnt/hello.txt"
echo
cat <<MSG

Bucket "$bucket" of the emulator at $endpoint is mounted on $mnt.
Log files are in $work.
To unmount:            fusermount3 -u $mnt
To stop the emulator:  kill $emu_pid
MSG
