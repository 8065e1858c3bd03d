// The mail list against the real core and Dovecot: counts and pager texts of a big inbox,
// loading further rows, the saved view across a reload, and hostile mail texts as plain text.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { assertHygiene, eventually, expectCount, expectEnabled, expectEvaluate, expectText, expectValue, openPage, until } from "../harness.mjs";
import { mailText } from "../peers.mjs";
import { closeHost, connect, listCalls, seedMessages, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";
// A small mailbox whose folders hold none, one and two messages.
const counted = "bea@example.test";
const now = Date.now();

// Mail texts that try to break out of their places.
const hostile = {
  markup: '<img src=x onerror="window.hacked=1"><b>fett</b>',
  long: "Sehr langer Betreff ".repeat(60),
  control: "Steuer\u0007zeichen\u001b[31m rot",
  rtl: "Rechnung \u202Egpj.exe\u202C bitte öffnen",
};
const hostileFolder = "<img src=x onerror=self['hacked']=2>";

let world;

before(async () => {
  const messages = seedMessages(250, { to: user, start: now - 3600000 });
  messages.push(
    mailText({ from: '"<script>window.hacked=3</script>" <evil@example.test>', to: user, subject: hostile.markup, date: new Date(now - 1000), body: "a", id: "h1" }),
    mailText({ from: `"${"Langer Name ".repeat(40)}" <long@example.test>`, to: user, subject: hostile.long, date: new Date(now - 2000), body: "b", id: "h2" }),
    mailText({ from: "Steuer <control@example.test>", to: user, subject: hostile.control, date: new Date(now - 3000), body: "c", id: "h3" }),
    mailText({ from: '"\u202Eevil\u202C Name" <rtl@example.test>', to: user, subject: hostile.rtl, date: new Date(now - 4000), body: "d", id: "h4" }),
  );
  const small = (subject, minutes) => mailText({ from: "Bob <bob@example.test>", to: counted, subject, date: new Date(now - minutes * 60000), body: subject, id: subject });
  world = await startWorld([
    { name: user, messages, folders: { Archive: [], [hostileFolder]: [] } },
    { name: counted, messages: [small("eins", 1)], folders: { Leer: [], Zwei: [small("zwei-a", 2), small("zwei-b", 3)] } },
  ]);
});

after(async () => {
  await world?.stop();
});

const heading = (page, expected) => expectText(page.locator("#mail-heading .heading-line"), expected);
const pager = (page, expected) => expectText(page.locator(".pager-text"), expected);

test("a big inbox: counts, pages, further rows, and the saved view after a reload", async (t) => {
  const host = await world.startHost();
  t.after(() => closeHost(host));
  const account = await connect(host, world, user);
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;

  // The core lists 100 rows a time; the page shows 30 of them per page.
  await page.waitForFunction(() => document.querySelector(".pager-text")?.textContent === "1–30 von 100");
  await heading(page, "254 Nachrichten · 100 ungelesen geladenDirekt verbunden");
  await expectCount(page.locator(".message-row"), 30);
  await expectText(page.locator('.filter-tab[data-filter="unread"]'), "Ungelesen 100");
  await expectEnabled(page.locator('[data-action="previous"]'), false);

  await page.click('[data-action="following"]');
  await pager(page, "31–60 von 100");
  await expectEnabled(page.locator('[data-action="previous"]'), true);

  await page.click('[data-action="more"]');
  await page.waitForFunction(() => document.querySelector(".pager-text")?.textContent === "31–60 von 200");
  await heading(page, "254 Nachrichten · 200 ungelesen geladenDirekt verbunden");
  const more = listCalls(view).at(-1).args.payload;
  assert.equal(typeof more.cursor, "string", "the next page goes through the cursor");
  await page.click('[data-action="more"]');
  await page.waitForFunction(() => document.querySelector(".pager-text")?.textContent === "31–60 von 254");
  await heading(page, "254 Nachrichten · 254 ungelesenDirekt verbunden");
  // Read once the last page is drawn, so the missing button means everything is loaded.
  assert.equal(await page.locator('[data-action="more"]').count(), 0, "everything is loaded");

  // The view is saved for this device, coalesced, and holds no mail.
  await until(() => view.calls.some((call) => call.args?.operation === "mail_view" && call.args.payload.view?.page === 1), "the saved view");
  const saved = view.calls.filter((call) => call.args?.operation === "mail_view" && call.args.payload.view).at(-1).args.payload;
  assert.match(saved.deviceId, /^[0-9a-f-]{36}$/);
  assert.deepEqual(
    { ...saved.view, scroll: 0, anchor: "" },
    { accountId: account.id, folder: "INBOX", unreadOnly: false, query: "", filter: "all", kindFilter: "all", page: 1, scroll: 0, anchor: "" },
  );

  await page.click('.filter-tab[data-filter="starred"]');
  await pager(page, "0 Nachrichten");
  await expectText(page.locator(".empty-state strong"), "Hier ist noch Platz.");
  await page.click('.filter-tab[data-filter="all"]');
  const saves = () => view.calls.filter((call) => call.args?.operation === "mail_view" && call.args.payload.view);
  await until(() => saves().at(-1).args.payload.view.page === 0, "the first page saved");
  const count = saves().length;
  await page.click('[data-action="following"]');
  await until(() => saves().length > count && saves().at(-1).args.payload.view.page === 1, "the second page saved");
  await page.reload();
  await page.waitForFunction(() => document.querySelector(".pager-text")?.textContent === "31–60 von 100");
  await expectValue(() => page.title(), (title) => title === "Quiravelle – Posteingang", "the tab title");
  await assertHygiene(view, [user]);
});

test("hostile subjects, names and folder names stay plain text and keep the layout", async (t) => {
  const host = await world.startHost("data-hostile");
  t.after(() => closeHost(host));
  await connect(host, world, user);
  const view = await openPage(host, "/", { viewport: { width: 1100, height: 900 } });
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 30);

  await eventually(async () => {
    const subjects = await page.locator(".message-subject").allInnerTexts();
    assert.ok(subjects.includes(hostile.markup), "markup is shown as its text");
    assert.ok(subjects.some((subject) => subject.startsWith("Sehr langer Betreff Sehr langer")), "the long subject");
    assert.ok(subjects.some((subject) => subject.includes("zeichen") && subject.includes("rot")), "the control characters' subject");
    assert.ok(subjects.some((subject) => subject.includes("gpj.exe")), "the direction override's subject");
    assert.ok((await page.locator(".message-sender").allInnerTexts()).includes("<script>window.hacked=3</script>"));
  }, { what: "the hostile rows" });
  await page.waitForFunction(() => document.querySelectorAll("#folders .folder-button").length === 4);
  await eventually(async () => {
    const folders = await page.locator("#folders .folder-name").allInnerTexts();
    assert.ok(folders.includes(hostileFolder), folders.join("|"));
  }, { what: "the hostile folder" });
  // Rows and folders are drawn by now, so nothing of their texts became markup.
  assert.equal(await page.locator("#mail-content img, #mail-content b, #mail-content script, #folders img").count(), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);

  // Every row keeps one line's height inside the list; nothing scrolls sideways.
  await eventually(async () => {
    const layout = await page.evaluate(() => {
      const list = document.querySelector(".message-list").getBoundingClientRect();
      const rows = [...document.querySelectorAll(".message-row")].map((row) => row.getBoundingClientRect());
      const dates = [...document.querySelectorAll(".message-date")].map((date) => date.getBoundingClientRect());
      const sidebar = document.getElementById("sidebar").getBoundingClientRect();
      const buttons = [...document.querySelectorAll("#folders .folder-button")].map((button) => button.getBoundingClientRect());
      return {
        sideways: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        heights: [...new Set(rows.map((row) => Math.round(row.height)))],
        inside: rows.every((row) => row.left >= list.left - 1 && row.right <= list.right + 1),
        dates: dates.every((date) => date.right <= list.right + 1 && date.left > list.left + list.width / 2),
        folders: buttons.every((button) => button.right <= sidebar.right + 1 && button.height < 60),
        folderBoxes: JSON.stringify({ sidebar, buttons }),
      };
    });
    assert.equal(layout.sideways, 0, "no sideways scrolling");
    assert.equal(layout.heights.length, 1, `one row height: ${layout.heights}`);
    assert.ok(layout.inside, "rows stay inside the list");
    assert.ok(layout.dates, "dates stay at the right edge");
    assert.ok(layout.folders, "folder buttons stay inside the sidebar " + layout.folderBoxes);
  }, { what: "the layout" });

  // The direction override inside a subject does not reach the date of its row.
  await expectEvaluate(page, () => {
    const subject = [...document.querySelectorAll(".message-subject")].find((node) => node.textContent.includes("\u202E"));
    return getComputedStyle(subject).unicodeBidi;
  }, "isolate");

  // The reader shows the same texts as text.
  await page.locator(".message-link", { has: page.locator(".message-sender", { hasText: "<script>" }) }).click();
  await page.waitForSelector(".reader-card");
  await expectValue(() => page.title(), (title) => title === "Quiravelle – " + hostile.markup, "the reader's tab title");
  await expectText(page.locator(".reader-subject"), (text) => text.startsWith(hostile.markup));
  await expectText(page.locator(".reader-sender-name"), "<script>window.hacked=3</script>");
  assert.equal(await page.locator("#mail-content img, #mail-content b, #mail-content script").count(), 0);
  await page.click('[data-reader="back"]');
  await page.waitForSelector(".message-list");

  // The tab title takes the folder's title, never a subject.
  await page.click(`#folders .folder-button[data-path="${hostileFolder}"]`);
  await page.waitForFunction((name) => document.querySelector("#mail-heading h1")?.textContent === name + ".", hostileFolder);
  await expectValue(() => page.title(), (title) => title === "Quiravelle – " + hostileFolder, "the folder's tab title");
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  await assertHygiene(view, [user]);
});

