#!/usr/bin/env bash
# libFuzzer targets, built with clang 14 (ASan + UBSan) outside the normal
# build and test run.
#
#   bash tests/fuzz/build.sh                 builds every target into build-fuzz/
#   bash tests/fuzz/build.sh run NAME SECS   builds NAME, then fuzzes it for SECS
#                                            seconds (corpus in build-fuzz/NAME.corpus)
#
# A target is tests/fuzz/NAME_fuzz.cpp plus tests/fuzz/NAME.sources, which
# lists the program's .cpp files it needs, one per line, relative to the
# project root. A crash's input is kept as a case in the normal tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=$root/build-fuzz
mkdir -p "$out"

if ! command -v clang++-14 >/dev/null 2>&1 || ! dpkg-query -W libclang-rt-14-dev >/dev/null 2>&1; then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang-14 libclang-rt-14-dev
fi

build_one() {
  local name=$1
  local sources=()
  while IFS= read -r line; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    sources+=("$root/$line")
  done < "tests/fuzz/$name.sources"
  clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root/src" -I "$root/tests" "tests/fuzz/${name}_fuzz.cpp" "${sources[@]}" -o "$out/$name"
  echo "built $out/$name"
}

if [[ "${1:-}" == "run" ]]; then
  name=$2; secs=$3
  build_one "$name"
  mkdir -p "$out/$name.corpus"
  "$out/$name" -max_total_time="$secs" -print_final_stats=1 "$out/$name.corpus"
else
  for f in tests/fuzz/*.sources; do build_one "$(basename "$f" .sources)"; done
fi
