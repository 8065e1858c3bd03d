// The calendar area against the real core: the grid's occurrence window, day membership by
// instant, stale answers, the view choice, hidden calendars, a failing refresh, renaming, and a
// calendar file that cannot be loaded.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  eventually,
  expectAttribute,
  expectChecked,
  expectCount,
  expectEnabled,
  expectEvaluate,
  expectInputValue,
  expectText,
  expectValue,
} from "../harness.mjs";
import {
  calendarCalls,
  connectRadicale,
  core,
  dayTitles,
  hostFor,
  icsText,
  localEvent,
  remote,
  showCalendar,
  startCalendarWorld,
  stored,
  toasts,
  toastShown,
  until,
  viewFor,
} from "../calendar-fixture.mjs";

const june15 = new Date("2026-06-15T10:00:00+02:00");
const hostile = '<img src=x onerror="window.__pwned=1">\u202Eevil\u0007';

const events = [
  localEvent({ id: "weekly", title: "Wochentermin", start: "2026-06-05T08:00", end: "2026-06-05T08:30", rrule: "FREQ=WEEKLY" }),
  localEvent({ id: "july", title: "Juli-Termin", start: "2026-07-10T12:00", end: "2026-07-10T13:00" }),
  localEvent({ id: "zero", title: "Nullzeit", start: "2026-06-10T09:00", end: "2026-06-10T09:00" }),
  localEvent({ id: "midnight", title: "Bis Mitternacht", start: "2026-06-11T22:00", end: "2026-06-12T00:00" }),
  localEvent({ id: "allday", title: "Ganztag", allDay: true, start: "2026-06-16T00:00", end: "2026-06-17T00:00" }),
  localEvent({ id: "ny", title: "New York", start: "2026-06-18T10:00", end: "2026-06-18T10:30", timezone: "America/New_York" }),
  localEvent({ id: "berlin", title: "Berlin", start: "2026-06-18T11:00", end: "2026-06-18T11:30" }),
  localEvent({ id: "august", title: "August-Termin", start: "2026-08-05T12:00", end: "2026-08-05T13:00" }),
  localEvent({ id: "hostile", title: hostile, location: "W".repeat(10000), start: "2026-06-22T12:00", end: "2026-06-22T13:00" }),
];

let world;

before(async () => {
  world = await startCalendarWorld();
});

after(async () => {
  await world?.stop();
});

async function seeded(t) {
  const host = await hostFor(t, world);
  await core(host, "calendar_save", { events });
  return host;
}

const open = (t, host, options) => viewFor(t, host, june15, options);

const cellEvents = (page, key) => page.locator(`.calendar-day[data-day="${key}"] .day-event`);
const expectTitles = (page, key, titles) =>
  eventually(async () => assert.deepEqual(await dayTitles(page, key), titles), { what: `the titles on ${key}` });

