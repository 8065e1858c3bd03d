// The invitation cards' actions against the real core: an answer sent to the organiser through
// the submission peer and stored in the local calendar, a retry that keeps its idempotency key,
// an import into a Radicale calendar confirmed with the connection's own name, and an answer
// without a calendar name.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  eventually,
  expectCount,
  expectEnabled,
  expectInputValue,
  expectTextContent,
  expectValue,
  Host,
  openPage,
  until,
} from "../harness.mjs";
import { Radicale, SmtpPeer } from "../peers.mjs";
import { appPassword, closeHost, mailPassword, startWorld } from "../mail-fixture.mjs";
import { calendarPart, calendarText, delivered, invitationMail, operation, setServerName } from "../card-support.mjs";

const user = "erika@example.test";
const smtpUser = "submit@example.test";
const erika = `ATTENDEE;CN=Erika;PARTSTAT=NEEDS-ACTION:mailto:${user}`;
const unconfirmed = "Der Versand konnte nicht bestätigt werden. Bitte prüfe Gesendet, um einen doppelten Versand zu vermeiden.";
const unclear = "Der Versandstatus ist unklar. Bitte prüfe den Ordner Gesendet, bevor du eine neue Nachricht erstellst.";
const radicalePassword = "Kalender-Alice-1";
const calendarId = "3b241101-e2bb-4255-8caf-4136c566a962";

let world;
let radicale;

before(async () => {
  world = await startWorld([
    {
      name: user,
      messages: [
        invitationMail({
          to: user,
          subject: "Einladung Projektstart",
          id: "act-1",
          calendar: calendarText({ uid: "projekt@example.test", attendees: [erika] }),
        }),
        invitationMail({
          to: user,
          subject: "Einladung Workshop",
          id: "act-2",
          date: new Date(Date.now() - 60000),
          calendar: calendarText({ uid: "workshop@example.test", summary: "Workshop", start: "20240320T140000", end: "20240320T160000", attendees: [erika] }),
        }),
        invitationMail({
          to: user,
          subject: "Absage Projektstart",
          id: "act-3",
          date: new Date(Date.now() - 120000),
          method: "CANCEL",
          calendar: calendarText({ method: "CANCEL", uid: "projekt@example.test", sequence: 1, attendees: [erika], extra: ["STATUS:CANCELLED"] }),
        }),
      ],
    },
  ]);
  radicale = await Radicale.start({ cert: await world.ca.issue("radicale", ["127.0.0.1"]), caPath: world.ca.certPath });
  await setServerName(radicale, world.ca.certPath, "alice/work", "alice", radicalePassword, "Arbeit beim Anbieter");
});

after(async () => {
  await radicale?.stop();
  await world?.stop();
});

// A host of its own with the user's account, sending through `smtp` (the world's by default).
async function startAccount(t, smtp = world.smtp) {
  // The Radicale calendar is on loopback, which the core only reaches when told so.
  const host = await Host.start({
    dataDir: path.join(world.dir, `data-${Math.random().toString(16).slice(2)}`),
    extraArgs: ["--extra-root", world.ca.certPath, "--calendar-loopback"],
  });
  t.after(() => closeHost(host));
  const answer = await host.invoke("account_connect", {
    config: {
      name: "Erika Muster",
      email: user,
      username: user,
      password: mailPassword,
      imapHost: world.dovecot.host,
      imapPort: world.dovecot.tlsPort,
      smtpHost: smtp.address,
      smtpPort: 587,
      smtpUsername: smtpUser,
      smtpPassword: mailPassword,
    },
    masterPassword: appPassword,
  });
  if (answer.err !== undefined) throw new Error(answer.err);
  return { host, account: answer.ok };
}

async function showMessage(t, host, subject, options = {}) {
  const view = await openPage(host, "/", options);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".message-row");
  await page
    .locator(".message-row", { has: page.locator(".message-subject", { hasText: subject }) })
    .locator(".message-link")
    .click();
  await page.waitForSelector(".invitation-card .invitation-actions");
  return view;
}

