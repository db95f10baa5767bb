// The agent panel: a run started from the page until "Completed" with its
// plan, files and log; Stop Task; and the refusals shown as banners.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

let browser;
let program;
let page;

function reply(text, speed = 12.3) {
  return { chunks: [{ text: h.pieceLine(text) }, { text: h.stopLine(speed) }] };
}

const HELD = { chunks: [{ text: h.pieceLine("thinking") }, { text: h.stopLine(1), delay_ms: 60000 }] };
const RUN = [
  reply('<tool_call>{"name": "write_plan", "arguments": {"steps": ["Write the file", "Check the sum"]}}</tool_call>'),
  reply('<tool_call>{"name": "write_file", "arguments": {"path": "out/result.txt", "content": "42\\n"}}</tool_call>', 8),
  reply('<tool_call>{"name": "read_file", "arguments": {"path": "../outside.txt"}}</tool_call>'),
  reply('<tool_call>{"name": "finish", "arguments": {"summary": "Wrote out/result.txt"}}</tool_call>'),
];

before(async () => {
  browser = await h.launchBrowser();
  // The first completion is held (for Stop Task); the run's replies follow.
  program = await h.Program.start({ fake: { completions: [HELD].concat(RUN) } });
  h.writeSparse(path.join(program.modelsDir, "tiny.gguf"), 2048);
  const loaded = await program.apiPost("/api/models/load-local", { filename: "tiny.gguf" });
  assert.equal(loaded.status, 200, loaded.body);
  page = await h.openPage(browser, program);
  await page.click('.nav-btn[data-tab="agent"]');
  await h.waitText(page, "#tel-model", "local:tiny.gguf");
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
});

test("Stop Task ends a running task", async () => {
  await page.fill("#agent-goal", "Think for a long time");
  const box = await page.locator("#btn-start-agent").boundingBox();
  await page.click("#btn-start-agent");
  await h.waitFor("the stop button", async () => !(await h.isHidden(page, "#btn-stop-agent")));
  assert.ok(await page.locator("#btn-start-agent").isDisabled());
  await h.waitText(page, "#agent-status-tag", /^Step 1\/12/);
  // The status and Stop Task appear without moving the button under the pointer.
  assert.deepEqual(await page.locator("#btn-start-agent").boundingBox(), box);
  await h.screenshot(page, "agent-running");
  await page.click("#btn-stop-agent");
  await h.waitFor("the run to end", () => h.isHidden(page, "#btn-stop-agent"));
  assert.ok(!(await page.locator("#btn-start-agent").isDisabled()));
  assert.equal((await program.state()).agent.running, false);
});

test("a task runs to Completed and shows its plan, files and log", async () => {
  await page.fill("#agent-goal", "  Write the answer into out/result.txt  ");
  await page.fill("#agent-steps", "");
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith("/api/agent/start")),
    page.click("#btn-start-agent"),
  ]);
  assert.equal(request.postData(), JSON.stringify({ goal: "Write the answer into out/result.txt", max_steps: 12 }));
  await h.waitText(page, "#agent-status-tag", "Completed");
  await h.waitFor("the stop button hidden", () => h.isHidden(page, "#btn-stop-agent"));
  assert.deepEqual(await page.locator("#agent-plan li").allTextContents(),
                   ["[done] Write the file", "[done] Check the sum"]);
  assert.deepEqual(await page.locator("#agent-files li.file-item").allTextContents(), ["out/result.txt"]);
  const entries = page.locator("#agent-logs li.log-entry");
  assert.equal(await entries.count(), 4);
  assert.deepEqual(await page.locator("#agent-logs li b").allTextContents(),
                   ["Step 1 · write_plan", "Step 2 · write_file", "Step 3 · read_file", "Step 4 · finish"]);
  const second = await entries.nth(1).locator("div").allTextContents();
  assert.deepEqual(second, ["Step 2 · write_file (8 tok/s)", 'args: {"content":"42\\n","path":"out/result.txt"}',
                            'out: {"bytes":3,"ok":true,"path":"out/result.txt"}']);
  assert.equal(await entries.nth(0).locator("div").first().evaluate((e) => e.textContent),
               "Step 1 · write_plan (12.3 tok/s)");
  // The refused read is marked as failed; the others are not.
  assert.deepEqual(await entries.evaluateAll((els) => els.map((e) => e.classList.contains("err"))),
                   [false, false, true, false]);
  assert.equal(await h.text(page, "#agent-ws-path"), program.workspaceDir);
  await h.screenshot(page, "agent-completed");
});

test("refused starts show Agent Start Failed", async () => {
  const cases = [
    { goal: "", steps: "4", body: /\S/ },              // the server's own refusal text
    { goal: "Count to three", steps: "-1", body: "HTTP 422" },
  ];
  for (const c of cases) {
    if (!(await h.isHidden(page, "#global-banner"))) await page.click("#gb-dismiss");
    await page.fill("#agent-goal", c.goal);
    await page.fill("#agent-steps", c.steps);
    await page.click("#btn-start-agent");
    await h.waitText(page, "#gb-title", "Agent Start Failed");
    await h.waitText(page, "#gb-body", c.body);
    if (c.body instanceof RegExp) assert.notEqual(await h.text(page, "#gb-body"), "HTTP 400");
  }
  assert.equal(await h.text(page, "#agent-status-tag"), "Completed");
});
