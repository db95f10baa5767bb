// Saved conversations and formatted answers: an answer with code, a list
// and a table drawn formatted with working Copy buttons, links that leave
// the page alone, the list beside the chat (switching, rename, delete with
// its confirmation, the filter), a restart that opens the last conversation
// again, and markup in answers, titles and filter text that never runs.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

const MODEL = "tiny.gguf";
const CODE = 'fn main() {\n    println!("<b>hi</b> & bye");\n}';
const ANSWER = [
  "## Plan",
  "",
  "Steps, **bold** and ~~gone~~ with `inline()` code:",
  "",
  "1. first",
  "2. second",
  "",
  "- a",
  "- b",
  "",
  "| Name | Value |",
  "|:-----|------:|",
  "| x    | 1     |",
  "| y    | 2     |",
  "",
  "```rust",
  CODE,
  "```",
  "",
  "> quoted",
  "",
  "See [the docs](https://docs.example.org/guide?a=1&b=2).",
].join("\n");

let browser;
let program;
let page;

function completion(chunks) {
  return { completion: { chunks: chunks.map(([text, delay]) => ({ text, delay_ms: delay || 0 })) } };
}

// The fake server's answer: `text` in pieces of about `piece` characters.
// A long text goes in four pieces, so a loaded machine is not kept drawing it.
function answerOf(text, piece = text.length > 10000 ? Math.ceil(text.length / 4) : 40) {
  const chunks = [];
  for (let at = 0; at < text.length; at += piece) chunks.push([h.pieceLine(text.slice(at, at + piece)), 5]);
  chunks.push([h.stopLine(8), 0]);
  return completion(chunks);
}

async function send(textToSend) {
  await page.fill("#chat-input", textToSend);
  await page.press("#chat-input", "Enter");
}

// Sends a message, waits for the answer to end and for its save to be listed.
async function chat(textToSend, answer) {
  program.writeFake(answerOf(answer));
  const before = await savedCount();
  await send(textToSend);
  await h.waitFor("Send enabled again", async () => !(await page.locator("#btn-send-chat").isDisabled()), 60000);
  await h.waitFor("the save", async () => (await savedCount()) >= before, 60000);
}

async function savedCount() {
  const reply = await program.apiCall("GET", "/api/chats");
  return JSON.parse(reply.body).chats.reduce((n, c) => n + c.message_count, 0);
}

async function listTitles() {
  return page.locator("#chat-list .chat-open").allTextContents();
}

async function loadModel(target) {
  const reply = await target.apiPost("/api/models/load-local", { filename: MODEL });
  assert.equal(reply.status, 200, reply.body);
}

before(async () => {
  browser = await h.launchBrowser();
  program = await h.Program.start({ fake: completion([]) });
  h.writeSparse(path.join(program.modelsDir, MODEL), 4096);
  await loadModel(program);
  page = await h.openPage(browser, program);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.url });
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
});

test("an answer with code, lists and a table is drawn formatted, and Copy copies", async () => {
  assert.equal(await h.text(page, "#chat-list"), "No saved conversations.");
  await chat("Show me formatting", ANSWER);
  const body = "#chat-feed .assistant:last-child .msg-body.md";
  assert.equal(await h.text(page, body + " h2"), "Plan");
  assert.equal(await h.text(page, body + " strong"), "bold");
  assert.equal(await h.text(page, body + " s"), "gone");
  assert.equal(await h.text(page, body + " p > code"), "inline()");
  assert.deepEqual(await page.locator(body + " ol > li").allTextContents(), ["first", "second"]);
  assert.deepEqual(await page.locator(body + " ul > li").allTextContents(), ["a", "b"]);
  assert.deepEqual(await page.locator(body + " table th").allTextContents(), ["Name", "Value"]);
  assert.deepEqual(await page.locator(body + " table td").allTextContents(), ["x", "1", "y", "2"]);
  assert.equal(await page.locator(body + " table td").nth(1).evaluate((td) => getComputedStyle(td).textAlign), "right");
  assert.equal(await h.text(page, body + " blockquote"), "\nquoted\n");
  // The fence: highlighted, its language named, its text exactly the code.
  assert.equal(await h.text(page, body + " .code-block pre code"), CODE + "\n");
  assert.ok((await page.locator(body + " .code-block code span[class^='hljs-']").count()) > 2);
  assert.equal(await h.text(page, body + " .code-lang"), "rust");
  assert.equal(await page.locator(body + " b").count(), 0);
  await h.screenshot(page, "chat-formatted");

  await page.click(body + " .code-copy");
  await h.waitFor("the code on the clipboard", async () => (await page.evaluate(() => navigator.clipboard.readText())) === CODE);
  await page.click("#chat-feed .assistant:last-child .msg-copy");
  await h.waitFor("the answer on the clipboard", async () => (await page.evaluate(() => navigator.clipboard.readText())) === ANSWER);
  // The user's message stays plain text.
  assert.equal(await page.locator("#chat-feed .user .msg-body.md").count(), 0);
});