const actions = (view, name) =>
  view.calls.filter(
    (call) => call.cmd === "app_request" && call.args.operation === "invitation_action" && call.args.payload?.payload?.operation === name,
  );
const dialog = (page) => page.locator("dialog.invitation-dialog");
const options = (page) =>
  dialog(page).locator('select[name="calendar"] option').evaluateAll((list) => list.map((entry) => [entry.value, entry.textContent]));
// Waits until the target list reads `expected`.
const expectOptions = (page, expected) =>
  eventually(async () => assert.deepEqual(await options(page), expected), { what: "the target list" });
const errorLine = (page) => dialog(page).locator(".form-error");

// Opens the dialog of a card button and waits for the target list.
async function openDialog(page, label) {
  await page.locator(".invitation-actions button", { hasText: label }).click();
  await page.waitForSelector("dialog.invitation-dialog[open]");
  await page.waitForFunction(() => !document.querySelector('dialog.invitation-dialog select[name="calendar"]').disabled);
}

// Waits for the dialog's error line to read `expected` after `previous` (the line is emptied
// while an action runs, so a repeated sentence would not count).
async function nextError(page, previous, expected) {
  await page.waitForFunction(
    (before) => {
      const line = document.querySelector("dialog.invitation-dialog .form-error");
      return line && line.textContent !== "" && line.textContent !== before;
    },
    previous,
  );
  if (expected !== undefined) await expectTextContent(errorLine(page), expected);
}
// The local calendar's occurrences in March 2024, once `check(events)` passes.
const occurrences = (host, check) =>
  eventually(
    async () => {
      const { events } = await operation(host, "calendar_occurrences", { from: "2024-03-01T00:00:00.000Z", to: "2024-04-01T00:00:00.000Z" });
      check(events);
      return events;
    },
    { what: "the calendar's occurrences" },
  );

const toastReads = (page, text) => page.waitForFunction((expected) => document.getElementById("toast").textContent === expected, text);

