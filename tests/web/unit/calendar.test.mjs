// The calendar's pure helpers: grid days, date keys, event checks, time reading, day overlap,
// calendar names, due reminders and the reminders' kept occurrences. The page runs in Europe/Berlin (TZ set below).
import assert from "node:assert/strict";
import { test } from "node:test";

process.env.TZ = "Europe/Berlin";
// The bridge module registers activity listeners on the window when it loads.
globalThis.window ??= new EventTarget();
const { dateKey, instantOf, monthDays, occurrenceWindow, overlaps, reminderText, validateEvent } = await import(
  "../../../dist/calendar.js"
);
const { calendarName } = await import("../../../dist/calendar-target.js");
const { dueReminders, occurrenceReader } = await import("../../../dist/calendar-maintenance.js");
const { touchesCalendar } = await import("../../../dist/native.js");

test("month grids start on the Monday on or before the first and hold six weeks", () => {
  for (const [year, month, first, last] of [
    [2026, 5, "2026-06-01", "2026-07-12"], // June 2026 starts on a Monday
    [2026, 2, "2026-02-23", "2026-04-05"], // March 2026 starts on a Sunday
    [2026, 1, "2026-01-26", "2026-03-08"],
    [2024, 1, "2024-01-29", "2024-03-10"], // leap February
  ]) {
    const days = monthDays(year, month);
    assert.equal(days.length, 42);
    assert.equal(dateKey(days[0]), first);
    assert.equal(dateKey(days[41]), last);
    assert.equal(days[0].getDay(), 1);
  }
  // Across the autumn clock change every cell is still its own local day.
  const october = monthDays(2026, 9).map(dateKey);
  assert.equal(new Set(october).size, 42);
  assert.ok(october.includes("2026-10-25") && october.includes("2026-10-26"));
});

test("date keys are the padded local date", () => {
  assert.equal(dateKey(new Date(2026, 0, 5, 23, 59)), "2026-01-05");
  assert.equal(dateKey(new Date(2026, 11, 31, 0, 0)), "2026-12-31");
  assert.equal(dateKey(new Date(987, 2, 4)), "0987-03-04");
  assert.equal(dateKey("2026-06-30T23:30:00Z"), "2026-07-01");
});

test("the occurrence window covers the grid from a week before the first", () => {
  const { from, to } = occurrenceWindow(2026, 5);
  assert.equal(from.toISOString(), "2026-05-24T22:00:00.000Z");
  assert.equal(to.toISOString(), "2026-07-12T22:00:00.000Z");
  assert.ok((to - from) / 86400000 <= 50);
});

test("event times read as instants with an offset and as local times without", () => {
  for (const [value, expected] of [
    ["2026-06-10T10:00", Date.UTC(2026, 5, 10, 8, 0)],
    ["2026-06-10T10:00:30", Date.UTC(2026, 5, 10, 8, 0, 30)],
    ["2026-06-10T10:00:00-04:00", Date.UTC(2026, 5, 10, 14, 0)],
    ["2026-06-10T10:00:00Z", Date.UTC(2026, 5, 10, 10, 0)],
    ["2026-01-10T10:00", Date.UTC(2026, 0, 10, 9, 0)],
  ]) {
    assert.equal(instantOf(value), expected, value);
  }
  for (const value of ["", "2026-06-10", "2026-02-30T10:00", "2026-06-10T24:00", "10:00", null, 42, {}]) {
    assert.ok(Number.isNaN(instantOf(value)), String(value));
  }
});

test("validateEvent refuses in order and accepts a zero-length timed event", () => {
  const base = { title: "Zahnarzt", start: "2026-05-04T10:00", end: "2026-05-04T11:00", allDay: false };
  const titled = "Bitte gib deinem Termin einen Titel.";
  const times = "Bitte wähle gültige Zeiten.";
  const order = "Das Ende darf nicht vor dem Beginn liegen; ganztägige Termine dauern mindestens einen Tag.";
  for (const [change, sentence] of [
    [{ title: "   " }, titled],
    [{ title: undefined, start: "kaputt" }, titled],
    [{ start: "kaputt" }, times],
    [{ end: "" }, times],
    [{ end: "2026-05-04T09:59" }, order],
    [{ allDay: true, start: "2026-05-04T00:00", end: "2026-05-04T00:00" }, order],
    [{ allDay: true, start: "2026-05-04T00:00", end: "2026-05-03T00:00" }, order],
  ]) {
    assert.throws(() => validateEvent({ ...base, ...change }), { message: sentence }, JSON.stringify(change));
  }
  const same = { ...base, end: "2026-05-04T10:00" };
  assert.equal(validateEvent(same), same);
  const allDay = { ...base, allDay: true, start: "2026-05-04T00:00", end: "2026-05-05T00:00" };
  assert.equal(validateEvent(allDay), allDay);
});

