#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the Linux build,
# then the Windows build (scripts/build-windows.sh) with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLON_SETUP_UI_TESTS=1 bash scripts/setup.sh
bash scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 8)
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
bash scripts/build-windows.sh
# Wine runs every Windows process through one wineserver: fewer at a time.
(( jobs > 8 )) && jobs=8
cd build-windows
ctest --output-on-failure -j "$jobs" --timeout 600
