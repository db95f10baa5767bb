#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it. Arguments are passed
# on (for example --serve-only --port 8080, or --self-check).
#
# Without a mode of its own on the command line the program opens its window,
# which needs a display (DISPLAY or WAYLAND_DISPLAY set). Without a display it
# is started with --serve-only instead, and the address to open in a browser
# is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLON_SETUP_UI_TESTS=0 bash scripts/setup.sh
bash scripts/build.sh >/dev/null
program=build/src/main/quillon-desktop

for arg in "$@"; do
  case "$arg" in
    --serve-only | --self-check) exec "$program" "$@" ;;
  esac
done
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$program" "$@"
fi

echo "run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open;" \
  "serving without it (--serve-only)." >&2
"$program" --serve-only "$@" | while IFS= read -r line; do
  printf '%s\n' "$line"
  url="$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' <<<"$line")"
  if [[ -n "$url" ]]; then
    echo "run: open $url in a browser on this machine; Ctrl+C ends the program." >&2
  fi
done