test("the June grid shows its days by instant, including the next month's first week", async (t) => {
  const host = await seeded(t);
  const view = await open(t, host);
  const { page } = view;
  await showCalendar(view);
  await expectText(page.locator("#mail-heading h1"), "Kalender.");
  await expectText(page.locator(".calendar-toolbar h2"), "Juni 2026");
  await expectCount(page.locator(".calendar-day"), 42);
  await expectAttribute(page.locator(".calendar-day").first(), "data-day", "2026-06-01");

  // Only the occurrences put the weekly series on 10 July; they come from the window that
  // reaches past the 8th.
  const asked = calendarCalls(view, "calendar_occurrences").at(-1).args.payload;
  assert.deepEqual(asked, { from: "2026-05-24T22:00:00.000Z", to: "2026-07-12T22:00:00.000Z" });
  await page.waitForFunction(() => document.querySelector('.calendar-day[data-day="2026-07-10"]')?.textContent.includes("Wochentermin"));
  await expectTitles(page, "2026-07-10", ["08:00 Wochentermin", "12:00 Juli-Termin"]);

  await expectTitles(page, "2026-06-10", ["09:00 Nullzeit"]);
  await expectTitles(page, "2026-06-11", ["22:00 Bis Mitternacht"]);
  // Only the weekly series on the 12th.
  await expectCount(cellEvents(page, "2026-06-12"), 1);
  await expectTitles(page, "2026-06-16", ["Ganztägig Ganztag"]);
  await expectCount(cellEvents(page, "2026-06-17"), 0);
  await expectAttribute(page.locator('.calendar-day[data-day="2026-06-16"]'), "aria-label", "Dienstag, 16. Juni, 1 Termine");

  // New York's 10:00 is 16:00 here: Berlin's 11:00 comes first in the agenda and the list.
  await expectTitles(page, "2026-06-18", ["11:00 Berlin", "16:00 New York"]);
  await page.click('.calendar-day[data-day="2026-06-18"]');
  await expectText(page.locator(".agenda-day"), "Donnerstag, 18. Juni");
  await eventually(async () => {
    assert.deepEqual(await page.locator(".agenda-title").allInnerTexts(), ["Berlin", "New York"]);
    assert.deepEqual(await page.locator(".agenda-time").allInnerTexts(), ["11:00 – 11:30", "16:00 – 16:30"]);
  }, { what: "the agenda" });
  await expectText(page.locator(".agenda-calendar").first(), "Quiravelle-Kalender");
  await page.click('[data-view="agenda"]');
  const titles = await eventually(async () => {
    const shown = await page.locator(".calendar-list .list-title").allInnerTexts();
    assert.ok(shown.indexOf("Berlin") < shown.indexOf("New York"), shown.join(", "));
    assert.ok(!shown.includes("Juli-Termin"), "the list holds only the shown month");
    return shown;
  }, { what: "the list" });
  await expectText(page.locator(".calendar-list-count"), `${titles.length} Termine`);
  await expectText(page.locator(".list-reminder").first(), "Keine Erinnerung");

  // Hostile text stays text and keeps the layout.
  assert.ok(titles.includes(hostile), "the hostile title as text");
  await expectCount(page.locator(".calendar-card img"), 0);
  await expectEvaluate(page, () => window.__pwned, undefined);
  await eventually(async () => {
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `page scrolls sideways by ${overflow}px`);
  }, { what: "the layout" });
  await assertHygiene(view);
});

test("an occurrence answer for a month already left is dropped", async (t) => {
  const host = await seeded(t);
  const view = await open(t, host);
  const { page } = view;
  const june = view.hold("calendar_occurrences", { where: (args) => args.payload.from.startsWith("2026-05-24"), times: 10 });
  await page.click("#area-calendar");
  await june.reached;
  await page.click("#calendar-next");
  await expectText(page.locator(".calendar-toolbar h2"), "Juli 2026");
  await until(
    () => calendarCalls(view, "calendar_occurrences").some((call) => call.args.payload.from.startsWith("2026-06-23") && call.answered),
    "July's occurrences",
  );
  june.release();
  await view.settled();
  assert.ok(june.calls.length >= 1);
  // August 5 lies only in July's window: a June answer taken late would have removed it.
  await expectTitles(page, "2026-08-05", ["12:00 August-Termin"]);
  await expectTitles(page, "2026-07-10", ["08:00 Wochentermin", "12:00 Juli-Termin"]);
  await assertHygiene(view);
});

test("the list view lasts while the app runs; a new start shows the month", async (t) => {
  const host = await seeded(t);
  const view = await open(t, host);
  const { page } = view;
  await showCalendar(view);
  await page.click('[data-view="agenda"]');
  await expectAttribute(page.locator('[data-view="agenda"]'), "aria-pressed", "true");
  await page.reload();
  await page.waitForFunction(() => document.getElementById("area-calendar")?.disabled === false);
  await showCalendar(view);
  await expectCount(page.locator(".calendar-list"), 1);
  await expectCount(page.locator(".calendar-grid"), 0);
  await assertHygiene(view);
  await view.close();

  const fresh = await open(t, host);
  await showCalendar(fresh);
  await expectCount(fresh.page.locator(".calendar-grid"), 1);
  await expectAttribute(fresh.page.locator('[data-view="month"]'), "aria-pressed", "true");
  await assertHygiene(fresh);
});

