"""The resident memory of --serve-only once it idles: each start gets a
fresh data folder (LOCALAPPDATA under a temporary folder, removed at the
end); the figures are read from /proc/PID/status after the page and one state
request were served and the program then idled for a second. Median of
--runs starts.

    serve_only_memory_bench.py --program BIN [--runs 5]
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TIMEOUT = 30
IDLE = 1.0


def status_kib(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[name] = int(value.split()[0])
    return fields


def serve_only_once(program, root):
    env = dict(os.environ, LOCALAPPDATA=root)
    out_path = os.path.join(root, "line.txt")
    with open(out_path, "wb") as out:
        process = subprocess.Popen([program, "--serve-only", "--port", "0"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + TIMEOUT
        line = ""
        while not line.endswith("\n"):
            if time.monotonic() > deadline or process.poll() is not None:
                raise AssertionError("no serve-only line")
            time.sleep(0.01)
            with open(out_path) as f:
                line = f.read()
        port = json.loads(line)["port"]
        page = urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=TIMEOUT).read().decode()
        token = re.search(r'__QUILLON_TOKEN__ = "([A-Za-z0-9]{32})"', page).group(1)
        request = urllib.request.Request("http://127.0.0.1:%d/api/state" % port,
                                         headers={"X-Quillon-Token": token})
        urllib.request.urlopen(request, timeout=TIMEOUT).read()
        time.sleep(IDLE)
        return status_kib(process.pid)
    finally:
        process.kill()
        process.wait(TIMEOUT)


def fresh(base, i):
    root = os.path.join(base, "run-%d" % i)
    os.makedirs(root)
    return root


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix="quillon-startup-bench-")
    counter = iter(range(1 << 30))
    try:
        serve = [serve_only_once(args.program, fresh(base, next(counter))) for _ in range(args.runs)]
        rss = [s["VmRSS"] for s in serve]
        anon = [s.get("RssAnon", 0) for s in serve]
        files = [s.get("RssFile", 0) for s in serve]
        print("--serve-only idle RSS: median %.1f MiB of %d starts (anonymous %.1f, file pages %.1f)"
              "  [goal < 16 MiB]" % (statistics.median(rss) / 1024, len(serve), statistics.median(anon) / 1024,
                                     statistics.median(files) / 1024))

    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
