// Test bed for the browser tests: the real program in --serve-only mode in a
// throw-away data folder, the fake inference server as its engine, a file
// host on loopback, and Debian's chromium driven by playwright-core. Every
// wait has a deadline; nothing but 127.0.0.1 is ever contacted (the tests run
// in a network namespace with only loopback, and the page's requests to any
// other host are aborted).
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const PROGRAM = requiredEnv("QUILLON_DESKTOP_BIN");
const FAKE_LLAMA = requiredEnv("QUILLON_FAKE_LLAMA_SERVER");
const SCREENSHOTS = process.env.QUILLON_SCREENSHOT_DIR || path.join(os.tmpdir(), "quillon-screenshots");
const START_DEADLINE_MS = 30000;

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(name + " must name the file to use");
  return value;
}

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

// Polls `check` until it returns a truthy value; throws after `ms`.
async function waitFor(what, check, ms = 20000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what + " (last: " + last + ")");
    await sleep(50);
  }
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === "EPERM";
  }
}

const DEFAULT_CONFIG = {
  context_length: 4096,
  threads: 4,
  gpu_layers: 99,
  temperature: 0.6,
  top_p: 0.9,
  max_tokens: 768,
  enable_thinking: false,
  system_prompt: "You are Quillon, a concise, accurate local engineering assistant.",
};

// The program with its own data folder <root>/QuillonDesktop.
class Program {
  constructor(root, child, port, stderrFile) {
    this.root = root;
    this.child = child;
    this.port = port;
    this.stderrFile = stderrFile;
    this.url = "http://127.0.0.1:" + port + "/";
  }

  get dataDir() { return path.join(this.root, "QuillonDesktop"); }
  get engineDir() { return path.join(this.dataDir, "engine"); }
  get modelsDir() { return path.join(this.dataDir, "models"); }
  get workspaceDir() { return path.join(this.dataDir, "workspace"); }