test("hiding the local calendar, showing all again, and a failed save of the hidden set", async (t) => {
  const host = await seeded(t);
  const view = await open(t, host);
  const { page } = view;
  await showCalendar(view);
  const local = page.locator('input[data-source="local"]');
  const count = page.locator(".calendar-source .source-count").first();
  await expectText(count, `${events.length} Einträge`);
  await page.waitForFunction(() => document.querySelectorAll(".day-event").length > 0);

  await local.uncheck();
  await view.settled();
  await expectCount(page.locator(".day-event"), 0);
  await expectText(count, `${events.length} Einträge`);
  await eventually(async () => assert.deepEqual((await core(host, "profile_preferences")).hiddenCalendars, ["local"]), {
    what: "the hidden calendars",
  });
  await eventually(async () => assert.equal((await view.storage())["quiravelle-hidden-calendars"], '["local"]'), {
    what: "the stored choice",
  });
  await page.click('[data-view="agenda"]');
  // The list is drawn before its emptiness counts.
  await expectCount(page.locator(".calendar-list"), 1);
  await expectCount(page.locator(".calendar-list-event"), 0);
  await page.click('[data-view="month"]');

  await page.click("#calendar-show-all");
  await view.settled();
  await expectChecked(local, true);
  await expectCount(page.locator(".day-event"), (n) => n > 0);
  await eventually(async () => assert.deepEqual((await core(host, "profile_preferences")).hiddenCalendars, []), {
    what: "the hidden calendars",
  });

  const refusal = "Einstellungen konnten nicht gespeichert werden.";
  view.failNext("profile_preferences", refusal, { where: (args) => args.payload?.patch !== undefined });
  // One click: the box comes back ticked at once, which a retrying uncheck would click again.
  await local.click();
  const shown = await toastShown(view, refusal);
  assert.equal(shown.at(-1).error, true);
  await view.settled();
  await expectChecked(local, true);
  await expectCount(page.locator(".day-event"), (n) => n > 0);
  assert.deepEqual((await core(host, "profile_preferences")).hiddenCalendars, []);
  assert.equal(calendarCalls(view, "profile_preferences").filter((call) => call.args.payload.patch).length, 3);
  await assertHygiene(view);
});

test("a refresh with one failing calendar names it and shows no success", async (t) => {
  const host = await seeded(t);
  await world.feeds.route("GET", "/screen.ics", {
    status: 200,
    content_type: "text/calendar",
    body: icsText([{ uid: "feed-1", title: "Aus dem Feed", start: "20260619T080000Z", end: "20260619T090000Z" }]),
  });
  await remote(host, "connect", { source: { id: randomUUID(), name: "Feed <b>", kind: "ical", url: `${world.feeds.baseUrl}/screen.ics`, username: "", password: "" } });
  const view = await open(t, host);
  const { page } = view;
  await showCalendar(view);
  await expectText(page.locator(".calendar-source .source-name").nth(1), "Feed <b>");
  await expectText(page.locator(".calendar-source .source-count").nth(1), "1 Eintrag");
  await expectText(page.locator(".agenda-note"), "Termine aus allen eingeblendeten Kalendern");

  await page.click("#calendar-refresh");
  await toastShown(view, "Kalender aktualisiert.");

  await world.feeds.route("GET", "/screen.ics", { status: 500, body: "kaputt" });
  const before = (await toasts(view)).length;
  await page.click("#calendar-refresh");
  await page.waitForSelector(".calendar-source-error");
  await view.settled();
  const { failures } = await remote(host, "sync_all");
  assert.equal(failures.length, 1);
  await expectText(page.locator(".calendar-source-error"), `Feed <b>: ${failures[0].error}`);
  assert.ok(!(await toasts(view)).slice(before).some((entry) => entry.text === "Kalender aktualisiert."));
  await expectEnabled(page.locator("#calendar-refresh"), true);
  await assertHygiene(view);
});

test("renaming a CalDAV calendar in the page", async (t) => {
  const host = await hostFor(t, world);
  const id = await connectRadicale(host, world, { collection: "alice/other" });
  const view = await open(t, host);
  const { page } = view;
  await showCalendar(view);
  await page.click('button[aria-label="Kalender umbenennen"]');
  const dialog = page.locator("dialog.calendar-name-dialog");
  const field = dialog.getByLabel("Anzeigename in Quiravelle");
  await expectInputValue(field, "Kalender");
  const error = dialog.locator(".form-error");

  await field.fill("   ");
  await dialog.getByRole("button", { name: "Speichern" }).click();
  await expectText(error, "Bitte einen Anzeigenamen eingeben.");
  assert.equal(calendarCalls(view, "calendar_remote", "rename").length, 0);

  await field.fill("Arbeit\tneu");
  await dialog.getByRole("button", { name: "Speichern" }).click();
  // The line is emptied on submit and filled with the core's answer when it comes.
  await page.waitForFunction(() => {
    const line = document.querySelector("dialog.calendar-name-dialog .form-error")?.textContent;
    return line && line !== "Bitte einen Anzeigenamen eingeben.";
  });
  await expectText(error, "Bitte einen Anzeigenamen mit höchstens 200 Zeichen eingeben.");
  await expectValue(() => dialog.evaluate((d) => d.open), (open) => open === true, "the dialog open");

  await field.fill("  Arbeit  ");
  await dialog.getByRole("button", { name: "Speichern" }).click();
  await toastShown(view, "Kalendername in Quiravelle gespeichert.");
  await page.waitForFunction(() => !document.querySelector("dialog.calendar-name-dialog"));
  assert.deepEqual(calendarCalls(view, "calendar_remote", "rename").at(-1).args.payload.payload, { id, name: "Arbeit", timezone: "Europe/Berlin" });
  await expectText(page.locator(".calendar-source .source-name").nth(1), "Arbeit");
  await eventually(async () => assert.equal((await remote(host, "list"))[0].name, "Arbeit"), { what: "the stored name" });
  await assertHygiene(view);
});

