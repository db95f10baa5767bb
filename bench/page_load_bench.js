// The time from navigation to the first drawn state (the first state poll
// answered and drawn into the rail) of the page in headless chromium, over
// loopback, twice: with the requests to other hosts (the font service)
// refused at once, and with them black-holed (never answered, as on a
// network that drops them). 10 loads of the page in one tab each (the server sends no caching
// headers, so every load fetches the page, the stylesheet and the script
// again; the tab's renderer process is started once, before the first
// counted load, as in the window, whose view starts once).
//   node bench/page_load_bench.js [--loads N]
// Needs QUILLON_DESKTOP_BIN and QUILLON_FAKE_LLAMA_SERVER (bench/run.sh sets
// them) and the packages of tests/browser (npm ci there).
"use strict";

const path = require("node:path");
const h = require(path.join(__dirname, "..", "tests", "browser", "harness.js"));

function median(values) {
  const s = values.slice().sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

// In the page, before its script: the time (from the navigation's start)
// at which the RAM figure first shows a value from the state document.
function watchFirstDraw() {
  new MutationObserver((records, observer) => {
    const ram = document.getElementById("tel-ram");
    if (ram && ram.textContent !== "-- GB") {
      window.firstDrawMs = performance.now();
      observer.disconnect();
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const DRAW_DEADLINE_MS = 20000;

// The first-draw times of `loads` loads, the requests to other hosts handled
// by `other`; a load not drawn within the deadline counts as the deadline.
async function timeLoads(browser, program, loads, other) {
  const times = [];
  const context = await browser.newContext({ viewport: { width: 1260, height: 820 } });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, other);
  await context.addInitScript(watchFirstDraw);
  const page = await context.newPage();
  for (let i = 0; i < loads + 1; i++) {  // the first load warms the tab up and is not counted
    await page.goto(program.url, { waitUntil: "commit" });
    let ms = DRAW_DEADLINE_MS;
    try {
      ms = await (await page.waitForFunction(() => window.firstDrawMs, null, { timeout: DRAW_DEADLINE_MS }))
        .jsonValue();
    } catch (ignored) { /* not drawn in time */ }
    if (i > 0) times.push(ms);
  }
  await context.close();
  return times;
}

async function main() {
  const at = process.argv.indexOf("--loads");
  const loads = at > 0 ? Number(process.argv[at + 1]) : 10;
  const program = await h.Program.start({ fake: {} });
  const browser = await h.launchBrowser();
  let refused;
  let dropped;
  try {
    refused = await timeLoads(browser, program, loads, (route) => route.abort("internetdisconnected"));
    dropped = await timeLoads(browser, program, loads, () => { /* never answered */ });
  } finally {
    await browser.close();
    await program.stop();
  }
  const fmt = (v) => v.toFixed(1);
  const line = (times) => fmt(median(times)) + " ms (min " + fmt(Math.min(...times)) + ", max " +
                          fmt(Math.max(...times)) + ")";
  console.log("page: navigation to first drawn state, median of " + loads + " loads, font host refused: " +
              line(refused) + "; goal < 200 ms");
  console.log("page: the same with the font host black-holed: " + line(dropped) + "; goal < 1000 ms" +
              (Math.max(...dropped) >= DRAW_DEADLINE_MS ? " (" + DRAW_DEADLINE_MS + " ms: not drawn by then)" : ""));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
