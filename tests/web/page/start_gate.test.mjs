// The start gate on a device without a vault, the bridge's rules and the notices, in
// Chromium against the real core (answers the core cannot give in a test are faked).
import assert from "node:assert/strict";
import { test } from "node:test";
import { isDeepStrictEqual } from "node:util";

import {
  assertHygiene,
  eventually,
  expectAttribute,
  expectEvaluate,
  expectInputValue,
  expectText,
  expectValue,
  expectVisible,
  Host,
  openPage,
  until,
} from "../harness.mjs";

const text = (page, selector, expected) => expectText(page.locator(selector), expected);
const intro = (page) => page.waitForSelector(".introduction-card");
const title = (page, expected) => expectValue(() => page.title(), (value) => value === expected, `the tab title ${expected}`);
const hidden = (page, selector) => expectValue(() => page.locator(selector).isVisible(), (visible) => visible === false, `${selector} hidden`);
// What the page keeps under the introduction's key, once it is `expected`.
const stored = (view, expected) =>
  expectValue(async () => (await view.storage())["quiravelle-introduction-v1"], (value) => value === expected, `the stored step ${expected}`);

test("a fresh device shows the introduction, then the welcome view; a replay changes nothing stored", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;

  await intro(page);
  await title(page, "Quiravelle – Einrichten");
  await text(page, "#mail-heading h1", "Willkommen bei Quiravelle.");
  await text(page, "#mail-heading p", "Lerne die wichtigsten Funktionen in drei kurzen Schritten kennen.");
  await expectEvaluate(page, () => document.body.classList.contains("login-required"), true);
  for (const selector of ["#sidebar", ".search-box", ".header-actions", "#menu-toggle"]) await hidden(page, selector);
  assert.deepEqual(
    view.calls
      .filter((call) => call.cmd !== "background_status" && !(call.cmd === "app_request" && call.args?.operation === "preferences_load"))
      .map((call) => call.cmd)
      .slice(0, 2),
    ["account_status", "cloud_team"],
    "no vault: the team list is asked before the introduction",
  );

  // Step 1 has no way back; Weiter stores the step and focuses the new heading.
  await text(page, ".introduction-progress small", "Schritt 1 von 3");
  await hidden(page, '[data-intro="back"]');
  await page.click('[data-intro="next"]');
  await text(page, ".introduction-progress small", "Schritt 2 von 3");
  await text(page, ".introduction-title", "In Ruhe lesen und zurückfinden");
  await expectEvaluate(page, () => document.activeElement.classList.contains("introduction-title"), true);
  await stored(view, '{"step":1}');
  await page.click('[data-intro="back"]');
  await stored(view, '{"step":0}');

  // A stored step beyond the last starts there; one that is no whole number starts at 1.
  await page.evaluate(() => localStorage.setItem("quiravelle-introduction-v1", '{"step":7}'));
  await page.reload();
  await intro(page);
  await text(page, ".introduction-progress small", "Schritt 3 von 3");
  await text(page, '[data-intro="next"]', "Zur Einrichtung");
  await page.evaluate(() => localStorage.setItem("quiravelle-introduction-v1", '{"step":"zwei"}'));
  await page.reload();
  await intro(page);
  await text(page, ".introduction-progress small", "Schritt 1 von 3");

  await page.click('[data-intro="next"]');
  await page.click('[data-intro="next"]');
  await page.click('[data-intro="next"]');
  await page.waitForSelector("#native-setup");
  await title(page, "Quiravelle – Einrichten");
  await text(page, "#mail-heading p", "Melde dich an oder richte dein erstes Postfach ein.");
  await text(page, ".setup-choice h2", "Postfach direkt einrichten");
  await stored(view, '{"done":true}');

  // The replay runs in a dialog of its own and leaves the stored progress alone.
  await page.click("#introduction-replay");
  const dialog = page.locator("dialog.introduction-dialog");
  await expectVisible(dialog, true);
  await expectText(dialog.locator('[data-intro="skip"]'), "Einführung schließen");
  await dialog.locator('[data-intro="next"]').click();
  await dialog.locator('[data-intro="next"]').click();
  await expectText(dialog.locator('[data-intro="next"]'), "Fertig");
  await dialog.locator('[data-intro="next"]').click();
  await dialog.waitFor({ state: "detached" });
  // Read after the replay has ended, so nothing it could have stored is still to come.
  await stored(view, '{"done":true}');

  // A later start without an account goes straight to the welcome view.
  await page.reload();
  await page.waitForSelector("#native-setup");
  // The welcome view is drawn: no introduction beside it.
  assert.equal(await page.locator(".introduction-card").count(), 0);

  // The first-mailbox form starts empty but for the ports, with the custom preset.
  await page.click("#native-setup");
  const form = page.locator("#account-form");
  await form.waitFor();
  await text(page, "#settings-title", "Dein erstes Postfach");
  await expectAttribute(page.locator("#settings-close"), "aria-label", "Zurück zur Anmeldung");
  for (const selector of [".settings-ai", ".settings-calendar", "#assistant-settings", "#norvash-settings"]) await hidden(page, selector);
  const values = () =>
    form.evaluate((f) => Object.fromEntries([...new FormData(f)].filter(([, v]) => typeof v === "string")));
  await eventually(async () => {
    assert.deepEqual(await values(), {
      provider: "custom",
      name: "",
      email: "",
      username: "",
      password: "",
      imapHost: "",
      imapPort: "993",
      smtpHost: "",
      smtpPort: "587",
      smtpUsername: "",
      smtpPassword: "",
      masterPassword: "",
    });
  }, { what: "the empty form" });
  await text(page, "#provider-hint", "Server und Anmeldung kannst du frei eintragen.");
  await form.locator('[name="provider"]').selectOption("gmail");
  await eventually(async () => {
    assert.deepEqual(
      await form.evaluate((f) => [f.imapHost.value, f.imapPort.value, f.smtpHost.value, f.smtpPort.value]),
      ["imap.gmail.com", "993", "smtp.gmail.com", "587"],
    );
  }, { what: "the preset's servers" });
  await form.locator('[name="imapHost"]').fill("imap.example.org");
  await form.locator('[name="provider"]').selectOption("outlook");
  await expectInputValue(form.locator('[name="imapHost"]'), "imap.example.org");
  await text(page, "#provider-hint", /^Für Microsoft verwende den Button/);

  // The page's own checks stop a short app password before anything is sent.
  const sent = view.calls.length;
  await form.locator('[name="name"]').fill("Alice");
  await form.locator('[name="email"]').fill("alice@example.test");
  await form.locator('[name="password"]').fill("x");
  await form.locator('[name="smtpHost"]').fill("smtp.example.org");
  await form.locator('[name="masterPassword"]').fill("kurz");
  await form.locator('button[type="submit"]').click();
  // The field's own sentence is the page's answer to the press; a connect would be asked by now.
  await expectValue(
    () => form.locator('[name="masterPassword"]').evaluate((field) => field.validationMessage),
    (sentence) => sentence === "Das App-Passwort braucht mindestens 8 Zeichen.",
    "the short app password's sentence",
  );
  assert.ok(!view.calls.slice(sent).some((call) => call.cmd === "account_connect"));
  await page.click("#settings-close");

  await assertHygiene(view, ["alice@example.test", "kurz"]);
});

