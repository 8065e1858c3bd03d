// List summaries, kind badges and the swipe summary: the rows of the real list with the core's
// answers shaped by the test, and the swipe dialog against the fake knowledge service.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  eventually,
  expectAttribute,
  expectCount,
  expectEvaluate,
  expectTextContent,
  expectVisible,
  Host,
  mutations,
  openPage,
  pageWaitLimit,
  recordMutations,
  until,
} from "../harness.mjs";
import { FakeNorvash } from "../fake-norvash.mjs";
import { appPassword, closeHost, connect, seedMessages, serverList, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";
const apiKey = "nv_mail_" + "00000001".repeat(8);
const notYet = "Die Zusammenfassung ist noch nicht verfügbar. Bitte später erneut wischen.";

let world;
let service;

before(async () => {
  world = await startWorld([{ name: user, messages: seedMessages(3, { to: user, subject: (i) => `Nachricht ${i}` }) }]);
  service = await FakeNorvash.start(world.ca);
});

after(async () => {
  await service?.stop();
  await world?.stop();
});

async function start(t, { fake, clock = false, config = {} } = {}) {
  await service.reset();
  await service.service({ retry_after: "2" });
  const host = await Host.start({
    dataDir: path.join(world.dir, `data-${Math.random().toString(16).slice(2)}`),
    extraArgs: ["--extra-root", world.ca.certPath, ...service.hostFlags],
  });
  t.after(() => closeHost(host));
  const account = await connect(host, world, user);
  const stored = await host.invoke("nv_configure", {
    config: { apiKey, categories: [{ id: "anfrage", name: "Anfrage", description: "" }], replyStyle: "neutral", ...config },
    masterPassword: appPassword,
  });
  assert.equal(stored.err, undefined, stored.err);
  const view = await openPage(host, "/", { fake, clock });
  t.after(() => view.close());
  await view.page.waitForFunction(() => document.querySelectorAll(".message-row").length === 3);
  return { host, view, page: view.page, account };
}

const summaryCalls = (view) => view.calls.filter((c) => c.cmd === "nv_summaries");

function item(summary, kind = null, kindStatus = "completed") {
  return {
    jobKey: "k",
    stableId: "s",
    status: "completed",
    summary,
    suppressed: false,
    mailKind: kind === undefined ? null : { status: kindStatus, kind, corrected: false, error: null, reason: null },
  };
}

test("rows show the stored summaries and kind badges, refreshed every 5 s", async (t) => {
  let round = 0;
  let summarised = null;
  const { view, page } = await start(t, {
    clock: true,
    fake: (cmd, args) => {
      if (cmd !== "nv_summaries") return null;
      summarised = args.ids[0];
      const messages = {};
      args.ids.forEach((id, i) => {
        messages[id] = i === 0 ? item(`Kurz ${round}`, "process") : { mailKind: null, suppressed: false };
      });
      return { ok: { configured: true, automaticSummaries: true, messages } };
    },
  });
  await until(() => summaryCalls(view).some((c) => c.answered), "the first refresh");
  const line = (text) =>
    page.waitForFunction(
      ([id, expected]) => document.querySelector(`[data-summary-id="${id}"]`)?.textContent === expected,
      [summarised, text],
    );
  await line("KI-Kurzfassung: Kurz 0");
  const link = page.locator(".message-link", { has: page.locator(`[data-summary-id="${summarised}"]`) });
  const badge = link.locator("[data-kind-id]");
  await expectTextContent(badge, "Prozess-Mail");
  await expectAttribute(badge, "data-kind", "process");
  await expectAttribute(badge, "title", "Prozess-Mail · KI-Einstufung");
  await expectVisible(badge, true);
  const other = page.locator(".message-link", { hasNot: page.locator(`[data-summary-id="${summarised}"]`) }).first();
  await expectVisible(other.locator("[data-kind-id]"), false);

  round = 1;
  const asked = summaryCalls(view).length;
  await page.clock.runFor(4000);
  await view.settled();
  assert.equal(summaryCalls(view).length, asked, "not before 5 s");
  await page.clock.runFor(1500);
  await line("KI-Kurzfassung: Kurz 1");
});

test("a refresh that brings nothing new leaves the rows as they are; a new summary goes into its own row", async (t) => {
  let round = 0;
  let summarised = null;
  const { view, page } = await start(t, {
    clock: true,
    fake: (cmd, args) => {
      if (cmd !== "nv_summaries") return null;
      summarised = args.ids[0];
      const messages = {};
      args.ids.forEach((id, i) => {
        messages[id] = i === 0 ? item(`Kurz ${round}`, "process") : item("", null, "running");
      });
      return { ok: { configured: true, automaticSummaries: true, messages } };
    },
  });
  await until(() => summaryCalls(view).some((c) => c.answered), "the first refresh");
  const line = () => page.locator(`[data-summary-id="${summarised}"]`);
  await expectTextContent(line(), "KI-Kurzfassung: Kurz 0");
  await expectTextContent(page.locator(".message-link [data-kind-id]:not([hidden])"), "Prozess-Mail");
  await view.settled();
  await recordMutations(page, "rows", "#mail-content");

  const asked = summaryCalls(view).length;
  await page.clock.runFor(5500);
  await until(() => summaryCalls(view).length > asked, "the second refresh");
  // Behind the refresh's answer: it has been painted by now.
  await view.settled();
  await expectEvaluate(page, mutations, [], undefined, "rows");

  round = 1;
  await page.clock.runFor(5500);
  await expectTextContent(line(), "KI-Kurzfassung: Kurz 1");
  await expectAttribute(line(), "title", "Kurz 1");
  await expectEvaluate(page, (name) => [...new Set(window.__qvMutations[name].map((change) => change.summary))], [summarised], undefined, "rows");
});

// The index itself, on rows of the test's own: the grouping, the generations and the kind event.
test("the index asks for at most 100 ids per folder, drops late answers and reports kind changes once", async (t) => {
  let hold = null;
  let kindStatus = "running";
  const { view, page, account } = await start(t, {
    fake: async (cmd, args) => {
      if (cmd !== "nv_summaries") return null;
      if (args.folder === "Langsam") await new Promise((resolve) => (hold = resolve));
      const messages = {};
      for (const id of args.ids) messages[id] = item(`Kurz ${id}`, "human", kindStatus);
      return { ok: { configured: true, automaticSummaries: true, messages } };
    },
  });
  const result = await page.evaluate(
    async ({ accountId, limit }) => {
      const { SummaryIndex } = await import("./summaries.js");
      const index = new SummaryIndex(() => true);
      const provider = { account: { id: accountId }, demo: false };
      const rows = Array.from({ length: 150 }, (_, i) => ({ id: `1:${i}`, body: `Text ${i}` }));
      window.__index = index;
      window.__kinds = 0;
      window.addEventListener("mail-kinds-changed", () => (window.__kinds += 1));
      index.context(provider, "INBOX", rows);
      // In the page, so that the index's next refresh cannot start before the cancel.
      const deadline = performance.now() + limit;
      while (index.loading) {
        if (performance.now() > deadline) throw new Error(`the first refresh still loading after ${limit} ms`);
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      index.cancel();
      return {
        summary: index.preview(rows[0]).text,
        beyond: index.preview(rows[120]),
        kinds: window.__kinds,
      };
    },
    { accountId: account.id, limit: pageWaitLimit() },
  );
  const asked = summaryCalls(view).filter((c) => c.args.folder === "INBOX" && c.args.ids.length > 3);
  assert.equal(asked.length, 1);
  assert.deepEqual(asked[0].args.ids, Array.from({ length: 100 }, (_, i) => `1:${i}`));
  assert.equal(result.summary, "Kurz 1:0");
  assert.deepEqual(result.beyond, { text: "Text 120", label: "", state: "empty" });
  assert.equal(result.kinds, 1, "the first kinds are a change");

  // Unchanged kinds raise nothing; running -> completed raises the event once.
  const kinds = await page.evaluate(async () => {
    const index = window.__index;
    const before = window.__kinds;
    await index.refresh();
    index.cancel();
    return window.__kinds - before;
  });
  assert.equal(kinds, 0);
  kindStatus = "completed";
  assert.equal(
    await page.evaluate(async () => {
      const index = window.__index;
      const before = window.__kinds;
      await index.refresh();
      await index.refresh();
      index.cancel();
      return window.__kinds - before;
    }),
    1,
  );

  // A folder switch while a refresh runs: the late answer of the old folder is dropped.
  await page.evaluate(({ accountId }) => {
    const index = window.__index;
    index.context({ account: { id: accountId }, demo: false }, "Langsam", [{ id: "9:1", body: "alt" }]);
  }, { accountId: account.id });
  await until(() => hold !== null, "the slow refresh");
  await page.evaluate(({ accountId }) => {
    const index = window.__index;
    index.context({ account: { id: accountId }, demo: false }, "Schnell", [{ id: "9:1", body: "neu" }]);
  }, { accountId: account.id });
  hold();
  await view.settled();
  const late = await page.evaluate(async (limit) => {
    const index = window.__index;
    const deadline = performance.now() + limit;
    while (index.loading) {
      if (performance.now() > deadline) throw new Error(`the new folder's refresh still loading after ${limit} ms`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    index.cancel();
    return { folder: index.folder, preview: index.preview({ id: "9:1", body: "neu" }) };
  }, pageWaitLimit());
  assert.equal(late.folder, "Schnell");
  assert.deepEqual(late.preview, { text: "neu", label: "", state: "empty" });
});

test("the swipe summary shows a listed summary without asking anyone", async (t) => {
  const { view, page } = await start(t, {
    fake: (cmd, args) => {
      if (cmd !== "nv_summaries") return null;
      const messages = {};
      for (const id of args.ids) messages[id] = item("Die Kurzfassung <b>fett</b>");
      return { ok: { configured: true, automaticSummaries: true, messages } };
    },
  });
  await until(() => summaryCalls(view).some((c) => c.answered), "the list summaries");
  const before = view.calls.length;
  await page.evaluate(async () => {
    const [{ showSwipeSummary }, { summaries, provider, state }] = await Promise.all([
      import("./swipe-summary.js"),
      import("./page-state.js"),
    ]);
    const message = summaries.rows[0];
    await showSwipeSummary({ message, provider, folder: "INBOX", summaries, preferences: state.aiPreferences });
  });
  const body = page.locator(".swipe-summary-dialog .swipe-summary-body");
  await expectTextContent(body, "Die Kurzfassung <b>fett</b>");
  // Read after the summary is drawn, so the absence of markup means something.
  assert.equal(await page.locator(".swipe-summary-dialog b").count(), 0, "no server text as HTML");
  const asked = view.calls
    .slice(before)
    .filter((c) => ["nv_status", "nv_start", "nv_action", "ai_request"].includes(c.cmd) || (c.cmd === "mail_request" && c.args.operation === "get"));
  assert.deepEqual(asked, []);
});

test("with only the knowledge service the swipe summary starts, polls and gives up at 120 s; the mail stays unseen", async (t) => {
  await service.reset();
  const { host, view, page, account } = await start(t, { clock: true, config: { automaticSummaries: false } });
  await service.service({ retry_after: "10", initial: "queued" });
  // The analysis never finishes: every poll answers "running" again.
  const done = page.evaluate(async () => {
    const [{ showSwipeSummary }, { summaries, provider, state }] = await Promise.all([
      import("./swipe-summary.js"),
      import("./page-state.js"),
    ]);
    const message = summaries.rows.find((row) => row.subject === "Nachricht 1") ?? summaries.rows[1];
    await showSwipeSummary({ message, provider, folder: "INBOX", summaries, preferences: state.aiPreferences });
  });
  await until(() => view.calls.some((c) => c.cmd === "nv_start" && c.answered), "the start");
  const started = view.calls.find((c) => c.cmd === "nv_start");
  assert.equal("automatic" in started.args.message, false);
  assert.equal(started.args.message.excludeFromKnowledge, true);
  const status = await host.invoke("nv_status", { messageId: started.args.message.stableId, accountId: account.id });
  const analysis = status.ok.job.analysis;
  for (let i = 0; i < 14; i += 1) {
    await service.push(`/api/mail/analyses/${analysis.analysisId}`, {
      status: 200,
      body: JSON.stringify({ ...analysis, status: "running" }),
      headers: [["Retry-After", "10"]],
    });
  }
  for (let i = 0; i < 13; i += 1) {
    await page.clock.runFor(10000);
    await view.settled();
  }
  await done;
  await expectTextContent(page.locator(".swipe-summary-dialog .swipe-summary-body"), notYet);
  await expectCount(page.locator(".swipe-summary-dialog .swipe-summary-body.form-error"), (n) => n > 0);
  await eventually(() => assert.ok(view.calls.filter((c) => c.cmd === "nv_action" && c.args.operation === "poll").length >= 11), { what: "the polls" });
  // Every call the page made is answered before the server is asked, so a late flag would show.
  await view.settled();
  const listed = await serverList(host, account.id);
  const message = listed.messages.find((m) => m.subject === "Nachricht 1");
  assert.equal(message.read, false, "still unseen on the server");
});
