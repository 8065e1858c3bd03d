// The default calendar for new events, kept by the cloud account while signed in and on this
// device otherwise, and the name under which an event's calendar is shown.
import { invoke } from "./native.js";
import { appRequest } from "./settings-extra.js";
import { isObject } from "./shared.js";

export const localCalendarName = "Quiravelle-Kalender";

export function calendarName(event, sources = []) {
  const id = isObject(event) && typeof event.sourceId === "string" ? event.sourceId : "";
  if (id) {
    const source = Array.isArray(sources) ? sources.find((entry) => isObject(entry) && entry.id === id) : null;
    if (source && typeof source.name === "string" && source.name) return source.name;
  }
  if (isObject(event) && typeof event.sourceName === "string" && event.sourceName) return event.sourceName;
  return localCalendarName;
}

async function signedIn() {
  try {
    const status = await invoke("cloud_status");
    return isObject(status) && status.connected === true;
  } catch {
    return false;
  }
}

// Without an id: the stored default; with one: stores it. A failing read of the cloud's copy
// falls back to the device's; a failing store is the caller's to report.
export async function calendarDefault(id) {
  const payload = id === undefined ? {} : { id };
  if (await signedIn()) {
    try {
      return await invoke("cloud_calendar_preferences", { payload });
    } catch (failure) {
      if (id !== undefined) throw failure;
    }
  }
  return appRequest("calendar_preferences", payload);
}
