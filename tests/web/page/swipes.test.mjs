// Swipe gestures on list rows against the real core and Dovecot: the default choices archive
// and mark read on the server, a mostly vertical move or a press at the window's edge starts
// nothing, a read-only team row refuses, and the summary action shows its dialog for each source
// of the summary while the mail stays unseen.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";

import { assertHygiene, eventually, expectAttribute, expectCount, expectText, expectValue, Host, openPage, until } from "../harness.mjs";
import { FakeAi, responsesAnswer } from "../fake-ai.mjs";
import { FakeNorvash } from "../fake-norvash.mjs";
import { FakeAccount, mailText } from "../peers.mjs";
import { appPassword, closeHost, connect, serverList, startWorld } from "../mail-fixture.mjs";

// One mailbox per test, since the swipes change what the server holds.
const users = { archive: "alice@example.test", vertical: "vera@example.test" };
// One mailbox per source of the summary swipe.
const summaryUser = (i) => `summary-${i}@example.test`;
const now = Date.now();
const subjects = ["Erste", "Zweite", "Dritte", "Vierte"];
const nvKey = "nv_mail_" + "00000002".repeat(8);
let world;
let service;
let ai;
let cloud;

// The summary swipe's sources, each with what its row sets up and what the dialog shows.
const aiOff = "KI-Funktionen sind ausgeschaltet. Du kannst sie unter Einstellungen → KI & Schreibstil aktivieren.";
const noSource =
  "Für Zusammenfassungen fehlt eine KI-Quelle. Bitte richte unter Einstellungen → KI & Schreibstil einen eigenen KI-Server, die KI deines Quiravelle-Kontos oder Norvash ein.";
const cloudEmail = "konto@example.test";
const cloudPassword = "Konto-Passwort-1";

// The mail input of the knowledge service's start for a full message record.
const analysisInput = (message) => ({
  sourceFolder: "INBOX",
  sourceId: message.id,
  expectedEmail: "",
  stableId: message.stableId,
  subject: message.subject,
  from: message.from.address,
  to: message.to.map((entry) => entry.address),
  receivedAt: message.date,
  text: message.body,
  excludeFromKnowledge: true,
});

async function configureKnowledge(host, serviceSettings) {
  await service.reset();
  await service.service({ retry_after: "2", ...serviceSettings });
  const stored = await host.invoke("nv_configure", {
    config: { apiKey: nvKey, categories: [{ id: "anfrage", name: "Anfrage", description: "" }], automaticSummaries: false, replyStyle: "neutral" },
    masterPassword: appPassword,
  });
  assert.equal(stored.err, undefined, stored.err);
}

const summarySources = [
  {
    name: "AI off",
    async prepare({ host }) {
      assert.equal((await host.invoke("ai_set_enabled", { enabled: false })).err, undefined);
    },
    shows: aiOff,
    error: true,
    asks: [],
  },
  {
    name: "a completed list summary",
    async prepare({ host, account }) {
      await configureKnowledge(host, { initial: "completed" });
      const inbox = await serverList(host, account.id);
      const id = inbox.messages.find((message) => message.subject === "Erste").id;
      const full = await host.invoke("mail_request", { accountId: account.id, operation: "get", payload: { folder: "INBOX", id } });
      assert.equal(full.err, undefined, full.err);
      const started = await host.invoke("nv_start", { accountId: account.id, message: analysisInput(full.ok) });
      assert.equal(started.ok?.analysis?.status, "completed", started.err);
    },
    // The list shows the summary before the swipe.
    async ready({ page }) {
      await expectText(row(page, "Erste").locator("[data-summary-id]"), "KI-Kurzfassung: Zusammenfassung: Erste");
    },
    shows: "Zusammenfassung: Erste",
    asks: [],
  },
  {
    name: "own AI",
    async prepare({ host }) {
      const configured = await host.invoke("ai_configure", {
        config: { baseUrl: ai.baseUrl, protocol: "responses", anonymous: false, apiKey: "sk-swipe-key", model: "gpt-test", examples: [] },
        masterPassword: "",
      });
      assert.equal(configured.err, undefined, configured.err);
      await ai.push({ body: responsesAnswer("Bob fragt nach dem ersten Termin.") });
    },
    shows: "Bob fragt nach dem ersten Termin.",
    asks: ["get", "ai_request"],
  },
  {
    name: "cloud AI",
    async prepare({ host }) {
      const login = await host.invoke("cloud_login", { url: cloud.baseUrl, email: cloudEmail, password: cloudPassword, register: false });
      assert.equal(login.err, undefined, login.err);
      assert.equal((await host.invoke("ai_managed_set", { enabled: true })).err, undefined);
    },
    shows: "Vielen Dank für Ihre Nachricht. Ich melde mich morgen.",
    asks: ["get", "cloud_managed_ai"],
  },
  {
    name: "knowledge service queued → completed",
    async prepare({ host }) {
      await configureKnowledge(host, { initial: "queued" });
    },
    // The dialog tells while it polls the queued analysis.
    waits: "Die KI erstellt die Zusammenfassung …",
    shows: "Zusammenfassung: Erste",
    asks: ["get", "nv_status", "nv_start", "nv_action"],
    async check({ view }) {
      const start = view.calls.find((call) => call.cmd === "nv_start");
      assert.equal("automatic" in start.args.message, false, "a start by the user");
      assert.equal(start.args.message.excludeFromKnowledge, true);
      // One analysis of the mail; its sorting into a mail kind follows as an analysis of its own.
      const sorting = (r) => r.headers.some(([name, value]) => name.toLowerCase() === "idempotency-key" && value.startsWith("tavolind-kind-"));
      const posted = (await service.requests()).filter((r) => r.method === "POST" && r.path === "/api/mail/analyze" && !sorting(r));
      assert.equal(posted.length, 1);
    },
  },
  { name: "none configured", shows: noSource, error: true, asks: ["get"] },
];

