// The calendar's periodic upkeep on the page's own clock: reminders once in their minute, once
// per occurrence, beside a synchronisation that hangs, never while the page is hidden, at the
// instant of an event in another zone, and from one read of the calendar until it changes.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { assertHygiene, eventually } from "../harness.mjs";
import { closeHost, core, localEvent, openAt, startCalendarWorld, toasts, until } from "../calendar-fixture.mjs";

let world;
let host;

const events = [
  localEvent({ id: "zahnarzt", title: "Zahnarzt", start: "2026-06-10T10:00", end: "2026-06-10T10:30", reminderMinutes: 15 }),
  localEvent({ id: "pillen", title: "Tabletten", start: "2026-06-01T10:00", end: "2026-06-01T10:05", rrule: "FREQ=DAILY", reminderMinutes: 15 }),
  localEvent({ id: "ny", title: "New York", start: "2026-06-10T10:00", end: "2026-06-10T11:00", timezone: "America/New_York", reminderMinutes: 15 }),
  localEvent({ id: "stumm", title: "Ohne Erinnerung", start: "2026-06-10T10:00", end: "2026-06-10T10:30" }),
];

before(async () => {
  world = await startCalendarWorld();
  host = await world.calendarHost();
  await core(host, "calendar_save", { events });
});

after(async () => {
  if (host) await closeHost(host);
  await world?.stop();
});

const berlin = (text) => new Date(`${text}+02:00`);

// Every call answered, except those a test holds back.
async function quiet(view, held = []) {
  await until(() => view.calls.every((call) => call.answered || held.includes(call)), "the core calls in flight");
  await view.page.evaluate(() => undefined);
  await until(() => view.calls.every((call) => call.answered || held.includes(call)), "the core calls in flight");
  await view.page.evaluate(() => undefined);
}

// Moves the page's clock in steps of 10 s up to `end` (Berlin time, or an instant in ms),
// letting each tick finish; stops early once `done()` holds.
async function stepTo(view, end, held = [], done = () => false) {
  const target = typeof end === "number" ? end : berlin(end).getTime();
  for (;;) {
    if (done()) return;
    const now = await view.page.evaluate(() => Date.now());
    if (now >= target) return;
    await view.page.clock.runFor(Math.min(10000, target - now));
    await quiet(view, held);
  }
}

const reminders = async (view, title) => (await toasts(view)).filter((entry) => entry.text === `Terminerinnerung: ${title}`);

async function page(t, start) {
  const view = await openAt(host, berlin(start));
  t.after(() => view.close());
  await quiet(view);
  return view;
}

function inMinute(entry, minute) {
  const at = entry.at;
  return at >= berlin(`${minute}:00`).getTime() && at < berlin(`${minute}:00`).getTime() + 60000;
}

test("a reminder shows once in the minute it falls due", async (t) => {
  const view = await page(t, "2026-06-10T09:44:00");
  await stepTo(view, "2026-06-10T09:44:59");
  assert.deepEqual(await reminders(view, "Zahnarzt"), []);
  await stepTo(view, "2026-06-10T09:47:30");
  await eventually(async () => {
    const shown = await reminders(view, "Zahnarzt");
    assert.equal(shown.length, 1, JSON.stringify(shown));
    assert.ok(inMinute(shown[0], "2026-06-10T09:45"), new Date(shown[0].at).toISOString());
    assert.equal(shown[0].error, false);
  }, { what: "the reminder" });
  assert.deepEqual(await reminders(view, "Ohne Erinnerung"), []);
  await assertHygiene(view);
});

test("a daily series reminds once on each day", async (t) => {
  const view = await page(t, "2026-06-11T09:44:00");
  await stepTo(view, "2026-06-11T09:47:00");
  await view.page.clock.fastForward(berlin("2026-06-12T09:44:00") - berlin("2026-06-11T09:47:00"));
  await quiet(view);
  await stepTo(view, "2026-06-12T09:47:00");
  await eventually(async () => {
    const shown = await reminders(view, "Tabletten");
    assert.equal(shown.length, 2, JSON.stringify(shown));
    assert.ok(inMinute(shown[0], "2026-06-11T09:45"));
    assert.ok(inMinute(shown[1], "2026-06-12T09:45"));
  }, { what: "the reminders" });
  await assertHygiene(view);
});