test("a failing account status shows the error view, and retrying asks again", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  let failures = 1;
  const view = await openPage(host, "/", {
    fake: (cmd) => (cmd === "account_status" && failures-- > 0 ? { err: "App-Speicher ist gesperrt." } : undefined),
  });
  t.after(() => view.close());
  const { page } = view;

  await page.waitForSelector("#startup-retry");
  await title(page, "Quiravelle – Einrichten");
  await text(page, ".start-card h2", "Das App-Profil konnte nicht geöffnet werden");
  await text(page, '.start-card [role="alert"]', "App-Speicher ist gesperrt.");
  await text(page, "#startup-retry", "Erneut versuchen");
  await page.click("#startup-retry");
  await intro(page);
  await assertHygiene(view);
});

test("the bridge names profile changes by its rules and rejects with the core's sentence", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const team = { id: "team:support", name: "Support", email: "support@example.test", role: "write", shared: true };
  const view = await openPage(host, "/", {
    fake: (cmd, args) => (cmd === "cloud_team" && args.payload?.operation === "list" ? { ok: [team] } : undefined),
  });
  t.after(() => view.close());
  const { page } = view;
  // With a team mailbox and no own account the first team mailbox opens.
  await page.waitForFunction(() => !document.body.classList.contains("login-required"));
  await text(page, "#connection-label", "support@example.test");

  const rules = await page.evaluate(async () => {
    const { changesProfile } = await import("/native.js");
    const app = (operation, payload) => ["app_request", { operation, payload }];
    const cases = [
      [["account_connect", {}], true],
      [["outlook_poll", {}, { status: "completed" }], true],
      [["outlook_poll", {}, { status: "pending" }], false],
      [["calendar_save", { events: [] }], true],
      [["ai_set_enabled", { enabled: true }], true],
      [["nv_action", {}], true],
      [["account_select", { id: "x" }], false],
      [["mail_request", { operation: "flags" }], false],
      [app("calendar_import", {}), true],
      [app("ai_managed_set", {}), true],
      [app("addressbook", { operation: "list", payload: {} }), false],
      [app("addressbook", { operation: "save", payload: {} }), true],
      [app("addressbook", { operation: "import", payload: {} }), true],
      [app("calendar_remote", { operation: "list" }), false],
      [app("calendar_remote", { operation: "sync" }), false],
      [app("calendar_remote", { operation: "rename" }), true],
      [app("calendar_remote", { operation: "connect" }), true],
      [app("invitation_action", { operation: "x", payload: { operation: "targets" } }), false],
      [app("invitation_action", { operation: "x", payload: { operation: "accept" } }), true],
      [app("profile_preferences", {}), false],
      [app("profile_preferences", { patch: { compact: true } }), true],
      [app("preferences_save", { preferences: {} }), false],
      [app("mail_view", { deviceId: "a" }), false],
    ];
    return cases.map(([call, expected]) => [JSON.stringify(call), changesProfile(...call), expected]);
  });
  for (const [call, got, expected] of rules) assert.equal(got, expected, call);

  const outcome = await page.evaluate(async () => {
    const { invoke } = await import("/native.js");
    let events = 0;
    window.addEventListener("profile-changed", () => (events += 1));
    const settle = (promise) =>
      promise.then(
        (value) => ({ value, events }),
        (error) => ({ error: error instanceof Error ? error.message : "no Error", events }),
      );
    const results = {};
    results.failingChange = await settle(invoke("ai_set_enabled", { enabled: true }));
    results.readOnly = await settle(invoke("app_request", { operation: "preferences_load", payload: {} }));
    results.teamKnown = await settle(invoke("account_select", { id: "team:support" }));
    results.teamUnknown = await settle(invoke("account_select", { id: "team:other" }));
    return results;
  });
  assert.deepEqual(outcome.failingChange, { error: "Bitte anmelden oder den App-Speicher entsperren.", events: 0 });
  assert.equal(outcome.readOnly.events, 0);
  assert.equal(outcome.readOnly.value.pollSeconds, 30);
  assert.deepEqual(outcome.teamKnown, { value: team, events: 0 });
  assert.deepEqual(outcome.teamUnknown, { error: "Kein Zugriff auf dieses gemeinsame Postfach.", events: 0 });
  assert.ok(!view.calls.some((call) => call.cmd === "account_select"), "team ids never reach the core");

  // A team mailbox's mail goes through the team operation.
  const mailCall = await expectValue(
    () => view.calls.find((call) => call.cmd === "cloud_team" && call.args.payload.operation === "mail"),
    (call) => call !== undefined,
    "the team's mail call",
  );
  assert.deepEqual(Object.keys(mailCall.args.payload).sort(), ["id", "mailOperation", "operation", "payload"]);
  assert.equal(mailCall.args.payload.id, "team:support");
  await assertHygiene(view);
});

