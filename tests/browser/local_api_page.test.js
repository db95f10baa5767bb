// The settings panel's Local API group: off at first, turned on at a port,
// the key hidden until shown, copied, made anew, a port in use and a port
// outside the range in the status line, and turned off again.
"use strict";

const assert = require("node:assert/strict");
const net = require("node:net");
const { after, before, test } = require("node:test");
const h = require("./harness");

let browser;
let program;
let page;

async function listen(port = 0) {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return server;
}

async function freePort() {
  const server = await listen();
  const port = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function setPort(port) {
  await page.fill("#lapi-port", String(port));
  await page.locator("#lapi-port").press("Tab");
}

async function clipboard() {
  return page.evaluate(() => navigator.clipboard.readText());
}

before(async () => {
  browser = await h.launchBrowser();
  program = await h.Program.start({ fake: {} });
  page = await h.openPage(browser, program);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.url });
  await page.click('.nav-btn[data-tab="settings"]');
  await h.waitFor("the group drawn", async () => (await page.locator("#lapi-port").inputValue()) !== "");
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
});

test("off at first: the default port, its base URL, no key yet", async () => {
  assert.equal(await page.locator("#lapi-enabled").isChecked(), false);
  assert.equal(await page.locator("#lapi-port").inputValue(), "39281");
  assert.equal(await h.text(page, "#lapi-url"), "http://127.0.0.1:39281/v1");
  assert.equal(await h.text(page, "#lapi-key"), "(made when first turned on)");
  assert.equal(await h.text(page, "#lapi-status"), "Off");
  for (const id of ["#lapi-show-key", "#lapi-copy-key", "#lapi-new-key"]) {
    assert.equal(await page.locator(id).isDisabled(), true, id);
  }
});

test("turned on at a port: listening, the key hidden until shown, copied and made anew", async () => {
  const port = await freePort();
  await setPort(port);
  await page.check("#lapi-enabled");
  const url = "http://127.0.0.1:" + port + "/v1";
  await h.waitText(page, "#lapi-status", "Listening on " + url);
  assert.equal(await h.text(page, "#lapi-url"), url);
  const key = (await program.state()).local_api.key;
  assert.match(key, /^[A-Za-z0-9]{32}$/);
  assert.equal(await h.text(page, "#lapi-key"), "\u2022".repeat(32));
  await h.screenshot(page, "settings-local-api");
  await page.locator("#local-api-group").screenshot({ path: require("node:path").join(h.SCREENSHOTS, "local-api-group.png") });

  await page.click("#lapi-show-key");
  assert.equal(await h.text(page, "#lapi-key"), key);
  assert.equal(await h.text(page, "#lapi-show-key"), "Hide");

  await page.click("#lapi-copy-key");
  await h.waitText(page, "#lapi-copy-key", "Copied");
  assert.equal(await clipboard(), key);
  await page.click("#lapi-copy-url");
  await h.waitFor("the URL copied", async () => (await clipboard()) === url);

  await page.click("#lapi-new-key");
  const renewed = await h.waitText(page, "#lapi-key", (t) => /^[A-Za-z0-9]{32}$/.test(t) && t !== key);
  assert.equal((await program.state()).local_api.key, renewed);
  const reply = await fetch(url + "/models", { headers: { Authorization: "Bearer " + renewed } });
  assert.equal(reply.status, 200);
  await page.click("#lapi-show-key");
  assert.equal(await h.text(page, "#lapi-key"), "\u2022".repeat(32));
});

test("a port in use and a port outside the range show in the status line and change nothing", async () => {
  const state = (await program.state()).local_api;
  const url = "http://127.0.0.1:" + state.port + "/v1";
  const busy = await listen();
  try {
    const taken = busy.address().port;
    await setPort(taken);
    await h.waitText(page, "#lapi-status",
                     "Port " + taken + " is not available: Address already in use (still listening on " + url + ")");
    assert.equal(await page.locator("#lapi-status").evaluate((e) => e.classList.contains("lapi-error")), true);
    await h.waitFor("the port box back at the port in use",
                    async () => (await page.locator("#lapi-port").inputValue()) === String(state.port));
    await h.screenshot(page, "settings-local-api-port-in-use");
  } finally {
    await new Promise((resolve) => busy.close(resolve));
  }

  await setPort(70000);
  await h.waitText(page, "#lapi-status", "The port must be a whole number from 1 to 65535");
  assert.deepEqual((await program.state()).local_api, Object.assign({}, state, { error: "Address already in use" }));
});

test("turned off: the status says so and connections are refused", async () => {
  const port = (await program.state()).local_api.port;
  await page.uncheck("#lapi-enabled");
  await h.waitText(page, "#lapi-status", "Off");
  await assert.rejects(fetch("http://127.0.0.1:" + port + "/v1/models", { signal: AbortSignal.timeout(5000) }));
  assert.deepEqual(page.errors, []);
});
