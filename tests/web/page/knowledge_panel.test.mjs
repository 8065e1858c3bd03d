// The knowledge panel in the reader, its settings dialog and the composer's reply suggestion,
// against the real core, Dovecot and the fake knowledge service.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  eventually,
  expectCount,
  expectEnabled,
  expectEvaluate,
  expectText,
  expectTextContent,
  expectValue,
  Host,
  openPage,
  until,
} from "../harness.mjs";
import { FakeNorvash } from "../fake-norvash.mjs";
import { appPassword, closeHost, connect, seedMessages, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";
const apiKey = "nv_mail_" + "00000001".repeat(8);
const badKey =
  "Bitte einen Norvash-Mail-API-Key (nv_mail_…) eingeben; ein persönliches Administrationstoken ist nicht der gesuchte Schlüssel.";
const rateLimited = "Norvash: Zu viele offene Aufträge (429). Bitte später erneut versuchen.";

let world;
let service;

before(async () => {
  world = await startWorld([{ name: user, messages: seedMessages(2, { to: user, subject: (i) => ["Angebot", "Rechnung"][i] }) }]);
  service = await FakeNorvash.start(world.ca);
});

after(async () => {
  await service?.stop();
  await world?.stop();
});

function settings(patch = {}) {
  return {
    apiKey,
    categories: [
      { id: "rechnung", name: "Rechnung", description: "Rechnungen und Mahnungen" },
      { id: "anfrage", name: "Anfrage", description: "" },
    ],
    fallbackCategoryId: "anfrage",
    replyStyle: "friendly",
    ...patch,
  };
}

// A host with the account and the knowledge settings; the page opened at the inbox.
async function start(t, { serviceSettings = {}, config = {}, clock = false, fake } = {}) {
  await service.reset();
  await service.service({ retry_after: "2", ...serviceSettings });
  const host = await Host.start({
    dataDir: path.join(world.dir, `data-${Math.random().toString(16).slice(2)}`),
    extraArgs: ["--extra-root", world.ca.certPath, ...service.hostFlags],
  });
  t.after(() => closeHost(host));
  const account = await connect(host, world, user);
  const stored = await host.invoke("nv_configure", { config: settings(config), masterPassword: appPassword });
  assert.equal(stored.err, undefined, stored.err);
  const view = await openPage(host, "/", { clock, fake });
  t.after(() => view.close());
  await view.page.waitForFunction(() => document.querySelectorAll(".message-row").length === 2);
  return { host, view, page: view.page, account };
}

const row = (page, subject) => page.locator(".message-row", { has: page.locator(".message-subject", { hasText: subject }) });

async function openMail(page, subject = "Angebot") {
  await row(page, subject).locator(".message-link").click();
  await page.waitForSelector(".norvash-panel");
}

async function analyses() {
  return (await service.requests()).filter(
    (r) => r.method === "POST" && r.path === "/api/mail/analyze" && !r.headers.some(([n, v]) => n.toLowerCase() === "idempotency-key" && v.startsWith("tavolind-kind-")),
  );
}

// Once the body prefetch has stored the mail, so that opening it draws the stored copy first.
async function storedMessage(host, accountId, subject) {
  const listed = await host.invoke("mail_request", { accountId, operation: "list", payload: { folder: "INBOX", cursor: null } });
  assert.equal(listed.err, undefined, listed.err);
  const id = listed.ok.messages.find((message) => message.subject === subject).id;
  return expectValue(
    async () => (await host.invoke("mail_request", { accountId, operation: "cached", payload: { kind: "get", folder: "INBOX", id } })).ok?.value,
    (value) => value !== null && typeof value === "object",
    `${subject} stored`,
  );
}

const actions = (view, operation) => view.calls.filter((c) => c.cmd === "nv_action" && (!operation || c.args.operation === operation));

async function showDetails(page) {
  await page.evaluate(() => {
    const details = document.querySelector(".norvash-panel .nv-details");
    if (details) details.open = true;
  });
}

test("opening a mail without a job starts one automatic analysis; a suppressed one starts none", async (t) => {
  const { host, view, page } = await start(t, { serviceSettings: { initial: "completed" } });
  await openMail(page);
  await until(() => view.calls.some((c) => c.cmd === "nv_start" && c.answered), "the automatic start");
  await view.settled();
  const posts = await eventually(
    async () => {
      const found = await analyses();
      assert.equal(found.length, 1);
      return found;
    },
    { what: "the analysis at the service" },
  );
  const automatic = view.calls.find((c) => c.cmd === "nv_start");
  assert.equal(automatic.args.message.automatic, true);
  assert.equal(automatic.args.message.excludeFromKnowledge, true);
  assert.equal(automatic.args.message.sourceFolder, "INBOX");

  // Deleted: the mail is suppressed from automatic analysis, and opening it again starts none.
  const status = await host.invoke("nv_status", { messageId: posts[0].json.messageId });
  const deleted = await host.invoke("nv_action", { jobKey: status.ok.job.jobKey, operation: "delete", payload: {} });
  assert.deepEqual(deleted.ok, { deleted: true }, deleted.err);
  await page.click('[data-reader="back"]');
  await openMail(page);
  // The panel is drawn from the status, and a start would be asked for in the same turn: once
  // the calls so far are answered, one the page made is recorded.
  await expectTextContent(page.locator(".norvash-panel .nv-status"), "Noch keine Zusammenfassung.");
  await view.settled();
  assert.equal(view.calls.filter((c) => c.cmd === "nv_start").length, 1);
  await expectValue(async () => (await analyses()).length, (count) => count === 1, "still one analysis at the service");
});

test("the panel polls after the job's retryAfter", async (t) => {
  const { view, page } = await start(t, { serviceSettings: { retry_after: "30" }, clock: true });
  await openMail(page);
  await until(() => view.calls.some((c) => c.cmd === "nv_start" && c.answered), "the automatic start");
  await view.settled();
  await page.clock.runFor(29000);
  await view.settled();
  assert.equal(actions(view, "poll").length, 0, "not before 30 s");
  await page.clock.runFor(2000);
  await until(() => actions(view, "poll").length === 1, "the poll after 30 s");
});

test("a job view without retryAfter is polled after 2 s", async (t) => {
  const { host, view, page } = await start(t, {
    clock: true,
    fake: async (cmd, args) => {
      if (cmd !== "nv_start") return null;
      const answer = await host.invoke(cmd, args);
      if (answer.ok) delete answer.ok.retryAfter;
      return answer.err !== undefined ? { err: answer.err } : { ok: answer.ok };
    },
  });
  await openMail(page);
  await until(() => view.calls.some((c) => c.cmd === "nv_start" && c.answered), "the automatic start");
  await view.settled();
  await page.clock.runFor(1500);
  await view.settled();
  assert.equal(actions(view, "poll").length, 0);
  await page.clock.runFor(1000);
  await until(() => actions(view, "poll").length === 1, "the poll after 2 s");
});

test("a rate-limit sentence stops the polling until a click", async (t) => {
  let refuse = true;
  const { view, page } = await start(t, {
    clock: true,
    fake: async (cmd, args) => (cmd === "nv_action" && args.operation === "poll" && refuse ? { err: rateLimited } : null),
  });
  await openMail(page);
  await until(() => view.calls.some((c) => c.cmd === "nv_start" && c.answered), "the automatic start");
  await view.settled();
  await page.clock.runFor(2500);
  await until(() => actions(view, "poll").length === 1, "the first poll");
  await view.settled();
  await page.waitForFunction((text) => document.querySelector(".norvash-panel .nv-error")?.textContent === text, rateLimited);
  await page.clock.runFor(120000);
  await view.settled();
  assert.equal(actions(view, "poll").length, 1, "no polling after the refusal");
  refuse = false;
  await showDetails(page);
  await page.click('[data-nv="nv-poll"]');
  await until(() => actions(view, "poll").length === 2, "the poll the click asked for");
});

test("feedback and take-over send what the panel shows", async (t) => {
  const { view, page } = await start(t, {
    serviceSettings: { initial: "completed" },
    config: { automaticSummaries: false, knowledgeStorage: true },
  });
  await openMail(page);
  await showDetails(page);
  // Manual start without exclusion: the take-over is offered.
  await page.uncheck('.norvash-panel [name="nv-excluded"]');
  await page.click('[data-nv="nv-analyze"]');
  await page.waitForSelector(".norvash-panel .nv-summary");
  await showDetails(page);
  assert.equal(view.calls.find((c) => c.cmd === "nv_start").args.message.excludeFromKnowledge, false);

  await page.selectOption('.norvash-panel [name="nv-category"]', "");
  await page.click('[data-nv="nv-feedback"]');
  await until(() => actions(view, "feedback").some((c) => c.answered), "the feedback");
  assert.deepEqual(actions(view, "feedback")[0].args.payload, { categoryId: null });

  await showDetails(page);
  await page.fill('.norvash-panel [name="nv-expected-version"]', "  ");
  await page.click('[data-nv="nv-knowledge-summary"]');
  await until(() => actions(view, "knowledge").some((c) => c.answered), "the take-over");
  assert.deepEqual(actions(view, "knowledge")[0].args.payload, { mode: "summary" });
  await eventually(
    async () => {
      const sent = (await service.requests()).filter((r) => r.path.endsWith("/knowledge"));
      assert.equal(sent.length, 1);
      assert.deepEqual(sent[0].json, { mode: "summary" });
    },
    { what: "the take-over at the service" },
  );
});

test("delete is disabled while the analysis runs", async (t) => {
  const { view, page } = await start(t, { serviceSettings: { initial: "running", retry_after: "60" } });
  await openMail(page);
  await until(() => view.calls.some((c) => c.cmd === "nv_start" && c.answered), "the automatic start");
  await showDetails(page);
  await page.waitForSelector('[data-nv="nv-delete"]');
  await expectEnabled(page.locator('[data-nv="nv-delete"]'), false);
});

test("the settings dialog: at most 100 categories, customer mail only with storage, the core's sentences", async (t) => {
  const { view, page } = await start(t);
  await page.evaluate(() => import("./composer.js").then(({ norvash }) => norvash.configure()));
  await page.waitForSelector("#ai-dialog[open] #nv-form");
  // The key's form stands under its field, not only in the refusal at the bottom.
  await expectTextContent(
    page.locator('#nv-form label:has([name="apiKey"]) + .hint'),
    "Der Schlüssel beginnt mit nv_mail_, danach folgen 64 Hexadezimalzeichen (0–9, a–f).",
  );
  await page.evaluate(() => {
    for (let i = 0; i < 100; i += 1) document.getElementById("nv-add-category").click();
  });
  await expectCount(page.locator(".nv-category-row"), 100);

  await page.evaluate(() => {
    for (const row of [...document.querySelectorAll(".nv-category-row")].slice(2)) row.remove();
  });
  await page.uncheck('#nv-form [name="knowledgeStorage"]');
  await page.check('#nv-form [name="customerMailSync"]');
  await page.fill('#nv-form [name="apiKey"]', "kein-schluessel");
  await page.click('#nv-form button[type="submit"]');
  await until(() => view.calls.some((c) => c.cmd === "nv_configure" && c.answered), "the save");
  const saved = view.calls.find((c) => c.cmd === "nv_configure");
  assert.equal(saved.args.config.customerMailSync, false);
  assert.equal(saved.args.config.knowledgeStorage, false);
  await page.waitForFunction(() => document.getElementById("nv-error").textContent.length > 0);
  await expectTextContent(page.locator("#nv-error"), badKey);
  // The dialog stays open.
  await expectCount(page.locator("#ai-dialog[open]"), 1);
});

async function openReply(page) {
  await page.locator('.reader-actions [data-action="reply"]').click();
  await page.waitForSelector("#composer[open] .compose-body");
}

test("the composer suggestion fills the name and sends the current draft back", async (t) => {
  const { view, page } = await start(t, {
    serviceSettings: { initial: "completed", reply_draft: "Vielen Dank.\n\nViele Grüße\n[Ihr Name]" },
  });
  await openMail(page);
  await until(() => view.calls.some((c) => c.cmd === "nv_start" && c.answered), "the automatic start");
  await openReply(page);
  const preview = page.locator('.reply-suggestion[aria-label="Antwortvorschlag · Norvash"] .suggestion-preview');
  await preview.waitFor();
  await expectText(preview, /Viele Grüße\s+Alice Beispiel/);
  await page.fill(".compose-body", "Mein eigener Entwurf");
  await page.click('.suggestion-feedback button');
  await until(() => actions(view, "feedback").some((c) => c.answered), "the draft's feedback");
  assert.deepEqual(actions(view, "feedback")[0].args.payload, { replyDraft: "Mein eigener Entwurf" });
  await eventually(
    async () => {
      const sent = (await service.requests()).filter((r) => r.path.endsWith("/feedback"));
      assert.deepEqual(sent.at(-1).json, { replyDraft: "Mein eigener Entwurf" });
    },
    { what: "the draft at the service" },
  );
});

test("the composer suggestion polls after the job's retryAfter, not sooner", async (t) => {
  const { view, page } = await start(t, { serviceSettings: { retry_after: "30" }, config: { automaticSummaries: false }, clock: true });
  await openMail(page);
  await openReply(page);
  await until(() => view.calls.some((c) => c.cmd === "nv_start" && c.answered), "the composer's start");
  await view.settled();
  await page.clock.runFor(29000);
  await view.settled();
  assert.equal(actions(view, "poll").length, 0, "not before 30 s");
  await page.clock.runFor(2000);
  await view.settled();
  // The reader panel, which the suggestion hands its job, polls alongside.
  await until(() => actions(view, "poll").length >= 1, "the poll after 30 s");
});

// One opening draws the reader card more than once: the stored mail at once, again when its read
// receipt is answered. The panel outlives those draws, whether the service answers the start at
// once or only after the second draw: one panel, one start, the page's polls at the pace the
// service asks for, and the summary without a click. (The new-mail monitor polls this automatic
// analysis on its own schedule, so the service may see its polls between the page's.)
const retryAfter = 2;
for (const delay of [0, 0.3, 1]) {
  test(`one opening gives one panel and one poller, the service's first answer after ${delay} s`, async (t) => {
    const { host, view, page, account } = await start(t, { serviceSettings: { retry_after: String(retryAfter) } });
    await service.deliver("/api/mail/analyze", { delay });
    await storedMessage(host, account.id, "Angebot");
    await page.evaluate(() => {
      window.__panels = new Set();
      const seen = () => document.querySelectorAll(".norvash-panel").forEach((panel) => window.__panels.add(panel));
      new MutationObserver(seen).observe(document.body, { childList: true, subtree: true });
    });
    await row(page, "Angebot").locator(".message-link").click();
    await expectTextContent(page.locator(".norvash-panel .nv-summary"), "Zusammenfassung: Angebot");
    await expectCount(page.locator(".norvash-panel"), 1);
    await expectEvaluate(page, () => window.__panels.size, 1);

    await view.settled();
    await expectEvaluate(page, () => window.__panels.size, 1);
    assert.equal(view.calls.filter((c) => c.cmd === "nv_start").length, 1, "one start by the page");
    // One poller in the page: each of its polls waits the retryAfter its exchange before named.
    const exchanges = view.calls.filter((c) => c.cmd === "nv_start" || (c.cmd === "nv_action" && c.args.operation === "poll"));
    for (let i = 1; i < exchanges.length; i += 1) {
      const wait = exchanges[i - 1].answer?.retryAfter || 2;
      const gap = (exchanges[i].at - exchanges[i - 1].answeredAt) / 1000;
      assert.ok(gap >= wait - 0.05, `page poll ${i} ${gap.toFixed(3)} s after an answer asking for ${wait} s`);
    }
    const posted = await analyses();
    assert.equal(posted.length, 1, "one analysis at the service");
    const status = await host.invoke("nv_status", { messageId: posted[0].json.messageId, accountId: account.id });
    const id = status.ok.job.analysis.analysisId;
    const polls = (await service.requests()).filter((r) => r.method === "GET" && r.path === `/api/mail/analyses/${id}`);
    assert.ok(polls.length >= 2, "queued, running, completed");
  });
}
