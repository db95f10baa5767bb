#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it. Arguments are passed
# on (for example --serve-only --port 8080, or --self-check).
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLON_SETUP_UI_TESTS=0 bash scripts/setup.sh
bash scripts/build.sh >/dev/null
exec build/src/main/quillon-desktop "$@"
