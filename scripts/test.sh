#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
# The Windows build has its own script and suite (README: Windows build).
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLON_SETUP_UI_TESTS=1 bash scripts/setup.sh
bash scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 8)
cd build
ctest --output-on-failure -j "$jobs" --timeout 600