before(async () => {
  const inbox = (to) =>
    subjects.map((subject, i) =>
      mailText({ from: "Bob <bob@example.test>", to, subject, date: new Date(now - i * 60000), body: `Text ${i}`, id: `swipe-${i}` }),
    );
  world = await startWorld([...Object.values(users), ...summarySources.map((_, i) => summaryUser(i))].map((name) => ({ name, messages: inbox(name), folders: { Archive: [] } })));
  service = await FakeNorvash.start(world.ca);
  ai = await FakeAi.start(world.ca);
  cloud = await FakeAccount.start({ ca: world.ca });
  await cloud.control({ op: "account", email: cloudEmail, password: cloudPassword });
});

after(async () => {
  await cloud?.stop();
  await ai?.stop();
  await service?.stop();
  await world?.stop();
});

const row = (page, subject) => page.locator(".message-row", { has: page.locator(".message-subject", { hasText: subject }) });

// Drags from the middle of a row's link by dx, dy in ten steps, as a mouse does.
async function drag(page, target, dx, dy = 0) {
  const box = await target.locator("a.message-link").boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let step = 1; step <= 10; step += 1) await page.mouse.move(x + (dx * step) / 10, y + (dy * step) / 10);
  await page.mouse.up();
}

// Rows 300 px wide, so the threshold is its lower bound of 72 px.
async function narrowList(page) {
  await page.evaluate(() => {
    document.getElementById("mail-content").style.width = "300px";
  });
  await expectValue(async () => (await page.locator(".message-row").first().boundingBox()).width, (width) => width <= 300, "row width at most 300");
}

// Waits on the test's side: the page's clock may stand still, and with it the page's own polling.
const untilInPage = (page, check, what) => expectValue(() => page.evaluate(check), (value) => value === true, what);

// A row's inline transform, once it is `expected`.
const transform = (target, expected) =>
  expectValue(() => target.evaluate((element) => element.style.transform), (value) => value === expected, `transform ${expected}`);
// Whether a row is drawn as unread, once it is `unread`.
const unread = (target, expected) =>
  expectValue(() => target.evaluate((element) => element.classList.contains("unread")), (value) => value === expected, `unread ${expected}`);

const pageState = (page) =>
  page.evaluate(async () => {
    const { state } = await import("/app.js");
    return { open: state.open?.subject ?? null, busy: state.busy };
  });

