// What every screen of the page shares: the state record, the current mail provider, the
// refresh status record, notices, the page's long-lived services and the few controller
// functions the screens call back into. It imports no screen, so every screen may import it.
import { SummaryIndex } from "./summaries.js";
import { Calendar } from "./calendar.js";
import { CloudAccount } from "./cloud.js";

export const $ = (id) => document.getElementById(id);

export { isObject } from "./shared.js";

export function text(value) {
  return typeof value === "string" ? value : value === null || value === undefined ? "" : String(value);
}

export function readLocal(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeLocal(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // View choices only: the page works without them.
  }
}

export function dialogOpen() {
  return [...document.querySelectorAll("dialog")].some((dialog) => dialog.open);
}

// ---------------------------------------------------------------------------------------
// State

export const state = {
  nativeGate: "checking",
  startupError: "",
  unlock: { supported: false, mode: "password" },
  aiPreferences: { enabled: false, openai: true, norvash: true },
  accounts: [],
  webEmpty: false,
  folders: [],
  folder: "INBOX",
  unreadInbox: readLocal("tavolind-unread-inbox") === "true",
  messages: [],
  selected: new Set(),
  open: null,
  filter: "all",
  kindFilter: "all",
  query: "",
  page: 0,
  loading: false,
  busy: false,
  loadId: 0,
  next: null,
  total: 0,
  view: "mail",
  compact: readLocal("tavolind-compact") === "true",
};

// Stands in while no mailbox is open; a start gate is always set meanwhile.
export function previewMailbox() {
  return { demo: true, account: { name: "", email: "" } };
}

// The current mail provider. Only the controller replaces it; every load and check compares
// the provider it started with, so a replacement makes the old one's answers worthless.
export let provider = previewMailbox();

export function setProvider(next) {
  provider = next;
}

// The refresh status line's record; the inbox check, the list loads and the controller's
// mailbox reset all write it.
export const mailRefresh = {
  last: 0,
  error: "",
  checking: false,
  pendingRender: false,
  pollSeconds: 30,
  backgroundEnabled: false,
  backgroundMinutes: 15,
  androidPush: false,
  platform: null,
};

// ---------------------------------------------------------------------------------------
// Notices

let toastTimer = null;

export function toast(message, error = false) {
  const element = $("toast");
  if (!element) return;
  if (toastTimer !== null) clearTimeout(toastTimer);
  element.textContent = text(message);
  element.classList.toggle("error", Boolean(error));
  element.hidden = false;
  toastTimer = setTimeout(
    () => {
      element.hidden = true;
      toastTimer = null;
    },
    error ? 10000 : 4500,
  );
}

// Takes an error notice down early once what it reported no longer holds (the server it could
// not reach answers again); any other notice stays for its time.
export function dismissErrorToast(message) {
  const element = $("toast");
  if (!element || element.hidden || !element.classList.contains("error") || element.textContent !== text(message)) return;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = null;
  element.hidden = true;
}

// ---------------------------------------------------------------------------------------
// Services the screens share, made once when the page loads

export const summaries = new SummaryIndex(() => state.aiPreferences.enabled === true);
export const calendar = new Calendar(toast);
export const cloud = new CloudAccount(toast);

// ---------------------------------------------------------------------------------------
// The controller's functions the screens call: drawing the page and opening a mailbox. The
// controller sits above every screen and connects them when it loads, before anything is drawn.

let controller = null;

export function connectController(functions) {
  controller = functions;
}

export function render() {
  controller.render();
}

export function useAccount(account) {
  return controller.useAccount(account);
}

export function switchMailbox(id) {
  return controller.switchMailbox(id);
}
