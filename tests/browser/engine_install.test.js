// Installing the engine from the page: a failed install and its notice, the
// progress fill while the archive arrives, and "Installed".
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

const RELEASE = "/ggml-org/llama.cpp/releases/download/b13171/";
const CPU_ARCHIVE = RELEASE + "llama-b13171-bin-ubuntu-x64.tar.gz";
const RELEASE_RECORD = "/repos/ggml-org/llama.cpp/releases/tags/b13171";

let browser;
let host;
let program;
let page;

// The release archive: llama-b13171/llama-server (the fake inference server)
// and a shared library with its link.
function makeArchive() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quillon-archive-"));
  const top = path.join(dir, "llama-b13171");
  fs.mkdirSync(top);
  fs.copyFileSync(h.FAKE_LLAMA, path.join(top, "llama-server"));
  fs.writeFileSync(path.join(top, "libggml.so.0.23.0"), "not really a library");
  fs.symlinkSync("libggml.so.0.23.0", path.join(top, "libggml.so"));
  const archive = path.join(dir, "engine.tar.gz");
  childProcess.execFileSync("tar", ["-czf", archive, "-C", dir, "llama-b13171"]);
  const bytes = fs.readFileSync(archive);
  fs.rmSync(dir, { recursive: true, force: true });
  return bytes;
}

// Serves the archive and the releases API's record with its digest.
function publish(archive, options) {
  host.add(CPU_ARCHIVE, Object.assign({ content: archive }, options));
  const digest = "sha256:" + crypto.createHash("sha256").update(archive).digest("hex");
  const record = { tag_name: "b13171", assets: [{ name: path.basename(CPU_ARCHIVE), digest }] };
  host.add(RELEASE_RECORD, { content: Buffer.from(JSON.stringify(record)) });
}

async function polls(n) {
  for (let i = 0; i < n; i++) {
    await page.waitForResponse((r) => r.url().endsWith("/api/state"), { timeout: 10000 });
  }
}

before(async () => {
  browser = await h.launchBrowser();
  host = await h.FileHost.start();
  program = await h.Program.start({ env: { QUILLON_RELEASE_HOST: host.base, QUILLON_RELEASE_API: host.base } });
  page = await h.openPage(browser, program);
  await page.click('.nav-btn[data-tab="models"]');
  await h.waitText(page, "#tel-engine", "Missing");
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  if (host) await host.close();
});

test("a failed install shows its error and an Engine Notice that stays dismissed until the next click", async () => {
  const failure = "HTTP 404 Not Found downloading llama.cpp engine";
  await page.click("#btn-install-vulkan");
  await h.waitText(page, "#engine-status-line", "Engine error: " + failure);
  await h.waitText(page, "#gb-title", "Engine Notice");
  assert.equal(await h.text(page, "#gb-body"), failure);
  assert.ok(host.requestsFor(RELEASE + "llama-b13171-bin-ubuntu-vulkan-x64.tar.gz").length >= 1);

  await page.click("#gb-dismiss");
  await polls(2);
  assert.ok(await h.isHidden(page, "#global-banner"));

  await page.click("#btn-install-vulkan");
  await h.waitFor("the notice again", async () => !(await h.isHidden(page, "#global-banner")));
  assert.equal(await h.text(page, "#gb-body"), failure);
  await h.screenshot(page, "models-engine-error");
});

test("the CPU install fills its progress track and ends Installed", async () => {
  const archive = makeArchive();
  publish(archive, { holdAfter: Math.floor(archive.length / 2), pace: { bytes: 16384, ms: 10 } });
  await page.click("#btn-install-cpu");
  // The click hides the banner; the install's error is cleared once it succeeds.
  await h.waitFor("the progress track", async () => !(await h.isHidden(page, "#engine-progress-wrap")));
  await h.waitFor("the held archive", () => host.heldReplies === 1);
  // Progress is published at intervals while pieces arrive: the last figure
  // before the hold lies somewhere below half.
  await h.waitText(page, "#engine-status-line", /^Downloading llama\.cpp b13171 \(cpu\)\.\.\. \(\d+\.\d MiB\)$/);
  const width = await page.locator("#engine-progress-fill").evaluate((e) => e.style.width);
  assert.match(width, /^([1-9]|[1-4]\d|50)%$/);
  assert.ok(await page.locator("#btn-install-cpu").isDisabled());
  assert.ok(await page.locator("#btn-install-vulkan").isDisabled());
  await h.screenshot(page, "models-installing");

  host.release(CPU_ARCHIVE);
  await h.waitText(page, "#tel-engine", "b13171 (cpu)");
  const state = await program.state();
  await h.waitText(page, "#engine-status-line", "Installed (cpu) · " + state.engine.exe_path);
  assert.ok(await h.isHidden(page, "#engine-progress-wrap"));
  assert.ok(!(await page.locator("#btn-install-cpu").isDisabled()));
  assert.equal(state.engine.last_error, null);
  assert.equal(fs.readFileSync(path.join(program.engineDir, "variant.txt"), "utf8"), "cpu");
});

test("an archive of unknown length shows the fill at 15 %", async () => {
  publish(makeArchive(), { holdAfter: 1024, noLength: true });
  await page.click("#btn-install-cpu");
  await h.waitFor("the held archive", () => host.heldReplies === 1);
  await h.waitFor("a 15 % fill", async () =>
    (await page.locator("#engine-progress-fill").evaluate((e) => e.style.width)) === "15%");
  assert.ok(!(await h.isHidden(page, "#engine-progress-wrap")));
  host.release(CPU_ARCHIVE);
  await h.waitFor("the install to end", () => h.isHidden(page, "#engine-progress-wrap"));
  await h.waitText(page, "#engine-status-line", /^Installed \(cpu\) · /);
});