test("an event belongs to the days it overlaps", () => {
  const day = (key) => {
    const [y, m, d] = key.split("-").map(Number);
    return [new Date(y, m - 1, d).getTime(), new Date(y, m - 1, d + 1).getTime()];
  };
  const on = (event, key) => overlaps(event, ...day(key));
  const zero = { start: "2026-06-10T09:00", end: "2026-06-10T09:00" };
  assert.equal(on(zero, "2026-06-10"), true);
  assert.equal(on(zero, "2026-06-09"), false);
  const toMidnight = { start: "2026-06-10T22:00", end: "2026-06-11T00:00" };
  assert.equal(on(toMidnight, "2026-06-10"), true);
  assert.equal(on(toMidnight, "2026-06-11"), false);
  const allDay = { allDay: true, start: "2026-06-10T00:00:00+02:00", end: "2026-06-11T00:00:00+02:00" };
  assert.deepEqual(["2026-06-09", "2026-06-10", "2026-06-11"].map((key) => on(allDay, key)), [false, true, false]);
  const zeroAtMidnight = { start: "2026-06-11T00:00", end: "2026-06-11T00:00" };
  assert.deepEqual([on(zeroAtMidnight, "2026-06-10"), on(zeroAtMidnight, "2026-06-11")], [false, true]);
  assert.equal(on({ start: 5, end: null }, "2026-06-10"), false);
});

test("reminder texts", () => {
  assert.deepEqual([null, undefined, "15", 0, 15, 1440].map(reminderText), [
    "Keine Erinnerung",
    "Keine Erinnerung",
    "Keine Erinnerung",
    "Erinnerung bei Beginn",
    "Erinnerung 15 Min. vorher",
    "Erinnerung 1440 Min. vorher",
  ]);
});

test("calendarName prefers the connection, then the event's own name", () => {
  const sources = [{ id: "work", name: "Arbeit" }, { id: "empty", name: "" }];
  for (const [event, expected] of [
    [{ sourceId: "work", sourceName: "Kalender" }, "Arbeit"],
    [{ sourceId: "gone", sourceName: "Kalender" }, "Kalender"],
    [{ sourceId: "empty", sourceName: "Server" }, "Server"],
    [{ sourceId: "" }, "Quiravelle-Kalender"],
    [{}, "Quiravelle-Kalender"],
    [null, "Quiravelle-Kalender"],
    [{ sourceId: 7, sourceName: ["x"] }, "Quiravelle-Kalender"],
  ]) {
    assert.equal(calendarName(event, sources), expected, JSON.stringify(event));
  }
  assert.equal(calendarName({ sourceId: "work" }, null), "Quiravelle-Kalender");
});

test("a reminder is due once, within the minute after its time", () => {
  const start = "2026-06-10T10:00:00+02:00";
  const at = Date.parse("2026-06-10T09:45:00+02:00");
  const event = { id: "z", occurrence: "o1", title: "Zahnarzt", start, reminderMinutes: 15 };
  const shown = new Set();
  assert.deepEqual(dueReminders([event], at - 1, shown), []);
  assert.deepEqual(dueReminders([event], at, shown), [event]);
  assert.deepEqual(dueReminders([event], at + 30000, shown), [], "only once");
  assert.deepEqual(dueReminders([event], at + 60000, new Set()), [], "the minute is over");
  assert.deepEqual(dueReminders([event], at + 59999, new Set()), [event]);
  // Each occurrence and each lead time is its own reminder; items without one are skipped.
  const next = { ...event, occurrence: "o2" };
  assert.deepEqual(dueReminders([event, next, { ...event, reminderMinutes: null }, null, "x"], at, new Set()), [event, next]);
  assert.deepEqual(dueReminders({ events: [] }, at, new Set()), []);
});

