// The page at load, the tabs, the layout of each panel, and the poll's
// failures: a wrong token and a server that went away.
"use strict";

const assert = require("node:assert/strict");
const { after, before, test } = require("node:test");
const h = require("./harness");

let browser;
let program;

before(async () => {
  browser = await h.launchBrowser();
  program = await h.Program.start({ fake: {} });
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
});

test("before the first state document the page shows its own initial texts", async () => {
  // Every state poll is held until the checks are done.
  const held = [];
  let holding = true;
  const page = await h.openPage(browser, program, {
    beforeGoto: (p) => p.route("**/api/state", (route) => (holding ? held.push(route) : route.continue())),
  });
  await h.waitFor("the first poll", () => held.length > 0);
  const cases = [
    ["#tel-ram", "-- GB"], ["#tel-engine", "--"], ["#tel-model", "None"], ["#tel-ple", "Idle"],
    ["#engine-status-line", "Checking local binary..."], ["#gb-title", "Notice"],
    ["#chat-feed .empty-h", "Model unloaded."], ["#dl-stage-label", "Downloading..."], ["#dl-pct", "0%"],
    ["#agent-status-tag", "Idle"], ["#agent-logs", "No steps recorded yet."],
    [".rail-edition", "DESKTOP · LINUX X64 · v3.0.1"],
    ["#panel-models .engine-text .field-lbl", "LLAMA.CPP ENGINE (b13171 · LINUX X64)"],
  ];
  for (const [selector, want] of cases) assert.equal(await h.text(page, selector), want, selector);
  assert.equal(await h.text(page, "#chat-feed .empty-p"),
               "Install llama.cpp b13171 and load a Qwen4 Split Tidewell or Qwen3.5-4B model in 03 Models & Engine.");
  for (const selector of ["#global-banner", "#gb-log", "#btn-stop-chat", "#btn-stop-agent", "#btn-unload-model",
                          "#model-dl-banner", "#btn-cancel-dl", "#custom-models-section", "#engine-progress-wrap",
                          "#panel-agent", "#panel-models", "#panel-settings"]) {
    assert.ok(await h.isHidden(page, selector), selector + " should be hidden");
  }
  assert.ok(!(await h.isHidden(page, "#panel-chat")));
  assert.equal(await page.locator(".nav-btn.active").getAttribute("data-tab"), "chat");
  assert.equal(await page.title(), "Quillon Desktop · v3.0.1");

  holding = false;
  for (const route of held) await route.continue();
  await h.waitText(page, "#tel-ram", /^\d+\.\d GB$/);
  await page.context().close();
});

test("the first poll draws the rail, the engine line, the catalog and the agent panel", async () => {
  const page = await h.openPage(browser, program);
  const state = await program.state();
  await h.waitText(page, "#tel-ram", state.total_ram_gb.toFixed(1) + " GB");
  assert.equal(await h.text(page, "#tel-engine"), "b13171 (installed)");
  assert.equal(await h.text(page, "#tel-model"), "None");
  assert.equal(await h.text(page, "#engine-status-line"),
               "Installed (installed) · " + state.engine.exe_path);
  assert.equal(await h.text(page, "#models-dir-note"), "Local GGUF storage: " + state.models_dir);

  const rows = page.locator("#models-tbody tr");
  assert.equal(await rows.count(), state.models.length);
  const rec = state.models.findIndex((m) => m.recommended);
  assert.ok(rec >= 0);
  assert.equal(await page.locator("#models-tbody tr.rec").count(), 1);
  assert.equal(await rows.nth(rec).locator(".badge-rec").evaluate((e) => e.textContent), "RECOMMENDED");
  const flagship = await rows.nth(0).locator("td").allTextContents();
  assert.equal(flagship[0], "Qwen4-35B-A3B-Quillon" + (rec === 0 ? "RECOMMENDED" : "") +
               "Edge IQ2_XS · Split Tidewell · 3.0B Active" +
               "12 GB+ RAM · Split Tidewell (<20 MB mmap) · 53.3 GPU / 5.9 CPU tok/s");
  assert.equal(flagship[1], "6.55 GiB + 10.73 GiB Vellum");
  assert.equal(flagship[2], "PPL 8.266 · GSM8K 93.3%Agent 20/20 · JBB 1/30");
  assert.equal(flagship[3], "Download");
  assert.equal(await rows.nth(3).locator("td").nth(1).evaluate((e) => e.textContent), "1.88 GiB");

  assert.equal(await h.text(page, "#agent-status-tag"), state.agent.status);
  assert.equal(await h.text(page, "#agent-ws-path"), state.agent.workspace_dir);
  assert.equal(await h.text(page, "#agent-plan"), "No plan yet.");
  assert.equal(await h.text(page, "#agent-files"), "Empty sandbox.");
  assert.equal(await page.locator("#cfg-ctx").inputValue(), String(state.config.context_length));
  assert.equal(await page.locator("#cfg-temp").inputValue(), String(state.config.temperature));
  assert.equal(await page.locator("#cfg-sys").inputValue(), state.config.system_prompt);
  assert.ok(await h.isHidden(page, "#global-banner"));

  // The font service was asked for and refused; the page works regardless.
  assert.ok(page.blocked.some((u) => u.startsWith("https://fonts.googleapis.com/css2?")), page.blocked.join());
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a font host that never answers does not hold the first drawn state", async () => {
  // Packets dropped, not refused: the font requests stay pending throughout.
  const pending = [];
  const context = await browser.newContext({ viewport: { width: 1260, height: 820 } });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => { pending.push(route.request().url()); });
  const page = await context.newPage();
  await page.goto(program.url, { waitUntil: "commit" });
  await h.waitText(page, "#tel-ram", /^\d+\.\d GB$/);
  assert.ok(pending.some((u) => u.startsWith("https://fonts.googleapis.com/css2?")), pending.join());
  const painted = await page.evaluate(() => performance.getEntriesByType("paint").map((e) => e.name));
  assert.ok(painted.includes("first-contentful-paint"), painted.join());
  // The stylesheet of the page applies meanwhile, in the fallback fonts.
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(246, 244, 239)");
  await h.screenshot(page, "page-font-host-black-holed");
  await context.close();
});

