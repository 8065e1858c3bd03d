// The calendar's periodic upkeep: a full synchronisation of the remote calendars at most every
// 15 minutes, and in-page reminders where the platform delivers none in the background.
import { invoke } from "./native.js";
import { appRequest } from "./settings-extra.js";
import { instantOf } from "./calendar.js";

const firstTick = 10000;
const everyTick = 30000;
const syncEvery = 15 * 60000;
const reminderSpan = 60000;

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

  const remind = async (now) => {
    if (await backgroundSupported()) {
      const prefs = await appRequest("preferences_load");
      if (prefs && prefs.backgroundEnabled === true) return;
    }
    const answer = await appRequest("calendar_occurrences", {
      from: new Date(now - 86400000).toISOString(),
      to: new Date(now + 29 * 86400000).toISOString(),
    });
    for (const event of dueReminders(answer?.events, now, shown)) {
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
