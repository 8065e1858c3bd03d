// The first mailbox set up by hand against Dovecot and aiosmtpd, then the same device started
// again: locked, unlocked with the app password, the mailbox opens. The real core throughout.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  expectAttribute,
  expectEnabled,
  expectEvaluate,
  expectInputValue,
  expectText,
  expectValue,
  expectVisible,
  Host,
  openPage,
  until,
} from "../harness.mjs";
import { Dovecot, mailText, SmtpPeer, TestCa } from "../peers.mjs";

const user = "alice@example.test";
const mailPassword = "Sesam-Postfach-7";
const appPassword = "Tresor-Passwort-1";
const hostile = 'Hallo <img src=x onerror="window.hacked=1"> & <b>Alice</b>';

let dir;
let ca;
let dovecot;
let smtp;

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "qv-web-mailbox-"));
  ca = await TestCa.create(path.join(dir, "ca"));
  const now = new Date();
  dovecot = await Dovecot.start({
    cert: await ca.issue("imap", ["127.0.0.1"]),
    users: [
      {
        name: user,
        password: mailPassword,
        messages: [
          mailText({ from: '"Bob <b>B.</b>" <bob@example.test>', to: user, subject: hostile, date: now, body: "Erste Zeile\nzweite", id: "m1" }),
          mailText({ from: "Carol <carol@example.test>", to: user, subject: "Termin", date: new Date(now - 3 * 86400000), body: "Morgen?", id: "m2" }),
        ],
      },
    ],
  });
  smtp = await SmtpPeer.start({ ca, user, password: mailPassword });
});