test("the default swipes archive to the left and mark read to the right, on the server", async (t) => {
  const user = users.archive;
  const host = await world.startHost("data-default");
  t.after(() => closeHost(host));
  const account = await connect(host, world, user);
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 4);
  await narrowList(page);

  // While dragging, the wrapper shows what letting go does.
  const first = row(page, "Erste");
  const box = await first.locator("a.message-link").boundingBox();
  await page.mouse.move(box.x + 150, box.y + box.height / 2);
  await page.mouse.down();
  for (let step = 1; step <= 5; step += 1) await page.mouse.move(box.x + 150 - step * 10, box.y + box.height / 2);
  const shell = page.locator(".swipe-shell", { has: first });
  await expectAttribute(shell, "class", /\bswiping\b/);
  // Read once the row is swiping, so the missing mark means the threshold is not reached.
  assert.doesNotMatch(await shell.getAttribute("class"), /swipe-ready/, "50 px are below the threshold");
  await expectText(shell.locator(".swipe-hint"), "Archivieren");
  for (let step = 6; step <= 10; step += 1) await page.mouse.move(box.x + 150 - step * 10, box.y + box.height / 2);
  await expectAttribute(shell, "class", /swipe-ready/);
  await expectAttribute(shell, "data-swipe-direction", "left");
  await expectAttribute(shell, "data-swipe-action", "archive");
  await transform(first, "translateX(-100px)");
  await page.mouse.up();

  await page.waitForFunction(() => document.getElementById("toast").textContent === "Nachricht archiviert.");
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 3);
  assert.equal((await pageState(page)).open, null, "letting go does not open the row");
  await eventually(async () => {
    const archived = await serverList(host, account.id, "Archive");
    assert.deepEqual(archived.messages.map((message) => message.subject), ["Erste"]);
  }, { what: "the archive on the server" });

  // To the right: an unread row becomes read, first on the page, then on the server.
  await unread(row(page, "Zweite"), true);
  await drag(page, row(page, "Zweite"), 100);
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Als gelesen markiert.");
  await unread(row(page, "Zweite"), false);
  await eventually(async () => {
    const inbox = await serverList(host, account.id);
    assert.equal(inbox.messages.find((message) => message.subject === "Zweite").read, true);
    assert.equal(inbox.messages.find((message) => message.subject === "Dritte").read, false);
  }, { what: "the read flags on the server" });

  // A row moves at most 160 px however far it is dragged.
  const third = row(page, "Dritte");
  const thirdBox = await third.locator("a.message-link").boundingBox();
  const startX = thirdBox.x + thirdBox.width - 10;
  await page.mouse.move(startX, thirdBox.y + 20);
  await page.mouse.down();
  for (let step = 1; step <= 10; step += 1) await page.mouse.move(startX - step * 25, thirdBox.y + 20);
  await transform(third, "translateX(-160px)");
  // Leaving the window resets the gesture without running it.
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await transform(third, "");
  assert.equal(await page.locator(".swipe-hint").count(), 0);
  await page.mouse.up();
  // A move the release had started would be asked and answered before this comes back.
  await view.settled();
  assert.equal(await page.locator(".message-row").count(), 3);
  await assertHygiene(view, [user]);
});

test("a vertical move starts nothing and keeps the next click from opening; a press at the edge opens", async (t) => {
  const host = await world.startHost("data-vertical");
  t.after(() => closeHost(host));
  await connect(host, world, users.vertical);
  // The page's own clock stands still, so the click suppression lasts until the test moves it.
  const view = await openPage(host, "/", { clock: true });
  t.after(() => view.close());
  const { page } = view;
  await untilInPage(page, () => document.querySelectorAll(".message-row").length === 4, "the rows");
  await narrowList(page);

  await drag(page, row(page, "Erste"), 5, 40);
  // The round trip comes back after the page has taken the moves in.
  await view.settled();
  assert.equal(await page.locator(".swiping, .swipe-hint").count(), 0);
  await row(page, "Erste").locator("a.message-link").click();
  // An opening the click had started would be asked and answered before this comes back.
  await view.settled();
  assert.deepEqual(await pageState(page), { open: null, busy: false }, "the click within a second is swallowed");
  await page.clock.runFor(1001);
  await row(page, "Erste").locator("a.message-link").click();
  await untilInPage(page, async () => (await import("/app.js")).state.open?.subject === "Erste", "the first row open");
  await page.click('[data-reader="back"]');
  await untilInPage(page, () => document.querySelectorAll(".message-row").length === 4, "the list again");

  // A press within 24 px of the window's edge starts no gesture; the tap opens the row.
  const moved = await row(page, "Zweite").locator("a.message-link").evaluate((link) => {
    const at = (type, x) =>
      link.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 7, isPrimary: true, button: 0, clientX: x, clientY: 10 }));
    at("pointerdown", 10);
    at("pointermove", 60);
    at("pointermove", 140);
    const shifted = link.closest(".message-row").style.transform;
    at("pointerup", 140);
    return shifted;
  });
  assert.equal(moved, "");
  // A right swipe the release had started would be asked and answered before this comes back.
  await view.settled();
  assert.equal(await page.locator(".swiping, .swipe-hint").count(), 0);
  assert.equal(await row(page, "Zweite").evaluate((element) => element.classList.contains("unread")), true);
  await row(page, "Zweite").locator("a.message-link").click();
  await untilInPage(page, async () => (await import("/app.js")).state.open?.subject === "Zweite", "the second row open");
});

