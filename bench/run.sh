#!/usr/bin/env bash
# Benchmarks of the loopback server, printed in turn:
#  1. load: starts the program in --serve-only mode on a system-chosen port
#     with a throw-away data folder holding 1,000 workspace files and 50
#     files in its models folder, and runs quillon_load_bench against "/"
#     and "/api/state" (200 keep-alive connections, 10,000 requests each);
#  2. state latency: "/api/state" one request at a time (median and p99),
#     next to the cost of one `find` walk over the same two folders, and
#     quillon_listing_bench, the workspace listing alone;
#  3. chat: quillon_chat_bench, the time from a piece leaving the fake
#     inference server to its event reaching the client, for a 2,000-piece
#     answer, paced (1 ms apart) and back to back;
#  4. JSON writing: quillon_json_bench, the state document and the chat
#     events of a 2,000-piece answer written without sockets or disk;
#  5. download: quillon_download_bench, a 2 GiB catalog model downloaded by
#     the program from the loopback fake file host against `curl -o` of the
#     same file (throughput ratio), uncapped and with each connection capped
#     at 25 MiB/s, the program's idle and peak memory, and its SHA-256 pass
#     over the file against sha256sum;
#  6. page: the time from navigation to the first drawn state of the page in
#     headless chromium, median of 10 loads, with the font host refused and
#     with it black-holed (bench/page_load_bench.js, in a network namespace
#     with only loopback; skipped without the packages of tests/browser or
#     chromium);
#  7. window: window_bench.sh, the windowed mode under Xvfb in a loopback-only
#     network namespace: the time from start to the page's first /api/state
#     request (median of 5 starts) and the memory of the program with its
#     WebKit helper processes once the page is drawn (PSS summed); then the
#     same with every host but loopback black-holed (3 starts);
#  8. install: quillon_install_bench, the engine install's extraction of a
#     300 MiB release-like tar.gz against `bsdtar -xf` of the same archive,
#     in a temporary folder that it deletes afterwards.
#  9. start-up: the resident memory of --serve-only once it idles
#     (serve_only_memory_bench.py, median of 5 starts), and the wall time and
#     peak memory of --self-check (quillon_self_check_bench, median of 20
#     starts; with SSL_CERT_FILE as the environment has it and, when that is
#     set, without it), each start on a fresh data folder;
# 10. local API: bench/local_api_bench.js, the time to the first streamed
#     piece through the local API against straight to the fake inference
#     server, 50 concurrent streamed chats, /api/state latency while 2,000
#     idle and 300 slow connections are held at an open-file limit of 1,024,
#     and the program's memory around a burst of 5,000 requests;
# 11. conversations: "/api/chats" one request at a time with 1,000 saved
#     conversations in the data folder (8 messages each): the first request
#     (every file read) and then 1,000 more (median and p99);
# 12. chat draw: bench/chat_draw_bench.js, the page's time to draw one
#     streamed event of a 20,000-character answer with 20 code blocks in
#     headless chromium (median, p95 and max; skipped like the page bench).
# Loopback only; every wait has a deadline; the program and the fake are
# stopped at the end.
#
#   bench/run.sh [BUILD_DIR [SECTION...]]   (default: build, every section;
#   a SECTION is one of load, state, chat, json, download, page, window,
#   install, startup, localapi, chats, chatdraw; builds what it runs)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
sections=" ${*:-load state chat json download page window install startup localapi chats chatdraw} "
wanted() { [[ "$sections" == *" $1 "* ]]; }
cmake --build "$build" -j"$(nproc)" --target quillon-desktop quillon_load_bench quillon_chat_bench \
  quillon_json_bench quillon_download_bench quillon_install_bench quillon_self_check_bench quillon_listing_bench \
  fake_llama_server >/dev/null

program="$build/src/main/quillon-desktop"
bench="$build/bench/quillon_load_bench"
chat_bench="$build/bench/quillon_chat_bench"
download_bench="$build/bench/quillon_download_bench"
fake="$build/tests/fakes/fake_llama_server"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The data folder: 1,000 workspace files in 10 folders with a sub-folder
# each, and 50 files in the models folder (30 GGUF files of no catalog row,
# 6 short files under catalog names, 10 partial downloads, 4 others).
data="$work/QuillonDesktop"
for d in $(seq 0 9); do
  mkdir -p "$data/workspace/dir$d/sub"
  touch "$data/workspace/dir$d/file"{000..049}.txt "$data/workspace/dir$d/sub/file"{000..049}.txt
done
mkdir -p "$data/models"
for i in $(seq -w 1 30); do printf 'GGUF' >"$data/models/custom-$i.gguf"; truncate -s 2048 "$data/models/custom-$i.gguf"; done
for name in Qwen4-35B-A3B-Quillon-Edge-IQ2_XS Qwen4-35B-A3B-Quillon-Balanced-Q3_K_M \
            Qwen4-35B-A3B-Quillon-Pro-Q4_K_M Qwen3.5-4B-Quillon-v3-Q3_K_M Qwen3.5-4B-Quillon-v3-IQ4_XS \
            Qwen3.5-4B-Quillon-v3-Q4_K_M; do
  printf 'GGUF' >"$data/models/$name.gguf"; truncate -s 4096 "$data/models/$name.gguf"