test("a second notice replaces the first and each lasts its own time", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const view = await openPage(host, "/", { clock: true });
  t.after(() => view.close());
  const { page } = view;
  await intro(page);
  const shown = () => page.evaluate(() => {
    const toast = document.getElementById("toast");
    return toast.hidden ? null : { text: toast.textContent, error: toast.classList.contains("error") };
  });
  // The page's clock stands still between the steps: what is shown waits for nothing but drawing.
  const isShown = (expected, what = "the notice") =>
    expectValue(shown, (notice) => isDeepStrictEqual(notice, expected), `${what}: ${JSON.stringify(expected)}`);
  const toast = (message, error) =>
    page.evaluate(async ([m, e]) => (await import("/app.js")).toast(m, e), [message, error]);

  await toast("Erste Nachricht", false);
  await page.clock.runFor(3000);
  await toast("Zweite Nachricht", false);
  await isShown({ text: "Zweite Nachricht", error: false });
  await page.clock.runFor(4400);
  await isShown({ text: "Zweite Nachricht", error: false }, "counts from its own start");
  await page.clock.runFor(200);
  await isShown(null);

  await toast("Fehlgeschlagen.", true);
  await page.clock.runFor(9900);
  await isShown({ text: "Fehlgeschlagen.", error: true });
  await page.clock.runFor(200);
  await isShown(null);
  await toast("<b>kein Markup</b>", false);
  await expectValue(shown, (notice) => notice?.text === "<b>kein Markup</b>", "the notice as text");
  assert.equal(await page.locator("#toast b").count(), 0);

  // Fifty key presses within a second renew the cloud sign-in once.
  const touches = () => view.calls.filter((call) => call.cmd === "cloud_touch").length;
  await page.clock.runFor(5000);
  // An earlier renewal still under way would swallow this one.
  await view.settled();
  const before = touches();
  for (let i = 0; i < 50; i += 1) await page.keyboard.press("Shift");
  await page.clock.runFor(1000);
  await until(() => touches() === before + 1, "the renewal");
  await page.clock.runFor(5000);
  // A second renewal the presses had started would be asked before this round trip comes back.
  await view.settled();
  assert.equal(touches(), before + 1);
  await assertHygiene(view);
});

