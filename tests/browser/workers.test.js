// The "Workers" group of the settings panel: the worker list with its
// reachability dots, a refused entry, and the sharing switch with its
// address, warning, second confirmation and status line.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

let browser;
let program;
let page;
let listener;

function listen() {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => socket.destroy());
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// A loopback port that nothing listens on.
async function closedPort() {
  const server = await listen();
  const port = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function rpcStarts() {
  const file = path.join(program.engineDir, "fake_rpc_starts.jsonl");
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

// The whole group, scrolled into view.
async function groupShot(name) {
  fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
  await page.locator("#workers-group").screenshot({ path: path.join(h.SCREENSHOTS, name + ".png") });
}

function workersFile() {
  const file = path.join(program.dataDir, "workers.json");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null;
}

async function items() {
  return page.locator("#workers-list .worker-item").evaluateAll((rows) => rows.map((r) => ({
    address: r.querySelector(".w-addr").textContent,
    dot: r.querySelector(".w-dot").className,
  })));
}

before(async () => {
  listener = await listen();
  browser = await h.launchBrowser();
  program = await h.Program.start({ fake: {} });
  fs.symlinkSync(h.FAKE_LLAMA, path.join(program.engineDir, "rpc-server"));
  page = await h.openPage(browser, program);
  await page.click('.nav-btn[data-tab="settings"]');
  await h.waitText(page, "#share-status", "Not shared");
});

after(async () => {
  if (browser) await browser.close();
  if (program) {
    const pids = rpcStarts().map((s) => s.pid);
    await program.stop();
    for (const pid of pids) {
      await h.waitFor("rpc-server " + pid + " to end", () => {
        try { process.kill(pid, 0); return false; } catch (e) { return e.code !== "EPERM"; }
      }, 5000);
    }
  }
  if (listener) listener.close();
});

test("workers are added with reachability dots, a bad entry is refused, and removed", async () => {
  assert.equal(await h.text(page, "#workers-list"), "No workers: models load on this machine alone.");
  const open = "127.0.0.1:" + listener.address().port;
  const closed = "127.0.0.1:" + await closedPort();

  for (const entry of [open, closed]) {
    await page.fill("#worker-new", entry);
    await page.click("#btn-add-worker");
    await h.waitFor("the entry " + entry, async () => (await items()).some((i) => i.address === entry));
  }
  assert.equal(await page.locator("#worker-new").inputValue(), "");
  await h.waitFor("both dots", async () => {
    const shown = await items();
    return shown.length === 2 && shown[0].dot === "w-dot up" && shown[1].dot === "w-dot down";
  });
  await h.waitText(page, "#workers-list .worker-item:nth-child(1) .w-when", /^reachable · \d\d:\d\d:\d\d$/);
  await h.waitText(page, "#workers-list .worker-item:nth-child(2) .w-when", /^unreachable · \d\d:\d\d:\d\d$/);
  assert.deepEqual(JSON.parse(workersFile()), { workers: [open, closed] });

  const before = workersFile();
  await page.fill("#worker-new", "gpu box;1:50052");
  await page.press("#worker-new", "Enter");
  await h.waitText(page, "#workers-msg", /^Invalid worker "gpu box;1:50052": /);
  assert.ok(await page.locator("#workers-msg").evaluate((e) => e.classList.contains("err")));
  assert.equal(await page.locator("#worker-new").inputValue(), "gpu box;1:50052", "what was typed stays");
  assert.equal(workersFile(), before);
  assert.equal((await items()).length, 2);
  await h.screenshot(page, "settings-workers");

  await page.fill("#worker-new", "");
  await page.locator("#workers-list .worker-item", { hasText: open }).locator("button").click();
  await h.waitFor("one entry left", async () => (await items()).length === 1);
  assert.equal((await items())[0].address, closed);
  assert.equal(await h.text(page, "#workers-msg"), "");
  assert.deepEqual(JSON.parse(workersFile()), { workers: [closed] });
});

test("the sharing switch starts and ends rpc-server on a loopback address", async () => {
  const port = await closedPort();
  await page.fill("#share-port", String(port));
  assert.ok(await h.isHidden(page, "#share-warning"), "no warning for a loopback address");
  await page.check("#share-enabled");
  await h.waitText(page, "#share-status", "Sharing: rpc-server listens on 127.0.0.1:" + port);
  assert.deepEqual(rpcStarts().map((s) => s.args), [["-H", "127.0.0.1", "-p", String(port)]]);
  const pid = rpcStarts()[0].pid;
  await groupShot("settings-workers-sharing");

  await page.uncheck("#share-enabled");
  await h.waitText(page, "#share-status", "Not shared");
  await h.waitFor("rpc-server to end", () => {
    try { process.kill(pid, 0); return false; } catch (e) { return true; }
  }, 5000);
  assert.equal(await page.locator("#share-enabled").isChecked(), false);
});

test("an address beyond loopback shows the warning and needs a second confirmation", async () => {
  const port = await closedPort();
  await page.fill("#share-host", "192.168.77.5");
  await page.fill("#share-port", String(port));
  const warning = "Anyone who can reach 192.168.77.5:" + port +
    " can use this machine's memory and processors; share only on a network you trust.";
  await h.waitText(page, "#share-warning-text", warning);
  assert.ok(await h.isHidden(page, "#btn-share-confirm"), "nothing to confirm before the switch");

  const starts = rpcStarts().length;
  const requests = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/workers/share")) requests.push(r.postData()); });
  await page.click("#share-enabled");
  await h.waitFor("the confirmation", async () => !(await h.isHidden(page, "#btn-share-confirm")));
  assert.equal(await page.locator("#share-enabled").isChecked(), false, "the switch waits for it");
  assert.deepEqual(requests, [], "nothing is asked of the program yet");
  await groupShot("settings-workers-warning");

  // Confirmed, the program tries the address; this machine has no such one.
  await page.click("#btn-share-confirm");
  await h.waitText(page, "#share-status", /^rpc-server cannot listen on 192\.168\.77\.5:\d+: /);
  assert.ok(await page.locator("#share-status").evaluate((e) => e.classList.contains("err")));
  assert.deepEqual(JSON.parse(requests[0]), { enabled: true, host: "192.168.77.5", port, confirmed: true });
  assert.equal(rpcStarts().length, starts, "no rpc-server was started");
  assert.equal(await page.locator("#share-enabled").isChecked(), false);
});

test("an engine without rpc-server shows the switch disabled with the reason", async () => {
  await page.fill("#share-host", "127.0.0.1");
  fs.unlinkSync(path.join(program.engineDir, "rpc-server"));
  await h.waitText(page, "#share-status", "This engine build has no rpc-server");
  assert.ok(await page.locator("#share-enabled").isDisabled());
  assert.deepEqual(page.errors, []);
});
