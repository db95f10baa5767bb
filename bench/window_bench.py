"""The window's start-up time and memory under Xvfb (run by window_bench.sh,
inside a loopback-only network namespace).

For each start: the time from spawning the program to the browser view's
first /api/state request (seen on the loopback interface), and, once the page
is drawn, the memory of the program together with its WebKit helper
processes (PSS summed over the process tree; RSS alongside). PSS shares each
library page among every process on the machine that maps it, so it drops
while other WebKit programs run; the figure that counts only the sharing
among the three processes does not, and is the one to compare changes by. One cold start
on a fresh data folder, then RUNS starts on that same folder; the figures are
the medians of those RUNS.

    window_bench.py --program BIN [--runs 5] [--black-hole]

--black-hole: every address but loopback is routed into a tun device that
this script holds open and reads nothing from, so the link is up and what
the page sends to the font host (and to the name server) is dropped rather
than refused, as on a network that loses those packets. Only inside the
loopback-only namespace of window_bench.sh.
"""

import argparse
import fcntl
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
import ui_probe as probe  # noqa: E402

TITLE = "Quillon Desktop \u00b7 v3.0.1"
TIMEOUT = 60
SETTLE = 2.0  # seconds after the page is drawn before memory is read


def one_start(program, root, sniffer, shot):
    started = time.monotonic()
    process = subprocess.Popen([program], env=dict(os.environ, LOCALAPPDATA=root), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        def first_state():
            return next((r for r in sniffer.exchanges() if probe.is_browser(r) and r["path"] == "/api/state"
                         and r["time"] >= started and r["status"] is not None), None)
        state = probe.wait_for("the first /api/state request", first_state, TIMEOUT, interval=0.01)
        to_state = state["time"] - started
        window = probe.find_window(TITLE, TIMEOUT, process)

        def drawn():
            probe.screenshot(shot)
            return probe.colour_count(shot, "1260x820+0+0") > 16
        probe.wait_for("a drawn page", drawn, TIMEOUT, interval=0.2)
        time.sleep(SETTLE)
        tree = probe.descendants(process.pid)
        pss = {pid: probe.memory_kib(pid, "Pss") for pid in tree}
        rss = {pid: probe.memory_kib(pid, "Rss") for pid in tree}
        anon = {pid: probe.memory_kib(pid, "Pss_Anon") for pid in tree}
        alone = probe.tree_only_pss_kib(tree)
        names = {pid: probe.process_name(pid) for pid in tree}
        probe.request_close(window)
        code = process.wait(TIMEOUT)
        if code != 0:
            raise AssertionError("the program ended with %s" % code)
        return to_state, pss, rss, names, anon, alone
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(TIMEOUT)


def black_hole():
    """Opens the tun device qbh0 and routes everything but loopback into it;
    returns its descriptor, which must stay open while the figures are taken."""
    tun = os.open("/dev/net/tun", os.O_RDWR)
    iff_tun, iff_no_pi, tunsetiff = 0x0001, 0x1000, 0x400454CA
    fcntl.ioctl(tun, tunsetiff, b"qbh0".ljust(16, b"\0") + (iff_tun | iff_no_pi).to_bytes(2, "little") + b"\0" * 22)
    subprocess.run(["ip", "link", "set", "qbh0", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "10.254.0.1/24", "dev", "qbh0"], check=True)
    subprocess.run(["ip", "route", "add", "default", "via", "10.254.0.2", "dev", "qbh0"], check=True)
    return tun


def mib(kib):
    return kib / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--black-hole", action="store_true")
    args = parser.parse_args()
    label = ""
    if args.black_hole:
        tun = black_hole()  # noqa: F841 (held open until the end)
        label = " (every host but loopback black-holed)"

    root = tempfile.mkdtemp(prefix="quillon-window-bench-")
    shot = os.path.join(root, "shot.png")
    sniffer = probe.LoopbackSniffer().start()
    try:
        cold = one_start(args.program, root, sniffer, shot)
        runs = [one_start(args.program, root, sniffer, shot) for _ in range(args.runs)]
    finally:
        sniffer.close()
        shutil.rmtree(root, ignore_errors=True)

    times = [r[0] for r in runs]
    pss_totals = [sum(r[1].values()) for r in runs]
    rss_totals = [sum(r[2].values()) for r in runs]
    print("start to the page's first /api/state request%s: median %.0f ms of %d starts (min %.0f, max %.0f);"
          " cold start on a fresh data folder %.0f ms  [goal < 1000 ms]"
          % (label, statistics.median(times) * 1000, len(times), min(times) * 1000, max(times) * 1000,
             cold[0] * 1000))
    print("memory once the page is drawn, program + WebKit helpers: PSS median %.1f MiB, RSS median %.1f MiB"
          "  [goal < 150 MiB]" % (mib(statistics.median(pss_totals)), mib(statistics.median(rss_totals))))
    alone_totals = [sum(r[5].values()) for r in runs if r[5]]
    if alone_totals:
        print("the same, counting only the sharing among these processes (as if nothing else mapped their"
              " libraries): median %.1f MiB" % mib(statistics.median(alone_totals)))
    last = runs[-1]
    for pid in sorted(last[1], key=lambda p: -last[1][p]):
        print("  %-18s PSS %6.1f MiB (anonymous %5.1f)  RSS %6.1f MiB  alone %6.1f MiB"
              % (last[3][pid], mib(last[1][pid]), mib(last[4][pid]), mib(last[2][pid]), mib(last[5].get(pid, 0))))


if __name__ == "__main__":
    main()
