"""Helpers for driving the windowed program under Xvfb: a loopback sniffer
that sees every HTTP exchange on 127.0.0.1, window lookups with xdotool,
xwininfo and xprop, the close request a window manager sends, screenshots,
and process-tree memory. Every wait has a deadline.

The sniffer reads the loopback interface through a packet socket, so it needs
CAP_NET_RAW: the test runs as root in a network namespace of its own.
"""

import collections
import os
import re
import select
import socket
import struct
import subprocess
import threading
import time

ETH_P_ALL = 0x0003
IMPORT = "/usr/bin/import"    # ImageMagick's, not a stand-in elsewhere on PATH
CONVERT = "/usr/bin/convert"


def wait_for(what, done, timeout, interval=0.05):
    """Polls `done` until it returns a true value or `timeout` seconds pass;
    returns that value or raises AssertionError naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))
        time.sleep(interval)


class _Direction:
    """One direction of a TCP connection, reassembled in sequence order."""

    def __init__(self):
        self.next_seq = None
        self.data = b""
        self.pending = {}
        self.times = []  # (offset reached, arrival time) per appended segment

    def add(self, seq, payload, syn, when):
        if syn:
            self.next_seq = (seq + 1) & 0xFFFFFFFF
            return
        if self.next_seq is None:
            self.next_seq = seq
        if payload:
            self.pending[seq] = payload
        while self.next_seq in self.pending:
            chunk = self.pending.pop(self.next_seq)
            self.data += chunk
            self.times.append((len(self.data), when))
            self.next_seq = (self.next_seq + len(chunk)) & 0xFFFFFFFF

    def time_at(self, offset):
        for reached, when in self.times:
            if reached >= offset:
                return when
        return None


def _parse_head(data, start):
    end = data.find(b"\r\n\r\n", start)
    if end < 0:
        return None
    lines = data[start:end].decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, end + 4


def _body_end(data, start, headers):
    """Offset after the body that starts at `start`, or None while incomplete."""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        pos = start
        while True:
            line_end = data.find(b"\r\n", pos)
            if line_end < 0:
                return None
            size = int(data[pos:line_end].split(b";")[0], 16)
            pos = line_end + 2 + size + 2
            if pos > len(data):
                return None
            if size == 0:
                return pos
    length = int(headers.get("content-length", "0"))
    return start + length if start + length <= len(data) else None


def _messages(direction, is_request):
    out = []
    pos = 0
    data = direction.data
    while pos < len(data):
        head = _parse_head(data, pos)
        if head is None:
            break
        first, headers, body_start = head
        message = {"first": first, "headers": headers, "time": direction.time_at(body_start)}
        if is_request:
            parts = first.split(" ")
            message["method"], message["path"] = parts[0], parts[1] if len(parts) > 1 else ""
        else:
            parts = first.split(" ")
            message["status"] = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        out.append(message)
        end = _body_end(data, body_start, headers)
        if end is None:
            break
        pos = end
    return out


class LoopbackSniffer:
    """Records every TCP segment on the loopback interface from start() on."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self._sock.bind(("lo", 0))
        self._lock = threading.Lock()
        self._flows = {}  # (src port, dst port) -> _Direction
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def close(self):
        self._stop = True
        self._thread.join(5)
        self._sock.close()

    def _run(self):
        while not self._stop:
            ready, _, _ = select.select([self._sock], [], [], 0.1)
            if not ready:
                continue
            frame, address = self._sock.recvfrom(1 << 17)
            when = time.monotonic()
            if address[2] == socket.PACKET_OUTGOING:
                continue  # loopback shows each packet twice
            self._segment(frame[14:], when)

    def _segment(self, packet, when):
        if not packet:
            return
        version = packet[0] >> 4
        if version == 4:
            if packet[9] != 6:
                return
            ihl = (packet[0] & 0x0F) * 4
            total = struct.unpack("!H", packet[2:4])[0]
            tcp = packet[ihl:total]
        elif version == 6:
            if packet[6] != 6:
                return
            length = struct.unpack("!H", packet[4:6])[0]
            tcp = packet[40:40 + length]
        else:
            return
        if len(tcp) < 20:
            return
        sport, dport, seq = struct.unpack("!HHI", tcp[:8])
        offset = (tcp[12] >> 4) * 4
        syn = bool(tcp[13] & 0x02)
        with self._lock:
            self._flows.setdefault((sport, dport), _Direction()).add(seq, tcp[offset:], syn, when)

    def exchanges(self, server_port=None):
        """Every HTTP request seen, in order of arrival, with the answer's
        status (None while unanswered): dicts with method, path, headers,
        time (arrival), status, answered (arrival of the answer's head),
        client_port, server_port."""
        out = []
        with self._lock:
            flows = dict(self._flows)
            for (sport, dport), direction in flows.items():
                if server_port is not None and dport != server_port:
                    continue
                requests = _messages(direction, True)
                if not requests:
                    continue
                back = flows.get((dport, sport))
                answers = _messages(back, False) if back is not None else []
                for i, request in enumerate(requests):
                    answer = answers[i] if i < len(answers) else None
                    request["status"] = answer["status"] if answer else None
                    request["answered"] = answer["time"] if answer else None
                    request["client_port"], request["server_port"] = sport, dport
                    out.append(request)
        out.sort(key=lambda r: r["time"] or 0)
        return out


