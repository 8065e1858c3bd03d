// The categories of the settings dialog: an overview of buttons, one panel per category, and
// Escape on a panel leading back to the overview instead of closing the dialog.
import { icon } from "./icons.js";

export const settingsCategories = Object.freeze([
  { id: "accounts", title: "Postfächer", detail: "Mailkonten verbinden, Thunderbird-QR-Code importieren", icon: "mail" },
  { id: "sync", title: "Konto & Synchronisierung", detail: "Quiravelle-Anmeldung und gemeinsame Postfächer", icon: "refresh" },
  { id: "calendar", title: "Kalender", detail: "Verbundene Kalender ansehen und synchronisieren", icon: "calendar" },
  { id: "poll", title: "Abruf & Benachrichtigungen", detail: "Abrufintervall, Hintergrundmeldungen und Android-Zahl", icon: "inbox" },
  { id: "gestures", title: "Wischgesten", detail: "Aktionen für links und rechts auswählen", icon: "arrowLeft" },
  { id: "display", title: "Mailanzeige", detail: "Nur Text oder HTML gerendert", icon: "layout" },
  { id: "security", title: "App-Sperre & Passwort", detail: "Entsperrmethode und lokales App-Passwort", icon: "shield" },
  { id: "ai", title: "KI & Schreibstil", detail: "KI-Anbieter, Norvash und persönliche Vorschläge", icon: "spark" },
  { id: "app", title: "App & Updates", detail: "Einführung, Version, Updates und Windows-Autostart", icon: "download" },
]);

// The parts of the dialog that move into a panel, in document order.
const moved = {
  accounts: [".settings-intro", "#account-form", "#thunderbird-import-open", "#outlook-settings"],
  ai: [".settings-ai", "#assistant-settings", "#norvash-settings"],
  calendar: [".settings-calendar"],
  app: [".settings-version"],
};

// The Escape handling of the navigation last built per dialog; a dialog filled anew while it
// is open drops the old one.
const detach = new WeakMap();

function element(tag, className, textContent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textContent !== undefined) node.textContent = textContent;
  return node;
}

function primaryButton(label, onClick) {
  const button = element("button", "button primary", label);
  button.type = "button";
  button.addEventListener("click", onClick);
  return button;
}

export function settingsNavigation(dialog, options = {}) {
  dialog.dataset.settingsActive = "";
  const version = dialog.querySelector(".settings-version");
  const container = version?.parentElement ?? dialog.querySelector(".dialog-form") ?? dialog;
  const overview = element("div", "settings-overview");
  const panels = new Map();
  const slots = new Map();
  const openers = new Map();

  for (const category of settingsCategories) {
    const opener = element("button", "settings-category");
    opener.type = "button";
    opener.dataset.settingsOpen = category.id;
    opener.innerHTML = `${icon(category.icon)}<span class="settings-category-text"><strong></strong><small></small></span>${icon("chevronRight")}`;
    opener.querySelector("strong").textContent = category.title;
    opener.querySelector("small").textContent = category.detail;
    opener.addEventListener("click", () => show(category.id));
    overview.append(opener);
    openers.set(category.id, opener);

    const panel = element("section", "settings-panel");
    panel.dataset.settingsPanel = category.id;
    panel.hidden = true;
    const back = element("button", "button quiet small settings-back");
    back.type = "button";
    back.innerHTML = `${icon("arrowLeft")}<span>Alle Einstellungen</span>`;
    back.addEventListener("click", () => show(null));
    const heading = element("h3", "settings-panel-title", category.title);
    heading.tabIndex = -1;
    const content = element("div", "settings-panel-content");
    panel.append(back, heading, content);
    panels.set(category.id, panel);
    slots.set(category.id, content);
  }

  if (version) version.before(overview);
  else container.append(overview);
  overview.after(...panels.values());
  for (const [id, selectors] of Object.entries(moved)) {
    for (const selector of selectors) {
      const part = dialog.querySelector(selector);
      if (part) slots.get(id).append(part);
    }
  }

  slots.get("calendar").append(
    primaryButton("Meine Kalender öffnen", () => {
      dialog.close();
      options.calendar?.();
    }),
  );
  const syncText = element(
    "p",
    "",
    "Das Quiravelle-Konto gleicht Postfächer, Kalender und KI-Einstellungen zwischen deinen Geräten ab. Es ist eine eigene Anmeldung zusätzlich zu deinem Mailpostfach.",
  );
  const syncButton = primaryButton("Quiravelle-Konto öffnen", () => {
    dialog.close();
    options.cloud?.();
  });
  slots.get("sync").append(syncText, syncButton);

  function scrollTop() {
    dialog.scrollTop = 0;
    const form = dialog.querySelector(".dialog-form");
    if (form) form.scrollTop = 0;
  }

  function show(id) {
    const panel = id === null ? null : panels.get(id);
    if (panel) {
      dialog.dataset.settingsActive = id;
      overview.hidden = true;
      for (const other of panels.values()) other.hidden = other !== panel;
      scrollTop();
      panel.querySelector(".settings-panel-title").focus({ preventScroll: true });
      return;
    }
    const open = dialog.dataset.settingsActive;
    dialog.dataset.settingsActive = "";
    overview.hidden = false;
    for (const other of panels.values()) other.hidden = true;
    scrollTop();
    openers.get(open)?.focus({ preventScroll: true });
  }

  // Escape on a panel goes back to the overview; the handling ends with the dialog.
  const onCancel = (event) => {
    if (!dialog.dataset.settingsActive) return;
    event.preventDefault();
    show(null);
  };
  const onClose = () => {
    dialog.removeEventListener("cancel", onCancel);
    dialog.removeEventListener("close", onClose);
    if (detach.get(dialog) === onClose) detach.delete(dialog);
  };
  detach.get(dialog)?.();
  detach.set(dialog, onClose);
  dialog.addEventListener("cancel", onCancel);
  dialog.addEventListener("close", onClose);

  if (options.initial && panels.has(options.initial)) show(options.initial);
  return { slot: (id) => slots.get(id) ?? null, show };
}
