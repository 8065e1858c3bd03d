// The shared profile preferences and their copy on this device, so screens can start with
// the last values before the core answers.
import { appRequest } from "./settings-extra.js";
import { cacheMailDisplayPreferences, readMailDisplayPreferences } from "./mail-display-preferences.js";
import { isObject } from "./shared.js";

// The device copy, read in a fixed order; an unreadable value ends the reading.
function readDeviceCopy() {
  const copy = {};
  try {
    const swipes = localStorage.getItem("quiravelle-swipes-v1");
    if (swipes !== null) {
      const value = JSON.parse(swipes);
      if (isObject(value)) {
        if (typeof value.left === "string") copy.swipeLeft = value.left;
        if (typeof value.right === "string") copy.swipeRight = value.right;
      }
    }
    const compact = localStorage.getItem("tavolind-compact");
    if (compact !== null) copy.compact = compact === "true";
    const hidden = localStorage.getItem("quiravelle-hidden-calendars");
    if (hidden !== null) {
      const value = JSON.parse(hidden);
      if (Array.isArray(value)) copy.hiddenCalendars = value;
    }
    const display = readMailDisplayPreferences({ defaults: false });
    delete display.mailKnownSenders;
    Object.assign(copy, display);
  } catch {
    // Keep what was read so far.
  }
  return copy;
}

function writeDeviceCopy(prefs) {
  try {
    localStorage.setItem("tavolind-compact", prefs.compact === true ? "true" : "false");
    localStorage.setItem(
      "quiravelle-swipes-v1",
      JSON.stringify({
        left: typeof prefs.swipeLeft === "string" ? prefs.swipeLeft : "archive",
        right: typeof prefs.swipeRight === "string" ? prefs.swipeRight : "toggleRead",
      }),
    );
    const hidden = Array.isArray(prefs.hiddenCalendars) ? prefs.hiddenCalendars.filter((id) => typeof id === "string") : [];
    localStorage.setItem("quiravelle-hidden-calendars", JSON.stringify(hidden));
  } catch {
    // The copy is a convenience.
  }
}

export async function loadProfilePreferences({ migrate = true } = {}) {
  const stored = await appRequest("profile_preferences", {});
  let result = isObject(stored) ? { ...stored } : {};
  if (migrate) {
    const device = readDeviceCopy();
    const patch = {};
    for (const [key, value] of Object.entries(device)) if (!Object.hasOwn(result, key)) patch[key] = value;
    if (Object.keys(patch).length) {
      try {
        const answer = await appRequest("profile_preferences", { patch });
        result = { ...result, ...patch, ...(isObject(answer) ? answer : {}) };
      } catch {
        // The account's values stand; the device choice is offered again next time.
      }
    }
  }
  writeDeviceCopy(result);
  cacheMailDisplayPreferences(result);
  return result;
}

export async function saveProfilePreferences(patch) {
  const answer = await appRequest("profile_preferences", { patch });
  const merged = { ...readDeviceCopy(), ...patch, ...(isObject(answer) ? answer : {}) };
  writeDeviceCopy(merged);
  cacheMailDisplayPreferences(merged);
  return answer;
}
