#!/usr/bin/env bash
# Load benchmark of the loopback server: starts the program in --serve-only
# mode on a system-chosen port with a throw-away data folder, runs
# quillon_load_bench against "/" and "/api/state" (200 keep-alive
# connections, 10,000 requests each), prints the figures and stops the
# program. Loopback only; every wait has a deadline.
#
#   bench/run.sh [BUILD_DIR]     (default: build; builds the two targets)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" -j"$(nproc)" --target quillon-desktop quillon_load_bench >/dev/null

program="$build/src/main/quillon-desktop"
bench="$build/bench/quillon_load_bench"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

LOCALAPPDATA="$work" "$program" --serve-only --port 0 >"$work/line.txt" 2>"$work/stderr.txt" </dev/null &
server_pid=$!

port=""
for _ in $(seq 1 300); do  # at most 30 s
  if [[ -s "$work/line.txt" ]]; then
    port="$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/line.txt")"
    [[ -n "$port" ]] && break
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ -z "$port" ]]; then
  echo "the program did not print its line:" >&2
  cat "$work/stderr.txt" >&2
  exit 1
fi

status=0
"$bench" --port "$port" --path / --connections 200 --requests 10000 || status=1
echo
# 501 is the state route's placeholder reply until the state document exists.
"$bench" --port "$port" --path /api/state --connections 200 --requests 10000 --accept 200,501 || status=1
exit "$status"