test("tabs switch panels, and each panel is kept as a screenshot", async () => {
  const page = await h.openPage(browser, program);
  await h.waitText(page, "#tel-ram", /GB$/);
  await h.waitFor("the catalog", async () => (await page.locator("#models-tbody tr").count()) === 6);
  for (const tab of ["chat", "agent", "models", "settings"]) {
    await page.click('.nav-btn[data-tab="' + tab + '"]');
    const active = await page.locator(".panel.active").evaluateAll((els) => els.map((e) => e.id));
    assert.deepEqual(active, ["panel-" + tab]);
    assert.deepEqual(await page.locator(".nav-btn.active").evaluateAll((els) => els.map((e) => e.dataset.tab)),
                     [tab]);
    await h.screenshot(page, "panel-" + tab);
  }
  // The link button of the chat note jumps to the models panel.
  await page.click('.nav-btn[data-tab="chat"]');
  await page.click("#btn-jump-models");
  assert.equal(await page.locator(".panel.active").getAttribute("id"), "panel-models");

  // The stylesheet's layout: a 248 px rail with its telemetry at the bottom.
  const rail = await page.locator(".rail").boundingBox();
  assert.equal(rail.width, 248);
  assert.equal(rail.height, 820);
  const tel = await page.locator(".rail-telemetry").boundingBox();
  assert.ok(tel.y + tel.height > 820 - 30, "telemetry at the bottom of the rail");
  const colours = await page.evaluate(() => ({
    body: getComputedStyle(document.body).backgroundColor,
    rail: getComputedStyle(document.querySelector(".rail")).backgroundColor,
    eyebrow: getComputedStyle(document.querySelector("#panel-models .eyebrow")).color,
  }));
  assert.deepEqual(colours, { body: "rgb(246, 244, 239)", rail: "rgb(255, 255, 255)", eyebrow: "rgb(181, 25, 32)" });
  await page.context().close();
});

test("a wrong token shows the bridge error, which stays until dismissed", async () => {
  const token = await program.token();
  const page = await h.openPage(browser, program, {
    beforeGoto: (p) => p.route(program.url, async (route) => {
      const reply = await route.fetch();
      await route.fulfill({ response: reply, body: (await reply.text()).replace(token, "A".repeat(32)) });
    }),
  });
  await h.waitText(page, "#gb-title", "API Auth / Bridge Error");
  assert.equal(await h.text(page, "#gb-body"),
               "Local backend returned HTTP 401. Restart Quillon Desktop if this persists.");
  assert.equal(await h.text(page, "#tel-ram"), "-- GB");

  // The polls succeed again (the right token put on them on the way): they
  // draw, and the banner stays until the user dismisses it.
  await page.route("**/api/state", (route) => route.continue({
    headers: Object.assign({}, route.request().headers(), { "x-quillon-token": token }),
  }));
  await h.waitText(page, "#tel-ram", /^\d+\.\d GB$/);
  assert.ok(!(await h.isHidden(page, "#global-banner")));
  assert.equal(await h.text(page, "#gb-title"), "API Auth / Bridge Error");
  await page.click("#gb-dismiss");
  assert.ok(await h.isHidden(page, "#global-banner"));
  for (let i = 0; i < 2; i++) {  // two more polls, answered and drawn
    await page.waitForResponse((r) => r.url().endsWith("/api/state"), { timeout: 10000 });
  }
  await h.waitText(page, "#tel-ram", /GB$/);
  assert.ok(await h.isHidden(page, "#global-banner"));
  await page.context().close();
});

test("a server that went away shows Local Server Unreachable", async () => {
  const own = await h.Program.start({});
  try {
    const page = await h.openPage(browser, own);
    await h.waitText(page, "#tel-ram", /GB$/);
    assert.equal(await h.text(page, "#tel-engine"), "Missing");
    assert.equal(await h.text(page, "#engine-status-line"),
                 "Not installed yet — click Vulkan GPU (or CPU AVX2) to fetch official llama.cpp b13171.");
    own.child.kill("SIGKILL");
    await h.waitText(page, "#gb-title", "Local Server Unreachable");
    assert.notEqual(await h.text(page, "#gb-body"), "");
    await page.context().close();
  } finally {
    await own.stop();
  }
});
