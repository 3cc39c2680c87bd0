#!/usr/bin/env bash
# The model-based test as a long run: random operation sequences with new seeds, on four mounts
# (page cache, direct_io with two threads, write-ahead window, appendable objects), with store
# faults on two of them, each result compared with the reference model. Every 30 s the daemons'
# VmRSS and open descriptors are sampled. Runs SOAK_SECONDS (default 600); SOAK_SEED fixes the
# first seed. The last line is
#   soak ratio=R ops=N sequences=N divergences=D rss_growth_mib=M fd_growth=F seed=S
# with R = 1 when no divergence was found, else 0; growth is from the first sample after one
# minute to the largest later one. Needs root (FUSE mounts) and fusermount3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
source "$here/lib/fixture.bash"
require_built tests/tovfs2-model-soak src/tovfs2 emulator/tov-emulator
require_tools fusermount3
export SOAK_SECONDS=${SOAK_SECONDS:-600}
exec "$build/tests/tovfs2-model-soak"