  // Options:
  //  fake:    the fake inference server's behaviour (an object) to install as
  //           engine/llama-server, or null for no engine
  //  config:  settings written to config.json before the start (merged over
  //           the defaults)
  //  env:     extra environment of the program
  //  root:    the folder of a program stopped with stop({ keep: true }), to
  //           start again on the same data folder
  static async start(options = {}) {
    const root = options.root || fs.mkdtempSync(path.join(os.tmpdir(), "quillon-browser-"));
    const data = path.join(root, "QuillonDesktop");
    fs.mkdirSync(data, { recursive: true });
    if (options.config) {
      fs.writeFileSync(path.join(data, "config.json"),
                       JSON.stringify(Object.assign({}, DEFAULT_CONFIG, options.config), null, 2));
    }
    if (options.fake && !fs.existsSync(path.join(data, "engine", "llama-server"))) {
      fs.mkdirSync(path.join(data, "engine"), { recursive: true });
      fs.symlinkSync(FAKE_LLAMA, path.join(data, "engine", "llama-server"));
      fs.writeFileSync(path.join(data, "engine", "fake_llama.json"), JSON.stringify(options.fake));
    }
    const stdoutFile = path.join(root, "stdout.txt");
    const stderrFile = path.join(root, "stderr.txt");
    const out = fs.openSync(stdoutFile, "w");
    const err = fs.openSync(stderrFile, "w");
    const env = Object.assign({}, process.env, { LOCALAPPDATA: root }, options.env || {});
    const child = childProcess.spawn(PROGRAM, ["--serve-only", "--port", "0"],
                                     { env, stdio: ["ignore", out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    let exited = false;
    child.on("exit", () => { exited = true; });
    const line = await waitFor("the serve-only line", () => {
      if (exited) throw new Error("the program ended: " + fs.readFileSync(stderrFile, "utf8"));
      const text = fs.readFileSync(stdoutFile, "utf8");
      const nl = text.indexOf("\n");
      return nl >= 0 ? text.slice(0, nl) : null;
    }, START_DEADLINE_MS);
    const program = new Program(root, child, JSON.parse(line).port, stderrFile);
    program.exited = () => exited;
    return program;
  }

  writeFake(behaviour) {
    fs.writeFileSync(path.join(this.engineDir, "fake_llama.json"), JSON.stringify(behaviour));
  }

  // Every pid the fake inference server ran as.
  fakePids() {
    const file = path.join(this.engineDir, "fake_starts.jsonl");
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, "utf8").split("\n").filter(Boolean)
      .map((l) => { try { return JSON.parse(l).pid; } catch (e) { return null; } })
      .filter((pid) => typeof pid === "number");
  }

  // The page's token, read from the page as any client must.
  async token() {
    const page = await fetchText(this.url);
    const m = /__QUILLON_TOKEN__ = "([A-Za-z0-9]{32})"/.exec(page.body);
    assert.ok(m, "no token in the page");
    return m[1];
  }

  async apiPost(route, body) {
    return fetchText("http://127.0.0.1:" + this.port + route, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quillon-Token": await this.token() },
      body: JSON.stringify(body || {}),
    });
  }

  async state() {
    const reply = await fetchText("http://127.0.0.1:" + this.port + "/api/state",
                                  { headers: { "X-Quillon-Token": await this.token() } });
    assert.equal(reply.status, 200, reply.body);
    return JSON.parse(reply.body);
  }

  // Ends the program; no inference server that it started may outlive it.
  // The data folder is removed unless `keep`.
  async stop({ keep = false } = {}) {
    if (!this.exited()) {
      try { await this.apiPost("/api/models/unload", {}); } catch (ignored) { /* already gone */ }
      this.child.kill("SIGKILL");
      await waitFor("the program to end", () => this.exited(), 10000);
    }
    for (const pid of this.fakePids()) {
      try {
        await waitFor("inference server " + pid + " to end", () => !processAlive(pid), 5000);
      } catch (error) {
        try { process.kill(pid, "SIGKILL"); } catch (ignored) { /* gone meanwhile */ }
        throw error;
      }
    }
    if (!keep) fs.rmSync(this.root, { recursive: true, force: true });
  }

  async apiCall(method, route, body) {
    const init = { method, headers: { "X-Quillon-Token": await this.token() } };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return fetchText("http://127.0.0.1:" + this.port + route, init);
  }
}

// One request with node's fetch on loopback: status and body text.
async function fetchText(url, init) {
  const reply = await fetch(url, Object.assign({ signal: AbortSignal.timeout(60000) }, init || {}));
  return { status: reply.status, body: await reply.text() };
}

// A file host on 127.0.0.1 for downloads and the engine install: files
// given as content or as a size with leading bytes (the rest zeros), with
// "Range: bytes=N-" / "bytes=N-M" answered 206. A file may hold its reply
// after some body bytes until release().
class FileHost {
  constructor() {
    this.files = new Map();
    this.requests = [];
    this.heldReplies = 0;
    this.waiters = [];
    this.server = http.createServer((req, res) => this.serve(req, res));
    this.sockets = new Set();
    this.server.on("connection", (s) => { this.sockets.add(s); s.on("close", () => this.sockets.delete(s)); });
  }

  static async start() {
    const host = new FileHost();
    await new Promise((resolve) => host.server.listen(0, "127.0.0.1", resolve));
    host.port = host.server.address().port;
    host.base = "http://127.0.0.1:" + host.port;
    return host;
  }

  // `file`: {content: Buffer} or {size, head: Buffer}; holdAfter: bytes of
  // body sent before the reply waits for release(); noLength: no
  // Content-Length (the body goes chunked); pace: {bytes, ms}, pieces of
  // that many bytes with a pause after each, until the reply is held or
  // released, so that a client publishing progress at intervals sees it.
  add(urlPath, file) { this.files.set(urlPath, Object.assign({ holdAfter: null, released: false }, file)); }

  release(urlPath) {
    const file = this.files.get(urlPath);
    file.released = true;
    this.heldReplies = 0;
    for (const w of this.waiters.splice(0)) w();
  }

  requestsFor(urlPath) { return this.requests.filter((r) => r.path === urlPath); }

