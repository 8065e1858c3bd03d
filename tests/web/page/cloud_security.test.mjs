// The account security and recovery dialogs, in Chromium against the real core and the fake
// account server.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  eventually,
  expectCount,
  expectEvaluate,
  expectInputValue,
  expectTextContent,
  expectVisible,
  Host,
  openPage,
  until,
} from "../harness.mjs";
import { FakeAccount, TestCa } from "../peers.mjs";

const password = "Konto-Passwort-1";
const signedOut = "Nur auf diesem Gerät · Für den Abgleich bei Quiravelle anmelden";

let dir;
let ca;
let server;

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "qv-web-security-"));
  ca = await TestCa.create(path.join(dir, "ca"));
  server = await FakeAccount.start({ ca });
});

after(async () => {
  await server?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const startHost = () => Host.start({ extraArgs: ["--extra-root", ca.certPath] });
const operations = (view) =>
  view.calls.filter((call) => call.cmd === "cloud_security").map((call) => call.args.payload.operation);

async function signedInHost(email) {
  await server.control({ op: "account", email, password });
  const host = await startHost();
  const answer = await host.invoke("cloud_login", { url: server.baseUrl, email, password, register: false });
  assert.ok(answer.ok, JSON.stringify(answer));
  return host;
}

const openSecurity = (page) =>
  page.evaluate(async () => {
    const [{ openSecurity: open }, { toast }] = await Promise.all([import("/security.js"), import("/page-state.js")]);
    open(toast);
  });

test("the authenticator set-up, the code rule for operations only, and a password change that signs out", async (t) => {
  const host = await signedInHost("totp@example.de");
  t.after(() => host.close());
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.locator("#cloud-sync-status").waitFor({ state: "attached" });

  await openSecurity(page);
  const form = page.locator("#account-security");
  await form.waitFor();
  await form.locator('input[name="password"]').fill(password);
  await form.getByRole("button", { name: "Authenticator einrichten" }).click();
  const key = form.locator(".security-result input");
  await key.waitFor();
  await expectInputValue(key, /^[A-Z2-7]{16}$/);
  await expectVisible(form.getByRole("button", { name: "Authenticator-Code bestätigen" }), true);

  await form.locator('input[name="otp"]').fill("123456");
  await form.getByRole("button", { name: "Authenticator-Code bestätigen" }).click();
  await page.getByText("Authenticator ist aktiv.").waitFor();
  await expectTextContent(page.locator("#toast"), "Kontoeinstellungen gespeichert.");
  // The old dialog leaves the page.
  await page.waitForFunction(() => document.querySelectorAll("dialog.security-dialog").length === 1);

  // With the authenticator on an operation needs the code; the device buttons do not.
  await form.locator('input[name="password"]').fill(password);
  await form.getByRole("button", { name: "Wiederherstellungsschlüssel erstellen" }).click();
  await view.settled();
  assert.equal(operations(view).includes("recovery_create"), false);
  await page.getByRole("button", { name: "Alle anderen Geräte abmelden" }).click();
  await until(() => operations(view).includes("revoke"), "the revoke");
  await view.settled();
  // The answer reopens the dialog, whose status read follows the revoke.
  await eventually(
    async () =>
      assert.deepEqual(view.calls.filter((c) => c.cmd === "cloud_security").at(-2).args.payload, { operation: "revoke", sessionId: "others" }),
    { what: "the revoke before the status read" },
  );

  // Two new passwords that differ: refused here.
  await page.waitForFunction(() => document.querySelectorAll("dialog.security-dialog").length === 1);
  await page.getByText("Authenticator ist aktiv.").waitFor();
  await form.locator('input[name="password"]').fill(password);
  await form.locator('input[name="otp"]').fill("123456");
  await form.locator('input[name="newPassword"]').fill("Neues-Passwort-22");
  await form.locator('input[name="repeat"]').fill("Neues-Passwort-23");
  await form.getByRole("button", { name: "Kontopasswort ändern" }).click();
  await expectTextContent(page.locator(".security-error"), "Bitte ein neues Passwort mit mindestens 12 Zeichen zweimal gleich eingeben.");
  assert.equal(operations(view).includes("password"), false);

  await form.locator('input[name="repeat"]').fill("Neues-Passwort-22");
  await Promise.all([page.waitForEvent("load"), form.getByRole("button", { name: "Kontopasswort ändern" }).click()]);
  await page.waitForFunction((line) => document.getElementById("cloud-sync-status")?.textContent === line, signedOut);
  await assertHygiene(view, [password, "Neues-Passwort-22"]);
});

test("answers of the wrong shape render as plain text or not at all", async (t) => {
  const host = await startHost();
  t.after(() => host.close());
  let status = { totpEnabled: false, recoveryEnabled: false, sessions: "viele" };
  const view = await openPage(host, "/", { fake: (cmd) => (cmd === "cloud_security" ? { ok: status } : null) });
  t.after(() => view.close());
  const { page } = view;
  await page.locator("#cloud-sync-status").waitFor({ state: "attached" });

  await openSecurity(page);
  await page.locator("#account-security").waitFor();
  await expectCount(page.locator(".security-devices li"), 0);
  await page.locator(".security-close").click();
  await page.locator("dialog.security-dialog").waitFor({ state: "detached" });

  const name = '<img src=x onerror="window.hacked=1">\u202Egerät';
  status = { totpEnabled: false, sessions: [{ id: "s1", device: name, current: true, lastActive: "gestern" }, "kaputt"] };
  await openSecurity(page);
  const entry = page.locator(".security-devices li");
  await entry.waitFor();
  await expectCount(entry, 1);
  await expectTextContent(entry.locator("strong"), name);
  await expectTextContent(entry.locator("span"), "Letzte Aktivität: ");
  await expectEvaluate(page, () => window.hacked, undefined);
  await assertHygiene(view);
});

test("recovery from the sign-in form: the prefilled address, the repetition check, the request", async (t) => {
  await server.control({ op: "account", email: "vergessen@example.de", password: "Alt-Passwort-1", recoveryKey: "AB-CD" });
  const host = await startHost();
  t.after(() => host.close());
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".introduction-card");
  await page.evaluate(() => localStorage.setItem("quiravelle-introduction-v1", '{"done":true}'));
  await page.reload();

  const form = page.locator("#login-container #cloud-form");
  await form.waitFor();
  await form.locator('input[name="url"]').fill(server.baseUrl);
  await form.locator('input[name="email"]').fill("vergessen@example.de");
  await form.getByRole("button", { name: "Passwort vergessen?" }).click();
  const dialog = page.locator("dialog.security-dialog");
  await dialog.waitFor();
  await expectTextContent(dialog.locator("h2"), "Konto wiederherstellen");
  await expectInputValue(dialog.locator('input[name="email"]'), "vergessen@example.de");

  await dialog.locator('input[name="recoveryKey"]').fill("AB-CD");
  await dialog.locator('input[name="newPassword"]').fill("Neu-Passwort-12");
  await dialog.locator('input[name="repeat"]').fill("Neu-Passwort-13");
  await dialog.getByRole("button", { name: "Konto wiederherstellen" }).click();
  await expectTextContent(dialog.locator(".security-error"), "Die neuen Passwörter stimmen nicht überein.");
  assert.equal(view.calls.filter((call) => call.cmd === "cloud_recover").length, 0);

  await dialog.locator('input[name="repeat"]').fill("Neu-Passwort-12");
  await dialog.getByRole("button", { name: "Konto wiederherstellen" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(view.calls.filter((call) => call.cmd === "cloud_recover")[0].args, {
    url: server.baseUrl,
    payload: { email: "vergessen@example.de", recoveryKey: "AB-CD", newPassword: "Neu-Passwort-12" },
  });
  await expectTextContent(page.locator("#toast"), "Konto wiederhergestellt. Bitte mit dem neuen Passwort anmelden.");
  await assertHygiene(view, ["Neu-Passwort-12", "AB-CD"]);
});