// The "summary" swipe, one row per source of the summary: what the dialog shows, and the mail
// unseen on the server afterwards.
summarySources.forEach((source, index) => {
  test(`the summary swipe with ${source.name}`, async (t) => {
    const user = summaryUser(index);
    const host = await Host.start({
      dataDir: path.join(world.dir, `data-summary-${index}`),
      extraArgs: ["--extra-root", world.ca.certPath, ...service.hostFlags],
    });
    t.after(() => closeHost(host));
    const account = await connect(host, world, user);
    const patched = await host.invoke("app_request", { operation: "profile_preferences", payload: { patch: { swipeLeft: "summary" } } });
    assert.equal(patched.ok.swipeLeft, "summary");
    await source.prepare?.({ host, account });
    const view = await openPage(host);
    t.after(() => view.close());
    const { page } = view;
    await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 4);
    await page.waitForFunction(() => localStorage.getItem("quiravelle-swipes-v1") === '{"left":"summary","right":"toggleRead"}');
    // The dialog goes by the AI switches the core reported.
    await until(() => view.calls.some((call) => call.cmd === "ai_preferences" && call.answered), "the AI switches");
    await view.settled();
    await source.ready?.({ page });
    await narrowList(page);

    const before = view.calls.length;
    await drag(page, row(page, "Erste"), -100);
    const dialog = page.locator("dialog.swipe-summary-dialog[open]");
    await expectAttribute(dialog, "aria-label", "Zusammenfassung");
    await expectText(dialog.locator("h2"), "Zusammenfassung");
    await expectText(dialog.locator("strong"), "Erste");
    await expectText(dialog.locator(".hint"), "Die Nachricht bleibt beim Einblenden ungelesen, wenn sie vorher ungelesen war.");
    const body = dialog.locator(".swipe-summary-body");
    if (source.waits) await expectText(body, source.waits);
    await expectText(body, source.shows);
    await expectAttribute(body, "class", source.error ? /\bform-error\b/ : (value) => !/\bform-error\b/.test(value));

    // Every call the page made is answered before the server is asked, so a late flag would show.
    await view.settled();
    await expectCount(page.locator("#toast.error:not([hidden])"), 0);
    await expectValue(() => pageState(page), (state) => state.open === null, "the swipe opens nothing");
    const asked = view.calls
      .slice(before)
      .map((call) => (call.cmd === "mail_request" ? call.args.operation : call.cmd))
      .filter((name) => ["get", "flags", "nv_status", "nv_start", "nv_action", "ai_request", "cloud_managed_ai"].includes(name));
    assert.deepEqual([...new Set(asked)], source.asks);
    await source.check?.({ view });
    const inbox = await serverList(host, account.id);
    assert.equal(inbox.messages.find((message) => message.subject === "Erste").read, false, "no \\Seen on the server");

    await dialog.getByRole("button", { name: "Zusammenfassung schließen" }).click();
    await expectCount(page.locator("dialog.swipe-summary-dialog"), 0);
    const stored = await host.invoke("app_request", { operation: "profile_preferences", payload: {} });
    assert.equal(stored.ok.swipeLeft, "summary");
    await assertHygiene(view, [user]);
  });
});

test("a row of a read-only team mailbox refuses every swipe action", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const team = { id: "team:lesen", name: "Lesestube", email: "lesen@example.test", role: "read", shared: true };
  const message = {
    id: "7:1",
    folder: "INBOX",
    from: { name: "Bob", address: "bob@example.test" },
    to: [{ name: "", address: team.email }],
    cc: [],
    replyTo: [],
    subject: "Nur lesen",
    date: new Date(now).toISOString(),
    read: false,
    starred: false,
    body: "Text",
    attachments: [],
  };
  const answers = {
    folders: [
      { path: "INBOX", name: "Posteingang", type: "inbox", unread: 1, unreadKnown: true },
      { path: "Archive", name: "Archiv", type: "archive", unread: 0, unreadKnown: true },
    ],
    list: { messages: [message], total: 1, next: null, validity: 7, completeLoaded: true },
    cached: { value: null },
  };
  const view = await openPage(host, "/", {
    fake: (cmd, args) => {
      if (cmd !== "cloud_team") return undefined;
      if (args.payload?.operation === "list") return { ok: [team] };
      if (args.payload?.operation === "mail" && answers[args.payload.mailOperation]) return { ok: answers[args.payload.mailOperation] };
      return { err: "Diese Aktion ist im Test nicht vorgesehen." };
    },
  });
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 1);
  await narrowList(page);

  for (const dx of [-100, 100]) {
    await page.evaluate(() => {
      document.getElementById("toast").textContent = "";
    });
    await drag(page, row(page, "Nur lesen"), dx);
    await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
    await expectText(page.locator("#toast"), "Du hast für dieses gemeinsame Postfach nur Leserechte.");
  }
  const mailOperations = view.calls.filter((call) => call.cmd === "cloud_team").map((call) => call.args.payload.mailOperation);
  assert.ok(!mailOperations.includes("move") && !mailOperations.includes("flags"), mailOperations.join(","));
  assert.equal(await row(page, "Nur lesen").evaluate((element) => element.classList.contains("unread")), true);
  await assertHygiene(view);
});
