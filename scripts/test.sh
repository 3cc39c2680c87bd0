#!/usr/bin/env bash
# Builds everything and runs every test tier: unit, integration (sdk against
# the emulator) and end-to-end (mounted daemon), then the unit and integration
# tiers again under ASan+UBSan and under TSan.
# Mounting needs root and /dev/fuse.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure -j"$jobs")

if [[ "${TOVFS_SKIP_SANITIZERS:-0}" != 1 ]]; then
    # The sanitizer passes run only the unit and integration tiers: build just those.
    export TOVFS_TARGETS="unit_tests integration_tests"
    TOVFS_SANITIZE=address "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug
    (cd "$root/build-asan" && ctest --output-on-failure -j"$jobs" -L 'unit|integration')
    TOVFS_SANITIZE=thread "$root/scripts/build.sh" "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug
    (cd "$root/build-tsan" && ctest --output-on-failure -j"$jobs" -L 'unit|integration')
fi
