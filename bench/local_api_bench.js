// Local API and listener benchmark, in one run against the fake inference
// server:
//  1. the time to the first streamed piece of a chat through the local API
//     against the same request straight to the fake (median and p99 of 200
//     each, alternating), and the difference of the medians;
//  2. 50 concurrent streamed chats through the local API: each must arrive
//     whole, without an error;
//  3. /api/state latency (median, p99, max of 300 requests, a fresh
//     connection each) while 2,000 idle connections and 300 slow ones (one
//     header byte a second) are held against the page's listener, with the
//     program's open-file limit at 1,024 (soft and hard); evicted clients
//     connect again, so the pressure stays;
//  4. memory: the program's resident size before, at the peak of and 5 s and
//     60 s after a burst of 5,000 simultaneous /api/state requests.
//
//   node bench/local_api_bench.js PROGRAM FAKE_LLAMA_SERVER
//
// Loopback only; every wait has a deadline; the programs it starts are ended
// and their folders removed at the end. Exit code 0 when every figure was
// measured and no streamed chat failed.
"use strict";

const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const [PROGRAM, FAKE] = process.argv.slice(2);
if (!PROGRAM || !FAKE) {
  console.error("usage: node local_api_bench.js PROGRAM FAKE_LLAMA_SERVER");
  process.exit(2);
}
const KEY = "BenchKeyBenchKeyBenchKeyBenchKey";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowUs = () => Number(process.hrtime.bigint() / 1000n);

async function waitFor(what, check, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The program in --serve-only mode with its own data folder, the fake as its
// engine and the local API on; `prefix` runs it under another program
// (prlimit).
async function startProgram(fakeConfig, prefix = []) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "quillon-api-bench-"));
  const data = path.join(root, "QuillonDesktop");
  fs.mkdirSync(path.join(data, "engine"), { recursive: true });
  fs.mkdirSync(path.join(data, "models"), { recursive: true });
  fs.symlinkSync(FAKE, path.join(data, "engine", "llama-server"));
  fs.writeFileSync(path.join(data, "engine", "fake_llama.json"), JSON.stringify(fakeConfig));
  const model = fs.openSync(path.join(data, "models", "bench.gguf"), "w");
  fs.writeSync(model, Buffer.from("GGUF"));
  fs.ftruncateSync(model, 4096);
  fs.closeSync(model);
  const apiPort = await freePort();
  fs.writeFileSync(path.join(data, "api.json"),
                   JSON.stringify({ enabled: true, port: apiPort, key: KEY, allowed_origins: [] }), { mode: 0o600 });
  const out = path.join(root, "stdout.txt");
  const outFd = fs.openSync(out, "w");
  const args = prefix.concat([PROGRAM, "--serve-only", "--port", "0"]);
  const child = childProcess.spawn(args[0], args.slice(1), {
    env: Object.assign({}, process.env, { LOCALAPPDATA: root }),
    stdio: ["ignore", outFd, "inherit"],
  });
  fs.closeSync(outFd);
  const line = await waitFor("the serve-only line", () => {
    const text = fs.readFileSync(out, "utf8");
    return text.includes("\n") ? text.slice(0, text.indexOf("\n")) : null;
  }, 30000);
  const port = JSON.parse(line).port;
  const page = await get(port, "/");
  const token = /__QUILLON_TOKEN__ = "([A-Za-z0-9]{32})"/.exec(page.body)[1];
  const program = { root, data, child, port, apiPort, token };
  try {
    const loaded = await request(port, "/api/models/load-local", "POST",
                                 { "X-Quillon-Token": token, "Content-Type": "application/json" },
                                 JSON.stringify({ filename: "bench.gguf" }));
    if (loaded.status !== 200) throw new Error("the model did not load: " + loaded.body);
    const starts = fs.readFileSync(path.join(data, "engine", "fake_starts.jsonl"), "utf8").trim().split("\n");
    const startArgs = JSON.parse(starts[starts.length - 1]).args;
    program.fakePort = Number(startArgs[startArgs.indexOf("--port") + 1]);
  } catch (error) {
    await stopProgram(program);
    throw error;
  }
  return program;
}

