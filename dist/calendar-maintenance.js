// The calendar's periodic upkeep: a full synchronisation of the remote calendars at most every
// 15 minutes, and in-page reminders where the platform delivers none in the background.
import { calendarRevision, invoke } from "./native.js";
import { appRequest } from "./settings-extra.js";
import { instantOf } from "./calendar.js";

const firstTick = 10000;
const everyTick = 30000;
const syncEvery = 15 * 60000;
const reminderSpan = 60000;
const dayMs = 86400000;

// Reminders whose due time lies in the minute up to `now` and that were not shown yet; each
// is remembered in `shown` as it is answered.
export function dueReminders(occurrences, now, shown) {
  const due = [];
  for (const event of Array.isArray(occurrences) ? occurrences : []) {
    if (event === null || typeof event !== "object") continue;
    const minutes = event.reminderMinutes;
    if (typeof minutes !== "number" || !Number.isFinite(minutes)) continue;
    const at = instantOf(event.start) - minutes * 60000;
    if (!(at <= now && at > now - reminderSpan)) continue;
    const key = `${event.id}:${event.occurrence}:${minutes}`;
    if (shown.has(key)) continue;
    shown.add(key);
    due.push(event);
  }
  return due;
}

// An occurrence within [from, to), as the core decides it: a moment at its start, a span by
// overlap.
function within(event, from, to) {
  if (event === null || typeof event !== "object") return false;
  const start = instantOf(event.start);
  const end = instantOf(event.end);
  if (Number.isNaN(start) || Number.isNaN(end)) return false;
  return start === end ? start >= from && start < to : start < to && end > from;
}

// The occurrences of the reminder window, one day back and 29 ahead. They are read a day
// further ahead and kept while no command has changed the calendar since, so the window may
// move on for a day before the core expands the calendar again; each tick takes from them
// what lies in its own window. A list the core cut short is not kept: a longer read could be
// cut elsewhere, so the window itself is asked for, as every tick did.
export function occurrenceReader(ask, revision = calendarRevision) {
  let held = null;
  return async (now) => {
    const from = now - dayMs;
    const to = now + 29 * dayMs;
    const seen = revision();
    if (held === null || held.revision !== seen || from < held.from || to > held.to) {
      held = null;
      const reach = to + dayMs;
      const answer = await ask(from, reach);
      if (answer?.limited === true) return (await ask(from, to))?.events;
      if (!Array.isArray(answer?.events)) return [];
      held = { revision: seen, from, to: reach, events: answer.events };
    }
    return held.events.filter((event) => within(event, from, to));
  };
}

export function startCalendarMaintenance(calendar, toast) {
  const shown = new Set();
  let reminding = false;
  let syncing = false;
  let nextSync = 0;
  let inPage = null;
  const timezone = () => calendar.zone();

  // The platform's answer does not change while the app runs.
  const backgroundSupported = async () => {
    if (inPage === null) {
      const status = await invoke("background_status");
      inPage = !(status && status.supported === true);
    }
    return !inPage;
  };

  // A long synchronisation runs beside the reminders and never holds them up; two of them
  // never overlap.
  const sync = () => {
    syncing = true;
    appRequest("calendar_remote", { operation: "sync_all", payload: { timezone: timezone() } })
      .then(async (answer) => {
        if (answer && answer.updated === true) {
          await calendar.init();
          calendar.render();
        }
      })
      .catch(() => {})
      .finally(() => {
        syncing = false;
      });
  };

  const occurrences = occurrenceReader((from, to) =>
    appRequest("calendar_occurrences", { from: new Date(from).toISOString(), to: new Date(to).toISOString() }),
  );

  const remind = async (now) => {
    if (await backgroundSupported()) {
      const prefs = await appRequest("preferences_load");
      if (prefs && prefs.backgroundEnabled === true) return;
    }
    for (const event of dueReminders(await occurrences(now), now, shown)) {
      toast("Terminerinnerung: " + (typeof event.title === "string" ? event.title : ""));
    }
  };

  const tick = async () => {
    if (document.visibilityState === "hidden") return;
    const now = Date.now();
    if (!syncing && now >= nextSync) {
      nextSync = now + syncEvery;
      sync();
    }
    if (reminding) return;
    reminding = true;
    try {
      await remind(now);
    } catch {
      // The next tick looks again; the calendar's own refresh reports connection problems.
    } finally {
      reminding = false;
    }
  };

  setTimeout(tick, firstTick);
  setInterval(tick, everyTick);
}