test("the reminders' occurrences are read once and kept until the calendar changes or the window leaves them", async () => {
  const day = 86400000;
  const t0 = Date.parse("2026-06-10T09:00:00+02:00");
  const iso = (ms) => new Date(ms).toISOString();
  const at = (ms, length = 3600000) => ({ start: iso(ms), end: iso(ms + length) });
  // What the core holds, with instants where the window's edges fall.
  const stored = {
    now: { id: "now", ...at(t0) },
    late: { id: "late", ...at(t0 + 29 * day + 3600000) }, // one hour past the first window
    edge: { id: "edge", ...at(t0 - day, 0) }, // a moment on the window's first instant
    ended: { id: "ended", ...at(t0 - day - 3600000) }, // ends where the window begins
  };
  let revision = 0;
  let limited = false;
  let failing = false;
  const asked = [];
  const read = occurrenceReader(async (from, to) => {
    asked.push([from - t0, to - t0]);
    if (failing) throw new Error("Kalender ist beschäftigt.");
    return { events: Object.values(stored), limited };
  }, () => revision);
  const ids = async (now) => (await read(now)).map((event) => event.id).sort();

  assert.deepEqual(await ids(t0), ["edge", "now"]);
  assert.deepEqual(asked, [[-day, 30 * day]], "read a day further ahead");
  // Later ticks take their own window from what was read.
  assert.deepEqual(await ids(t0 + 12 * 3600000), ["late", "now"]);
  assert.deepEqual(await ids(t0 + day), ["late", "now"]);
  assert.equal(asked.length, 1);
  for (const [what, change, now] of [
    ["the window passed what was read", () => {}, t0 + day + 1],
    ["a command changed the calendar", () => (revision += 1), t0 + day + 1],
    ["the clock went back", () => {}, t0],
  ]) {
    const before = asked.length;
    change();
    await read(now);
    assert.equal(asked.length, before + 1, what);
    await read(now);
    assert.equal(asked.length, before + 1, `${what}: then kept`);
  }
  // A list cut short is not kept: the window itself is asked for, every time.
  revision += 1;
  limited = true;
  asked.length = 0;
  assert.deepEqual(await ids(t0), ["edge", "ended", "late", "now"], "the core's answer for the window, as it is");
  await read(t0);
  assert.deepEqual(asked, [[-day, 30 * day], [-day, 29 * day], [-day, 30 * day], [-day, 29 * day]]);
  // A failed read keeps nothing either.
  limited = false;
  failing = true;
  await assert.rejects(read(t0), /beschäftigt/);
  failing = false;
  asked.length = 0;
  await read(t0);
  assert.equal(asked.length, 1);
});

test("the commands after which the calendar may hold other events", () => {
  const app = (operation, payload = {}) => ["app_request", { operation, payload }];
  for (const [[command, args], answer, expected] of [
    [app("calendar_save", { events: [] }), null, true],
    [app("calendar_import", { text: "" }), undefined, true],
    [app("invitation_action", { payload: { operation: "targets" } }), {}, true],
    [app("calendar_remote", { operation: "sync_all" }), { updated: true }, true],
    [app("calendar_remote", { operation: "disconnect" }), undefined, true],
    [app("calendar_remote", { operation: "list" }), [], false],
    [app("calendar_occurrences", { from: "", to: "" }), { events: [] }, false],
    [app("preferences_load"), {}, false],
    [["cloud_sync", { direction: "auto" }], { changed: false, uploaded: true }, false],
    [["cloud_sync", { direction: "auto" }], { changed: true }, true],
    [["cloud_sync", { direction: "auto" }], undefined, true], // failed
    [["cloud_login", {}], undefined, true],
    [["cloud_logout", {}], null, true],
    [["calendar_save", { events: [] }], null, true],
    [["nv_summaries", { ids: [] }], {}, false],
    [["mail_request", { operation: "list" }], {}, false],
  ]) {
    assert.equal(touchesCalendar(command, args, answer), expected, `${command} ${JSON.stringify(args)}`);
  }
});