test("accepting into the local calendar sends one reply and stores the event", async (t) => {
  const { host, account } = await startAccount(t);
  const before = (await delivered(world.smtp)).length;
  const view = await showMessage(t, host, "Einladung Projektstart");
  const { page } = view;
  const respond = page.locator(".invitation-actions button", { hasText: "Auf Einladung antworten" });
  await openDialog(page, "Auf Einladung antworten");
  await expectEnabled(respond, false);

  await expectTextContent(dialog(page).locator("h2"), "Auf Einladung antworten");
  await expectTextContent(dialog(page).locator(".invitation-dialog-subject"), `Projektstart · Empfangen über ${user}`);
  await expectTextContent(dialog(page).locator(".invitation-sender"), `Die Antwort wird von ${user} an olaf@example.test gesendet.`);
  await expectOptions(page, [
    ["", "Bitte Kalender auswählen"],
    ["local", "Quiravelle-Kalender (ohne CalDAV)"],
  ]);
  await expectInputValue(dialog(page).locator('select[name="calendar"]'), "local");
  await expectTextContent(dialog(page).locator(".invitation-hint"), "Der passende Kalender ist vorausgewählt. Du kannst die Auswahl ändern.");
  await eventually(
    async () =>
      assert.deepEqual(
        await dialog(page).locator('select[name="response"] option').evaluateAll((list) => list.map((entry) => [entry.value, entry.textContent])),
        [
          ["ACCEPTED", "Zusagen"],
          ["TENTATIVE", "Vorläufig zusagen"],
          ["DECLINED", "Absagen"],
        ],
      ),
    { what: "the answers offered" },
  );
  assert.deepEqual(actions(view, "targets").map((call) => [call.args.payload.accountId, call.args.payload.payload.uid]), [
    [account.id, "projekt@example.test"],
  ]);

  await dialog(page).locator('select[name="response"]').selectOption({ label: "Zusagen" });
  await dialog(page).locator('button[type="submit"]', { hasText: "Antwort senden" }).click();
  const confirmation = "Antwort gesendet · Kalender „Quiravelle-Kalender (ohne CalDAV)“ aktualisiert";
  await toastReads(page, confirmation);
  await expectTextContent(page.locator(".invitation-note"), confirmation);
  await page.waitForFunction(() => !document.querySelector("dialog.invitation-dialog"));
  await expectEnabled(respond, true);

  const [sent, ...more] = actions(view, "respond");
  assert.equal(more.length, 0);
  const { idempotencyKey, ...payload } = sent.args.payload.payload;
  assert.match(idempotencyKey, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  // The message's own id, as the reader asked the store or the server for it.
  const opened = view.calls.find(
    (call) => call.cmd === "mail_request" && (call.args.operation === "get" || call.args.payload?.kind === "get"),
  );
  assert.match(opened.args.payload.id, /^\d+:\d+$/);
  assert.deepEqual(payload, {
    operation: "respond",
    calendarId: "local",
    index: 0,
    uid: "projekt@example.test",
    folder: "INBOX",
    id: opened.args.payload.id,
    response: "ACCEPTED",
  });

  // Exactly one answer reached the submission peer, addressed to the organiser.
  const replies = await eventually(
    async () => {
      const taken = (await delivered(world.smtp)).slice(before);
      assert.equal(taken.length, 1);
      return taken;
    },
    { what: "the answer at the submission peer" },
  );
  assert.match(replies[0], /^To: .*olaf@example\.test/m);
  const ics = calendarPart(replies[0]) ?? "";
  assert.match(ics, /METHOD:REPLY/);
  assert.match(ics, /PARTSTAT=ACCEPTED/);
  assert.match(ics, /UID:projekt@example\.test/);

  // The local calendar holds the event for its day.
  await occurrences(host, (events) => {
    assert.deepEqual(
      events.map((event) => [event.title, event.start, event.sourceId ?? ""]),
      [["Projektstart", events[0]?.start, ""]],
    );
    assert.match(events[0].start, /^2024-03-15T10:00/);
  });
  await assertHygiene(view, [mailPassword, appPassword]);
});

// The submission peer fails the first answer: stopped, or taking the message and dropping the
// connection before it confirms. The dialog keeps its key for the retry, so the core's send
// record refuses a second send, and at most the one message the peer took exists.
for (const { name, peerArgs, stop, replies } of [
  { name: "stopped", peerArgs: [], stop: true, replies: 0 },
  { name: "dropping the connection after the data", peerArgs: ["--drop-after-data"], stop: false, replies: 1 },
]) {
  test(`a retry after a failed answer (peer ${name}) keeps the idempotency key`, async (t) => {
    const peer = await SmtpPeer.start({ ca: world.ca, user: smtpUser, password: mailPassword, extraArgs: peerArgs });
    t.after(() => peer.stop());
    const { host } = await startAccount(t, peer);
    const view = await showMessage(t, host, "Einladung Workshop");
    const { page } = view;
    if (stop) {
      await peer.child.kill("SIGTERM");
      await new Promise((resolve) => (peer.child.exitCode !== null || peer.child.signalCode !== null ? resolve() : peer.child.once("exit", resolve)));
    }
    await openDialog(page, "Auf Einladung antworten");
    const submit = dialog(page).locator('button[type="submit"]');
    await submit.click();
    await nextError(page, "", unconfirmed);
    await expectValue(() => dialog(page).evaluate((element) => element.open), (open) => open === true, "the dialog open");
    await expectEnabled(submit, true);
    await expectEnabled(dialog(page).locator('select[name="calendar"]'), true);

    await submit.click();
    await nextError(page, unconfirmed, unclear);
    const keys = actions(view, "respond").map((call) => call.args.payload.payload.idempotencyKey);
    assert.equal(keys.length, 2);
    assert.equal(keys[1], keys[0]);
    await expectTextContent(page.locator(".invitation-note"), "Erkannt · noch nicht in den Kalender übernommen");
    // The refusal of the retry is drawn: the core is done with it.
    if (!stop) await expectValue(async () => (await delivered(peer)).length, (count) => count === replies, `${replies} message at the peer`);

    // A new dialog for the same item is a new answer with a key of its own.
    await dialog(page).locator("button", { hasText: "Abbrechen" }).click();
    await page.waitForFunction(() => !document.querySelector("dialog.invitation-dialog"));
    await openDialog(page, "Auf Einladung antworten");
    await dialog(page).locator('button[type="submit"]').click();
    await until(() => actions(view, "respond").length === 3, "the third answer");
    const third = actions(view, "respond")[2].args.payload.payload.idempotencyKey;
    assert.notEqual(third, keys[0]);
    await nextError(page, "");
    if (!stop) await expectValue(async () => (await delivered(peer)).length, (count) => count === replies + 1, "one message more at the peer");
    // The third answer's failure is drawn: nothing was stored for any of them.
    await occurrences(host, (events) => assert.deepEqual(events, []));
    await assertHygiene(view, [mailPassword, appPassword]);
  });
}

test("an import into a Radicale calendar confirms the connection's own name", async (t) => {
  const { host } = await startAccount(t);
  await operation(host, "calendar_remote", {
    operation: "connect",
    payload: {
      timezone: "Europe/Berlin",
      source: { id: calendarId, name: "Kalender", kind: "caldav", url: radicale.url("alice/work"), username: "alice", password: radicalePassword },
    },
  });
  const view = await showMessage(t, host, "Einladung Workshop");
  const { page } = view;
  await openDialog(page, "In Kalender übernehmen");
  await expectTextContent(dialog(page).locator("h2"), "Termin übernehmen");
  await expectCount(dialog(page).locator(".invitation-sender"), 0);
  await expectOptions(page, [
    ["", "Bitte Kalender auswählen"],
    [calendarId, "Kalender"],
    ["local", "Quiravelle-Kalender (ohne CalDAV)"],
  ]);
  await expectInputValue(dialog(page).locator('select[name="calendar"]'), "");
  await expectTextContent(
    dialog(page).locator(".invitation-hint"),
    "Für diese Mail gibt es keine eindeutige Kalenderzuordnung. Bitte wähle den Zielkalender.",
  );
  const submit = dialog(page).locator('button[type="submit"]', { hasText: "Übernehmen" });
  await submit.click();
  await expectTextContent(errorLine(page), "Bitte einen Zielkalender auswählen.");
  // The refusal is drawn, and the page refuses before it asks the core.
  assert.equal(actions(view, "import").length, 0);

  await dialog(page).locator('select[name="calendar"]').selectOption(calendarId);
  await submit.click();
  const confirmation = "Kalender „Kalender“ aktualisiert";
  await toastReads(page, confirmation);
  await expectTextContent(page.locator(".invitation-note"), confirmation);
  assert.equal(actions(view, "import")[0].args.payload.payload.calendarId, calendarId);

  // Radicale holds the resource; the calendar file its mirror.
  await eventually(
    async () => {
      const stored = (await operation(host, "calendar_load", {})).filter((event) => event.sourceId === calendarId);
      assert.deepEqual(stored.map((event) => event.title), ["Workshop"]);
      assert.match(stored[0].remoteHref, /^\/alice\/work\/.+/);
    },
    { what: "the imported event" },
  );
  await assertHygiene(view, [mailPassword, appPassword, radicalePassword]);
});

test("an answer without a calendar name confirms with Quiravelle", async (t) => {
  const { host } = await startAccount(t);
  const fake = async (cmd, args) => {
    if (cmd !== "app_request" || args.operation !== "invitation_action" || args.payload?.payload?.operation !== "import") return null;
    const answer = await host.invoke(cmd, args);
    if (answer.err !== undefined) return answer;
    const { calendarName, ...rest } = answer.ok;
    assert.equal(calendarName, "Quiravelle-Kalender (ohne CalDAV)");
    return { ok: rest };
  };
  const view = await showMessage(t, host, "Einladung Projektstart", { fake });
  const { page } = view;
  await openDialog(page, "In Kalender übernehmen");
  await dialog(page).locator('button[type="submit"]').click();
  const confirmation = "Kalender „Quiravelle“ aktualisiert";
  await toastReads(page, confirmation);
  await expectTextContent(page.locator(".invitation-note"), confirmation);
  // Drawing the open message again (here: marked unread) keeps what the action confirmed.
  const drawn = await page.locator(".invitation-card").elementHandle();
  await page.locator('.reader-toolbar [data-action="unread"]').click();
  await page.waitForSelector(".reader-subject .badge");
  await page.waitForFunction((old) => !old.isConnected, drawn);
  await expectTextContent(page.locator(".invitation-note"), confirmation);
  await eventually(
    async () => {
      const stored = await operation(host, "calendar_load", {});
      assert.deepEqual(stored.map((event) => [event.title, event.sourceId ?? ""]), [["Projektstart", ""]]);
    },
    { what: "the imported event" },
  );
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("a cancellation taken over marks the stored event cancelled", async (t) => {
  const { host } = await startAccount(t);
  const view = await showMessage(t, host, "Einladung Projektstart");
  const { page } = view;
  await openDialog(page, "In Kalender übernehmen");
  await dialog(page).locator('button[type="submit"]').click();
  await toastReads(page, "Kalender „Quiravelle-Kalender (ohne CalDAV)“ aktualisiert");

  await page.click('[data-reader="back"]');
  await page
    .locator(".message-row", { has: page.locator(".message-subject", { hasText: "Absage Projektstart" }) })
    .locator(".message-link")
    .click();
  await page.waitForFunction(() => document.querySelector(".reader-subject")?.textContent.startsWith("Absage Projektstart"));
  await page.waitForSelector(".invitation-card.cancelled .invitation-actions");
  await openDialog(page, "Absage im Kalender übernehmen");
  await expectTextContent(dialog(page).locator("h2"), "Terminabsage übernehmen");
  // The calendar that holds the event says so and is the one preselected.
  await expectOptions(page, [
    ["", "Bitte Kalender auswählen"],
    ["local", "Quiravelle-Kalender (ohne CalDAV) · Termin vorhanden"],
  ]);
  await expectInputValue(dialog(page).locator('select[name="calendar"]'), "local");
  await dialog(page).locator('button[type="submit"]', { hasText: "Übernehmen" }).click();
  // The import's toast may still stand: the note tells this action's outcome.
  const confirmation = "Kalender „Quiravelle-Kalender (ohne CalDAV)“ aktualisiert";
  await page.waitForFunction((text) => document.querySelector(".invitation-note")?.textContent === text, confirmation);
  await expectTextContent(page.locator("#toast"), confirmation);
  await expectCount(dialog(page), 0);
  assert.equal(actions(view, "cancel").length, 1);

  await eventually(
    async () => {
      const stored = await operation(host, "calendar_load", {});
      assert.deepEqual(stored.map((event) => [event.title, event.cancelled]), [["Projektstart", true]]);
    },
    { what: "the cancelled event" },
  );
  await occurrences(host, (events) => assert.deepEqual(events, []));
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("a failed target list leaves the dialog without a usable choice", async (t) => {
  const { host } = await startAccount(t);
  const refusal = "Mailzugriff ist beschäftigt.";
  const fake = (cmd, args) =>
    cmd === "app_request" && args.operation === "invitation_action" && args.payload?.payload?.operation === "targets"
      ? { err: refusal }
      : null;
  const view = await showMessage(t, host, "Einladung Projektstart", { fake });
  const { page } = view;
  await page.locator(".invitation-actions button", { hasText: "In Kalender übernehmen" }).click();
  await page.waitForSelector("dialog.invitation-dialog[open]");
  await nextError(page, "", refusal);
  const choice = dialog(page).locator('select[name="calendar"]');
  await expectEnabled(choice, false);
  await expectOptions(page, [["", "Kalender werden geladen …"]]);
  await expectEnabled(dialog(page).locator('button[type="submit"]'), false);
  await expectEnabled(page.locator(".invitation-actions button", { hasText: "In Kalender übernehmen" }), false);

  // Closing removes the dialog and frees the button for another try.
  await dialog(page).locator("button", { hasText: "Abbrechen" }).click();
  await page.waitForFunction(() => !document.querySelector("dialog.invitation-dialog"));
  await expectEnabled(page.locator(".invitation-actions button", { hasText: "In Kalender übernehmen" }), true);
  assert.equal(actions(view, "import").length, 0);
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("a team mailbox's invitation goes through the cloud and synchronises the profile", async (t) => {
  const host = await Host.start();
  t.after(() => closeHost(host));
  const team = { id: "team:support", name: "Support", email: "support@example.test", role: "write", shared: true };
  const item = {
    kind: "request",
    format: "ICS",
    uid: "team@example.test",
    sequence: 0,
    title: "Teamrunde",
    start: { value: "2024-03-18T09:00:00", timezone: "Europe/Berlin", allDay: false },
    end: null,
    duration: "",
    organizer: { name: "Olaf", address: "olaf@example.test" },
    attendees: [{ name: "Support", address: team.email, status: "NEEDS-ACTION" }],
    recurrence: { recurring: false, instance: null, rule: "", excluded: [] },
    warnings: [],
    source: "Mailinhalt",
  };
  const message = {
    id: "7:1",
    folder: "INBOX",
    from: { name: "Olaf", address: "olaf@example.test" },
    to: [{ name: "", address: team.email }],
    cc: [],
    replyTo: [],
    subject: "Teamrunde",
    date: new Date().toISOString(),
    read: true,
    starred: false,
    body: "Bitte kommen.",
    attachments: [],
    calendar: { items: [item], issues: [] },
  };
  const answers = {
    folders: [{ path: "INBOX", name: "Posteingang", type: "inbox", unread: 0, unreadKnown: true }],
    list: { messages: [{ ...message, body: "Bitte kommen.", calendar: undefined }], total: 1, next: null, validity: 7, completeLoaded: true },
    cached: { value: null },
    get: message,
    thread: { messages: [] },
  };
  const invitations = {
    targets: { calendars: [{ id: "local", name: "Quiravelle-Kalender (ohne CalDAV)", mailboxMatch: false, existing: false }], selectedId: "local", accountEmail: team.email },
    import: { saved: true, responded: false, calendar: "local", calendarName: "Teamkalender" },
  };
  const view = await openPage(host, "/", {
    fake: (cmd, args) => {
      if (cmd === "cloud_sync") return { ok: { changed: false } };
      if (cmd !== "cloud_team") return undefined;
      const payload = args.payload ?? {};
      if (payload.operation === "list") return { ok: [team] };
      if (payload.operation === "mail" && answers[payload.mailOperation]) return { ok: answers[payload.mailOperation] };
      if (payload.operation === "invitation" && invitations[payload.payload?.operation]) return { ok: invitations[payload.payload.operation] };
      return { err: "Diese Aktion ist im Test nicht vorgesehen." };
    },
  });
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".message-row");
  await page.locator(".message-row .message-link").first().click();
  await page.waitForSelector(".invitation-card .invitation-actions");
  await openDialog(page, "In Kalender übernehmen");
  await expectTextContent(dialog(page).locator(".invitation-dialog-subject"), `Teamrunde · Empfangen über ${team.email}`);
  await dialog(page).locator('button[type="submit"]').click();
  await toastReads(page, "Kalender „Teamkalender“ aktualisiert");

  const sent = view.calls.filter((call) => call.cmd === "cloud_team" && call.args.payload.operation === "invitation");
  assert.deepEqual(sent.map((call) => [call.args.payload.id, call.args.payload.payload.operation]), [
    [team.id, "targets"],
    [team.id, "import"],
  ]);
  assert.equal(sent[1].args.payload.payload.id, "7:1");
  const syncs = view.calls.filter((call) => call.cmd === "cloud_sync");
  assert.deepEqual(syncs.map((call) => call.args), [{ direction: "auto" }]);
  assert.ok(view.calls.indexOf(syncs[0]) > view.calls.indexOf(sent[1]));
  assert.equal(actions(view, "targets").length + actions(view, "import").length, 0);
  await assertHygiene(view);
});
