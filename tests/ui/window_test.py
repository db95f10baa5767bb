"""The windowed program under Xvfb, inside a network namespace that has only
loopback: its window, the page its browser view loads, the close request,
the browser view's data folder, and the start without a display.

Run by run_window_test.sh (which sets up the namespace and Xvfb):
    window_test.py --program BIN --fake FAKE_LLAMA_SERVER --out DIR
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ui_probe as probe  # noqa: E402

TITLE = "Quillon Desktop \u00b7 v3.0.1"
START_TIMEOUT = 60    # a shared, busy machine
CLOSE_TIMEOUT = 30
ARGS = None


class Program:
    """The program in windowed mode with a data folder of its own (under a
    fresh LOCALAPPDATA). With `fake`, the fake inference server is its
    engine and models/tiny.gguf is present."""

    def __init__(self, root, fake=None, fake_behaviour=None, program=None):
        self.root = root
        self.executable = program or ARGS.program
        self.data_dir = os.path.join(root, "QuillonDesktop")
        self.engine_dir = os.path.join(self.data_dir, "engine")
        if fake:
            os.makedirs(self.engine_dir, exist_ok=True)
            os.symlink(fake, os.path.join(self.engine_dir, "llama-server"))
            with open(os.path.join(self.engine_dir, "fake_llama.json"), "w") as f:
                json.dump(fake_behaviour or {}, f)
            models = os.path.join(self.data_dir, "models")
            os.makedirs(models, exist_ok=True)
            with open(os.path.join(models, "tiny.gguf"), "wb") as f:
                f.write(b"GGUF")
                f.truncate(2048)
        self.process = None
        self.window = None
        self.port = None
        self.token = None
        self.stdout = None
        self.stderr = None
        self.sniffer = None

    def start(self, sniffer, env_changes=None):
        env = dict(os.environ, LOCALAPPDATA=self.root)
        for name, value in (env_changes or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        self.stdout = open(os.path.join(self.root, "stdout.txt"), "wb")
        self.stderr = open(os.path.join(self.root, "stderr.txt"), "wb")
        self.process = subprocess.Popen([self.executable], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.stdout, stderr=self.stderr, start_new_session=True)
        self.sniffer = sniffer
        return self

    def open(self, sniffer):
        """Starts the program and waits for its window and for the browser's
        first request, which tells the port."""
        started = time.monotonic()
        self.start(sniffer)
        self.window = probe.find_window(TITLE, START_TIMEOUT, self.process)
        first = probe.wait_for("the browser view's first request", lambda: next(
            (r for r in sniffer.exchanges() if probe.is_browser(r) and r["path"] == "/" and r["time"] >= started),
            None), START_TIMEOUT)
        self.port = first["server_port"]
        page = urllib.request.urlopen("http://127.0.0.1:%d/" % self.port, timeout=30).read().decode()
        marker = 'window.__QUILLON_TOKEN__ = "'
        self.token = page[page.index(marker) + len(marker):][:32]
        return self

    def browser_requests(self):
        return [r for r in self.sniffer.exchanges(self.port) if probe.is_browser(r)]

    def wait_page_loaded(self):
        """Waits until the server has answered the page, its stylesheet, its
        script and a first state request; returns the browser's requests."""
        def loaded():
            seen = self.browser_requests()
            answered = {r["path"] for r in seen if r["status"] is not None}
            return seen if {"/", "/app.css", "/app.js", "/api/state"} <= answered else None
        return probe.wait_for("the page, its stylesheet, its script and a state request", loaded,
                              START_TIMEOUT)

    def api(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"X-Quillon-Token": self.token,
                                                  "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=120) as reply:
                return reply.status, json.loads(reply.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"{}")

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end within %ss; %s; stderr: %s"
                                 % (timeout, probe.thread_states(self.process.pid), self.stderr_text()))

    def stderr_text(self):
        self.stderr.flush()
        with open(os.path.join(self.root, "stderr.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def fake_pids(self):
        """The fake inference server's pid for each start, and its children."""
        pids = []
        try:
            with open(os.path.join(self.engine_dir, "fake_starts.jsonl")) as f:
                pids += [json.loads(line)["pid"] for line in f if line.strip()]
        except OSError:
            pass
        try:
            with open(os.path.join(self.engine_dir, "fake_children.txt")) as f:
                pids += [int(line) for line in f if line.strip()]
        except OSError:
            pass
        return pids

    def stop(self):
        """Ends whatever is left: the program's own session and any fake."""
        if self.process is not None and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait(30)
        for pid in self.fake_pids():
            if probe.process_alive(pid):
                os.kill(pid, signal.SIGKILL)
        for f in (self.stdout, self.stderr):
            if f:
                f.close()


def view_data_files(folder):
    """Every entry below `folder`, relative."""
    return {os.path.relpath(os.path.join(d, name), folder)
            for d, dirs, files in os.walk(folder) for name in dirs + files}


class WindowCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quillon-ui-")
        self.sniffer = probe.LoopbackSniffer().start()
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.stop()
        self.sniffer.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def program(self, **kwargs):
        program = Program(self.root, **kwargs)
        self.programs.append(program)
        return program

    def wait_view_data(self, folder):
        probe.wait_for("data in " + folder, lambda: any(files for _, _, files in os.walk(folder)),
                       START_TIMEOUT)


class OpenWindow(WindowCase):
    def test_window_page_and_close_with_a_model_loaded(self):
        program = self.program(fake=ARGS.fake, fake_behaviour={"children": 2}).open(self.sniffer)

        with self.subTest("title and client size"):
            self.assertEqual(probe.window_name(program.window), TITLE)
            self.assertEqual(probe.window_size(program.window), (1260, 820))
            minimum, maximum = probe.size_hints(program.window)
            self.assertEqual(minimum, (920, 620))
            self.assertIsNone(maximum)

        with self.subTest("the page loaded, the state request with the page's token"):
            seen = program.wait_page_loaded()
            for path in ("/", "/app.css", "/app.js"):
                self.assertEqual([r["status"] for r in seen if r["path"] == path][0], 200, path)
            state = [r for r in seen if r["path"] == "/api/state"][0]
            self.assertEqual(len(program.token), 32)
            self.assertEqual(state["headers"].get("x-quillon-token"), program.token)
            self.assertEqual(state["status"], 200)

        with self.subTest("the page is drawn"):
            os.makedirs(ARGS.out, exist_ok=True)
            shot = os.path.join(ARGS.out, "window.png")

            # Drawing follows the answers; a blank view has one or two colours.
            def drawn():
                probe.screenshot(shot)
                return probe.colour_count(shot, "1260x820+0+0") > 16
            probe.wait_for("a drawn page in the screenshot", drawn, START_TIMEOUT, interval=0.3)

        with self.subTest("the view keeps its data in webview2"):
            folder = os.path.join(program.data_dir, "webview2")
            self.assertTrue(os.path.isdir(folder))
            self.wait_view_data(folder)

        status, reply = program.api("POST", "/api/models/load-local", {"filename": "tiny.gguf"})
        self.assertEqual((status, reply.get("ok")), (200, True), reply)
        servers = program.fake_pids()
        self.assertEqual(len(servers), 3, "the fake and its two children")
        self.assertTrue(all(probe.process_alive(pid) for pid in servers))

        probe.request_close(program.window)
        self.assertEqual(program.wait_exit(CLOSE_TIMEOUT), 0, program.stderr_text())
        survivors = [pid for pid in servers if probe.process_alive(pid)]
        self.assertEqual(survivors, [], "inference server processes outlived the window")


class Restart(WindowCase):
    def test_close_without_a_model_and_the_view_data_stays(self):
        first = self.program().open(self.sniffer)
        first.wait_page_loaded()
        folder = os.path.join(first.data_dir, "webview2")
        self.wait_view_data(folder)
        probe.request_close(first.window)
        self.assertEqual(first.wait_exit(CLOSE_TIMEOUT), 0, first.stderr_text())

        kept = view_data_files(folder)
        with open(os.path.join(folder, "keep-me"), "w") as f:
            f.write("left by an earlier start")

        second = self.program().open(self.sniffer)
        second.wait_page_loaded()
        self.assertNotEqual(second.token, first.token)
        missing = (kept | {"keep-me"}) - view_data_files(folder)
        self.assertEqual(missing, set(), "the second start lost browser data")
        probe.request_close(second.window)
        self.assertEqual(second.wait_exit(CLOSE_TIMEOUT), 0, second.stderr_text())


class NoDisplay(WindowCase):
    def test_without_a_display_the_program_ends_with_101(self):
        program = self.program().start(self.sniffer, {"DISPLAY": None, "WAYLAND_DISPLAY": None})
        self.assertEqual(program.wait_exit(START_TIMEOUT), 101)
        stderr = program.stderr_text()
        self.assertIn("Failed creating window: ", stderr)
        self.assertIn("DISPLAY", stderr)


class WindowModule(WindowCase):
    def program_beside(self, module_bytes):
        """A copy of the program in a folder of its own, with `module_bytes`
        as its window module (none when None)."""
        folder = tempfile.mkdtemp(dir=self.root)
        program = os.path.join(folder, os.path.basename(ARGS.program))
        try:
            os.link(ARGS.program, program)
        except OSError:
            shutil.copy2(ARGS.program, program)
        module = os.path.join(folder, "libquillon-window.so")
        if module_bytes is not None:
            with open(module, "wb") as f:
                f.write(module_bytes)
        return program, module

    def test_a_missing_or_broken_module_ends_with_101_and_the_loader_text(self):
        with open(ARGS.stale_module, "rb") as f:
            stale = f.read()
        cases = [
            ("missing", None, "cannot open shared object file"),
            ("not a library", b"#!/bin/sh\n" + b"not an ELF file\n" * 64, "invalid ELF header"),
            ("a module of another interface", stale, "undefined symbol: quillon_window_run_v1"),
        ]
        for what, module_bytes, cause in cases:
            with self.subTest(what):
                program_file, module = self.program_beside(module_bytes)
                program = self.program(program=program_file).start(self.sniffer)
                self.assertEqual(program.wait_exit(START_TIMEOUT), 101, program.stderr_text())
                stderr = program.stderr_text()
                self.assertIn("Failed creating window: ", stderr)
                self.assertIn(module, stderr)
                self.assertIn(cause, stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--stale-module", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
