#!/usr/bin/env bash
# Runs window_test.py under Xvfb inside a network namespace that has only
# loopback, so nothing the page links to can be reached.
#   run_window_test.sh PROGRAM FAKE_LLAMA_SERVER OUT_DIR STALE_MODULE [unittest arguments]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
program="$(realpath "$1")" fake="$(realpath "$2")" out="$(realpath -m "$3")" stale="$(realpath "$4")"
shift 4

missing=()
for tool in xvfb-run Xvfb xauth xdotool xwininfo xprop unshare ip /usr/bin/import /usr/bin/convert /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
/usr/bin/python3 -c 'import Xlib' 2>/dev/null || missing+=(python3-xlib)
if ((${#missing[@]})); then
  echo "missing for the window test: ${missing[*]} (QUILLON_SETUP_UI_TESTS=1 bash scripts/setup.sh installs them)" >&2
  exit 1
fi

mkdir -p "$out"
# Root gets a plain network namespace; anyone else one inside a user namespace.
ns=(unshare -n)
if [[ $(id -u) -ne 0 ]]; then ns=(unshare -rn); fi
exec "${ns[@]}" -- /bin/sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1400x900x24" "$@"' sh \
  /usr/bin/python3 "$here/window_test.py" --program "$program" --fake "$fake" --out "$out" \
  --stale-module "$stale" "$@"