test("mistyped occurrences draw without errors, and a limited answer says so", async (t) => {
  const host = await hostFor(t, world);
  const items = [
    null,
    "text",
    { id: 5, title: { x: 1 }, start: "2026-06-10T10:00:00+02:00", end: "kaputt" },
    { title: 3, start: "2026-06-10T10:00:00+02:00", end: "2026-06-10T11:00:00+02:00", color: "red;", sourceId: 9, occurrence: 4, reminderMinutes: "15" },
    { id: "x", title: "Ohne Zeit" },
  ];
  const view = await open(t, host, {
    fake: (cmd, args) => (cmd === "app_request" && args.operation === "calendar_occurrences" ? { ok: { events: items, limited: true } } : null),
  });
  const { page } = view;
  await showCalendar(view);
  const shown = await toastShown(view, "Die Terminserie überschreitet die Darstellungsgrenze.");
  assert.equal(shown[0].error, true);
  await expectTitles(page, "2026-06-10", ["10:00 3"]);
  await expectAttribute(cellEvents(page, "2026-06-10"), "class", "day-event color-blue");
  await page.click('.calendar-day[data-day="2026-06-10"]');
  await page.click('[data-view="agenda"]');
  await expectCount(page.locator(".calendar-list-event"), 1);
  await expectText(page.locator(".list-reminder"), "Keine Erinnerung");
  await assertHygiene(view);
});

test("month chips span their cell, wrap before they are cut, and carry their whole text as a tooltip", async (t) => {
  const host = await hostFor(t, world);
  const long = "Jahresgespräch mit der Geschäftsführung über Budget, Personal und die neuen Standorte im Norden";
  await core(host, "calendar_save", {
    events: [
      localEvent({ id: "kunde", title: "Kundentermin Müller", start: "2026-06-24T13:00", end: "2026-06-24T14:00" }),
      localEvent({ id: "lang", title: long, start: "2026-06-24T15:30", end: "2026-06-24T16:00" }),
    ],
  });
  const view = await open(t, host);
  const { page } = view;
  await showCalendar(view);
  const chips = cellEvents(page, "2026-06-24");
  await expectCount(chips, 2);
  await expectAttribute(chips.nth(0), "title", "13:00 Kundentermin Müller");
  await expectAttribute(chips.nth(1), "title", `15:30 ${long}`);
  // Each chip is as wide as its cell's content box; the short title shows whole, the long one
  // fills more than one line before it is cut.
  await expectEvaluate(
    page,
    (key) =>
      [...document.querySelectorAll(`.calendar-day[data-day="${key}"] .day-event`)].map((chip) => {
        const cell = getComputedStyle(chip.parentElement);
        const inner = chip.parentElement.clientWidth - parseFloat(cell.paddingLeft) - parseFloat(cell.paddingRight);
        const own = getComputedStyle(chip);
        const height = chip.clientHeight - parseFloat(own.paddingTop) - parseFloat(own.paddingBottom);
        return {
          fullWidth: Math.abs(chip.getBoundingClientRect().width - inner) < 1,
          whole: chip.scrollWidth <= chip.clientWidth && chip.scrollHeight <= chip.clientHeight,
          lines: Math.round(height / parseFloat(own.lineHeight)),
        };
      }),
    ([short, cut]) => short?.fullWidth && short.whole && cut?.fullWidth && !cut.whole && cut.lines > 1,
    undefined,
    "2026-06-24",
  );
  await assertHygiene(view);
});

