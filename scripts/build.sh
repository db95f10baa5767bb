#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info, warnings as errors).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 8)
# A compiler process of this tree takes up to about 1 GiB: no more jobs than
# the memory available holds, so a busy machine is not pushed into the OOM killer.
avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
if [[ -n "$avail_kib" && "$avail_kib" -gt 0 ]]; then
  by_memory=$(( avail_kib / (1024 * 1024) ))
  (( by_memory < 1 )) && by_memory=1
  (( by_memory < jobs )) && jobs=$by_memory
fi
launcher=()
# ccache, when present, shares compiled objects between builds of the same sources.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WERROR=ON "${launcher[@]}" "$@" >/dev/null
cmake --build build -j "$jobs"