test("a link opens in the system's browser and the page stays where it is", async () => {
  const opened = [];
  await page.route("**/api/open-url", async (route) => {
    opened.push(JSON.parse(route.request().postData()));
    await route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}' });
  });
  const url = page.url();
  await page.click("#chat-feed .assistant:last-child a");
  await page.click("#chat-feed .assistant:last-child a", { button: "middle" });
  await page.click("#chat-feed .assistant:last-child a", { modifiers: ["Control"] });
  await h.waitFor("the open request", () => opened.length >= 1);
  await h.sleep(300);
  assert.equal(page.url(), url);
  assert.equal(page.context().pages().length, 1);
  assert.deepEqual(opened, [{ url: "https://docs.example.org/guide?a=1&b=2" }, { url: "https://docs.example.org/guide?a=1&b=2" }]);
  await page.unroute("**/api/open-url");
});

test("the list: newest first, switching, rename, delete with its confirmation", async () => {
  await h.waitFor("the first conversation listed", async () => (await listTitles()).length === 1);
  assert.deepEqual(await listTitles(), ["Show me formatting"]);
  assert.equal(await page.locator("#chat-list .chat-item.active").count(), 1);

  // Clear starts a new conversation and keeps the old one.
  await page.click("#btn-clear-chat");
  assert.equal(await h.text(page, "#chat-feed .empty-h"), "Local session ready.");
  const long = "A second conversation whose first message runs well past the sixty characters of a title";
  await chat(long, "Second answer");
  await h.waitFor("two listed", async () => (await listTitles()).length === 2);
  assert.deepEqual(await listTitles(), [Array.from(long).slice(0, 60).join(""), "Show me formatting"]);
  assert.equal(await h.text(page, "#chat-list .chat-item.active .chat-open"), Array.from(long).slice(0, 60).join(""));

  // Switching draws the other conversation.
  await page.locator("#chat-list .chat-open").nth(1).click();
  await h.waitText(page, "#chat-feed .user .msg-body", "Show me formatting");
  assert.equal(await page.locator("#chat-feed .msg-card").count(), 2);
  await page.locator("#chat-list .chat-open").nth(0).click();
  await h.waitText(page, "#chat-feed .user .msg-body", long);
  assert.equal(await h.text(page, "#chat-feed .assistant .msg-body"), "Second answer");

  // A further message goes on in the opened conversation.
  await chat("And a third turn", "Third answer");
  assert.equal(await page.locator("#chat-feed .msg-card").count(), 4);

  // Rename: Escape leaves it, Enter saves it; the title stays on later saves.
  await page.locator("#chat-list .chat-rename").nth(0).click();
  await page.fill("#chat-list .chat-rename-input", "Not this");
  await page.press("#chat-list .chat-rename-input", "Escape");
  assert.equal((await listTitles())[0], Array.from(long).slice(0, 60).join(""));
  await page.locator("#chat-list .chat-rename").nth(0).click();
  await page.fill("#chat-list .chat-rename-input", "Renamed talk");
  await page.press("#chat-list .chat-rename-input", "Enter");
  await h.waitFor("the new title", async () => (await listTitles())[0] === "Renamed talk");
  await chat("Fourth turn", "Fourth answer");
  await h.waitFor("listed again", async () => (await listTitles()).length === 2);
  assert.equal((await listTitles())[0], "Renamed talk");

  // Delete asks first; Cancel keeps it.
  await page.locator("#chat-list .chat-delete").nth(1).click();
  assert.equal(await h.text(page, "#chat-list .chat-confirm-text"), "Delete this conversation?");
  await page.click("#chat-list .chat-delete-cancel");
  assert.equal(await page.locator("#chat-list .chat-confirm-text").count(), 0);
  assert.equal((await listTitles()).length, 2);
  await page.locator("#chat-list .chat-delete").nth(1).click();
  await page.click("#chat-list .chat-delete-confirm");
  await h.waitFor("one left", async () => (await listTitles()).length === 1);
  assert.deepEqual(await listTitles(), ["Renamed talk"]);
  assert.equal(JSON.parse((await program.apiCall("GET", "/api/chats")).body).chats.length, 1);
  // Deleting the open conversation leaves an empty new one.
  await page.locator("#chat-list .chat-delete").nth(0).click();
  await page.click("#chat-list .chat-delete-confirm");
  await h.waitText(page, "#chat-list", "No saved conversations.");
  assert.equal(await h.text(page, "#chat-feed .empty-h"), "Local session ready.");
  assert.deepEqual(page.dialogs, []);
});

test("the filter matches titles and message text", async () => {
  await chat("Tell me about risotto", "Use arborio rice and warm stock.");
  await page.click("#btn-new-chat");
  await chat("Rust lifetimes please", "Borrows end where they are last used.");
  await h.waitFor("two listed", async () => (await listTitles()).length === 2);
  await page.fill("#chat-filter", "ARBORIO");
  await h.waitFor("one match", async () => (await listTitles()).length === 1);
  assert.deepEqual(await listTitles(), ["Tell me about risotto"]);
  await page.fill("#chat-filter", "rust");
  await h.waitFor("the title match", async () => (await listTitles())[0] === "Rust lifetimes please");
  assert.equal((await listTitles()).length, 1);
  await page.fill("#chat-filter", "no such words");
  await h.waitText(page, "#chat-list", "No matching conversations.");
  await page.fill("#chat-filter", "");
  await h.waitFor("both again", async () => (await listTitles()).length === 2);
  await h.screenshot(page, "chat-list");
});

