#!/usr/bin/env bash
# Builds tovfs2, the store emulator and the tests.
#   scripts/build.sh [BUILD_DIR] [extra cmake args...]
# BUILD_DIR defaults to build/. TOVFS_SANITIZE=address|thread selects a sanitizer build;
# TOVFS_TARGETS limits the build to the named targets (default: all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build_dir=${1:-$root/build}
shift || true
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build_dir" -G Ninja "${launcher[@]}" \
    -DTOVFS_SANITIZE="${TOVFS_SANITIZE:-}" "$@" >/dev/null
targets=()
if [[ -n "${TOVFS_TARGETS:-}" ]]; then
    read -ra targets <<<"$TOVFS_TARGETS"
    targets=(--target "${targets[@]}")
fi
cmake --build "$build_dir" -j"$(nproc)" "${targets[@]}"
