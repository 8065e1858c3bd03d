// The settings dialog against the real core: its nine categories and Escape, the version
// line, the account panel for a new mailbox, the poll interval written to the device file,
// the app password change across a restart, and the one-time take-over of a swipe choice
// kept on this device.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  eventually,
  expectAttribute,
  expectCount,
  expectEvaluate,
  expectInputValue,
  expectText,
  expectValue,
  expectVisible,
  openPage,
  until,
} from "../harness.mjs";
import { appPassword, closeHost, connect, seedMessages, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";
let world;

before(async () => {
  world = await startWorld([{ name: user, messages: seedMessages(3, { to: user }), folders: { Archive: [] } }]);
});

after(async () => {
  await world?.stop();
});

async function mailboxPage(t, hostName, options = {}) {
  const host = await world.startHost(hostName);
  t.after(() => closeHost(host));
  const account = await connect(host, world, user);
  const view = await openPage(host, "/", options);
  t.after(() => view.close());
  await view.page.waitForFunction(() => document.querySelectorAll(".message-row").length === 3);
  return { host, account, view, page: view.page };
}

const isOpen = (locator, open) =>
  expectValue(() => locator.evaluate((dialog) => dialog.open), (value) => value === open, `dialog open ${open}`);
const dialogOpen = (page, open) => isOpen(page.locator("#settings-dialog"), open);
const focused = (page, expected, what = "the focus") =>
  expectValue(
    () => page.evaluate(() => document.activeElement?.dataset.settingsOpen ?? document.activeElement?.textContent),
    (value) => value === expected,
    `${what}: ${expected}`,
  );

test("nine categories, one panel at a time, Escape back to the overview, and the version", async (t) => {
  const { page, view } = await mailboxPage(t, "data-categories");
  await page.click("#settings");
  const dialog = page.locator("#settings-dialog");
  await dialog.locator(".settings-overview").waitFor();
  await eventually(async () => {
    assert.deepEqual(await dialog.locator(".settings-category strong").allInnerTexts(), [
      "Postfächer",
      "Konto & Synchronisierung",
      "Kalender",
      "Abruf & Benachrichtigungen",
      "Wischgesten",
      "Mailanzeige",
      "App-Sperre & Passwort",
      "KI & Schreibstil",
      "App & Updates",
    ]);
  }, { what: "the categories" });
  // The overview is drawn by now: no panel beside it.
  assert.equal(await dialog.locator(".settings-panel:visible").count(), 0, "the overview shows no panel");
  await expectVisible(page.locator("#account-form"), false);

  // The version comes from the core's update status.
  await page.waitForFunction(() => document.querySelector(".settings-version")?.textContent === "Quiravelle 0.7.19");
  await expectValue(
    () => page.locator(".settings-version").evaluate((line) => line.closest("[data-settings-panel]")?.dataset.settingsPanel),
    (panel) => panel === "app",
    "the version in the app panel",
  );

  await dialog.locator('[data-settings-open="accounts"]').click();
  await expectVisible(page.locator("#account-form"), true);
  await expectCount(dialog.locator(".settings-panel:visible"), 1);
  await expectVisible(dialog.locator(".settings-overview"), false);
  await focused(page, "Postfächer", "the panel's heading takes the focus");
  await expectAttribute(dialog, "data-settings-active", "accounts");

  // Escape on a panel: back to the overview, the panel's button focused, the dialog open.
  await page.keyboard.press("Escape");
  await dialogOpen(page, true);
  await expectVisible(dialog.locator(".settings-overview"), true);
  await expectCount(dialog.locator(".settings-panel:visible"), 0);
  await focused(page, "accounts");

  await dialog.locator('[data-settings-open="sync"]').click();
  await dialog.locator('[data-settings-panel="sync"] .settings-back').click();
  await focused(page, "sync");

  // Escape on the overview closes.
  await page.keyboard.press("Escape");
  await dialogOpen(page, false);

  // The account button closes the settings and opens the cloud account dialog.
  await page.click("#settings");
  await dialog.locator('[data-settings-open="sync"]').click();
  await dialog.getByRole("button", { name: "Quiravelle-Konto öffnen" }).click();
  await page.locator("#cloud-dialog #cloud-form").waitFor();
  await isOpen(dialog, false);
  await isOpen(page.locator("#cloud-dialog"), true);
  await page.locator("#cloud-dialog #cloud-close").click();
  // Once the cloud dialog has closed, the settings stay closed.
  await isOpen(page.locator("#cloud-dialog"), false);
  await dialogOpen(page, false);

  // A new mailbox: straight to the account panel, empty but for the name and the ports, and
  // no app password field because the vault exists.
  await page.click("#add-mailbox");
  await page.waitForFunction(() => document.getElementById("settings-dialog").dataset.settingsActive === "accounts");
  const form = page.locator("#account-form");
  await eventually(async () => {
    assert.deepEqual(
      await form.evaluate((f) => Object.fromEntries([...new FormData(f)].filter(([, v]) => typeof v === "string"))),
      {
        provider: "custom",
        name: "Alice Beispiel",
        email: "",
        username: "",
        password: "",
        imapHost: "",
        imapPort: "993",
        smtpHost: "",
        smtpPort: "587",
        smtpUsername: "",
        smtpPassword: "",
      },
    );
  }, { what: "the new mailbox's form" });
  await assertHygiene(view, [user]);
});

test("“Nur manuell” is written to the device file and shown in the status line at once", async (t) => {
  const { page, host, view } = await mailboxPage(t, "data-poll");
  await page.click("#settings");
  await page.click('[data-settings-open="poll"]');
  const form = page.locator("#poll-settings");
  await form.waitFor();
  await eventually(async () => {
    assert.deepEqual(await form.locator("option").allInnerTexts(), [
      "Alle 30 Sekunden",
      "Jede Minute",
      "Alle 5 Minuten",
      "Alle 15 Minuten",
      "Alle 30 Minuten",
      "Jede Stunde",
      "Nur manuell",
    ]);
  }, { what: "the poll choices" });
  await expectInputValue(form.locator('[name="pollSeconds"]'), "30");
  await form.locator('[name="pollSeconds"]').selectOption("0");
  await form.locator('[name="sentCopy"]').uncheck();
  await form.getByRole("button", { name: "Abrufeinstellungen speichern" }).click();
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Abrufeinstellungen gespeichert.");

  const saved = view.calls.filter((call) => call.args?.operation === "preferences_save").at(-1).args.payload;
  assert.deepEqual(saved, {
    preferences: { pollSeconds: 0, backgroundEnabled: true, backgroundMinutes: 15, androidPush: false, badgeDays: 0, sentCopy: false },
  });
  await eventually(async () => {
    const file = JSON.parse(await readFile(path.join(host.dataDir, "preferences.json"), "utf8"));
    assert.equal(file.pollSeconds, 0);
    assert.equal(file.sentCopy, false);
  }, { what: "the device file" });
  await expectText(page.locator("#mail-refresh-text"), /^Nur manueller Abruf/);

  // A save the core refuses keeps the sentence in the form.
  await form.locator('[name="pollSeconds"]').evaluate((select) => {
    select.add(new Option("kaputt", "45"));
    select.value = "45";
  });
  await form.getByRole("button", { name: "Abrufeinstellungen speichern" }).click();
  await page.waitForFunction(() => document.querySelector("#poll-settings .form-error").textContent !== "");
  await expectText(form.locator(".form-error"), "Bitte ein gültiges Abrufintervall auswählen.");
  // The sentence is the core's refusal, so the file is read after the save was turned down.
  assert.equal(JSON.parse(await readFile(path.join(host.dataDir, "preferences.json"), "utf8")).pollSeconds, 0);
});

test("the app password: differing entries send nothing, a change unlocks the restarted core", async (t) => {
  const { page, view, host } = await mailboxPage(t, "data-password");
  await page.click("#settings");
  await page.click('[data-settings-open="security"]');
  const form = page.locator("#password-settings");
  await form.waitFor();
  const newPassword = "Neues-Tresor-Passwort-2";
  await form.locator('[name="currentPassword"]').fill(appPassword);
  await form.locator('[name="newPassword"]').fill(newPassword);
  await form.locator('[name="repeat"]').fill(newPassword + "x");
  await form.getByRole("button", { name: "App-Passwort ändern" }).click();
  await expectText(form.locator(".form-error"), "Die neuen Passwörter stimmen nicht überein.");
  assert.ok(!view.calls.some((call) => call.cmd === "account_change_password"));

  // A wrong current password: the core's sentence, the fields keep their values.
  await form.locator('[name="currentPassword"]').fill("Falsches-Passwort-1");
  await form.locator('[name="repeat"]').fill(newPassword);
  await form.getByRole("button", { name: "App-Passwort ändern" }).click();
  // Wait for the next sentence itself: the line may be empty while the change runs.
  await page.waitForFunction(() => !["", "Die neuen Passwörter stimmen nicht überein."].includes(document.querySelector("#password-settings .form-error").textContent));
  await expectText(form.locator(".form-error"), "Das bisherige App-Passwort stimmt nicht.");
  await expectInputValue(form.locator('[name="newPassword"]'), newPassword);

  await form.locator('[name="currentPassword"]').fill(appPassword);
  await form.getByRole("button", { name: "App-Passwort ändern" }).click();
  await page.waitForFunction(() => document.getElementById("toast").textContent === "App-Passwort geändert.");
  await expectInputValue(form.locator('[name="currentPassword"]'), "");
  await expectText(form.locator(".form-error"), "");
  await assertHygiene(view, [appPassword, newPassword]);
  await view.close();
  // One core per data directory: the first has ended before the next starts on it.
  await closeHost(host);

  // The restarted core opens the vault with the new password only.
  const restarted = await world.startHost("data-password");
  t.after(() => closeHost(restarted));
  assert.equal((await restarted.invoke("account_status")).ok.locked, true);
  assert.equal((await restarted.invoke("account_unlock", { masterPassword: appPassword })).err, "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
  const unlocked = await restarted.invoke("account_unlock", { masterPassword: newPassword });
  assert.equal(unlocked.ok?.email, user);
});

test("a swipe choice kept on this device is saved into the account once and never over an existing one", async (t) => {
  const { page, host, view } = await mailboxPage(t, "data-migration");
  const profileReads = () => view.calls.filter((call) => call.args?.operation === "profile_preferences" && !call.args.payload.patch);
  const swipePatches = () =>
    view.calls.filter((call) => call.args?.operation === "profile_preferences" && call.args.payload.patch?.swipeLeft !== undefined);
  const stored = async () => (await host.invoke("app_request", { operation: "profile_preferences", payload: {} })).ok;
  await until(() => profileReads().length === 1, "the first profile read");
  assert.equal((await stored()).swipeLeft, undefined, "a fresh account has no swipe choice");

  await page.evaluate(() => localStorage.setItem("quiravelle-swipes-v1", JSON.stringify({ left: "trash", right: "none" })));
  await page.reload();
  await until(() => swipePatches().length === 1, "the take-over");
  const patch = swipePatches()[0].args.payload.patch;
  assert.equal(patch.swipeLeft, "trash");
  assert.equal(patch.swipeRight, "none");
  // Counted when asked, a call says nothing of its answer: wait for the patch's own.
  await until(() => swipePatches()[0].answered, "the patch's answer");
  await eventually(async () => {
    assert.deepEqual([(await stored()).swipeLeft, (await stored()).swipeRight], ["trash", "none"]);
  }, { what: "the account's swipe choice" });

  // The account has a choice now: another device value is not taken over, and the device
  // copy follows the account.
  await page.evaluate(() => localStorage.setItem("quiravelle-swipes-v1", JSON.stringify({ left: "summary", right: "archive" })));
  const reads = profileReads().length;
  await page.reload();
  await until(() => profileReads().length === reads + 1, "the profile read after the reload");
  await page.waitForFunction(() => localStorage.getItem("quiravelle-swipes-v1") === '{"left":"trash","right":"none"}');
  // The device copy followed the account's answer, so a take-over would be asked by now.
  assert.equal(swipePatches().length, 1);
  assert.deepEqual([(await stored()).swipeLeft, (await stored()).swipeRight], ["trash", "none"]);

  // The settings form shows the account's choice.
  await page.click("#settings");
  await page.click('[data-settings-open="gestures"]');
  const form = page.locator("#swipe-settings");
  await expectInputValue(form.locator('[name="swipeLeft"]'), "trash");
  await expectInputValue(form.locator('[name="swipeRight"]'), "none");
  await eventually(async () => {
    assert.deepEqual(await form.locator('[name="swipeLeft"] option').allInnerTexts(), [
      "Keine Aktion",
      "Löschen (Papierkorb)",
      "Gelesen / ungelesen",
      "Archivieren",
      "Zusammenfassung einblenden",
    ]);
  }, { what: "the swipe choices" });
  await form.locator('[name="swipeLeft"]').selectOption("summary");
  await form.getByRole("button", { name: "Wischgesten speichern" }).click();
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Wischgesten gespeichert.");
  await expectValue(async () => (await stored()).swipeLeft, (left) => left === "summary", "the account's new swipe choice");
  await expectEvaluate(page, () => localStorage.getItem("quiravelle-swipes-v1"), '{"left":"summary","right":"none"}');
  await assertHygiene(view, [user]);
});
