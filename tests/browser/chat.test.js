// Loading a local GGUF file, the streamed chat with its thought and speed,
// Stop and Clear, and model text that must stay text.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

const MODEL = "tiny-Model.gguf";
// A file name with markup in it: it must show as text and load by its name.
const ODD_MODEL = "<img src=x onerror=alert(1)> & co.gguf";

let browser;
let program;
let page;

function completion(chunks) {
  return { completion: { chunks: chunks.map(([text, delay]) => ({ text, delay_ms: delay || 0 })) } };
}

// Records, in the page, the state of the newest answer card after every
// drawing of the chat feed (each drawing changes the feed in one batch, seen
// by one observer call), so that a test can see the states that streamed past.
async function recordChatDraws() {
  await page.evaluate(() => {
    window.drawn = [];
    if (window.drawObserver) return;
    window.drawObserver = new MutationObserver(() => {
      const cards = document.querySelectorAll("#chat-feed .msg-card.assistant");
      const node = cards[cards.length - 1];
      if (node) {
        window.drawn.push({
          body: node.querySelector(".msg-body").textContent,
          thought: node.querySelector(".msg-thought") ? node.querySelector(".msg-thought").textContent : "",
          speed: node.querySelector(".msg-head").lastChild.textContent,
        });
      }
    });
    window.drawObserver.observe(document.getElementById("chat-feed"),
                                { childList: true, subtree: true, characterData: true });
  });
}

async function send(textToSend) {
  await page.fill("#chat-input", textToSend);
  await page.press("#chat-input", "Enter");
}

before(async () => {
  browser = await h.launchBrowser();
  program = await h.Program.start({ fake: completion([]), config: { enable_thinking: true } });
  h.writeSparse(path.join(program.modelsDir, MODEL), 4096);
  h.writeSparse(path.join(program.modelsDir, ODD_MODEL), 2048);
  page = await h.openPage(browser, program);
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
});

test("a local GGUF file loads by its own name and shows Unload and the rail", async () => {
  await page.click('.nav-btn[data-tab="models"]');
  await h.waitFor("the custom files", async () => (await page.locator("#custom-models-tbody tr").count()) === 2);
  assert.ok(!(await h.isHidden(page, "#custom-models-section")));
  const names = await page.locator("#custom-models-tbody td.m-title").allTextContents();
  assert.deepEqual(names, [ODD_MODEL, MODEL]);
  assert.equal(await page.locator("#custom-models-tbody img").count(), 0);
  assert.equal(await h.text(page, "#custom-models-tbody tr:nth-child(2) td.m-sub"), "0.0 MiB");

  await page.locator("#custom-models-tbody tr").nth(1).locator("button").click();
  await h.waitText(page, "#gb-title", "Model Loaded");
  assert.equal(await h.text(page, "#gb-body"), "Active local model: " + MODEL);
  await h.waitText(page, "#tel-model", "local:" + MODEL);
  await h.waitText(page, "#tel-ple", "Single · ngl=99");
  await h.waitText(page, "#custom-models-tbody tr:nth-child(2) button", "Unload");
  assert.equal(await h.text(page, "#custom-models-tbody tr:nth-child(1) button"), "Load");
  assert.ok(!(await h.isHidden(page, "#btn-unload-model")));
  await h.screenshot(page, "models-loaded");

  // The odd name reaches the load route exactly as listed.
  await page.locator("#custom-models-tbody tr").nth(0).locator("button").click();
  await h.waitText(page, "#gb-body", "Active local model: " + ODD_MODEL);
  await h.waitText(page, "#tel-model", "local:" + ODD_MODEL);
  await h.waitText(page, "#custom-models-tbody tr:nth-child(1) button", "Unload");

  // Unload from the head button, then load the first model again for the chat.
  await page.click("#btn-unload-model");
  await h.waitText(page, "#tel-model", "None");
  await h.waitText(page, "#tel-ple", "Idle");
  assert.ok(await h.isHidden(page, "#btn-unload-model"));
  await page.locator("#custom-models-tbody tr").nth(1).locator("button").click();
  await h.waitText(page, "#tel-model", "local:" + MODEL);
  assert.deepEqual(page.dialogs, []);
});

