#!/usr/bin/env bash
# Builds the Debian packages tovfs2_VERSION_amd64.deb (the daemon, tovfs2(1), the docs and
# examples) and tov-emulator_VERSION_amd64.deb, and puts them in the current directory.
#   scripts/package.sh [BUILD_DIR]      (default: build/; OUT_DIR selects where the .deb go)
# Install on Debian 12 with: apt-get install ./tovfs2_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
out_dir=${OUT_DIR:-$PWD}
"$root/scripts/install-deps.sh"

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja "${launcher[@]}" >/dev/null
else
    cmake "$build_dir" >/dev/null  # picks up the packaging rules of this checkout
fi
cmake --build "$build_dir" -j"$(nproc)" --target tovfs2 tov-emulator man

staging=$build_dir/packages
rm -rf "$staging"
(cd "$build_dir" && cpack -G DEB -B "$staging" >/dev/null)
mkdir -p "$out_dir"
for deb in "$staging"/*.deb; do
    cp "$deb" "$out_dir/"
    echo "$out_dir/$(basename "$deb")"
done
