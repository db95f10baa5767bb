#!/usr/bin/env bash
# Runs window_bench.py under Xvfb inside a network namespace that has only
# loopback (the page's links reach nothing, as in the window test).
#   window_bench.sh PROGRAM [window_bench.py arguments]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
program="$(realpath "$1")"
shift
ns=(unshare -n)
if [[ $(id -u) -ne 0 ]]; then ns=(unshare -rn); fi
exec "${ns[@]}" -- /bin/sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1400x900x24" "$@"' sh \
  /usr/bin/python3 "$here/window_bench.py" --program "$program" "$@"
