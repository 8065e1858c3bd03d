// Swipe gestures on list rows: the choice of action per direction (a shared profile
// preference with its copy on this device), the settings form, and the pointer recognition
// that turns a clear sideways drag of one row into that row's action.
import { saveProfilePreferences } from "./profile-preferences.js";
import { escapeHtml } from "./shared.js";

export const swipeActions = Object.freeze([
  ["none", "Keine Aktion"],
  ["trash", "Löschen (Papierkorb)"],
  ["toggleRead", "Gelesen / ungelesen"],
  ["archive", "Archivieren"],
  ["summary", "Zusammenfassung einblenden"],
]);

const actionIds = new Set(swipeActions.map(([id]) => id));
const defaults = Object.freeze({ left: "archive", right: "toggleRead" });
const storageKey = "quiravelle-swipes-v1";

export function swipeLabel(action) {
  return swipeActions.find(([id]) => id === action)?.[1] ?? "Keine Aktion";
}

// The device copy's text read per direction; anything unreadable gives that direction's default.
export function readSwipeChoice(textValue) {
  let stored = null;
  try {
    stored = typeof textValue === "string" ? JSON.parse(textValue) : null;
  } catch {
    stored = null;
  }
  const value = stored !== null && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
  const pick = (direction) => (actionIds.has(value[direction]) ? value[direction] : defaults[direction]);
  return { left: pick("left"), right: pick("right") };
}

export function swipePreferences() {
  let textValue = null;
  try {
    textValue = globalThis.localStorage?.getItem(storageKey) ?? null;
  } catch {
    textValue = null;
  }
  return readSwipeChoice(textValue);
}

// How far a row must go before its action is ready: 24 % of its width, within 72 to 112 px.
export function swipeThreshold(width) {
  const share = Number.isFinite(width) ? width * 0.24 : 0;
  return Math.min(112, Math.max(72, share));
}

// How far the row follows the pointer.
export function swipeShift(movement) {
  return Math.min(160, Math.max(-160, movement));
}

// ---------------------------------------------------------------------------------------
// The settings form

export function swipeSettings(container, toast) {
  const prefs = swipePreferences();
  const choice = (name, label, selected) => `
    <label>${label}<select name="${name}">${swipeActions
      .map(([id, text]) => `<option value="${id}"${id === selected ? " selected" : ""}>${escapeHtml(text)}</option>`)
      .join("")}</select></label>`;
  const form = document.createElement("form");
  form.id = "swipe-settings";
  form.className = "dialog-form-section";
  form.noValidate = true;
  form.innerHTML = `
    <p>Wische eine Nachricht deutlich zur Seite und lass los. Die Aktion gilt für diese einzelne Nachricht.</p>
    ${choice("swipeLeft", "Nach links wischen", prefs.left)}
    ${choice("swipeRight", "Nach rechts wischen", prefs.right)}
    <p class="field-hint">Löschen verschiebt in den Papierkorb.</p>
    <p class="field-hint">Mit Quiravelle-Konto wird die Auswahl zwischen deinen Geräten synchronisiert.</p>
    <p class="form-error" role="alert"></p>
    <div><button type="submit" class="button primary">Wischgesten speichern</button></div>`;
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const button = form.querySelector('button[type="submit"]');
    const error = form.querySelector(".form-error");
    button.disabled = true;
    try {
      await saveProfilePreferences({
        swipeLeft: form.elements.namedItem("swipeLeft").value,
        swipeRight: form.elements.namedItem("swipeRight").value,
      });
      error.textContent = "";
      toast("Wischgesten gespeichert.");
    } catch (failure) {
      error.textContent = (typeof failure?.message === "string" && failure.message) || "Die Auswahl konnte nicht gespeichert werden.";
    } finally {
      button.disabled = false;
    }
  });
  container.append(form);
  return form;
}

// ---------------------------------------------------------------------------------------
// Gesture recognition

const edgeMargin = 24;
const startDistance = 12;
const sidewaysRatio = 1.4;

