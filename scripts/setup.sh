#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Quick when all is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libarchive-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  googletest libgtest-dev libgmock-dev
  openssl ca-certificates procps psmisc curl ccache
  libarchive-tools
)
# Browser tests and the window test.
if [[ "${QUILLON_SETUP_UI_TESTS:-0}" == "1" ]]; then
  packages+=(chromium xvfb xauth x11-utils xdotool python3-xlib imagemagick iproute2 util-linux)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm (the page's libraries are bundled at build time): Debian's,
# installed only when the machine has no npm.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages pinned by a lock file, installed when the lock file changed
# since the last install: the page's libraries (web/, always) and the browser
# tests' playwright-core (tests/browser/).
npm_ci() {
  local dir="$1"
  local stamp="$dir/node_modules/.installed-lock.json"
  if ! cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null; then
    echo "setup: npm ci in ${dir#"$root/"}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
}
root="$(cd "$(dirname "$0")/.." && pwd)"
npm_ci "$root/web"
if [[ "${QUILLON_SETUP_UI_TESTS:-0}" == "1" ]]; then
  npm_ci "$root/tests/browser"
fi