test("the heading counts none, one and two messages", async (t) => {
  const host = await world.startHost("data-counts");
  t.after(() => closeHost(host));
  await connect(host, world, counted);
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await heading(page, "1 Nachricht · 1 ungelesenDirekt verbunden");
  for (const [folder, line] of [
    ["Leer", "0 Nachrichten"],
    ["Zwei", "2 Nachrichten · 2 ungelesen"],
    ["INBOX", "1 Nachricht · 1 ungelesen"],
  ]) {
    await page.click(`#folders .folder-button[data-path="${folder}"]`);
    await heading(page, line + "Direkt verbunden");
  }
  await page.click('#folders .folder-button[data-unread="true"]');
  await heading(page, "1 ungelesene Nachricht · PosteingangDirekt verbunden");
  await assertHygiene(view, [counted]);
});

// A host of its own with the inbox's first page drawn.
async function openInbox(t, name) {
  const host = await world.startHost(name);
  t.after(() => closeHost(host));
  await connect(host, world, user);
  const view = await openPage(host);
  t.after(() => view.close());
  await view.page.waitForFunction(() => document.querySelectorAll(".message-row").length === 30);
  return view;
}

test("a folder pressed while the folder list is drawn anew opens on release", async (t) => {
  const view = await openInbox(t, "data-press");
  const { page } = view;

  // A refresh that redraws the page between the press and the release, as the folder counts
  // coming in after a save do.
  await page.hover('#folders .folder-button[data-path="Archive"]');
  await page.mouse.down();
  await page.evaluate(() => import("./page-state.js").then((module) => module.render()));
  await page.mouse.up();
  await page.waitForFunction(
    () => document.querySelector(".folder-button.active")?.dataset.path === "Archive" && !document.querySelector(".message-row"),
  );
  await assertHygiene(view, [user]);
});

