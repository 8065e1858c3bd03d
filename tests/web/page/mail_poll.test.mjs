// Inbox polling on the page's own clock (Playwright's clock API): manual-only mode, new mail
// delivered into Dovecot after one interval, a check that finds nothing new, and a failed check
// with the server stopped.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  expectCount,
  expectEvaluate,
  expectText,
  expectTextContent,
  expectValue,
  expectVisible,
  openPage,
  recordMutations,
  until,
} from "../harness.mjs";
import { mailText } from "../peers.mjs";
import { closeHost, connect, listCalls, savePreferences, seedMessages, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";
// A mailbox of its own for the check that finds nothing new.
const quiet = "bea@example.test";

let world;

before(async () => {
  world = await startWorld([
    { name: user, messages: seedMessages(3, { to: user }) },
    { name: quiet, messages: seedMessages(3, { to: quiet }) },
  ]);
});

after(async () => {
  await world?.stop();
});

const statusText = (page, expected) => expectText(page.locator("#mail-refresh-text"), expected);

test("pollSeconds 0: manual only, no list request from ticks or focus, the button still works", async (t) => {
  const host = await world.startHost("data-manual");
  t.after(() => closeHost(host));
  await connect(host, world, user);
  await savePreferences(host, { pollSeconds: 0 });
  const view = await openPage(host, "/", { clock: true });
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 3);
  await page.waitForFunction(() => document.getElementById("mail-refresh-text").textContent.startsWith("Nur manueller Abruf"));
  await statusText(page, /^Nur manueller Abruf · Letzter Abruf \d\d:\d\d:\d\d$/);

  const before = listCalls(view).length;
  await page.clock.runFor(5 * 60 * 1000);
  await page.evaluate(() => {
    window.dispatchEvent(new Event("focus"));
    window.dispatchEvent(new Event("online"));
  });
  await page.clock.runFor(2000);
  // A check the ticks had started would be asked before this round trip comes back.
  await view.settled();
  assert.equal(listCalls(view).length, before, "neither ticks nor resume triggers list");

  await page.click("#mail-refresh-now");
  await until(() => listCalls(view).length === before + 1, "the manual check");
  await page.waitForFunction(() => !document.getElementById("mail-refresh-now").disabled);
  await assertHygiene(view, [user]);
});

test("a check that finds the same rows writes only the status line; new mail is drawn", async (t) => {
  const host = await world.startHost("data-same");
  t.after(() => closeHost(host));
  await connect(host, world, quiet);
  const view = await openPage(host, "/", { clock: true });
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 3);
  await statusText(page, /^Abruf alle 30 Sekunden · Letzter Abruf \d\d:\d\d:\d\d$/);
  // A first check brings what the start did not have yet (the live folder counts, the sync's
  // status line); the second one finds nothing new.
  await page.clock.runFor(31000);
  await view.settled();
  await expectText(page.locator('#folders .folder-button[data-unread="true"] .counter'), "3");
  await expectTextContent(page.locator("#cloud-sync-status"), "Nur auf diesem Gerät · Für den Abgleich bei Quiravelle anmelden");
  await view.settled();
  const shown = await page.locator("#mail-refresh-text").textContent();
  // The whole document, title included.
  await recordMutations(page, "page");

  const before = listCalls(view).length;
  await page.clock.runFor(31000);
  await until(() => listCalls(view).length > before, "the check");
  await statusText(page, (line) => /^Abruf alle 30 Sekunden · Letzter Abruf /.test(line) && line !== shown);
  // Behind the check's answers (list and folders) and the summaries, sync and calendar ticks
  // of the same 31 s.
  await view.settled();
  const statusLine = new Set(["mail-refresh-status", "mail-refresh-text", "mail-refresh-now"]);
  await expectEvaluate(
    page,
    (lines) => window.__qvMutations.page.filter((change) => !lines.includes(change.id)),
    [],
    undefined,
    [...statusLine],
  );
  await expectEvaluate(page, () => window.__qvMutations.page.some((change) => change.id === "mail-refresh-text"), true);

  await world.dovecot.deliver(
    quiet,
    mailText({ from: "Erik <erik@example.test>", to: quiet, subject: "Noch neuer", date: new Date(), body: "Hallo", id: "fresher" }),
  );
  await page.clock.runFor(31000);
  await page.waitForFunction(() => [...document.querySelectorAll(".message-subject")].some((node) => node.textContent === "Noch neuer"));
  await expectCount(page.locator(".message-row"), 4);
  await expectText(page.locator("#mail-heading .heading-line"), "4 Nachrichten · 4 ungelesenDirekt verbunden");
  await expectText(page.locator('#folders .folder-button[data-unread="true"] .counter'), "4");
  await assertHygiene(view, [quiet]);
});

test("new mail appears after one interval; with the server stopped the rows stay and the line says why", async (t) => {
  const host = await world.startHost("data-poll");
  t.after(() => closeHost(host));
  await connect(host, world, user);
  const view = await openPage(host, "/", { clock: true });
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 3);
  await page.waitForFunction(() => /^Abruf alle 30 Sekunden · Letzter Abruf/.test(document.getElementById("mail-refresh-text").textContent));
  await expectVisible(page.locator("#mail-refresh-status"), true);

  await world.dovecot.deliver(
    user,
    mailText({ from: "Dora <dora@example.test>", to: user, subject: "Ganz neu", date: new Date(), body: "Hallo", id: "fresh" }),
  );
  const before = listCalls(view).length;
  // Nothing before the interval is over.
  await page.clock.runFor(20000);
  await view.settled();
  assert.equal(listCalls(view).length, before);
  await page.clock.runFor(11000);
  await page.waitForFunction(() => [...document.querySelectorAll(".message-subject")].some((node) => node.textContent === "Ganz neu"));
  await expectCount(page.locator(".message-row"), 4);
  const check = listCalls(view)[before].args.payload;
  assert.equal(check.cursor, null);
  assert.equal(check.loadedIds.length, 3, "the shown ids go along");
  await expectText(page.locator("#mail-heading .heading-line"), "4 Nachrichten · 4 ungelesenDirekt verbunden");

  await world.dovecot.halt();
  await page.clock.runFor(31000);
  await page.waitForFunction(() => document.getElementById("mail-refresh-text").textContent.startsWith("Abruf fehlgeschlagen: "));
  await statusText(page, /^Abruf fehlgeschlagen: \S.*\.( · Letzter Abruf \d\d:\d\d:\d\d)?$/);
  const status = page.locator("#mail-refresh-status");
  await expectValue(() => status.evaluate((line) => line.classList.contains("has-error")), (error) => error === true, "the status line's error mark");
  // Read after the failure is drawn: the rows outlived the failed check.
  await expectValue(() => page.locator(".message-row").count(), (count) => count === 4, "the rows stay");
  await assertHygiene(view, [user]);
});