def is_browser(request):
    return "AppleWebKit" in request["headers"].get("user-agent", "")


# --- windows ----------------------------------------------------------------

def find_window(title, timeout, process=None):
    """The id of the mapped window named exactly `title`."""
    def look():
        if process is not None and process.poll() is not None:
            raise AssertionError("the program ended with %s before its window opened" % process.returncode)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(title)],
                               capture_output=True, text=True)
        ids = found.stdout.split()
        return int(ids[0]) if ids else None
    return wait_for("a window named %r" % title, look, timeout, interval=0.1)


def window_name(window):
    return subprocess.run(["xdotool", "getwindowname", str(window)], capture_output=True,
                          check=True).stdout.decode("utf-8").rstrip("\n")


def window_size(window):
    info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True, check=True).stdout
    width = int(re.search(r"Width: (\d+)", info).group(1))
    height = int(re.search(r"Height: (\d+)", info).group(1))
    return width, height


def size_hints(window):
    """The min and max sizes the window gives its window manager (None when unset)."""
    text = subprocess.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"], capture_output=True, text=True,
                          check=True).stdout
    def pair(kind):
        m = re.search(r"program specified %s size: (\d+) by (\d+)" % kind, text)
        return (int(m.group(1)), int(m.group(2))) if m else None
    return pair("minimum"), pair("maximum")


def request_close(window):
    """What the close button makes a window manager send: a WM_PROTOCOLS client
    message holding WM_DELETE_WINDOW."""
    from Xlib import X, display, protocol
    d = display.Display()
    try:
        w = d.create_resource_object("window", window)
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=w, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event)
        d.sync()  # the server has taken the request before the connection closes
    finally:
        d.close()


def screenshot(path):
    subprocess.run([IMPORT, "-window", "root", path], check=True, capture_output=True)


def colour_count(path, geometry=None):
    """How many distinct colours the image (or its crop WxH+X+Y) holds."""
    args = [CONVERT, path]
    if geometry:
        args += ["-crop", geometry, "+repage"]
    out = subprocess.run(args + ["-format", "%k", "info:"], capture_output=True, text=True, check=True).stdout
    return int(out.strip())


# --- processes --------------------------------------------------------------

def process_alive(pid):
    """False once the process is gone or only a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def descendants(pid):
    """`pid` and every live process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pid, field):
    """`field` ("Pss", "Pss_Anon", "Rss", ...) of one process from
    smaps_rollup, in KiB."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _present_frames(pid):
    """The physical frame of every resident page of the process (pagemap;
    needs root to see frame numbers)."""
    ranges = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if parts and "-" in parts[0] and not parts[0].endswith(":"):
                start, end = (int(x, 16) for x in parts[0].split("-"))
                ranges.append([start, end, 0])
            elif parts and parts[0] == "Rss:" and ranges:
                ranges[-1][2] = int(parts[1])
    frames = set()
    with open("/proc/%d/pagemap" % pid, "rb") as pagemap:
        for start, end, rss in ranges:
            if rss == 0:
                continue
            pagemap.seek(start // 4096 * 8)
            for (entry,) in struct.iter_unpack("<Q", pagemap.read((end - start) // 4096 * 8)):
                frame = entry & ((1 << 55) - 1)
                if entry >> 63 and frame:
                    frames.add(frame)
    return frames


def tree_only_pss_kib(pids):
    """Each process's proportional set size counting only the sharing among
    `pids`: what the processes would cost if nothing else on the machine
    mapped the same pages. Unlike PSS it does not move with whatever else
    runs (other programs that map the same libraries lower the PSS). Empty
    when the frame numbers cannot be read."""
    try:
        frames = {pid: _present_frames(pid) for pid in pids}
    except OSError:
        return {}
    if not any(frames.values()):
        return {}
    mappers = collections.Counter()
    for each in frames.values():
        mappers.update(each)
    return {pid: sum(1.0 / mappers[f] for f in each) * 4 for pid, each in frames.items()}


def thread_states(pid):
    """Each thread's name, state and kernel wait channel, for failure reports."""
    out = []
    try:
        tids = sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError:
        return "process %d is gone" % pid
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "stat") as f:
                stat = f.read()
            with open(base + "wchan") as f:
                wchan = f.read().strip()
        except OSError:
            continue
        out.append("%s %s %s %s" % (tid, name, stat[stat.rindex(")") + 2], wchan))
    return "threads: " + ", ".join(out)


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"