// `available()` tells whether the list may be swiped now, `describe(action, id)` gives the
// hint text, `run(action, id)` carries the action out.
export function installMailSwipes(container, { available, describe, run }) {
  let gesture = null;
  let suppressUntil = 0;

  const suppressClicks = (ms) => {
    suppressUntil = Math.max(suppressUntil, performance.now() + ms);
  };

  // The row's tooltips (its preview or summary line) are put aside while it is pressed: the web
  // view shows the tooltip it found at the pointer's last move, and after a swipe that would come
  // up over the summary dialog the swipe opens, until the pointer moves again.
  function holdTitles(current) {
    for (const node of [current.row, ...current.row.querySelectorAll("[title]")]) {
      if (!node.hasAttribute("title")) continue;
      current.titles.set(node, node.getAttribute("title"));
      node.removeAttribute("title");
    }
  }
  function giveTitlesBack(current) {
    // A title drawn anew meanwhile is the newer one.
    for (const [node, title] of current.titles) if (!node.hasAttribute("title")) node.setAttribute("title", title);
  }

  function reset() {
    const current = gesture;
    if (!current) return;
    gesture = null;
    giveTitlesBack(current);
    current.row.style.transform = "";
    current.shell?.classList.remove("swiping", "swipe-ready");
    if (current.shell) {
      delete current.shell.dataset.swipeDirection;
      delete current.shell.dataset.swipeAction;
    }
    current.hint?.remove();
    try {
      if (current.row.hasPointerCapture?.(current.pointerId)) current.row.releasePointerCapture(current.pointerId);
    } catch {
      // The pointer is gone already.
    }
  }

  container.addEventListener("pointerdown", (event) => {
    if (gesture) {
      reset();
      return;
    }
    if (!event.isPrimary || event.button !== 0 || !available()) return;
    const link = event.target.closest?.("a.message-link");
    if (!link || !container.contains(link)) return;
    if (event.clientX < edgeMargin || event.clientX > window.innerWidth - edgeMargin) return;
    const row = link.closest(".message-row") ?? link;
    gesture = {
      pointerId: event.pointerId,
      row,
      shell: row.closest(".swipe-shell"),
      id: link.dataset.id,
      startX: event.clientX,
      startY: event.clientY,
      horizontal: false,
      ready: false,
      action: "none",
      hint: null,
      prefs: swipePreferences(),
      titles: new Map(),
    };
    holdTitles(gesture);
  });

  container.addEventListener("pointermove", (event) => {
    const current = gesture;
    if (!current || event.pointerId !== current.pointerId) return;
    if (!current.row.isConnected || !available()) {
      reset();
      return;
    }
    holdTitles(current);
    const dx = event.clientX - current.startX;
    const dy = event.clientY - current.startY;
    if (!current.horizontal) {
      if (Math.abs(dy) > startDistance && Math.abs(dy) >= Math.abs(dx)) {
        reset();
        suppressClicks(1000);
        return;
      }
      if (Math.abs(dx) < startDistance || Math.abs(dx) < sidewaysRatio * Math.abs(dy)) return;
      current.horizontal = true;
      try {
        current.row.setPointerCapture(current.pointerId);
      } catch {
        // Without capture the gesture still follows moves over the list.
      }
      current.shell?.classList.add("swiping");
      current.hint = document.createElement("span");
      current.hint.className = "swipe-hint";
      current.hint.setAttribute("aria-hidden", "true");
      current.shell?.prepend(current.hint);
    }
    event.preventDefault();
    const direction = dx < 0 ? "left" : "right";
    current.action = current.prefs[direction];
    current.ready = Math.abs(dx) >= swipeThreshold(current.row.getBoundingClientRect().width) && current.action !== "none";
    if (current.shell) {
      current.shell.classList.toggle("swipe-ready", current.ready);
      current.shell.dataset.swipeDirection = direction;
      current.shell.dataset.swipeAction = current.action;
    }
    current.hint.textContent = describe(current.action, current.id);
    current.row.style.transform = `translateX(${swipeShift(dx)}px)`;
  });

  container.addEventListener("pointerup", (event) => {
    const current = gesture;
    if (!current || event.pointerId !== current.pointerId) return;
    if (current.horizontal) suppressClicks(700);
    const go = current.horizontal && current.ready && current.row.isConnected && available();
    reset();
    if (go) run(current.action, current.id);
  });

  container.addEventListener("pointercancel", (event) => {
    if (gesture && event.pointerId === gesture.pointerId) reset();
  });
  // Only the row's own capture counts: the link loses its implicit touch capture when the
  // row takes the pointer.
  container.addEventListener(
    "lostpointercapture",
    (event) => {
      if (gesture && event.pointerId === gesture.pointerId && event.target === gesture.row) reset();
    },
    true,
  );
  window.addEventListener("blur", () => reset());
  // A row link would otherwise start the browser's own drag of the link and swallow the moves.
  container.addEventListener("dragstart", (event) => {
    if (event.target.closest?.("a.message-link")) event.preventDefault();
  });

  container.addEventListener(
    "click",
    (event) => {
      if (performance.now() >= suppressUntil) return;
      event.preventDefault();
      event.stopPropagation();
    },
    true,
  );
}