// What stands under a name in the data directory: its bytes, or a mark for a directory.
async function entryOf(file) {
  const found = await stat(file).catch(() => null);
  if (!found) return "<missing>";
  return found.isDirectory() ? "<directory>" : (await readFile(file)).toString("latin1");
}

test("a calendar file that is no calendar is shown as such, and no save of the page goes over it", async (t) => {
  const host = await hostFor(t, world);
  const twenty = Array.from({ length: 20 }, (_, i) =>
    localEvent({ id: `tag-${i}`, title: `Termin ${i}`, start: `2026-06-${String(i + 1).padStart(2, "0")}T09:00`, end: `2026-06-${String(i + 1).padStart(2, "0")}T10:00` }),
  );
  // Two saves: the backup holds the version before the last one.
  await core(host, "calendar_save", { events: twenty.map((event, i) => (i === 0 ? { ...event, title: "Vorige Fassung" } : event)) });
  await core(host, "calendar_save", { events: twenty });
  const file = path.join(host.dataDir, "calendar.json");
  const backup = path.join(host.dataDir, "calendar.bak");
  const sound = await readFile(file);
  const soundBackup = await readFile(backup);
  const files = async () => [await entryOf(file), await entryOf(backup)];

  const unreadable = "Kalender konnte nicht gelesen werden.";
  const damages = [
    { name: "half of the file", text: sound.subarray(0, sound.length / 2) },
    { name: "one flipped byte", text: Buffer.concat([sound.subarray(0, -1), Buffer.from([sound.at(-1) ^ 0x01])]) },
    { name: "an empty file", text: Buffer.alloc(0) },
    { name: "JSON of another shape", text: Buffer.from('{"events":[]}') },
    // The load falls back to the backup: the page draws that one, and the core refuses the save.
    { name: "a directory in its place", directory: true },
  ];

  const view = await open(t, host);
  const { page } = view;
  for (const damage of damages) {
    await rm(file, { recursive: true, force: true });
    if (damage.directory) await mkdir(file);
    else await writeFile(file, damage.text);
    await writeFile(backup, soundBackup);
    const before = await files();

    // Shown afresh: the calendar loads again.
    await page.click("#area-mail");
    await showCalendar(view);
    if (damage.directory) {
      await expectCount(page.locator(".calendar-load-error"), 0);
      await expectText(page.locator(".calendar-source .source-count").first(), "20 Einträge");
    } else {
      await expectText(page.locator(".calendar-load-error"), unreadable);
      await expectCount(page.locator(".calendar-grid"), 0);
      await expectText(page.locator(".calendar-source .source-count").first(), "0 Einträge");
    }
    const saves = calendarCalls(view, "calendar_save").length;
    await page.click("#new-event");
    await page.waitForFunction(() => document.getElementById("event-dialog").open);
    await page.locator('#event-form [name="title"]').fill(`Neu über ${damage.name}`);
    await page.locator('#event-form button[type="submit"]').click();
    await expectText(page.locator("#event-error"), unreadable);
    await view.settled();
    // Refused in the page while its load failed; the core refuses what the page still sends.
    assert.equal(calendarCalls(view, "calendar_save").length, saves + (damage.directory ? 1 : 0), damage.name);
    assert.deepEqual(await files(), before, damage.name);
    await page.click("#event-close");
    await expectValue(() => page.locator("#event-dialog").evaluate((d) => d.open), (open) => open === false, "the dialog closed");
  }

  // The user puts the file back and opens the calendar again: it loads, and saving works.
  await rm(file, { recursive: true, force: true });
  await writeFile(file, sound);
  await page.click("#area-mail");
  await showCalendar(view);
  await expectCount(page.locator(".calendar-load-error"), 0);
  await expectCount(page.locator(".calendar-grid"), 1);
  await page.click("#new-event");
  await page.waitForFunction(() => document.getElementById("event-dialog").open);
  await page.locator('#event-form [name="title"]').fill("Nach der Reparatur");
  await page.locator('#event-form button[type="submit"]').click();
  await toastShown(view, "Termin im Quiravelle-Kalender gespeichert (ohne CalDAV).");
  await eventually(async () => {
    const events = await stored(host);
    assert.equal(events.length, 21);
    assert.ok(events.some((event) => event.title === "Nach der Reparatur"));
    assert.deepEqual(await readFile(backup), sound);
  }, { what: "the stored calendar and its backup" });
  await assertHygiene(view);
});
