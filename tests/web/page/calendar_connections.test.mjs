// The connection dialog against the real core, Radicale and the scripted calendar server:
// connecting a subscription and a CalDAV calendar, synchronising, removing, importing a file,
// and a file over the limit that never reaches the core.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { assertHygiene, eventually, expectAttribute, expectInputValue, expectText, expectValue } from "../harness.mjs";
import {
  calendarCalls,
  hostFor,
  icsText,
  radicaleUser,
  remote,
  showCalendar,
  startCalendarWorld,
  stored,
  toasts,
  toastShown,
  viewFor,
} from "../calendar-fixture.mjs";

const june15 = new Date("2026-06-15T10:00:00+02:00");
let world;

before(async () => {
  world = await startCalendarWorld();
});

after(async () => {
  await world?.stop();
});

const feedEvent = (uid, title, day) => ({ uid, title, start: `202606${day}T080000Z`, end: `202606${day}T090000Z` });

test("connecting, synchronising and removing calendars, and importing a file", async (t) => {
  await world.feeds.route("GET", "/connect.ics", { status: 200, content_type: "text/calendar", body: icsText([feedEvent("f1", "Feed eins", "19")]) });
  const host = await hostFor(t, world);
  const view = await viewFor(t, host, june15);
  const { page } = view;
  await showCalendar(view);
  await page.click("#calendar-connect");
  const dialog = page.locator("dialog.calendar-connections-dialog");
  await expectAttribute(dialog, "aria-label", "Kalender verbinden");
  await expectInputValue(dialog.locator('[name="kind"]'), "ical");
  const rows = dialog.locator(".calendar-connection");
  const connectButton = dialog.getByRole("button", { name: "Kalender verbinden" });
  const error = dialog.locator(".form-error");
  const updates = async () => (await toasts(view)).filter((entry) => entry.text === "Kalender aktualisiert.").length;

  // A plain http address: the core's sentence, and the form keeps what was typed.
  await dialog.getByLabel("Name", { exact: true }).fill("Feed");
  await dialog.getByLabel("HTTPS-Kalenderadresse").fill(`${world.feeds.baseUrl.replace("https:", "http:")}/connect.ics`);
  await connectButton.click();
  await page.waitForFunction(() => document.querySelector("dialog.calendar-connections-dialog .form-error")?.textContent);
  await expectText(error, "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden.");
  await expectInputValue(dialog.getByLabel("Name", { exact: true }), "Feed");

  await dialog.getByLabel("HTTPS-Kalenderadresse").fill(`${world.feeds.baseUrl}/connect.ics`);
  await connectButton.click();
  await page.waitForFunction(() => document.querySelectorAll("dialog.calendar-connections-dialog .calendar-connection").length === 1);
  // The list shows before the calendar reloads; the toast comes after that.
  await page.waitForFunction(() => window.__toasts.some((e) => e.text === "Kalender aktualisiert."));
  await view.settled();
  await expectValue(updates, (count) => count === 1, "one update notice");
  await expectText(error, "");
  await expectText(rows.first().locator(".connection-name"), "Feed");
  await expectText(rows.first().locator(".connection-kind"), "Abonnement · schreibgeschützt");
  // The form is emptied.
  await expectInputValue(dialog.getByLabel("Name", { exact: true }), "");
  const connected = calendarCalls(view, "calendar_remote", "connect").at(-1).args.payload.payload;
  assert.match(connected.source.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(connected.timezone, "Europe/Berlin");

  await dialog.getByLabel("Name", { exact: true }).fill("Radicale");
  await dialog.getByLabel("Verbindung").selectOption("caldav");
  await dialog.getByLabel("HTTPS-Kalenderadresse").fill(world.radicale.url("alice/work"));
  await dialog.getByLabel("Benutzername (CalDAV)").fill(radicaleUser.name);
  await dialog.getByLabel("Passwort / App-Passwort (CalDAV)").fill(radicaleUser.password);
  await connectButton.click();
  await page.waitForFunction(() => document.querySelectorAll("dialog.calendar-connections-dialog .calendar-connection").length === 2);
  // The calendar list is drawn once the calendar has reloaded, after the dialog's list.
  await page.waitForFunction(() => document.querySelectorAll("#calendar-navigation .source-name").length === 3);
  await view.settled();
  await eventually(async () => {
    assert.deepEqual(await rows.locator(".connection-kind").allInnerTexts(), ["Abonnement · schreibgeschützt", "CalDAV"]);
    assert.deepEqual(await page.locator("#calendar-navigation .source-name").allInnerTexts(), ["Quiravelle-Kalender", "Feed", "Radicale"]);
  }, { what: "the connections" });
  // Counts of none, one and (after the sync below) two events.
  await expectText(page.locator("#calendar-navigation .source-count").first(), "0 Einträge");
  await expectText(page.locator("#calendar-navigation .source-count").nth(1), "1 Eintrag");
  const list = await eventually(async () => {
    const entries = await remote(host, "list");
    assert.equal(entries.length, 2);
    assert.ok(entries.every((entry) => !("password" in entry)));
    return entries;
  }, { what: "the core's list" });

  // Synchronising each one: the feed's new event arrives.
  await world.feeds.route("GET", "/connect.ics", {
    status: 200,
    content_type: "text/calendar",
    body: icsText([feedEvent("f1", "Feed eins", "19"), feedEvent("f2", "Feed zwei", "20")]),
  });
  for (const index of [0, 1]) {
    const before = await updates();
    await rows.nth(index).getByRole("button", { name: "Synchronisieren" }).click();
    await page.waitForFunction((count) => window.__toasts.filter((e) => e.text === "Kalender aktualisiert.").length > count, before);
    await view.settled();
  }
  assert.deepEqual(
    calendarCalls(view, "calendar_remote", "sync").map((call) => call.args.payload.payload.id),
    list.map((entry) => entry.id),
  );
  await expectText(page.locator("#calendar-navigation .source-count").nth(1), "2 Einträge");
  await page.waitForFunction(() => document.querySelector('.calendar-day[data-day="2026-06-20"]')?.textContent.includes("Feed zwei"));

  // Removing the feed takes its events along.
  await rows.first().getByRole("button", { name: "Verbindung entfernen" }).click();
  await page.waitForFunction(() => document.querySelectorAll("dialog.calendar-connections-dialog .calendar-connection").length === 1);
  await page.waitForFunction(() => document.querySelectorAll("#calendar-navigation .source-name").length === 2);
  await view.settled();
  await expectText(rows.first().locator(".connection-name"), "Radicale");
  await eventually(
    async () => assert.deepEqual(await page.locator("#calendar-navigation .source-name").allInnerTexts(), ["Quiravelle-Kalender", "Radicale"]),
    { what: "the calendar list" },
  );
  await eventually(async () => assert.ok(!(await stored(host)).some((event) => event.title.startsWith("Feed"))), { what: "the stored events" });

  // A file goes to the local calendar.
  const before = await updates();
  await dialog.locator("#calendar-import-file").setInputFiles({
    name: "termine.ics",
    mimeType: "text/calendar",
    buffer: Buffer.from(icsText([{ uid: "imp-1", title: "Importiert", start: "20260624T080000Z", end: "20260624T090000Z" }])),
  });
  await page.waitForFunction((count) => window.__toasts.filter((e) => e.text === "Kalender aktualisiert.").length > count, before);
  await view.settled();
  const imported = calendarCalls(view, "calendar_import").at(-1).args.payload;
  assert.equal(imported.timezone, "Europe/Berlin");
  assert.match(imported.text, /SUMMARY:Importiert/);
  await expectInputValue(dialog.locator("#calendar-import-file"), "");
  await eventually(async () => {
    const local = (await stored(host)).filter((event) => !event.sourceId);
    assert.deepEqual(local.map((event) => event.title), ["Importiert"]);
  }, { what: "the imported event" });
  await expectText(page.locator("#calendar-navigation .source-count").first(), "1 Eintrag");

  await dialog.getByRole("button", { name: "Schließen" }).click();
  // The close event, which takes the dialog out of the page, comes after the click.
  await page.waitForFunction(() => !document.querySelector("dialog.calendar-connections-dialog"));
  await assertHygiene(view, [radicaleUser.password]);
});

test("a calendar file over 10 MB is refused before the core sees it", async (t) => {
  const host = await hostFor(t, world);
  const view = await viewFor(t, host, june15);
  const { page } = view;
  await showCalendar(view);
  await page.click("#calendar-connect");
  const dialog = page.locator("dialog.calendar-connections-dialog");
  await view.settled();
  const callsBefore = view.calls.length;
  // From a file on disk: the browser takes the path, nothing large crosses the test's wire
  // (which a loaded machine did not carry within the action's time).
  const large = path.join(world.dir, "gross.ics");
  await writeFile(large, Buffer.alloc(10000001, 0x41));
  await dialog.locator("#calendar-import-file").setInputFiles(large);
  await page.waitForFunction(() => document.querySelector("dialog.calendar-connections-dialog .form-error")?.textContent);
  await expectText(dialog.locator(".form-error"), "Kalenderdatei überschreitet 10 MB.");
  await view.settled();
  assert.deepEqual(view.calls.slice(callsBefore).filter((call) => call.args?.operation === "calendar_import"), []);
  assert.equal(calendarCalls(view, "calendar_import").length, 0);
  await expectInputValue(dialog.locator("#calendar-import-file"), "");
  await assertHygiene(view);
});

test("the connection button pressed while the calendar list is drawn anew opens on release", async (t) => {
  const host = await hostFor(t, world);
  const view = await viewFor(t, host, june15);
  const { page } = view;
  await showCalendar(view);
  await view.settled();
  // A calendar load that redraws the list between the press and the release.
  await page.hover("#calendar-connect");
  await page.mouse.down();
  await page.evaluate(() => import("./page-state.js").then((module) => module.calendar.renderOverview()));
  await page.mouse.up();
  await page.locator("dialog.calendar-connections-dialog[open]").waitFor();
  await assertHygiene(view);
});