  async serve(req, res) {
    const urlPath = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    this.requests.push({ path: urlPath, range: req.headers.range || null });
    const file = this.files.get(urlPath);
    if (!file || req.method !== "GET") {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    const size = file.content ? file.content.length : file.size;
    let start = 0;
    let end = size - 1;
    let status = 200;
    const headers = { "Content-Type": "application/octet-stream", "Accept-Ranges": "bytes" };
    const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || "");
    if (m) {
      start = Number(m[1]);
      if (m[2] !== "") end = Math.min(end, Number(m[2]));
      if (start >= size) {
        res.writeHead(416, { "Content-Range": "bytes */" + size });
        res.end();
        return;
      }
      status = 206;
      headers["Content-Range"] = "bytes " + start + "-" + end + "/" + size;
    }
    if (!file.noLength) headers["Content-Length"] = String(end - start + 1);
    res.writeHead(status, headers);
    let closed = false;
    res.on("close", () => { closed = true; });
    const paced = () => file.pace && !file.released;
    const piece = 256 * 1024;
    let sent = 0;
    let counted = false;
    for (let at = start; at <= end && !closed;) {
      if (file.holdAfter !== null && sent >= file.holdAfter && !file.released) {
        if (!counted) { counted = true; this.heldReplies += 1; }
        await new Promise((resolve) => this.waiters.push(resolve));
        continue;
      }
      let n = Math.min(paced() ? file.pace.bytes : piece, end - at + 1);
      if (file.holdAfter !== null && !file.released) n = Math.min(n, Math.max(1, file.holdAfter - sent));
      res.write(this.bytes(file, at, n));
      at += n;
      sent += n;
      if (res.writableNeedDrain) {
        await new Promise((resolve) => { res.once("drain", resolve); res.once("close", resolve); });
      }
      if (paced()) await new Promise((resolve) => setTimeout(resolve, file.pace.ms));
    }
    if (!closed) res.end();
  }

  bytes(file, at, n) {
    if (file.content) return file.content.subarray(at, at + n);
    const out = Buffer.alloc(n);
    if (file.head && at < file.head.length) file.head.copy(out, 0, at, Math.min(file.head.length, at + n));
    return out;
  }

  async close() {
    for (const w of this.waiters.splice(0)) w();
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// Debian's chromium, headless, with nothing but loopback allowed.
async function launchBrowser() {
  const executablePath = childProcess.execSync("command -v chromium", { shell: "/bin/sh" }).toString().trim();
  return chromium.launch({
    executablePath,
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}

// A page of its own context in a 1260 x 820 window, with every request to a
// host other than 127.0.0.1 aborted (the font service among them) and page
// errors collected.
async function openPage(browser, program, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1260, height: 820 } });
  const blocked = [];
  await context.route(() => true, (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1") return route.fallback();
    blocked.push(url.href);
    return route.abort("internetdisconnected");
  });
  const page = await context.newPage();
  page.blocked = blocked;
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(String(error)));
  page.dialogs = [];
  page.on("dialog", (dialog) => { page.dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
  if (options.beforeGoto) await options.beforeGoto(page);
  if (options.goto !== false) await page.goto(program.url);
  return page;
}

// The text of an element (textContent, so CSS capitals do not count).
function text(page, selector) {
  return page.locator(selector).first().evaluate((el) => el.textContent);
}

function isHidden(page, selector) {
  return page.locator(selector).first().evaluate((el) => el.classList.contains("hidden") ||
                                                          getComputedStyle(el).display === "none");
}

// Waits until `selector`'s text satisfies `want` (a string to equal, a RegExp
// or a predicate); returns the text.
async function waitText(page, selector, want, ms = 20000) {
  const test = typeof want === "string" ? (t) => t === want
    : want instanceof RegExp ? (t) => want.test(t) : want;
  let seen;
  try {
    return await waitFor(selector + " to show " + want, async () => {
      seen = await text(page, selector);
      return test(seen) ? seen : false;
    }, ms);
  } catch (error) {
    error.message += "; it shows " + JSON.stringify(seen);
    throw error;
  }
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name + ".png") });
}

// A sparse file of `size` bytes beginning with `magic`.
function writeSparse(file, size, magic = "GGUF") {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const fd = fs.openSync(file, "w");
  fs.writeSync(fd, Buffer.from(magic));
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
}

// One streamed line of the inference server.
function pieceLine(content) { return "data: " + JSON.stringify({ content, stop: false }) + "\n\n"; }
function stopLine(speed) {
  return "data: " + JSON.stringify({ content: "", stop: true, stop_type: "eos",
                                     timings: { predicted_per_second: speed } }) + "\n\n";
}

module.exports = {
  DEFAULT_CONFIG, FAKE_LLAMA, FileHost, Program, SCREENSHOTS, isHidden, launchBrowser, openPage,
  pieceLine, screenshot, sleep, stopLine, text, waitFor, waitText, writeSparse,
};
