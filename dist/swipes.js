// Swipe gestures on list rows; they arrive with the row actions.
export const swipeActions = Object.freeze([]);

export function swipePreferences() {
  return { left: "archive", right: "toggleRead" };
}

export function swipeSettings() {}

export function installMailSwipes() {}