test("core answers of unexpected shape never break the page, and mail text stays text", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const team = { id: "team:odd", name: "<i>Team</i>", email: "team@example.test", role: "owner", shared: true };
  const many = Array.from({ length: 1500 }, (_, i) => ({
    id: `9:${i + 1}`,
    from: { name: i === 0 ? '<img src=x onerror="window.hacked=1">' : `Absender ${i}`, address: `a${i}@example.test` },
    subject: i === 0 ? "\u202eevil\u202c <script>window.hacked=2</script>" : `Betreff ${i}`,
    date: new Date(Date.UTC(2024, 0, 1) - i * 60000).toISOString(),
    read: i % 2 === 0,
    body: "x".repeat(i === 1 ? 100000 : 10),
  }));
  const mail = {
    cached: { ok: { value: "kein Ordner" } },
    folders: {
      ok: [null, 7, "INBOX", { path: 5 }, { path: "A", type: "constructor", name: "<b>Ordner</b>", unread: "3" },
        { path: "INBOX", type: "inbox", unread: 2, badgeUnread: null }, { path: "B", type: "__proto__", unread: 1e9 }],
    },
    list: { ok: { messages: [null, 5, { id: 7 }, { id: "1:1", from: "text", subject: { a: 1 }, date: "gestern", body: null, attachments: "x" }, ...many], total: "viele", next: {} } },
  };
  const view = await openPage(host, "/", {
    fake: (cmd, args) => {
      if (cmd !== "cloud_team") return undefined;
      if (args.payload.operation === "list") return { ok: [null, team] };
      return mail[args.payload.mailOperation] ?? { ok: null };
    },
  });
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 30);
  await expectText(page.locator(".message-row").first().locator(".message-sender"), '<img src=x onerror="window.hacked=1">');
  await expectText(page.locator(".message-row").first().locator(".message-subject"), /<script>/);
  await eventually(async () => {
    assert.deepEqual(
      await page.locator("#folders .folder-name").allInnerTexts(),
      ["Ungelesen", "<b>Ordner</b>", "Posteingang", "B"],
    );
  }, { what: "the folder names" });
  // Rows and folders show their texts by now, so none of them became markup.
  assert.equal(await page.locator(".message-list img, .message-list script, #folders b").count(), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  await expectText(page.locator(".pager > span"), "1–30 von 1501");
  await assertHygiene(view);
});

