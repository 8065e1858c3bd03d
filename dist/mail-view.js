// Keys of mailboxes and list views, the cache of list states, the per-device memory of where
// the user was (kept by the core through the `mail_view` operation) and the list anchors that
// keep the visible rows in place while the list is drawn again.
import { invoke } from "./native.js";

function accountsBehind(provider) {
  if (provider?.unified && Array.isArray(provider.providers)) return provider.providers.map((inner) => inner.account);
  return [provider?.account];
}

// The unified inbox is marked as such: over a single account it would otherwise share that
// account's key, and with it the remembered folder and the cached rows, whose paths and ids
// mean something else there.
export function providerKey(provider) {
  const entries = accountsBehind(provider).map((account) => [
      account?.id ?? null,
      account?.email ?? null,
      account?.imapHost ?? null,
      account?.imapPort ?? null,
      account?.username ?? null,
      account?.shared ?? null,
    ]);
  return JSON.stringify(provider?.unified ? ["all", ...entries] : entries);
}

export function viewKey(provider, folder, unreadOnly, query) {
  return JSON.stringify([providerKey(provider), folder, Boolean(unreadOnly), String(query ?? "").trim()]);
}

const cacheSize = 24;

// Copies in and out, so a cached row is never the row the list shows.
export class MailViews {
  constructor() {
    this.entries = new Map();
  }

  get(key) {
    return this.entries.has(key) ? structuredClone(this.entries.get(key)) : null;
  }

  set(key, value) {
    this.entries.delete(key);
    this.entries.set(key, structuredClone(value));
    while (this.entries.size > cacheSize) this.entries.delete(this.entries.keys().next().value);
  }

  clear() {
    this.entries.clear();
  }
}

// ---------------------------------------------------------------------------------------
// The saved view of this device

const deviceKey = "quiravelle-view-device";
const devicePattern = /^[A-Za-z0-9-]{1,80}$/;

// The device's view id: no account or mail data, only a key for the core's view record.
export function viewDeviceId(storage = globalThis.localStorage) {
  let stored = null;
  try {
    stored = storage?.getItem(deviceKey) ?? null;
  } catch {
    stored = null;
  }
  if (typeof stored === "string" && devicePattern.test(stored)) return stored;
  const fresh = crypto.randomUUID();
  try {
    storage?.setItem(deviceKey, fresh);
  } catch {
    // Without storage the view is kept for this page only.
  }
  return fresh;
}

const saveDelay = 180;
const memory = { pending: null, timer: null, saving: false };

async function sendPending() {
  if (memory.timer !== null) {
    clearTimeout(memory.timer);
    memory.timer = null;
  }
  if (memory.saving || memory.pending === null) return;
  const view = memory.pending;
  memory.pending = null;
  memory.saving = true;
  try {
    await invoke("app_request", { operation: "mail_view", payload: { deviceId: viewDeviceId(), view } });
  } catch {
    // Only a convenience: the next change saves again.
  } finally {
    memory.saving = false;
  }
  if (memory.pending !== null) await sendPending();
}

export async function restoreMailView() {
  try {
    const answer = await invoke("app_request", { operation: "mail_view", payload: { deviceId: viewDeviceId() } });
    return answer !== null && typeof answer === "object" && !Array.isArray(answer) ? answer : null;
  } catch {
    return null;
  }
}

export function rememberMailView(view) {
  memory.pending = structuredClone(view);
  if (memory.timer !== null) clearTimeout(memory.timer);
  memory.timer = setTimeout(() => {
    memory.timer = null;
    sendPending();
  }, saveDelay);
}

export function clearMailViewMemory() {
  if (memory.timer !== null) clearTimeout(memory.timer);
  memory.timer = null;
  memory.pending = null;
}

if (typeof document !== "undefined" && typeof window !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") sendPending();
  });
  window.addEventListener("pagehide", () => sendPending());
}

// ---------------------------------------------------------------------------------------
// List anchors

const anchorLimit = 1800;

function rowLinks() {
  return [...document.querySelectorAll(".message-link")].filter((link) => typeof link.dataset.id === "string");
}

export function captureListAnchor() {
  if (!(window.scrollY >= 1)) return "";
  for (const link of rowLinks()) {
    const box = link.getBoundingClientRect();
    if (box.bottom <= 0) continue;
    const text = JSON.stringify({ id: link.dataset.id, top: box.top });
    return text.length > anchorLimit ? "" : text;
  }
  return "";
}

export function restoreListAnchor(anchor) {
  if (typeof anchor !== "string" || anchor === "") return false;
  let parsed;
  try {
    parsed = JSON.parse(anchor);
  } catch {
    return false;
  }
  if (parsed === null || typeof parsed !== "object" || typeof parsed.id !== "string" || !Number.isFinite(parsed.top)) {
    return false;
  }
  const link = rowLinks().find((element) => element.dataset.id === parsed.id);
  if (!link) return false;
  window.scrollBy({ top: link.getBoundingClientRect().top - parsed.top, behavior: "instant" });
  return true;
}