done
for i in $(seq -w 1 10); do truncate -s 4096 "$data/models/partial-$i.gguf.part"; done
for i in 1 2 3 4; do echo note >"$data/models/readme-$i.txt"; done
# 1,000 saved conversations of 8 messages, each saved a minute after the last.
python3 - "$data/chats" <<'PY'
import json, os, sys, datetime
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
start = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
for n in range(1000):
    when = start + datetime.timedelta(minutes=n)
    stamp = when.strftime("%Y-%m-%dT%H:%M:%S.000Z")
    ms = int(when.timestamp() * 1000)
    head = "".join(alphabet[(ms >> (5 * (9 - i))) & 31] for i in range(10))
    cid = head + "".join(alphabet[(n * 7 + i) % 32] for i in range(16))
    messages = []
    for m in range(4):
        messages.append({"role": "user", "content": "Question %d of conversation %d: how does this part work?" % (m, n),
                         "thought": "", "tps": None})
        messages.append({"role": "assistant", "content": ("An answer with `code` and **words**. " * 12).strip(),
                         "thought": "", "tps": 12.5})
    doc = {"id": cid, "title": "Conversation %d" % n, "created": stamp, "updated": stamp, "messages": messages}
    with open(os.path.join(folder, cid + ".json"), "w") as f:
        json.dump(doc, f, indent=2)
PY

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

# A bench/ script that drives headless chromium, in a network namespace with
# only loopback; skipped without the packages of tests/browser or chromium.
browser_bench() {
  if [[ -d "$root/tests/browser/node_modules/playwright-core" ]] && command -v chromium >/dev/null 2>&1; then
    local ns=-n
    if [[ $(id -u) -ne 0 ]]; then ns=-rn; fi
    QUILLON_DESKTOP_BIN="$program" QUILLON_FAKE_LLAMA_SERVER="$fake" \
      unshare "$ns" sh -c 'ip link set lo up && exec node "$0"' "$root/bench/$1" || status=1
  else
    echo "skipped: run 'npm ci' in tests/browser and install chromium (scripts/setup.sh with QUILLON_SETUP_UI_TESTS=1)"
  fi
}

status=0
if wanted load; then
echo "== load"
"$bench" --port "$port" --path / --connections 200 --requests 10000 || status=1
echo
"$bench" --port "$port" --path /api/state --connections 200 --requests 10000 || status=1
fi
if wanted state; then
echo
echo "== /api/state one request at a time ($(find "$data/workspace" -type f | wc -l) workspace files, $(find "$data/models" -type f | wc -l) in models)"
"$bench" --port "$port" --path /api/state --connections 1 --requests 1000 --threads 1 || status=1
runs=20
start_ns=$(date +%s%N)
for _ in $(seq 1 "$runs"); do find "$data/workspace" "$data/models" -type f >/dev/null; done
end_ns=$(date +%s%N)
echo "find over the same folders: $(( (end_ns - start_ns) / runs / 1000 )) us per run (mean of $runs, process start included)"
"$build/bench/quillon_listing_bench" || status=1
fi
if wanted chat; then
echo
echo "== chat stream"
"$chat_bench" --program "$program" --fake "$fake" --pieces 2000 --delay-ms 1 || status=1
echo
"$chat_bench" --program "$program" --fake "$fake" --pieces 2000 --delay-ms 0 || status=1
fi
if wanted json; then
echo
echo "== JSON writing"
"$build/bench/quillon_json_bench" || status=1
fi
if wanted download; then
echo
echo "== model download (temporary files are removed at the end)"
"$download_bench" --program "$program" --runs 3 --cap-mib 25 --size-mib 2048 || status=1
fi
if wanted page; then
echo
echo "== page"
browser_bench page_load_bench.js
fi
if wanted window; then
echo
echo "== window (Xvfb)"
if command -v xvfb-run >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1 && [[ -x /usr/bin/import ]]; then
  "$root/bench/window_bench.sh" "$program" --runs 5 || status=1
  "$root/bench/window_bench.sh" "$program" --runs 3 --black-hole || status=1
else
  echo "skipped: needs xvfb, xdotool and ImageMagick (QUILLON_SETUP_UI_TESTS=1 bash scripts/setup.sh)"
fi
fi
if wanted install; then
echo
echo "== engine install extraction"
"$build/bench/quillon_install_bench" --size-mb 300 --runs 5 || status=1
fi
if wanted startup; then
echo
echo "== start-up without the window"
python3 "$root/bench/serve_only_memory_bench.py" --program "$program" --runs 5 || status=1
"$build/bench/quillon_self_check_bench" --program "$program" --runs 20 || status=1
if [[ -n "${SSL_CERT_FILE:-}" ]]; then
  "$build/bench/quillon_self_check_bench" --program "$program" --runs 20 --without-ssl-cert-file || status=1
fi
fi
if wanted localapi; then
echo
echo "== local API and held connections"
node "$root/bench/local_api_bench.js" "$program" "$fake" || status=1
fi
if wanted chats; then
echo
echo "== /api/chats one request at a time ($(find "$data/chats" -name '*.json' | wc -l) conversations; goal p99 < 30 ms)"
echo "first request, every file read:"
"$bench" --port "$port" --path /api/chats --connections 1 --requests 1 --threads 1 || status=1
echo "then:"
"$bench" --port "$port" --path /api/chats --connections 1 --requests 1000 --threads 1 || status=1
fi
if wanted chatdraw; then
echo
echo "== chat draw"
browser_bench chat_draw_bench.js
fi
exit "$status"

