// A catalog model downloaded from the page: progress, Cancel with the
// partial file kept, a second Download that resumes and completes, Delete.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

const FILE = "Qwen3.5-4B-Quillon-v3-Q3_K_M.gguf";
const URL_PATH = "/Corvane/Qwen3.5-4B-Quillon-v3-GGUF/resolve/main/" + FILE;
const SIZE = 2022202240;
const ROW = 3;  // the row of quillon-v3-q3_k_m in the catalog
// The partial file that an earlier attempt left: all but the last 48 MiB, so
// that the test transfers (and writes) only those.
const SEEDED = SIZE - 48 * 1048576;

let browser;
let host;
let program;
let page;

function row() { return page.locator("#models-tbody tr").nth(ROW); }

before(async () => {
  browser = await h.launchBrowser();
  host = await h.FileHost.start();
  host.add(URL_PATH, { size: SIZE, head: Buffer.from("GGUF"), holdAfter: 8 * 1048576 });
  program = await h.Program.start({ env: { QUILLON_MODEL_HOST: host.base } });
  h.writeSparse(path.join(program.modelsDir, FILE + ".part"), SEEDED);
  page = await h.openPage(browser, program);
  await page.click('.nav-btn[data-tab="models"]');
  await h.waitText(page, "#models-tbody tr:nth-child(4) td:first-child", /^Qwen3\.5-4B-Quillon v3Q3_K_M/);
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  if (host) await host.close();
});

test("a download shows its progress and a cancel keeps the partial file", async () => {
  await row().locator("button", { hasText: "Download" }).click();
  await h.waitFor("the held transfer", () => host.heldReplies === 1);
  assert.equal(host.requestsFor(URL_PATH)[0].range, "bytes=" + SEEDED + "-");
  // The banner follows the state poll, which may come after the hold.
  await h.waitText(page, "#dl-stage-label", /^Downloading Qwen3\.5-4B-Quillon-v3-Q3_K_M\.gguf \(1\.8\d GiB \/ 1\.88 GiB\)$/);
  await h.waitText(page, "#dl-pct", /^9[0-9]%$/);
  assert.ok(!(await h.isHidden(page, "#model-dl-banner")));
  const fill = await page.locator("#dl-progress-fill").evaluate((e) => e.style.width);
  assert.equal(fill, (await h.text(page, "#dl-pct")));
  assert.ok(!(await h.isHidden(page, "#btn-cancel-dl")));
  assert.ok(await row().locator("button").isDisabled());
  await h.screenshot(page, "models-downloading");

  // The cancel takes effect at the next piece of the body.
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith("/api/models/download/cancel")),
    page.click("#btn-cancel-dl"),
  ]);
  host.release(URL_PATH);
  await h.waitText(page, "#dl-stage-label", "Download error: Download cancelled by user (.part kept for resume)");
  assert.equal(await h.text(page, "#dl-pct"), "ERR");
  assert.ok(await h.isHidden(page, "#btn-cancel-dl"));
  assert.ok(!(await h.isHidden(page, "#model-dl-banner")));
  assert.ok(fs.statSync(path.join(program.modelsDir, FILE + ".part")).size > SEEDED);
});

test("a second download resumes from the kept bytes and completes", async () => {
  const kept = fs.statSync(path.join(program.modelsDir, FILE + ".part")).size;
  await row().locator("button", { hasText: "Download" }).click();
  await h.waitFor("Load and Delete", async () =>
    (await row().locator("td").nth(3).evaluate((e) => e.textContent)) === "LoadDelete");
  const second = host.requestsFor(URL_PATH)[1];
  assert.equal(second.range, "bytes=" + kept + "-");
  await h.waitFor("the banner to go", () => h.isHidden(page, "#model-dl-banner"));
  assert.equal(fs.statSync(path.join(program.modelsDir, FILE)).size, SIZE);
  assert.ok(!fs.existsSync(path.join(program.modelsDir, FILE + ".part")));
  await h.screenshot(page, "models-downloaded");
});

// Every title that the notice banner showed, in order.
async function recordBannerTitles() {
  await page.evaluate(() => {
    window.titles = [];
    new MutationObserver(() => window.titles.push(document.getElementById("gb-title").textContent))
      .observe(document.getElementById("gb-title"), { childList: true, characterData: true, subtree: true });
  });
}

