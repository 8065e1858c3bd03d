// "Alle Postfächer" over two accounts of one Dovecot, of which only one has an archive.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { assertHygiene, eventually, expectText, openPage } from "../harness.mjs";
import { mailText } from "../peers.mjs";
import { closeHost, connect, serverList, startWorld } from "../mail-fixture.mjs";

const alice = "alice@example.test";
const bob = "bob@example.test";
const now = Date.now();

let world;

before(async () => {
  const mail = (to, subject, minutes) =>
    mailText({ from: "Carol <carol@example.test>", to, subject, date: new Date(now - minutes * 60000), body: subject, id: subject.replace(/\W/g, "") });
  world = await startWorld([
    { name: alice, messages: [mail(alice, "Für Alice 1", 1), mail(alice, "Für Alice 2", 3)], folders: { Archive: [] } },
    { name: bob, messages: [mail(bob, "Für Bob 1", 2)] },
  ]);
});

after(async () => {
  await world?.stop();
});

const row = (page, subject) => page.locator(".message-row", { has: page.locator(".message-subject", { hasText: subject }) });

test("archiving one row of each account moves the one with an archive and names the other", async (t) => {
  const host = await world.startHost();
  t.after(() => closeHost(host));
  const first = await connect(host, world, alice, "Alice");
  const second = await connect(host, world, bob, "Bob");
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector("#account-switch");
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length > 0);
  await page.selectOption("#account-switch", "all");
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 3);
  await expectText(page.locator("#mail-heading h1"), "Gemeinsamer Posteingang.");
  await expectText(page.locator("#connection-label"), "Alle verbundenen Postfächer");
  await expectText(row(page, "Für Bob 1").locator(".message-account"), bob);
  await expectText(page.locator("#mail-heading .heading-line"), "3 Nachrichten · 3 ungelesenDirekt verbunden");
  // Newest first across both accounts.
  await eventually(async () => {
    assert.deepEqual(await page.locator(".message-subject").allInnerTexts(), ["Für Alice 1", "Für Bob 1", "Für Alice 2"]);
  }, { what: "the unified order" });

  // The unified archive exists because one account has one.
  await page.waitForFunction(() => [...document.querySelectorAll("#folders .folder-name")].some((node) => node.textContent === "Archiv"));
  await row(page, "Für Alice 1").locator(".row-select").check();
  await row(page, "Für Bob 1").locator(".row-select").check();
  await page.click('.toolbar-actions [data-action="archive"]');
  await page.waitForFunction(() => document.getElementById("toast").classList.contains("error"));
  await expectText(
    page.locator("#toast"),
    "Einige Aktionen sind fehlgeschlagen. Bitte die Ansicht aktualisieren. bob@example.test: Zielordner fehlt.",
  );
  // The view is loaded again: Alice's row went to her archive, Bob's stays.
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 2);
  await eventually(async () => {
    assert.deepEqual(await page.locator(".message-subject").allInnerTexts(), ["Für Bob 1", "Für Alice 2"]);
  }, { what: "the rows after the archive" });
  await eventually(async () => {
    assert.deepEqual((await serverList(host, first.id, "Archive")).messages.map((m) => m.subject), ["Für Alice 1"]);
    assert.deepEqual((await serverList(host, second.id)).messages.map((m) => m.subject), ["Für Bob 1"]);
  }, { what: "the mailboxes on the server" });

  // The saved view remembers the unified inbox.
  await page.reload();
  await page.waitForFunction(() => document.querySelector("#mail-heading h1")?.textContent === "Gemeinsamer Posteingang.");
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 2);
  await assertHygiene(view, [alice, bob]);
});
