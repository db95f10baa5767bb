// Keyboard and assistive technology: every panel's controls in Tab order and
// usable with Enter and Space, a visible focus, the tab list's state, and
// axe-core on each panel with a model loaded and a banner showing.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

const AXE = require.resolve("axe-core/axe.min.js");
const TABS = ["chat", "agent", "models", "settings"];

let browser;
let program;
let page;

// The page's visible, enabled controls in document order, as the Tab key
// should meet them.
function expectedOrder() {
  return page.evaluate(() => Array.from(document.querySelectorAll("button, input, textarea, [tabindex]"))
    .filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0 &&
                   getComputedStyle(e).visibility !== "hidden")
    .map((e) => e.id || e.getAttribute("aria-label") || e.textContent));
}

function focusedName() {
  return page.evaluate(() => {
    const e = document.activeElement;
    return e ? e.id || e.getAttribute("aria-label") || e.textContent : null;
  });
}

// From the first control of the page, presses Tab until every control was met once.
async function tabOrder(first, count) {
  await page.focus(first);
  const seen = [await focusedName()];
  for (let i = 1; i < count; i++) {
    await page.keyboard.press("Tab");
    seen.push(await focusedName());
  }
  return seen;
}

async function axeViolations() {
  await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", "));
}

before(async () => {
  browser = await h.launchBrowser();
  program = await h.Program.start({ fake: {} });
  h.writeSparse(path.join(program.modelsDir, "tiny.gguf"), 2048);
  page = await h.openPage(browser, program);
  await h.waitText(page, "#tel-ram", /GB$/);
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
});

test("the keyboard alone switches the tabs and loads a model, with a visible focus", async () => {
  await page.focus("#tab-models");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator(".panel.active").getAttribute("id"), "panel-models");
  assert.deepEqual(await page.locator('[role="tab"]').evaluateAll((els) => els.map((e) => e.getAttribute("aria-selected"))),
                   ["false", "false", "true", "false"]);
  const load = page.locator("#custom-models-tbody button", { hasText: "Load" });
  await h.waitFor("the custom row", () => load.count());
  assert.equal(await load.getAttribute("aria-label"), "Load tiny.gguf");
  await load.focus();
  const outline = await load.evaluate((e) => {
    const s = getComputedStyle(e);
    return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset];
  });
  assert.deepEqual(outline, ["solid", "2px", "rgb(17, 17, 17)", "2px"]);
  await page.keyboard.press(" ");
  await h.waitText(page, "#gb-title", "Model Loaded");
  await h.waitText(page, "#tel-model", "local:tiny.gguf");
  // The rebuilt row gives the focus to its new button, after the load's
  // disabled "Loading..." too.
  await h.waitFor("the focus on Unload", async () => (await focusedName()) === "Unload tiny.gguf");
  await h.screenshot(page, "models-keyboard-focus");

  await page.focus("#tab-settings");
  await page.keyboard.press(" ");
  assert.equal(await page.locator(".panel.active").getAttribute("id"), "panel-settings");
  await page.focus("#cfg-thinking");
  const ticked = await page.locator("#cfg-thinking").isChecked();
  await page.keyboard.press(" ");
  assert.equal(await page.locator("#cfg-thinking").isChecked(), !ticked);
  await page.focus("#btn-save-settings");
  await page.keyboard.press("Enter");
  await h.waitText(page, "#settings-save-msg", /^Configuration saved to /);
});

test("every panel's controls are met by Tab in document order", async () => {
  for (const tab of TABS) {
    await page.focus("#tab-" + tab);
    await page.keyboard.press("Enter");
    const want = await expectedOrder();
    assert.ok(want.length > 5, tab);
    assert.equal(want[0], "tab-chat");
    assert.deepEqual(await tabOrder("#tab-chat", want.length), want, tab);
  }
});

test("axe-core finds no serious or critical violation on any panel, with a model loaded and a banner showing", async () => {
  assert.ok(!(await h.isHidden(page, "#global-banner")), "the banner shows");
  assert.equal(await h.text(page, "#tel-model"), "local:tiny.gguf");
  for (const tab of TABS) {
    await page.click("#tab-" + tab);
    assert.deepEqual(await axeViolations(), [], tab);
    await h.screenshot(page, "a11y-" + tab);
  }
  // And with the crimson frame of a failure notice.
  await page.click("#tab-models");
  await page.route("**/api/state", (route) => route.fulfill({ status: 401, body: "" }));
  await h.waitText(page, "#gb-title", "API Auth / Bridge Error");
  assert.deepEqual(await axeViolations(), []);
  await page.unroute("**/api/state");
});
