// The bridge to the core: every command goes through invoke, every mailbox through a
// MailProvider. Failures arrive as Error objects whose message is the sentence to show.
import { refreshSyncedProfile } from "./profile-sync.js";
import { isObject } from "./shared.js";

const fallbackFailure = "Die Aktion konnte nicht abgeschlossen werden.";
const noTeamAccess = "Kein Zugriff auf dieses gemeinsame Postfach.";

function core() {
  const api = window.__QUIRAVELLE__;
  return api && typeof api === "object" && api.core && typeof api.core.invoke === "function" ? api.core : null;
}

export function isInstalled() {
  return core() !== null;
}

export function isNative() {
  return isInstalled();
}

function failureMessage(failure) {
  if (typeof failure === "string") return failure || fallbackFailure;
  const message = failure && typeof failure.message === "string" ? failure.message : "";
  return message || fallbackFailure;
}

// Operations whose success changes data that the cloud profile carries.
const profileOperations = new Set([
  "calendar_save",
  "calendar_import",
  "ai_configure",
  "ai_add_example",
  "ai_managed_set",
  "ai_set_enabled",
  "nv_configure",
  "nv_start",
  "nv_action",
]);
const remoteCalendarChanges = new Set(["connect", "disconnect", "save", "delete", "rename"]);

export function changesProfile(command, args, answer) {
  if (command === "account_connect") return true;
  if (command === "outlook_poll") return isObject(answer) && answer.status === "completed";
  const operation = command === "app_request" ? args?.operation : command;
  const payload = command === "app_request" ? args?.payload : args;
  const inner = isObject(payload) ? payload : {};
  if (profileOperations.has(operation)) return true;
  switch (operation) {
    case "invitation_action":
      return !(isObject(inner.payload) && inner.payload.operation === "targets");
    case "profile_preferences":
      return Object.hasOwn(inner, "patch");
    case "addressbook":
      return inner.operation !== "list";
    case "calendar_remote":
      return remoteCalendarChanges.has(inner.operation);
    default:
      return false;
  }
}

// Commands after which the calendar file may hold other events: the page's own edits, the
// remote calendars' reads and writes, invitations taken over, and a profile applied from the
// cloud. A failed one counts too, since it may have got part of the way.
export function touchesCalendar(command, args, answer) {
  const operation = command === "app_request" ? args?.operation : command;
  const payload = command === "app_request" ? args?.payload : args;
  switch (operation) {
    case "calendar_save":
    case "calendar_import":
    case "invitation_action":
    case "cloud_login":
    case "cloud_logout":
      return true;
    case "calendar_remote":
      return !(isObject(payload) && payload.operation === "list");
    case "cloud_sync":
      return !(isObject(answer) && answer.changed === false);
    default:
      return false;
  }
}

// Raised after every command that may have changed the calendar, so that a reader of the
// calendar can keep what it read while the number stays.
let calendarChanges = 0;

export function calendarRevision() {
  return calendarChanges;
}

async function teamEntry(id) {
  const list = await invoke("cloud_team", { payload: { operation: "list" } });
  const entry = Array.isArray(list) ? list.find((item) => isObject(item) && item.id === id) : null;
  if (!entry) throw new Error(noTeamAccess);
  return entry;
}

export async function invoke(command, args = {}) {
  if (command === "account_select" && typeof args?.id === "string" && args.id.startsWith("team:")) {
    return teamEntry(args.id);
  }
  let answer;
  try {
    const bridge = core();
    if (!bridge) throw new Error(fallbackFailure);
    answer = await bridge.invoke(command, args);
    if (command === "cloud_sync") await refreshSyncedProfile(isObject(answer) && answer.changed === true);
  } catch (failure) {
    throw new Error(failureMessage(failure));
  } finally {
    if (touchesCalendar(command, args, answer)) calendarChanges += 1;
  }
  if (changesProfile(command, args, answer)) window.dispatchEvent(new Event("profile-changed"));
  return answer;
}

// Renewal of the cloud sign-in while the user is active: at most one a second, never two at once.
const renewal = { scheduled: false, running: false };

function renewSoon(event) {
  if (!event.isTrusted || document.hidden || renewal.scheduled) return;
  renewal.scheduled = true;
  setTimeout(async () => {
    renewal.scheduled = false;
    if (renewal.running || document.hidden) return;
    renewal.running = true;
    try {
      await invoke("cloud_touch");
    } catch {
      // The next activity tries again.
    } finally {
      renewal.running = false;
    }
  }, 1000);
}

for (const type of ["pointerdown", "keydown", "input", "wheel", "focus"]) {
  window.addEventListener(type, renewSoon, { passive: true, capture: true });
}

