// Saving the settings from the page: the body with its fallbacks, the save
// message, the values after a reload, and boxes left alone while focused.
"use strict";

const assert = require("node:assert/strict");
const { after, before, test } = require("node:test");
const h = require("./harness");

let browser;
let program;
let page;

async function saveAndCapture() {
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith("/api/settings")),
    page.click("#btn-save-settings"),
  ]);
  const reply = await request.response();
  return { body: request.postData(), status: reply.status() };
}

before(async () => {
  browser = await h.launchBrowser();
  program = await h.Program.start({});
  page = await h.openPage(browser, program);
  await page.click('.nav-btn[data-tab="settings"]');
  await h.waitFor("the settings drawn", async () => (await page.locator("#cfg-ctx").inputValue()) !== "");
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
});

test("the saved body takes its fallbacks, and the values come back after a reload", async () => {
  const prompt = 'Say "hi" \\ then\nstop.';
  await page.fill("#cfg-ctx", "");
  await page.fill("#cfg-threads", "6.7");
  await page.fill("#cfg-ngl", "0");
  await page.fill("#cfg-max-tok", "0");
  await page.fill("#cfg-temp", "0");
  await page.fill("#cfg-top-p", "0.05");
  await page.check("#cfg-thinking");
  await page.fill("#cfg-sys", prompt);
  const saved = await saveAndCapture();
  assert.equal(saved.status, 200);
  assert.equal(saved.body, JSON.stringify({
    context_length: 4096, threads: 6, gpu_layers: 0, max_tokens: 768, temperature: 0.6, top_p: 0.05,
    enable_thinking: true, system_prompt: prompt,
  }));
  await h.waitText(page, "#settings-save-msg", "Configuration saved to " + program.dataDir + "/config.json");
  await h.screenshot(page, "settings-saved");

  await page.reload();
  await page.click('.nav-btn[data-tab="settings"]');
  await h.waitFor("the saved settings", async () => (await page.locator("#cfg-threads").inputValue()) === "6");
  const shown = {};
  for (const id of ["cfg-ctx", "cfg-ngl", "cfg-max-tok", "cfg-temp", "cfg-top-p", "cfg-sys"]) {
    shown[id] = await page.locator("#" + id).inputValue();
  }
  assert.deepEqual(shown, { "cfg-ctx": "4096", "cfg-ngl": "0", "cfg-max-tok": "768", "cfg-temp": "0.6",
                            "cfg-top-p": "0.05", "cfg-sys": prompt });
  assert.ok(await page.locator("#cfg-thinking").isChecked());
  assert.equal(await h.text(page, "#settings-save-msg"), "");
});

test("a refused save shows the server's reason in place of the message and keeps the form", async () => {
  const cases = [
    { box: "#cfg-threads", value: "-3", key: "threads", sent: -3 },
    { box: "#cfg-temp", value: "1e39", key: "temperature", sent: 1e39 },
  ];
  const below = () => page.locator("#settings-save-msg").evaluate((e) => {
    const next = e.nextElementSibling;
    return next ? next.getBoundingClientRect().y : e.getBoundingClientRect().bottom;
  });
  const belowBefore = await below();
  for (const c of cases) {
    await page.fill(c.box, c.value);
    const saved = await saveAndCapture();
    assert.equal(JSON.parse(saved.body)[c.key], c.sent, c.box);
    assert.equal(saved.status, 422, c.box);
    const msg = await h.waitText(page, "#settings-save-msg", (t) => t.includes(c.key));
    assert.doesNotMatch(msg, /saved/i);
    assert.ok(await page.locator("#settings-save-msg").evaluate((e) => e.classList.contains("err")));
    assert.equal(await page.locator("#settings-save-msg").evaluate((e) => getComputedStyle(e).color),
                 "rgb(181, 25, 32)");
    for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith("/api/state"));
    assert.equal(await page.locator(c.box).inputValue(), c.value, c.box + " as typed");
    assert.equal(await below(), belowBefore, "what follows the message stays in place");
    await h.screenshot(page, "settings-refused");
    await page.fill(c.box, c.box === "#cfg-temp" ? "0.6" : "6");
  }
  assert.equal((await program.state()).config.threads, 6);
  assert.ok(await h.isHidden(page, "#global-banner"));
  // A save that succeeds again says so, in the message's own look.
  await saveAndCapture();
  await h.waitText(page, "#settings-save-msg", /^Configuration saved to /);
  assert.ok(!(await page.locator("#settings-save-msg").evaluate((e) => e.classList.contains("err"))));
});

test("the polls leave the boxes alone while the focus is in the settings panel", async () => {
  await page.fill("#cfg-ctx", "1234");
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith("/api/state"));
  assert.equal(await page.locator("#cfg-ctx").inputValue(), "1234");
  await page.click('.nav-btn[data-tab="chat"]');  // the focus leaves the panel
  await page.waitForResponse((r) => r.url().endsWith("/api/state"));
  await h.waitFor("the stored value", async () => (await page.locator("#cfg-ctx").inputValue()) === "4096");
});
