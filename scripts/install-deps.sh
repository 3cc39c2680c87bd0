#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and benchmark tovfs2.
# Idempotent: only missing packages are installed, and apt-get runs only then.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    libfuse3-dev fuse3
    libcurl4-openssl-dev curl
    libssl-dev libjsoncpp-dev libfmt-dev uuid-dev zlib1g-dev
    libboost-dev libboost-stacktrace-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    binutils ccache
    clang  # the thread-safety analysis (scripts/thread-safety.sh)
)
if [[ "${1:-}" == "--bench" ]]; then
    packages+=(wrk)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "run this script as root to install them" >&2
    exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
