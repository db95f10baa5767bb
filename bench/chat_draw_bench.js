// The time the page takes to draw one streamed event of a long formatted
// answer: 20,000 characters with 20 fenced code blocks in several
// languages, growing by a few characters per event as a model writes, in
// headless chromium over loopback, once growing the prose after the last
// block and once growing the last code block itself (highlighted again at
// every event). Each draw is timed by the page itself
// (its "chat-draw" measure: Markdown, sanitizing, highlighting, the DOM
// change and the layout that the scroll to the end forces).
//   node bench/chat_draw_bench.js [--events N]
// Needs QUILLON_DESKTOP_BIN and QUILLON_FAKE_LLAMA_SERVER (bench/run.sh sets
// them) and the packages of tests/browser (npm ci there).
"use strict";

const path = require("node:path");
const h = require(path.join(__dirname, "..", "tests", "browser", "harness.js"));

const LANGS = ["javascript", "python", "rust", "cpp", "bash", "json", "go", "java", "sql", "typescript"];

// 20 sections of prose, a list and a code block: about `target` characters.
function longAnswer(target) {
  const sections = [];
  for (let i = 0; i < 20; i++) {
    const lang = LANGS[i % LANGS.length];
    const lines = [];
    for (let j = 0; j < 14; j++) lines.push("  let value_" + j + " = compute(" + j + ", \"text " + i + "\"); // step " + j);
    sections.push("### Step " + (i + 1) + "\n\nThis part explains **what** the code does and *why*, with `inline` names " +
                  "and a [link](https://example.org/" + i + ").\n\n- first point\n- second point\n\n```" + lang + "\n" +
                  lines.join("\n") + "\n```\n");
  }
  let text = sections.join("\n");
  while (text.length < target) text += " More prose after the last block, as a model writes on.";
  return text.slice(0, target);
}

function percentile(values, p) {
  const s = values.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}

// Draw times of `events` events that grow `answer` by `grow` (a text that
// gets `i` repeats at the i-th event, placed before `closing`).
async function measure(browser, program, answer, grow, closing, events) {
  let draws;
  const page = await h.openPage(browser, program);
  try {
    await page.waitForFunction(() => document.getElementById("tel-ram").textContent !== "-- GB");
    // The chat route's body, made in the page: the whole answer once, then
    // one event per animation frame, each a few characters longer.
    await page.evaluate(([text, more, end, count]) => {
      const realFetch = window.fetch;
      window.fetch = (url, init) => {
        if (url !== "/api/chat/stream") return realFetch(url, init);
        let i = 0;
        const encoder = new TextEncoder();
        const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const body = new ReadableStream({
          async pull(controller) {
            if (i > count) { controller.close(); return; }
            if (i > 0) await frame();
            const content = text + more.repeat(i) + end;
            const event = { content, done: i === count, thought: "", tok_s: i === count ? 10 : null };
            controller.enqueue(encoder.encode("data: " + JSON.stringify(event) + "\n\n"));
            i++;
          },
        });
        return Promise.resolve(new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } }));
      };
      performance.clearMeasures("chat-draw");
    }, [answer, grow, closing, events]);
    await page.fill("#chat-input", "Write the long answer");
    await page.press("#chat-input", "Enter");
    await page.waitForFunction(() => /tok\/s$/.test(document.querySelector("#chat-feed .assistant:last-child .msg-head").textContent),
                               null, { timeout: 60000 });
    const blocks = await page.locator("#chat-feed .assistant:last-child .code-block").count();
    if (blocks !== 20) throw new Error("drawn with " + blocks + " code blocks, not 20");
    draws = await page.evaluate(() => performance.getEntriesByName("chat-draw").map((e) => e.duration));
  } finally {
    await page.context().close();
  }
  return draws;
}

async function main() {
  const at = process.argv.indexOf("--events");
  const events = at > 0 ? Number(process.argv[at + 1]) : 60;
  const answer = longAnswer(20000);
  // The same length, its last fence left open (as while a model writes it) so
  // that events grow its code.
  const open = answer.slice(0, answer.lastIndexOf("```"));
  const program = await h.Program.start({ fake: {} });
  const browser = await h.launchBrowser();
  const fmt = (v) => v.toFixed(2);
  try {
    for (const [what, text, grow, closing] of [["the prose after the last block", answer, " word", ""],
                                               ["the last code block", open, "  x += 1;\n", ""]]) {
      const draws = await measure(browser, program, text, grow, closing, events);
      // The first two draws are the user's message with "..." and the first
      // sight of the whole answer (every block drawn anew); the rest are the
      // streamed events.
      const streamed = draws.slice(2);
      console.log("chat draw, growing " + what + ": one streamed event of a " + answer.length +
                  "-character answer with 20 code blocks, " + streamed.length + " events: median " +
                  fmt(percentile(streamed, 0.5)) + " ms, p95 " + fmt(percentile(streamed, 0.95)) + " ms, max " +
                  fmt(Math.max(...streamed)) + " ms (goal < 8 ms); first draw of the whole answer " +
                  fmt(draws[1]) + " ms");
    }
  } finally {
    await browser.close();
    await program.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