test("the downloaded model loads from its row, and a failed load shows its log", async () => {
  fs.mkdirSync(program.engineDir, { recursive: true });
  fs.symlinkSync(h.FAKE_LLAMA, path.join(program.engineDir, "llama-server"));
  program.writeFake({});
  await recordBannerTitles();
  await row().locator("button", { hasText: "Load" }).click();
  await h.waitText(page, "#gb-title", "Model Loaded");
  assert.equal(await h.text(page, "#gb-body"), "Active model: quillon-v3-q3_k_m");
  await h.waitText(page, "#tel-model", "quillon-v3-q3_k_m");
  await h.waitFor("Unload in the row", async () =>
    (await row().locator("td").nth(3).evaluate((e) => e.textContent)) === "Unload");
  await row().locator("button", { hasText: "Unload" }).click();
  await h.waitText(page, "#tel-model", "None");
  await h.waitFor("Load again", async () =>
    (await row().locator("td").nth(3).evaluate((e) => e.textContent)) === "LoadDelete");

  program.writeFake({ exit_early: { code: 1, when: "always", lines: ["gguf_init: failed to read magic"] } });
  await row().locator("button", { hasText: "Load" }).click();
  // The load's own banner, then the engine's notice with the server's log.
  await h.waitText(page, "#gb-title", "Engine Notice");
  await h.waitText(page, "#gb-log", /failed to read magic/);
  assert.ok(!(await h.isHidden(page, "#gb-log")));
  const titles = await page.evaluate(() => window.titles);
  assert.ok(titles.includes("Model Load Failed"), JSON.stringify(titles));
  assert.equal(await h.text(page, "#gb-body"), (await program.state()).engine.last_error);
  await h.screenshot(page, "models-load-failed");
});

test("a dismissed engine notice stays away until a Download click clears it", async () => {
  await page.click("#gb-dismiss");
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith("/api/state"));
  assert.ok(await h.isHidden(page, "#global-banner"));
  // Another model, which the file host does not have.
  await page.locator("#models-tbody tr").nth(4).locator("button", { hasText: "Download" }).click();
  await h.waitText(page, "#dl-stage-label",
                   "Download error: HTTP 404 Not Found downloading Downloading Qwen3.5-4B-Quillon-v3-IQ4_XS.gguf");
  assert.equal(await h.text(page, "#dl-pct"), "ERR");
  assert.ok(await h.isHidden(page, "#btn-cancel-dl"));
  await h.waitText(page, "#gb-title", "Engine Notice");
});

test("Delete asks in the row first: Cancel or a second click at the same point keeps the file", async () => {
  const del = row().locator(".row-actions button", { hasText: "Delete" });
  const box = await del.boundingBox();
  const point = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.click(point.x, point.y);
  const confirm = row().locator(".confirm-box");
  assert.equal(await confirm.locator(".confirm-text").evaluate((e) => e.textContent),
               "Delete " + FILE + "? This frees 1.88 GiB.");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
  await h.screenshot(page, "models-delete-confirm");
  // The second click of a double click lands on Cancel.
  await page.mouse.click(point.x, point.y);
  assert.equal(await confirm.count(), 0);
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith("/api/state"));
  assert.ok(fs.existsSync(path.join(program.modelsDir, FILE)));
  await del.click();
  await confirm.locator("button", { hasText: "Cancel" }).click();
  assert.equal(await confirm.count(), 0);
  assert.ok(fs.existsSync(path.join(program.modelsDir, FILE)));
  assert.deepEqual(page.dialogs, []);
});

test("Delete removes the model and the row offers Download again", async () => {
  await row().locator(".row-actions button", { hasText: "Delete" }).click();
  await row().locator(".confirm-box button", { hasText: "Delete" }).click();
  await h.waitFor("Download again", async () =>
    (await row().locator("td").nth(3).evaluate((e) => e.textContent)) === "Download");
  assert.ok(!fs.existsSync(path.join(program.modelsDir, FILE)));
  // A delete leaves the banner as it was.
  assert.equal(await h.text(page, "#gb-title"), "Engine Notice");
});