after(async () => {
  await smtp?.stop();
  await dovecot?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const dataDir = () => path.join(dir, "data");
const startHost = () => Host.start({ dataDir: dataDir(), extraArgs: ["--extra-root", ca.certPath] });
const rows = (page) => page.locator(".message-row");
const title = (page, expected) => expectValue(() => page.title(), (value) => value === expected, `the tab title ${expected}`);
const dialogOpen = (locator, open) =>
  expectValue(() => locator.evaluate((dialog) => dialog.open), (value) => value === open, `the dialog open ${open}`);

async function assertInbox(page) {
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 2);
  await title(page, "Quiravelle – Posteingang");
  await expectText(page.locator("#mail-heading h1"), "Posteingang.");
  await expectText(page.locator("#connection-label"), user);
  await expectText(page.locator("#profile"), "AB");
  await expectEvaluate(page, () => document.body.classList.contains("login-required"), false);
  // Mail text stays text.
  await expectText(rows(page).first().locator(".message-subject"), hostile);
  await expectText(rows(page).first().locator(".message-sender"), "Bob <b>B.</b>");
  // Read once the rows show their texts, so no markup came of them.
  assert.equal(await page.locator(".message-list img, .message-list b").count(), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
}

test("first start: introduction, manual setup against the servers, and the inbox opens", async (t) => {
  const host = await startHost();
  t.after(() => host.close());
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;

  await page.waitForSelector(".introduction-card");
  await title(page, "Quiravelle – Einrichten");
  for (let step = 0; step < 3; step += 1) await page.click('[data-intro="next"]');
  await page.click("#native-setup");
  const form = page.locator("#account-form");
  await form.waitFor();
  await form.locator('[name="name"]').fill("Alice Beispiel");
  await form.locator('[name="email"]').fill(user);
  await form.locator('[name="password"]').fill(mailPassword);
  await form.locator('[name="imapHost"]').fill(dovecot.host);
  await form.locator('[name="imapPort"]').fill(String(dovecot.tlsPort));
  await form.locator('[name="smtpHost"]').fill(smtp.address);
  await form.locator('[name="masterPassword"]').fill(appPassword);

  // A wrong mail password: the core's sentence under the form, which stays with its values.
  await form.locator('[name="password"]').fill("falsch");
  await form.locator('button[type="submit"]').click();
  await page.waitForFunction(() => document.getElementById("account-error").textContent !== "");
  await expectText(page.locator("#account-error"), /^IMAP-Anmeldung fehlgeschlagen\./);
  await expectText(form.locator('button[type="submit"]'), "Verbindung prüfen & speichern");
  await expectInputValue(form.locator('[name="email"]'), user);

  await form.locator('[name="password"]').fill(mailPassword);
  await form.locator('button[type="submit"]').click();
  await assertInbox(page);
  await dialogOpen(page.locator("#settings-dialog"), false);
  await expectText(page.locator("#toast"), "Dein Mailkonto ist verbunden.");

  // The record sent: every form field but the preset and app password, ports as numbers,
  // the address standing in for the empty user name.
  const connect = view.calls.filter((call) => call.cmd === "account_connect").at(-1);
  assert.deepEqual(connect.args, {
    config: {
      name: "Alice Beispiel",
      email: user,
      username: user,
      password: mailPassword,
      imapHost: dovecot.host,
      imapPort: dovecot.tlsPort,
      smtpHost: smtp.address,
      smtpPort: 587,
      smtpUsername: "",
      smtpPassword: "",
    },
    masterPassword: appPassword,
  });
  const accountId = connect && (await host.invoke("account_status")).ok.account.id;
  await until(() => view.calls.some((call) => call.cmd === "background_badge"), "the badge report");
  assert.deepEqual(view.calls.find((call) => call.cmd === "background_badge").args, { accountId, unread: 2 });

  // Ctrl+K focuses the search field.
  await page.locator("#main").focus();
  await page.keyboard.press("Control+k");
  await expectEvaluate(page, () => document.activeElement.id, "search");

  // The mail provider's list payloads.
  const payloads = await page.evaluate(async (id) => {
    const { MailProvider } = await import("/native.js");
    const provider = new MailProvider({ id, email: "alice@example.test" });
    const ids = Array.from({ length: 1500 }, (_, i) => `1:${i + 1}`);
    await provider.list("INBOX", null, { loadedIds: ids }).catch(() => null);
    await provider.list("INBOX").catch(() => null);
    await provider.list("INBOX", "next-7", { unreadOnly: false, query: "" }).catch(() => null);
    return null;
  }, accountId);
  assert.equal(payloads, null);
  const lists = view.calls.filter((call) => call.cmd === "mail_request" && call.args.operation === "list").slice(-3);
  assert.equal(lists[0].args.payload.loadedIds.length, 1000);
  assert.equal(lists[0].args.payload.loadedIds[999], "1:1000");
  assert.deepEqual(lists[1].args, { accountId, operation: "list", payload: { folder: "INBOX", cursor: null } });
  assert.deepEqual(lists[2].args.payload, { folder: "INBOX", cursor: "next-7" });

  // Profile changes with an open vault: a read raises nothing, a patch raises one event
  // by the time the answer is there, a failing command none.
  const events = await page.evaluate(async () => {
    const { invoke } = await import("/native.js");
    let count = 0;
    window.addEventListener("profile-changed", () => (count += 1));
    const step = async (cmd, args) => {
      const before = count;
      const outcome = await invoke(cmd, args).then(
        () => "ok",
        (error) => error.message,
      );
      return [outcome, count - before];
    };
    return {
      read: await step("app_request", { operation: "profile_preferences", payload: {} }),
      patch: await step("app_request", { operation: "profile_preferences", payload: { patch: { compact: false } } }),
      badPatch: await step("app_request", { operation: "profile_preferences", payload: { patch: { compact: "ja" } } }),
      list: await step("app_request", { operation: "addressbook", payload: { operation: "list", payload: {} } }),
      save: await step("app_request", {
        operation: "addressbook",
        payload: { operation: "save", payload: { contact: { id: "c1", name: "Bob", email: "bob@example.test", phone: "", notes: "" } } },
      }),
    };
  });
  assert.deepEqual(events.read, ["ok", 0]);
  assert.deepEqual(events.patch, ["ok", 1]);
  assert.equal(events.badPatch[1], 0);
  assert.match(events.badPatch[0], /^Ungültige gemeinsame Einstellung/);
  assert.equal(events.list[1], 0);
  // Until the core has the address book, its sentence comes back and nothing is raised.
  assert.deepEqual(events.save, events.save[0] === "ok" ? ["ok", 1] : [events.save[0], 0]);
  assert.match(events.save[0], /^ok$|\.$/);

  // A narrow window: the menu toggle shows and the sidebar becomes a drawer.
  await page.setViewportSize({ width: 700, height: 900 });
  await expectVisible(page.locator("#menu-toggle"), true);
  await expectEvaluate(page, () => getComputedStyle(document.getElementById("sidebar")).position, "fixed");
  // Off the left edge once its slide has ended.
  await page.waitForFunction(() => document.getElementById("sidebar").getBoundingClientRect().right <= 0);
  await page.click("#menu-toggle");
  await expectAttribute(page.locator("#menu-toggle"), "aria-expanded", "true");
  await expectVisible(page.locator("#sidebar-backdrop"), true);
  await page.waitForFunction(() => document.getElementById("sidebar").getBoundingClientRect().x >= 0);
  await page.click("#sidebar-backdrop", { position: { x: 650, y: 450 } });
  await expectAttribute(page.locator("#menu-toggle"), "aria-expanded", "false");
  await expectVisible(page.locator("#sidebar-backdrop"), false);
  await page.setViewportSize({ width: 1380, height: 900 });

  await assertHygiene(view, [user, mailPassword, appPassword]);
});

test("restart: the locked view, a wrong app password, then the mailbox", async (t) => {
  const host = await startHost();
  t.after(() => host.close());
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;

  await page.waitForSelector("#startup-unlock");
  await title(page, "Quiravelle – Entsperren");
  await expectText(page.locator("#mail-heading h1"), "Willkommen zurück.");
  await expectText(page.locator("#mail-heading p"), "Entsperre deine App, um Postfächer und Kalender zu öffnen.");
  await expectEvaluate(page, () => document.activeElement.name, "masterPassword");
  assert.ok(view.calls.some((call) => call.cmd === "device_unlock_status"));

  const field = page.locator('#startup-unlock [name="masterPassword"]');
  await field.fill("falsches-Passwort");
  await page.click('#startup-unlock button[type="submit"]');
  await page.waitForFunction(() => document.getElementById("startup-unlock-error").textContent !== "");
  await expectText(page.locator("#startup-unlock-error"), "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
  await title(page, "Quiravelle – Entsperren");
  await expectEnabled(page.locator('#startup-unlock button[type="submit"]'), true);

  await field.fill(appPassword);
  await page.click('#startup-unlock button[type="submit"]');
  await assertInbox(page);
  const unlock = view.calls.filter((call) => call.cmd === "account_unlock");
  assert.deepEqual(unlock.map((call) => call.args.masterPassword), ["falsches-Passwort", appPassword]);

  await assertHygiene(view, [user, mailPassword, appPassword]);
});