test("a message pressed while the list is drawn anew opens on release, and the redraw follows", async (t) => {
  const view = await openInbox(t, "row-press");
  const { page } = view;

  // A poll answer that redraws the list between the press and the release.
  const third = page.locator(".message-link").nth(2);
  const subject = await third.locator(".message-subject").innerText();
  await third.hover();
  await page.mouse.down();
  await page.evaluate(() => {
    document.querySelector(".list-footer").dataset.mark = "before";
    return import("./page-state.js").then((module) => module.render());
  });
  // Nothing is drawn while the row is held.
  assert.equal(await page.locator('.list-footer[data-mark="before"]').count(), 1);
  await page.mouse.up();
  await page.waitForSelector(".reader-card");
  await expectText(page.locator(".reader-subject"), (text) => text.startsWith(subject));

  // A press that is let go without a click still gets the redraw it held back.
  await page.click('[data-reader="back"]');
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 30);
  await page.locator(".list-footer").hover();
  await page.mouse.down();
  await page.evaluate(() => {
    document.querySelector(".list-footer").dataset.mark = "held";
    return import("./page-state.js").then((module) => module.render());
  });
  await page.mouse.up();
  await page.waitForFunction(() => !document.querySelector('.list-footer[data-mark="held"]'));
  await assertHygiene(view, [user]);
});