test("the Microsoft dialog shows the code, reports a failed poll, and cancels a late sign-in", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  let releaseBegin = null;
  const cancelled = [];
  const begin = {
    loginId: "login-1",
    userCode: "ABCD-EFGH",
    verificationUri: "https://microsoft.com/devicelogin",
    expiresIn: 890,
    interval: 2,
  };
  const view = await openPage(host, "/", {
    clock: true,
    fake: (cmd, args) => {
      if (cmd === "outlook_begin") {
        if (args.config.email === "spaet@example.test") {
          return new Promise((resolve) => (releaseBegin = () => resolve({ ok: { ...begin, loginId: "login-2" } })));
        }
        return { ok: begin };
      }
      if (cmd === "outlook_poll") return { err: "Die Microsoft-Anmeldung wurde abgelehnt." };
      if (cmd === "outlook_cancel") {
        cancelled.push(args.loginId);
        return { ok: { cancelled: true } };
      }
      return undefined;
    },
  });
  t.after(() => view.close());
  const { page } = view;
  await intro(page);
  await page.click('[data-intro="skip"]');
  await page.click("#native-setup");
  await page.click("#outlook-settings");
  const dialog = page.locator("#outlook-dialog");
  await dialog.locator("#outlook-form").waitFor();
  await expectValue(() => dialog.locator('[name="masterPassword"]').count(), (count) => count === 1, "no vault: an app password is asked");
  await dialog.locator('[name="name"]').fill(" Max ");
  await dialog.locator('[name="email"]').fill("max@contoso.example");
  await dialog.locator('[name="kind"]').selectOption("consumers");
  await dialog.locator('[name="clientId"]').fill("11111111-2222-3333-4444-555555555555");
  await dialog.locator('[name="masterPassword"]').fill("Tresor-Passwort-1");
  await dialog.locator("#outlook-start").click();
  await dialog.locator(".outlook-code").waitFor();
  const beginCall = view.calls.find((call) => call.cmd === "outlook_begin");
  assert.deepEqual(beginCall.args.config, {
    clientId: "11111111-2222-3333-4444-555555555555",
    tenant: "consumers",
    email: "max@contoso.example",
    name: "Max",
    personal: true,
  });
  await expectInputValue(dialog.locator('[name="userCode"]'), "ABCD-EFGH");
  await expectText(dialog.locator(".outlook-expiry"), "Der Code ist ungefähr 15 Minuten gültig.");

  // The interval of 2 s is raised to 5 s.
  await page.clock.runFor(4900);
  // A poll the clock had started would be asked before this round trip comes back.
  await view.settled();
  assert.ok(!view.calls.some((call) => call.cmd === "outlook_poll"));
  await page.clock.runFor(200);
  await dialog.locator("#outlook-retry").waitFor();
  await expectText(dialog.locator("#outlook-error"), "Die Microsoft-Anmeldung wurde abgelehnt.");
  const poll = view.calls.find((call) => call.cmd === "outlook_poll");
  assert.deepEqual(poll.args, { loginId: "login-1", masterPassword: "Tresor-Passwort-1" });
  // A failed poll stops the automatic polling.
  await page.clock.runFor(60000);
  await view.settled();
  assert.equal(view.calls.filter((call) => call.cmd === "outlook_poll").length, 1);
  await dialog.locator("#outlook-close").click();
  await until(() => cancelled.length === 1, "the sign-in to be cancelled");
  assert.deepEqual(cancelled, ["login-1"]);

  // Closed while the sign-in starts: the id that arrives afterwards is cancelled at once.
  await page.click("#native-setup");
  await page.click("#outlook-settings");
  await dialog.locator("#outlook-form").waitFor();
  await dialog.locator('[name="name"]').fill("Spät");
  await dialog.locator('[name="email"]').fill("spaet@example.test");
  await dialog.locator('[name="clientId"]').fill("11111111-2222-3333-4444-555555555555");
  await dialog.locator('[name="masterPassword"]').fill("Tresor-Passwort-1");
  await dialog.locator("#outlook-start").click();
  await until(() => releaseBegin, "outlook_begin to be asked");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  releaseBegin();
  await until(() => cancelled.length === 2, "the late sign-in to be cancelled");
  assert.deepEqual(cancelled, ["login-1", "login-2"]);
  await page.clock.runFor(60000);
  await view.settled();
  assert.ok(!view.calls.some((call) => call.cmd === "outlook_poll" && call.args.loginId === "login-2"));
  await assertHygiene(view, ["Tresor-Passwort-1"]);
});
