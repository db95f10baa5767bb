#!/bin/sh
# Runs one browser test file in a network namespace of its own in which only
# loopback exists, so that nothing can leave the machine:
#   run.sh TEST_FILE
# As root the namespace is made directly; otherwise inside a user namespace.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
file="$here/$1"
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "tests/browser: playwright-core is missing; run 'npm ci' in $here (scripts/setup.sh does)" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then ns="-n"; else ns="-rn"; fi
exec unshare "$ns" sh -c 'ip link set lo up && exec node --test --test-reporter=spec "$0"' "$file"