async function stopProgram(program) {
  try {
    await request(program.port, "/api/models/unload", "POST",
                  { "X-Quillon-Token": program.token, "Content-Type": "application/json" }, "{}");
  } catch (ignored) { /* already gone */ }
  program.child.kill("SIGKILL");
  fs.rmSync(program.root, { recursive: true, force: true });
}

const agent = new http.Agent({ keepAlive: false });

function request(port, route, method = "GET", headers = {}, body = undefined, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: route, method, headers, agent, timeout: timeoutMs },
                             (res) => {
                               let text = "";
                               res.setEncoding("utf8");
                               res.on("data", (d) => { text += d; });
                               res.on("end", () => resolve({ status: res.statusCode, body: text }));
                               res.on("error", reject);
                             });
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", reject);
    req.end(body);
  });
}

function get(port, route, headers) { return request(port, route, "GET", headers); }

// A streamed chat: the time from sending to the first content piece, and
// the whole text. `viaApi` adds the key (the fake takes none).
function streamChat(port, viaApi) {
  const body = JSON.stringify({ model: "local:bench.gguf", stream: true, messages: [{ role: "user", content: "hi" }] });
  const headers = { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) };
  if (viaApi) headers.Authorization = "Bearer " + KEY;
  return new Promise((resolve, reject) => {
    const started = nowUs();
    let first = null;
    let text = "";
    let pending = "";
    const req = http.request({ host: "127.0.0.1", port, path: "/v1/chat/completions", method: "POST", headers, agent,
                               timeout: 60000 }, (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        reject(new Error("status " + res.statusCode));
        return;
      }
      res.setEncoding("utf8");
      res.on("data", (d) => {
        pending += d;
        let at;
        while ((at = pending.indexOf("\n\n")) >= 0) {
          const event = pending.slice(0, at);
          pending = pending.slice(at + 2);
          if (!event.startsWith("data: ") || event === "data: [DONE]") continue;
          const piece = JSON.parse(event.slice(6)).choices[0].delta.content;
          if (piece) {
            if (first === null) first = nowUs() - started;
            text += piece;
          }
        }
      });
      res.on("end", () => resolve({ firstUs: first, text }));
      res.on("error", reject);
    });
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", reject);
    req.end(body);
  });
}

function quantile(sorted, q) { return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]; }
function summary(values, unit) {
  const s = values.slice().sort((a, b) => a - b);
  return "median " + quantile(s, 0.5).toFixed(0) + " " + unit + ", p99 " + quantile(s, 0.99).toFixed(0) + " " + unit +
         ", max " + s[s.length - 1].toFixed(0) + " " + unit + " (" + s.length + ")";
}
function median(values) { return quantile(values.slice().sort((a, b) => a - b), 0.5); }

