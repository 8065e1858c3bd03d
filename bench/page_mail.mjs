// The mail page in Chromium against the real core and Dovecot with a 10,000-message inbox:
// from the page's list request to the first rows painted (from the store when it holds the
// folder, else live), to the live page, and the cost of one inbox check with 1,000 loaded ids.
// Not a test. Run: QV_HEADLESS_BIN=build/<dir>/quiravelle-headless node bench/page_mail.mjs [rounds]
import { performance } from "node:perf_hooks";

import { openPage } from "../tests/web/harness.mjs";
import { connect, seedMessages, startWorld } from "../tests/web/mail-fixture.mjs";

const rounds = Number(process.argv[2] ?? 7);
const user = "alice@example.test";

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const ms = (value) => (Number.isFinite(value) ? `${value.toFixed(1)} ms` : "n/a");

// Page side: the moment the first row and every later list drawing appear.
function observeRows() {
  const seen = { first: false };
  new MutationObserver(() => {
    const rows = document.querySelectorAll(".message-row").length;
    if (rows && !seen.first) {
      seen.first = true;
      window.__qvMark("first-rows", rows);
    }
  }).observe(document, { childList: true, subtree: true });
}

async function main() {
  console.log("seeding 10,000 messages …");
  const world = await startWorld([{ name: user, messages: seedMessages(10000, { to: user }) }]);
  const host = await world.startHost();
  try {
    await connect(host, world, user);
    const marks = [];
    const view = await openPage(host, "/");
    const { page } = view;
    await page.exposeBinding("__qvMark", (_source, name) => marks.push({ name, at: performance.now() }));
    await page.addInitScript(observeRows);
    await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 30, null, { timeout: 120000 });

    // Requests as the relay sees them, and the core's answers to list requests, in Node's clock.
    const timed = [];
    const answers = [];
    const storedAnswers = [];
    const invokeText = host.invokeText.bind(host);
    host.invokeText = async (cmd, argsText) => {
      const answer = await invokeText(cmd, argsText);
      if (cmd === "mail_request" && argsText.includes('"operation":"list"')) answers.push(performance.now());
      if (cmd === "mail_request" && argsText.includes('"operation":"cached"') && argsText.includes('"kind":"list"')) storedAnswers.push(performance.now());
      return answer;
    };
    const relay = view.calls;
    const original = relay.push.bind(relay);
    relay.push = (call) => {
      timed.push({ call, at: performance.now() });
      return original(call);
    };

    const first = [];
    const live = [];
    const stored = [];
    const storedToPaint = [];
    for (let round = 0; round < rounds; round += 1) {
      marks.length = 0;
      timed.length = 0;
      answers.length = 0;
      storedAnswers.length = 0;
      await page.reload();
      await page.waitForFunction(() => /von 100$/.test(document.querySelector(".pager-text")?.textContent ?? ""), null, { timeout: 120000 });
      await page.waitForFunction(() => !document.querySelector("#mail-refresh-text")?.textContent.startsWith("Mails werden"), null, { timeout: 120000 });
      const done = performance.now();
      const cached = timed.find((entry) => entry.call.args?.operation === "cached" && entry.call.args.payload?.kind === "list");
      const listed = timed.find((entry) => entry.call.args?.operation === "list");
      const start = (cached ?? listed)?.at;
      const paint = marks.find((mark) => mark.name === "first-rows")?.at;
      first.push(paint - start);
      if (storedAnswers[0]) storedToPaint.push(paint - storedAnswers[0]);
      live.push(done - start);
      // First rows before the live answer came back came from the store.
      stored.push(paint < (answers[0] ?? Infinity));
    }
    console.log(`first rows after the list request: median ${ms(median(first))} (${stored.filter(Boolean).length}/${rounds} from the store)`);
    console.log(`  of which the page, from the stored answer to the rows painted: median ${ms(median(storedToPaint))}`);
    console.log(`live page after the list request:  median ${ms(median(live))}`);

    // 1,000 loaded rows, then inbox checks (focus makes one due at once).
    for (let loaded = 100; loaded < 1000; loaded += 100) {
      await page.click('[data-action="more"]');
      await page.waitForFunction((count) => new RegExp(`von ${count}$`).test(document.querySelector(".pager-text")?.textContent ?? ""), loaded + 100, { timeout: 120000 });
    }
    const checks = [];
    const answerToFolders = [];
    let loadedIds = null;
    const pageShare = [];
    for (let round = 0; round < rounds; round += 1) {
      timed.length = 0;
      answers.length = 0;
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 1100)));
      const began = performance.now();
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.waitForFunction(
        () => !document.getElementById("mail-refresh-now").disabled && !document.getElementById("mail-refresh-text").textContent.startsWith("Mails werden"),
        null,
        { timeout: 120000 },
      );
      const ended = performance.now();
      const sent = timed.find((entry) => entry.call.args?.operation === "list");
      const folders = timed.find((entry) => entry.call.args?.operation === "folders");
      if (!sent || !folders) continue;
      loadedIds = sent.call.args.payload.loadedIds;
      if (loadedIds?.length !== 1000) throw new Error("the check did not send 1,000 ids");
      checks.push(ended - began);
      answerToFolders.push(folders.at - sent.at);
      // From the core's answer to the page's next request: carrying the answer into the page,
      // merging 1,000 rows, saving the list and drawing the page.
      if (answers[0]) pageShare.push(folders.at - answers[0]);
    }
    // The same list request straight to the core: what is left is the page's own work
    // (relay, merging 1,000 rows, drawing the page).
    const core = [];
    const { accountId } = timed.find((entry) => entry.call.args?.operation === "list")?.call.args ?? {};
    for (let round = 0; round < rounds && loadedIds; round += 1) {
      const began = performance.now();
      await host.invoke("mail_request", { accountId, operation: "list", payload: { folder: "INBOX", cursor: null, loadedIds } });
      core.push(performance.now() - began);
    }
    console.log(`inbox check with 1,000 loaded ids: median ${ms(median(checks))} end to end`);
    console.log(`  list request to accepted and drawn: ${ms(median(answerToFolders))}; the same request straight to the core: ${ms(median(core))}`);
    console.log(`  page share (answer handed to the page until it is merged and drawn): ${ms(median(pageShare))}`);
    await view.close();
  } finally {
    // A host that does not end within 20 s is stopped, so the figures are never lost.
    const ended = host.close();
    const timer = setTimeout(() => host.child.kill("SIGKILL"), 20000);
    await ended;
    clearTimeout(timer);
    await world.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