test("a chat streams its thought and answer and ends with its speed", async () => {
  program.writeFake(completion([
    [h.pieceLine("weighing the question"), 0],
    [h.pieceLine("</think>"), 150],
    [h.pieceLine("Hello"), 150],
    [h.pieceLine(", world"), 150],
    [h.stopLine(12.0), 150],
  ]));
  await page.click('.nav-btn[data-tab="chat"]');
  await recordChatDraws();
  await send("  Say hello  ");
  assert.equal(await page.locator("#chat-input").inputValue(), "");
  await h.waitText(page, "#chat-feed .assistant:last-child .msg-head", "ASSISTANT12 tok/s");
  assert.equal(await h.text(page, "#chat-feed .assistant:last-child .msg-body"), "Hello, world");
  assert.equal(await h.text(page, "#chat-feed .assistant:last-child .msg-thought"), "weighing the question");
  assert.equal(await h.text(page, "#chat-feed .user:nth-last-child(2) .msg-body"), "Say hello");
  assert.equal(await h.text(page, "#chat-feed .user:nth-last-child(2) .msg-head"), "USERUSER");
  await h.waitFor("Send enabled again", async () => !(await page.locator("#btn-send-chat").isDisabled()));
  assert.ok(await h.isHidden(page, "#btn-stop-chat"));

  // It streamed in: "..." first, then the thought alone, then the answer
  // growing, and the speed only at the end.
  const drawn = await page.evaluate(() => window.drawn);
  assert.deepEqual(drawn[0], { body: "...", thought: "", speed: "ASSISTANT" });
  assert.ok(drawn.some((d) => d.thought === "weighing the question" && d.body === "..."), JSON.stringify(drawn));
  assert.ok(drawn.some((d) => d.body === "Hello" && d.speed === "ASSISTANT"), JSON.stringify(drawn));
  assert.equal(drawn.filter((d) => d.speed !== "ASSISTANT").length, 1);
  await h.screenshot(page, "chat-answer");
  // With the load's banner still above it, the chat fits the window: the
  // composer stays in view.
  assert.ok(!(await h.isHidden(page, "#global-banner")));
  const composer = await page.locator("#chat-form").boundingBox();
  assert.ok(composer.y + composer.height <= 820, JSON.stringify(composer));
});

test("the conversation is sent whole, the new message last, thoughts left out", async () => {
  program.writeFake(completion([[h.pieceLine("</think>Second answer"), 0], [h.stopLine(3.5), 0]]));
  await send("And again");
  await h.waitText(page, "#chat-feed .assistant:last-child .msg-head", "ASSISTANT3.5 tok/s");
  const fs = require("node:fs");
  const request = JSON.parse(fs.readFileSync(path.join(program.engineDir, "fake_request.json"), "utf8"));
  assert.ok(request.prompt.includes("<|im_start|>user\nSay hello<|im_end|>"), request.prompt);
  assert.ok(request.prompt.includes("<|im_start|>assistant\nHello, world<|im_end|>"), request.prompt);
  assert.ok(!request.prompt.includes("weighing the question"));
  assert.ok(request.prompt.includes("<|im_start|>user\nAnd again<|im_end|>"), request.prompt);
});

test("Stop ends a streaming answer with the text so far", async () => {
  program.writeFake(completion([[h.pieceLine("</think>"), 0], [h.pieceLine("Partial"), 0], [h.pieceLine(" never sent"), 60000]]));
  await page.click("#btn-clear-chat");
  await send("Write a long essay");
  await h.waitText(page, "#chat-feed .assistant:last-child .msg-body", "Partial");
  assert.ok(!(await h.isHidden(page, "#btn-stop-chat")));
  assert.ok(await page.locator("#btn-send-chat").isDisabled());
  // The stop reaches a generation only while it waits for its next piece;
  // repeat it until the stream has ended.
  await h.waitFor("the stream to end", async () => {
    if (await h.isHidden(page, "#btn-stop-chat")) return true;
    await page.click("#btn-stop-chat");
    return false;
  });
  assert.equal(await h.text(page, "#chat-feed .assistant:last-child .msg-body"), "Partial");
  assert.ok(!(await page.locator("#btn-send-chat").isDisabled()));
});

test("Clear empties the feed, and an answer still streaming does not come back", async () => {
  program.writeFake(completion([[h.pieceLine("</think>Soon"), 0], [h.pieceLine("Soon gone"), 400], [h.stopLine(5), 100]]));
  await send("Stream something");
  await h.waitText(page, "#chat-feed .assistant:last-child .msg-body", "Soon");
  await page.click("#btn-clear-chat");
  assert.equal(await h.text(page, "#chat-feed .empty-h"), "Local session ready.");
  assert.equal(await h.text(page, "#chat-feed .empty-p"), "Load a model under 03 Models & Engine, then prompt directly from disk.");
  await h.waitFor("the stream to end", () => h.isHidden(page, "#btn-stop-chat"));
  assert.equal(await page.locator("#chat-feed .msg-card").count(), 0);
  await page.click("#chat-feed .link-btn");
  assert.equal(await page.locator(".panel.active").getAttribute("id"), "panel-models");
  await page.click('.nav-btn[data-tab="chat"]');
});

