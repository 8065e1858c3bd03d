// The reader and the message actions against the real core and Dovecot: the read receipt
// reaches the server, the unread view keeps what was just read, archive and trash move on the
// server, and the quoted history is folded away.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { assertHygiene, eventually, expectCount, expectText, expectTextContent, expectValue, openPage, until } from "../harness.mjs";
import { mailText } from "../peers.mjs";
import { closeHost, connect, serverList, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";
const now = Date.now();
const reply = [
  "Passt mir gut.",
  "",
  "Am 3. März 2025 um 10:00 schrieb Bob <bob@example.test>:",
  "> Wollen wir uns Montag treffen?",
  "> Gruß Bob",
].join("\n");

let world;

before(async () => {
  const mail = (subject, minutes, body = `Text zu ${subject}`) =>
    mailText({ from: "Bob Beispiel <bob@example.test>", to: user, subject, date: new Date(now - minutes * 60000), body, id: subject.replace(/\W/g, "") });
  world = await startWorld([
    {
      name: user,
      messages: [mail("Erste", 1, reply), mail("Zweite", 2), mail("Dritte", 3), mail("Vierte", 4), mail("Fünfte", 5)],
      folders: { Archive: [], Trash: [] },
    },
  ]);
});

after(async () => {
  await world?.stop();
});

const row = (page, subject) => page.locator(".message-row", { has: page.locator(".message-subject", { hasText: subject }) });
// Waits for the list heading to read `expected`; one that never does fails with what it reads.
const headingLine = (page, expected) => expectText(page.locator("#mail-heading .heading-line"), expected);
const toast = (page, text) => page.waitForFunction((expected) => document.getElementById("toast").textContent === expected, text);
const seen = async (host, accountId, subject, folder = "INBOX") =>
  (await serverList(host, accountId, folder)).messages.find((message) => message.subject === subject);
// The server's read flag of a message, once it is `read`.
const serverRead = (host, accountId, subject, read) =>
  expectValue(async () => (await seen(host, accountId, subject))?.read, (value) => value === read, `${subject} read ${read} on the server`);
// Whether a row is drawn as unread, once it is `unread`.
const rowUnread = (page, subject, unread) =>
  expectValue(() => row(page, subject).evaluate((node) => node.classList.contains("unread")), (value) => value === unread, `${subject} unread ${unread}`);

test("reading, the unread view, archive and trash", async (t) => {
  const host = await world.startHost();
  t.after(() => closeHost(host));
  const account = await connect(host, world, user);
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 5);

  // Opening an unread message: the page itself sets \Seen on the server.
  await row(page, "Erste").locator(".message-link").click();
  await page.waitForSelector(".reader-card");
  await expectValue(() => page.title(), (title) => title === "Quiravelle – Erste", "the tab title");
  await expectText(page.locator(".reader-subject"), /^Erste/);
  await until(() => view.calls.some((call) => call.args?.operation === "flags"), "the read receipt");
  assert.deepEqual(view.calls.find((call) => call.args?.operation === "flags").args.payload.read, true);
  await page.waitForFunction(() => !document.querySelector(".reader-subject .badge"));
  await serverRead(host, account.id, "Erste", true);
  assert.equal(view.calls.filter((call) => call.args?.operation === "get").length <= 1, true);

  // Its text without the quoted history, which is folded.
  await expectText(page.locator(".reader-body"), (text) => text.includes("Passt mir gut."));
  const history = page.locator(".quoted-history");
  await expectCount(history, 1);
  await expectText(history.locator("summary"), "Zitierten Verlauf anzeigen");
  await expectValue(() => history.evaluate((details) => details.open), (open) => open === false, "the history folded");
  await expectTextContent(history.locator(".quoted-text"), /^Am 3\. März 2025 um 10:00 schrieb Bob/);

  // Back in the list the row is read; the unread view keeps a row read there until refresh.
  await page.click('[data-reader="back"]');
  await page.waitForSelector(".message-list");
  await rowUnread(page, "Erste", false);
  await page.click('#folders [data-unread="true"]');
  await page.waitForFunction(() => document.querySelector("#mail-heading h1")?.textContent === "Ungelesen.");
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 4);
  // The heading is drawn once before the load with the inbox's old total; the loaded one follows.
  await headingLine(page, "4 ungelesene Nachrichten · PosteingangDirekt verbunden");
  await row(page, "Zweite").locator(".message-link").click();
  await page.waitForSelector(".reader-card");
  await until(() => view.calls.filter((call) => call.args?.operation === "flags").length === 2, "the second receipt");
  await page.click('[data-reader="back"]');
  await page.waitForSelector(".message-list");
  // The note says the page has kept the row it just read: count the rows once it is there.
  await expectText(
    page.locator(".read-retention-note"),
    "Gerade gelesene Mails bleiben bis zum Aktualisieren oder Verlassen dieser Ansicht sichtbar.",
  );
  await until(() => view.calls.filter((call) => call.args?.operation === "flags").every((call) => call.answered), "the receipts' answers");
  await view.settled();
  // The row just read stays listed.
  await expectCount(page.locator(".message-row"), 4);
  await page.click('[data-action="refresh"]');
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 3);
  assert.equal(await page.locator(".read-retention-note").count(), 0);
  assert.equal(await row(page, "Zweite").count(), 0);

  // Marking unread from the row applies at once and on the server.
  await page.click('#folders [data-path="INBOX"]');
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 5);
  await row(page, "Zweite").locator("[data-mark-unread]").click();
  await toast(page, "Als ungelesen markiert.");
  await rowUnread(page, "Zweite", true);
  await serverRead(host, account.id, "Zweite", false);

  // Archive from the reader, trash from the selection: the server moves, the toasts say so.
  await row(page, "Dritte").locator(".message-link").click();
  await page.waitForSelector(".reader-card");
  await page.locator('.reader-actions [data-action="archive"]').click();
  await toast(page, "Nachricht archiviert.");
  await page.waitForSelector(".message-list");
  await expectCount(row(page, "Dritte"), 0);
  await eventually(async () => {
    assert.ok(await seen(host, account.id, "Dritte", "Archive"), "in the archive on the server");
    assert.equal(await seen(host, account.id, "Dritte"), undefined);
  }, { what: "the archived message on the server" });

  await row(page, "Vierte").locator(".row-select").check();
  await row(page, "Fünfte").locator(".row-select").check();
  await expectText(page.locator(".selection-count"), "2 ausgewählt");
  await page.click('.toolbar-actions [data-action="trash"]');
  await toast(page, "In den Papierkorb verschoben.");
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 2);
  await eventually(async () => {
    const trash = await serverList(host, account.id, "Trash");
    assert.deepEqual(trash.messages.map((message) => message.subject).sort(), ["Fünfte", "Vierte"]);
  }, { what: "the trash on the server" });
  await expectText(page.locator("#mail-heading .heading-line"), "2 Nachrichten · 1 ungelesenDirekt verbunden");

  // From the archive itself nothing moves.
  await page.click('#folders .folder-button:has-text("Archiv")');
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 1);
  await row(page, "Dritte").locator(".row-select").check();
  const moves = view.calls.filter((call) => call.args?.operation === "move").length;
  await page.click('.toolbar-actions [data-action="archive"]');
  await toast(page, "Die Nachricht liegt bereits in diesem Ordner.");
  // The toast is the page's answer to the press: a move it had asked for would be listed by now.
  assert.equal(view.calls.filter((call) => call.args?.operation === "move").length, moves);
  await assertHygiene(view, [user]);
});