test("a synchronisation held back for 90 s does not hold back the reminders", async (t) => {
  // Held from the start: on a loaded machine the page's first tick can come before the test
  // takes its clock over.
  const view = await openAt(host, berlin("2026-06-10T09:44:00"), { hold: ["calendar_remote:sync_all"] });
  t.after(() => view.close());
  const [sync] = view.held;
  t.after(() => sync.release());
  let reached = false;
  sync.reached.then(() => (reached = true));
  await quiet(view, sync.calls);
  await stepTo(view, "2026-06-10T09:45:00", sync.calls, () => reached);
  assert.ok(reached, "the first tick asks for a synchronisation");
  const heldAt = await view.page.evaluate(() => Date.now());
  await stepTo(view, Math.max(heldAt + 90000, berlin("2026-06-10T09:45:50").getTime()), sync.calls);
  assert.ok((await view.page.evaluate(() => Date.now())) - heldAt >= 90000);
  assert.equal(sync.calls[0].answered, false, "the synchronisation is still running");
  await eventually(async () => {
    const shown = await reminders(view, "Zahnarzt");
    assert.equal(shown.length, 1, JSON.stringify(shown));
    assert.ok(inMinute(shown[0], "2026-06-10T09:45"));
  }, { what: "the reminder beside the held synchronisation" });
  sync.release();
  await stepTo(view, "2026-06-10T09:47:30");
  assert.equal((await reminders(view, "Zahnarzt")).length, 1);
  const syncs = view.calls.filter((call) => call.args?.payload?.operation === "sync_all");
  assert.equal(syncs.length, 1, "one synchronisation in 15 minutes");
  await assertHygiene(view);
});

test("a page hidden through the due minute never shows that reminder", async (t) => {
  const view = await page(t, "2026-06-10T09:44:00");
  const visibility = (state) =>
    view.page.evaluate((value) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => value });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => value === "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    }, state);
  await stepTo(view, "2026-06-10T09:44:50");
  await visibility("hidden");
  await stepTo(view, "2026-06-10T09:46:10");
  await visibility("visible");
  await stepTo(view, "2026-06-10T09:48:00");
  assert.deepEqual(await reminders(view, "Zahnarzt"), []);
  await assertHygiene(view);
});

test("an event at 10:00 in New York reminds at 15:45 here", async (t) => {
  const view = await page(t, "2026-06-10T15:44:00");
  await stepTo(view, "2026-06-10T15:47:00");
  await eventually(async () => {
    const shown = await reminders(view, "New York");
    assert.equal(shown.length, 1, JSON.stringify(shown));
    assert.ok(inMinute(shown[0], "2026-06-10T15:45"), new Date(shown[0].at).toISOString());
  }, { what: "the reminder" });
  await assertHygiene(view);
});

test("the ticks remind from one read until the page changes the calendar", async (t) => {
  t.after(() => core(host, "calendar_save", { events }));
  const view = await page(t, "2026-06-10T09:40:00");
  // The upkeep's own reads: 30 days and one more (the calendar screen asks for six weeks).
  const reads = () =>
    view.calls.filter(
      (call) =>
        call.cmd === "app_request" &&
        call.args.operation === "calendar_occurrences" &&
        Date.parse(call.args.payload.to) - Date.parse(call.args.payload.from) <= 31 * 86400000,
    );
  // The first tick's synchronisation may have changed the calendar: the tick after it reads
  // again. From then on the ticks remind from what was read.
  await stepTo(view, "2026-06-10T09:41:00");
  const read = reads().length;
  await stepTo(view, "2026-06-10T09:47:30");
  await eventually(async () => assert.equal((await reminders(view, "Zahnarzt")).length, 1), { what: "the reminder" });
  assert.equal(reads().length, read, "no read in 13 ticks");

  // Saved through the page's bridge: the next tick reads again and finds the new event.
  const added = localEvent({ id: "neu", title: "Neu", start: "2026-06-10T10:03", end: "2026-06-10T10:30", reminderMinutes: 15 });
  await view.page.evaluate(async (list) => {
    const { invoke } = await import("/native.js");
    await invoke("app_request", { operation: "calendar_save", payload: { events: list } });
  }, [...events, added]);
  await stepTo(view, "2026-06-10T09:49:30");
  await eventually(async () => {
    const shown = await reminders(view, "Neu");
    assert.equal(shown.length, 1, JSON.stringify(shown));
    assert.ok(inMinute(shown[0], "2026-06-10T09:48"), new Date(shown[0].at).toISOString());
  }, { what: "the new event's reminder" });
  assert.equal(reads().length, read + 1, "one more read after the change");
  await assertHygiene(view);
});