test("markup in a model's reply shows as text and runs nothing", async () => {
  const payload = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>';
  program.writeFake(completion([[h.pieceLine("<think>" + payload + "</think>" + payload), 0], [h.stopLine(1), 0]]));
  await send(payload);
  await h.waitText(page, "#chat-feed .assistant:last-child .msg-head", "ASSISTANT1 tok/s");
  assert.equal(await h.text(page, "#chat-feed .assistant:last-child .msg-body"), payload);
  assert.equal(await h.text(page, "#chat-feed .assistant:last-child .msg-thought"), payload);
  assert.equal(await h.text(page, "#chat-feed .user:nth-last-child(2) .msg-body"), payload);
  assert.equal(await page.locator("#chat-feed img, #chat-feed script").count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(page.errors, []);
});

// Replaces the page's fetch of the chat route with a body made of `chunks`
// (byte arrays), each delivered as a read of its own, an animation frame
// apart (the page draws a streaming answer at most once per frame), or all
// at once when `together`.
async function scriptChatBody(chunks, together = false) {
  await page.evaluate(([list, atOnce]) => {
    if (!window.realFetch) window.realFetch = window.fetch;
    window.fetch = (url, init) => {
      if (url !== "/api/chat/stream") return window.realFetch(url, init);
      let i = 0;
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const body = new ReadableStream({
        async pull(controller) {
          if (i > 0 && !atOnce) await frame();
          if (i < list.length) controller.enqueue(new Uint8Array(list[i++]));
          else controller.close();
        },
      });
      return Promise.resolve(new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } }));
    };
  }, [chunks.map((c) => Array.from(c)), together]);
}

test("the stream reader decodes UTF-8 across chunks, keeps partial lines and skips comments", async () => {
  const first = Buffer.from('data: {"content":"5 \u20ac","done":false,"thought":"","tok_s":null}\n\n');
  const cut = first.indexOf(0xe2) + 1;  // inside the euro sign
  const last = Buffer.from('data: {"content":"5 \u20ac total","done":true,"thought":"","tok_s":7.25}\n\n');
  await scriptChatBody([
    first.subarray(0, 9), first.subarray(9, cut), first.subarray(cut),
    Buffer.from(":\n\n:\n"), Buffer.from("\nevent: ignored\n\n"),
    last.subarray(0, 20), last.subarray(20),
    Buffer.from('data: {"content":"unfinished'),
  ]);
  await recordChatDraws();
  await send("euro");
  await h.waitText(page, "#chat-feed .assistant:last-child .msg-head", "ASSISTANT7.25 tok/s");
  assert.equal(await h.text(page, "#chat-feed .assistant:last-child .msg-body"), "5 \u20ac total");
  const drawn = await page.evaluate(() => window.drawn.map((d) => d.body));
  assert.deepEqual(drawn.slice(-2), ["5 \u20ac", "5 \u20ac total"]);
});

test("a burst of events is drawn once per animation frame, ending with the last", async () => {
  const events = [];
  for (let i = 1; i <= 300; i++) {
    events.push("data: " + JSON.stringify({ content: "word ".repeat(i).trim(), done: i === 300, thought: "",
                                            tok_s: i === 300 ? 9 : null }) + "\n\n");
  }
  await scriptChatBody([Buffer.from(events.join(""))], true);
  await recordChatDraws();
  await send("burst");
  await h.waitText(page, "#chat-feed .assistant:last-child .msg-head", "ASSISTANT9 tok/s");
  const drawn = await page.evaluate(() => window.drawn.map((d) => d.body));
  assert.equal(drawn[drawn.length - 1], "word ".repeat(300).trim());
  assert.ok(drawn.length <= 5, "drawn " + drawn.length + " times");
  await page.evaluate(() => { window.fetch = window.realFetch; });
});

test("stream failures become the assistant message", async () => {
  await scriptChatBody([Buffer.from('data: {"content":"ok","done":false}\n\ndata: {not json}\n\n')]);
  await send("one");
  await h.waitText(page, "#chat-feed .assistant:last-child .msg-body", /^Stream error: .*JSON/);
  await page.evaluate(() => { window.fetch = window.realFetch; });

  await page.route("**/api/chat/stream", (route) => route.fulfill({ status: 401, body: "" }));
  await send("two");
  await h.waitText(page, "#chat-feed .assistant:last-child .msg-body",
                   "HTTP 401 \u2014 make sure a model is loaded under 03 Models & Engine.");
  await page.unroute("**/api/chat/stream");

  await page.click('.nav-btn[data-tab="models"]');
  await page.click("#btn-unload-model");
  await h.waitText(page, "#tel-model", "None");
  await page.click('.nav-btn[data-tab="chat"]');
  await send("three");
  await h.waitText(page, "#chat-feed .assistant:last-child .msg-body", "Error: No model loaded");
  assert.ok(!(await page.locator("#btn-send-chat").isDisabled()));
});