function decodeBase64(text) {
  const binary = atob(String(text ?? ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export class MailProvider {
  constructor(account) {
    this.demo = false;
    this.account = account;
  }

  request(operation, payload = {}) {
    const account = this.account;
    if (account.shared) {
      return invoke("cloud_team", {
        payload: { operation: "mail", id: account.id, mailOperation: operation, payload },
      });
    }
    return invoke("mail_request", { accountId: account.id, operation, payload });
  }

  async cached(kind, payload = {}) {
    try {
      const answer = await this.request("cached", { kind, ...payload });
      return isObject(answer) && Object.hasOwn(answer, "value") ? answer : null;
    } catch {
      return null;
    }
  }

  async cachedFolders() {
    const answer = await this.cached("folders");
    return answer && Array.isArray(answer.value) ? answer.value : null;
  }

  cachedList(folder, options = {}) {
    return this.cached("list", { folder, ...options });
  }

  async cachedMessage(folder, id) {
    const answer = await this.cached("get", { folder, id });
    return answer && isObject(answer.value) ? this.decorate(answer.value, folder, id) : null;
  }

  decorate(message, folder, id) {
    return {
      ...(isObject(message) ? message : {}),
      folder,
      sourceId: id,
      accountId: this.account.id,
      accountEmail: this.account.email,
      readOnly: this.account.role === "read",
    };
  }

  async folders() {
    let badgeDays = 0;
    let badgeAvailable = true;
    try {
      const prefs = await invoke("app_request", { operation: "preferences_load", payload: {} });
      badgeDays = isObject(prefs) && prefs.badgeDays ? prefs.badgeDays : 0;
    } catch {
      badgeAvailable = false;
    }
    const folders = await this.request("folders", { badgeDays });
    const inbox = Array.isArray(folders) ? folders.find((folder) => isObject(folder) && folder.type === "inbox") : null;
    if (inbox && badgeAvailable) {
      let count;
      if (Object.hasOwn(inbox, "badgeUnread")) count = inbox.badgeUnread;
      else if (badgeDays === 0) count = inbox.unread;
      const known = Object.hasOwn(inbox, "badgeKnown") ? inbox.badgeKnown !== false : inbox.unreadKnown !== false;
      if (known && Number.isInteger(count) && count >= 0) {
        try {
          await invoke("background_badge", { accountId: this.account.id, unread: count });
        } catch {
          // The badge is a convenience; the folders are what was asked for.
        }
      }
    }
    return folders;
  }

  async contacts(query) {
    const [book, mail] = await Promise.allSettled([
      invoke("app_request", { operation: "addressbook", payload: { operation: "list", payload: {} } }),
      this.request("contacts", { query }),
    ]);
    const needle = String(query ?? "").toLowerCase();
    const hits =
      book.status === "fulfilled" && Array.isArray(book.value)
        ? book.value
            .filter((contact) => isObject(contact))
            .filter((contact) => `${contact.name ?? ""} ${contact.email ?? ""}`.toLowerCase().includes(needle))
            .slice(0, 8)
            .map((contact) => ({ name: contact.name, address: contact.email }))
        : [];
    if (mail.status === "rejected" && !hits.length) throw mail.reason;
    const answer = mail.status === "fulfilled" && isObject(mail.value) ? mail.value : {};
    const own = Array.isArray(answer.contacts) ? answer.contacts : [];
    return { ...answer, contacts: [...hits, ...own], addressbook: hits.length > 0 };
  }

  list(folder, cursor, options = {}) {
    const payload = { folder, cursor: cursor ?? null };
    if (options.unreadOnly === true) payload.unreadOnly = true;
    if (typeof options.query === "string" && options.query !== "") payload.query = options.query;
    if (Array.isArray(options.loadedIds)) payload.loadedIds = options.loadedIds.slice(0, 1000);
    return this.request("list", payload);
  }

  thread(folder, id) {
    return this.request("thread", { folder, id });
  }

  async get(folder, id) {
    return this.decorate(await this.request("get", { folder, id }), folder, id);
  }

  update(folder, ids, changes = {}) {
    return this.request("flags", { folder, ids, ...changes });
  }

  move(folder, ids, target) {
    return this.request("move", { folder, ids, target });
  }

  send(payload) {
    return this.request("send", payload);
  }

  saveDraft(payload) {
    return this.request("draft", payload);
  }

  async attachment(folder, id, index) {
    const stored = await this.cached("attachment", { folder, id, index });
    const answer = stored && isObject(stored.value) ? stored.value : await this.request("attachment", { folder, id, index });
    const data = isObject(answer) ? answer : {};
    return new Blob([decodeBase64(data.base64)], { type: String(data.contentType ?? "") });
  }
}
