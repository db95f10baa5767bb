// The page as a person uses it: nothing moves under the pointer when a
// banner appears, a selection survives the polls, a failed agent run says
// why, and a success is not framed as an error.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

const FILE = "Qwen3.5-4B-Quillon-v3-Q3_K_M.gguf";
const SIZE = 2022202240;
const ROW = 3;  // quillon-v3-q3_k_m; the row under it (IQ4_XS) is not on the file host

let browser;
let host;
let program;
let page;

function rows() { return page.locator("#models-tbody tr"); }

// Where every control of the models panel below the banners sits.
function controlBoxes() {
  return page.evaluate(() => Array.from(document.querySelectorAll("#models-tbody button, #btn-open-models-dir, #btn-install-cpu"))
    .map((b) => { const r = b.getBoundingClientRect(); return [b.textContent, r.x, r.y, r.width, r.height]; }));
}

function polls(n) {
  return (async () => {
    for (let i = 0; i < n; i++) await page.waitForResponse((r) => r.url().endsWith("/api/state"));
  })();
}

before(async () => {
  browser = await h.launchBrowser();
  host = await h.FileHost.start();
  program = await h.Program.start({ fake: {}, env: { QUILLON_MODEL_HOST: host.base } });
  h.writeSparse(path.join(program.modelsDir, FILE), SIZE);
  page = await h.openPage(browser, program);
  await page.click('.nav-btn[data-tab="models"]');
  await h.waitFor("the downloaded row", async () =>
    (await rows().nth(ROW).locator("td").nth(3).evaluate((e) => e.textContent)) === "LoadDelete");
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  if (host) await host.close();
});

test("banners take their place without moving the table, and a second click deletes nothing", async () => {
  const download = rows().nth(ROW + 1).locator("button", { hasText: "Download" });
  await download.scrollIntoViewIfNeeded();
  const before = await controlBoxes();
  const box = await download.boundingBox();
  const point = { x: box.x + box.width / 2, y: box.y + box.height / 2 };

  // A download that fails at once: the download banner appears.
  await page.mouse.click(point.x, point.y);
  await h.waitText(page, "#dl-pct", "ERR");
  assert.deepEqual(await controlBoxes(), before);
  await page.mouse.click(point.x, point.y);
  await h.waitFor("the second attempt", () => host.requests.length === 2);
  assert.equal(fs.statSync(path.join(program.modelsDir, FILE)).size, SIZE);
  await h.waitFor("Download enabled again", () => download.isEnabled());
  await h.screenshot(page, "models-download-failed");

  // A refused request: the notice banner appears over nothing that moves.
  await page.route("**/api/models/download", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "Disk full" }) }));
  await page.mouse.click(point.x, point.y);
  await h.waitText(page, "#gb-title", "Download Failed");
  assert.equal(await h.text(page, "#gb-body"), "Disk full");
  assert.deepEqual(await controlBoxes(), before);
  await page.unroute("**/api/models/download");
  await page.click("#gb-dismiss");

  // A load: its success banner in the neutral frame, and the row keeps its height.
  await rows().nth(ROW).locator("button", { hasText: "Load" }).scrollIntoViewIfNeeded();
  const loadBox = await rows().nth(ROW).locator("button", { hasText: "Load" }).boundingBox();
  const rowHeights = await rows().evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height));
  await rows().nth(ROW).locator("button", { hasText: "Load" }).click();
  await h.waitText(page, "#gb-title", "Model Loaded");
  const frame = await page.locator("#global-banner").evaluate((e) => {
    const style = getComputedStyle(e);
    return [style.borderTopColor, style.borderLeftColor, getComputedStyle(e.querySelector(".gb-title")).color];
  });
  assert.deepEqual(frame, ["rgb(17, 17, 17)", "rgb(17, 17, 17)", "rgb(17, 17, 17)"]);
  await h.waitFor("Unload in the row", async () =>
    (await rows().nth(ROW).locator("td").nth(3).evaluate((e) => e.textContent)) === "Unload");
  assert.deepEqual(await rows().evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height)), rowHeights);
  const unloadBox = await rows().nth(ROW).locator("button", { hasText: "Unload" }).boundingBox();
  assert.deepEqual([unloadBox.x, unloadBox.y], [loadBox.x, loadBox.y]);
  await h.screenshot(page, "models-loaded");
  // A notice after a failure is framed in crimson again.
  await page.route("**/api/models/download", (route) => route.fulfill({ status: 500, body: "" }));
  await h.waitFor("Download enabled again", () => download.isEnabled());
  await page.mouse.click(point.x, point.y);
  await h.waitText(page, "#gb-title", "Download Failed");
  assert.equal(await page.locator("#global-banner").evaluate((e) => getComputedStyle(e).borderTopColor),
               "rgb(181, 25, 32)");
  await page.unroute("**/api/models/download");
  await page.click("#gb-dismiss");
  await rows().nth(ROW).locator("button", { hasText: "Unload" }).click();
  await h.waitText(page, "#tel-model", "None");
});

test("a catalog load names the Linux program while it starts", async () => {
  let held;
  await page.route("**/api/models/load", (route) => { held = route; });
  await rows().nth(ROW).locator("button", { hasText: "Load" }).click();
  await h.waitFor("the held load", () => held);
  assert.equal(await h.text(page, "#engine-status-line"), "Starting llama-server (may take up to 30s on cold load)...");
  assert.equal(await h.text(page, "#tel-model"), "Loading...");
  await held.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "held" }) });
  await page.unroute("**/api/models/load");
  await h.waitText(page, "#gb-title", "Model Load Failed");
  await page.click("#gb-dismiss");
});

test("a selection in the regions that every poll draws survives the polls", async () => {
  fs.writeFileSync(path.join(program.workspaceDir, "notes.txt"), "x");
  const regions = [
    { tab: "models", selector: "#models-dir-note" },
    { tab: "models", selector: "#engine-status-line" },
    { tab: "agent", selector: "#agent-ws-path" },
    { tab: "agent", selector: "#agent-files" },
    { tab: "agent", selector: "#agent-logs" },
  ];
  for (const r of regions) {
    await page.click('.nav-btn[data-tab="' + r.tab + '"]');
    await h.waitText(page, r.selector, (t) => t.length > 0);
    const selected = await page.locator(r.selector).evaluate((e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return getSelection().toString();
    });
    assert.notEqual(selected, "", r.selector);
    await polls(3);
    assert.equal(await page.evaluate(() => getSelection().toString()), selected, r.selector);
  }
});

test("a failed agent run says why under its status", async () => {
  await program.apiPost("/api/models/unload", {});
  await page.click('.nav-btn[data-tab="agent"]');
  assert.ok(await h.isHidden(page, "#agent-fail-reason"));
  await page.fill("#agent-goal", "Count the files");
  await page.click("#btn-start-agent");
  await h.waitText(page, "#agent-status-tag", "Failed");
  await h.waitText(page, "#agent-fail-reason", "No model loaded");
  assert.ok(!(await h.isHidden(page, "#agent-fail-reason")));
  await h.screenshot(page, "agent-failed");
});