test("after a restart the last conversation opens again", async () => {
  const titles = await listTitles();
  await program.stop({ keep: true });
  program = await h.Program.start({ root: program.root, fake: completion([]) });
  await loadModel(program);
  const reopened = await h.openPage(browser, program);
  await h.waitText(reopened, "#chat-feed .user .msg-body", "Rust lifetimes please");
  assert.equal(await h.text(reopened, "#chat-feed .assistant .msg-body"), "Borrows end where they are last used.");
  assert.deepEqual(await reopened.locator("#chat-list .chat-open").allTextContents(), titles);
  // The later tests go on with the new program's page.
  await page.context().close();
  page = reopened;
});

// Markup through every road into the page: answers, titles, filter text.
const PAYLOADS = [
  "<img src=x onerror=\"window.pwned='img'\">",
  "[x](javascript:window.pwned='js-link')",
  "![x](data:text/html,<script>window.pwned='data'</script>)",
  "<svg onload=\"window.pwned='svg'\"><circle r=5></svg>",
  "<https://a.example/\"onmouseover=\"window.pwned='autolink'\">",
  "&lt;img src=x onerror=window.pwned='entity'&gt; &#60;script&#62;window.pwned='entity2'&#60;/script&#62;",
  "[q](https://a.example/?q=\"><img src=x onerror=window.pwned='attr'>)",
  "```html\n<script>window.pwned='fence'</script>\n```",
  "<iframe src=\"javascript:window.pwned='frame'\"></iframe><a href=\"javascript:window.pwned='a'\">a</a>",
  "A".repeat(200000),
];

async function assertNothingRan(target, where) {
  assert.equal(await target.evaluate(() => window.pwned), undefined, where);
  assert.equal(await target.locator("#chat-feed img, #chat-feed svg, #chat-feed script, #chat-feed iframe, " +
                                    "#chat-list img, #chat-list svg, #chat-list script, #chat-list iframe").count(), 0, where);
  const hrefs = await target.locator("#chat-feed a, #chat-list a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
  for (const href of hrefs) assert.ok(href === null || /^(https?:|mailto:)/i.test(href), where + ": " + href);
  assert.deepEqual(target.dialogs, [], where);
  assert.deepEqual(target.errors, [], where);
}

test("markup in answers, titles and filter text never runs or navigates", async () => {
  const url = page.url();
  const opened = [];
  await page.route("**/api/open-url", async (route) => {
    opened.push(JSON.parse(route.request().postData()).url);
    await route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}' });
  });
  await page.click("#btn-new-chat");
  for (const payload of PAYLOADS) {
    const where = payload.slice(0, 60);
    await chat("payload " + PAYLOADS.indexOf(payload), payload);
    const body = page.locator("#chat-feed .assistant:last-child .msg-body");
    assert.equal(await h.text(page, "#chat-feed .assistant:last-child .msg-head"), "ASSISTANT8 tok/s", where);
    if (payload.length === 200000) assert.equal((await body.textContent()).length, 200000, await body.textContent());
    // Hover and click whatever the answer drew.
    const links = page.locator("#chat-feed .assistant:last-child a");
    for (let i = 0; i < await links.count(); i++) {
      await links.nth(i).hover();
      await links.nth(i).click();
    }
    await assertNothingRan(page, where);
    assert.equal(page.url(), url);
  }
  for (const href of opened) assert.ok(/^https:\/\/a\.example\//.test(href), href);

  // Titles: saved through the API and by a rename from the list.
  for (const [i, payload] of PAYLOADS.slice(0, 9).entries()) {
    const id = "01JFX000000000000000000" + String(i).padStart(3, "0");
    const reply = await program.apiCall("PUT", "/api/chats/" + id,
                                        { title: payload, messages: [{ role: "user", content: payload }] });
    assert.equal(reply.status, 200, reply.body);
  }
  await page.locator("#chat-list .chat-rename").nth(0).click();
  await page.fill("#chat-list .chat-rename-input", PAYLOADS[0]);
  await page.press("#chat-list .chat-rename-input", "Enter");
  await page.fill("#chat-filter", "x");
  await page.fill("#chat-filter", "");
  await h.waitFor("the payload titles", async () => (await listTitles()).filter((t) => PAYLOADS.includes(t)).length >= 9);
  for (let i = 0; i < 3; i++) await page.locator("#chat-list .chat-open").nth(i).click();
  await assertNothingRan(page, "titles");

  // Filter text.
  for (const payload of PAYLOADS.slice(0, 9)) {
    await page.fill("#chat-filter", payload);
    await h.sleep(200);
    await assertNothingRan(page, "filter " + payload.slice(0, 40));
  }
  assert.equal(page.url(), url);
  await page.unroute("**/api/open-url");
});