function rssKiB(pid) {
  const status = fs.readFileSync("/proc/" + pid + "/status", "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

const mib = (kib) => (kib / 1024).toFixed(1) + " MiB";

async function streamingFigures() {
  const pieces = Array.from({ length: 20 }, (_, i) => "piece" + i + " ");
  const program = await startProgram({ openai: { pieces, delay_ms: 1 } });
  let ok = true;
  try {
    const direct = [];
    const relayed = [];
    for (let i = 0; i < 200; i++) {
      direct.push((await streamChat(program.fakePort, false)).firstUs);
      relayed.push((await streamChat(program.apiPort, true)).firstUs);
    }
    console.log("first streamed piece, straight to the fake:   " + summary(direct, "us"));
    console.log("first streamed piece, through the local API: " + summary(relayed, "us"));
    console.log("added at the median: " + (median(relayed) - median(direct)).toFixed(0) + " us (goal: under 1000 us)");

    const want = pieces.join("");
    const started = Date.now();
    const results = await Promise.allSettled(Array.from({ length: 50 }, () => streamChat(program.apiPort, true)));
    const failed = results.filter((r) => r.status !== "fulfilled" || r.value.text !== want);
    console.log("50 concurrent streamed chats: " + (50 - failed.length) + " whole, " + failed.length + " failed, in " +
                (Date.now() - started) + " ms");
    if (failed.length > 0) ok = false;
  } finally {
    await stopProgram(program);
  }
  return ok;
}

// Keeps `count` connections to `port` open, connecting again when one is
// closed; slow ones send one byte of a request head a second.
function holdConnections(port, count, slow) {
  const head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Padding: " + "a".repeat(4000) + "\r\n\r\n";
  const held = { reconnects: 0, stopped: false, sockets: new Set() };
  const open = () => {
    if (held.stopped) return;
    const socket = net.connect(port, "127.0.0.1");
    let timer = null;
    let sent = 0;
    held.sockets.add(socket);
    socket.on("connect", () => {
      if (slow) {
        timer = setInterval(() => { if (sent < head.length) socket.write(head[sent++]); }, 1000);
      }
    });
    socket.on("data", () => {});
    socket.on("error", () => {});
    socket.on("close", () => {
      if (timer) clearInterval(timer);
      held.sockets.delete(socket);
      held.reconnects += 1;
      setTimeout(open, 200 + Math.random() * 800);
    });
  };
  for (let i = 0; i < count; i++) setTimeout(open, Math.floor(i / 100) * 20);
  held.stop = () => {
    held.stopped = true;
    for (const socket of held.sockets) socket.destroy();
  };
  return held;
}

async function stateLatency(program, requests) {
  const headers = { "X-Quillon-Token": program.token };
  const times = [];
  let failures = 0;
  for (let i = 0; i < requests; i++) {
    const started = nowUs();
    try {
      const reply = await request(program.port, "/api/state", "GET", headers, undefined, 10000);
      if (reply.status !== 200) failures += 1;
    } catch (error) {
      failures += 1;
    }
    times.push((nowUs() - started) / 1000);
    await sleep(20);
  }
  return { times, failures };
}

async function heldConnectionFigures() {
  const program = await startProgram({}, ["prlimit", "--nofile=1024:1024", "--"]);
  try {
    const limit = /Max open files\s+(\d+)/.exec(fs.readFileSync("/proc/" + program.child.pid + "/limits", "utf8"))[1];
    const idle = holdConnections(program.port, 2000, false);
    const slow = holdConnections(program.port, 300, true);
    await sleep(5000);
    const { times, failures } = await stateLatency(program, 300);
    console.log("/api/state with 2,000 idle and 300 slow connections held at an open-file limit of " + limit + ": " +
                summary(times.map((t) => t * 1000), "us") + ", " + failures + " failed (goal: p99 under 100 ms)");
    console.log("  clients closed by the program meanwhile (and connected again): " + (idle.reconnects + slow.reconnects));
    idle.stop();
    slow.stop();
    return failures === 0;
  } finally {
    await stopProgram(program);
  }
}

async function memoryFigures() {
  const program = await startProgram({});
  try {
    const pid = program.child.pid;
    const headers = { "X-Quillon-Token": program.token };
    await get(program.port, "/api/state", headers);
    const before = rssKiB(pid);
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(pid)); }, 20);
    const burst = await Promise.allSettled(Array.from({ length: 5000 }, () =>
      request(program.port, "/api/state", "GET", headers, undefined, 60000)));
    clearInterval(sampler);
    peak = Math.max(peak, rssKiB(pid));
    const ok = burst.filter((r) => r.status === "fulfilled" && r.value.status === 200).length;
    await sleep(5000);
    const after5 = rssKiB(pid);
    await sleep(55000);
    const after60 = rssKiB(pid);
    console.log("memory around a burst of 5,000 simultaneous /api/state requests (" + ok + " answered 200): before " +
                mib(before) + ", peak " + mib(peak) + ", 5 s after " + mib(after5) + ", 60 s after " + mib(after60));
    return ok === 5000;
  } finally {
    await stopProgram(program);
  }
}

(async () => {
  let ok = true;
  console.log("-- streaming through the local API");
  ok = (await streamingFigures()) && ok;
  console.log("-- held connections");
  ok = (await heldConnectionFigures()) && ok;
  console.log("-- memory after a burst");
  ok = (await memoryFigures()) && ok;
  process.exit(ok ? 0 : 1);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
