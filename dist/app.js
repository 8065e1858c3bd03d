// The page's controller: the state record, the start gate, opening and switching mailboxes,
// the sidebar and top bar, notices, and the settings dialog with the account form.
import { SummaryIndex } from "./summaries.js";
import { Calendar } from "./calendar.js";
import { startCalendarMaintenance } from "./calendar-maintenance.js";
import { CloudAccount } from "./cloud.js";
import { setProfileRefresh } from "./profile-sync.js";
import { Norvash } from "./norvash.js";
import { WritingAssistant } from "./assistant.js";
import { installMailSwipes } from "./swipes.js";
import { teamRequest } from "./team.js";
import { openAddressbook } from "./addressbook.js";
import { openSemanticSearch } from "./semantic-search.js";
import { importThunderbird } from "./thunderbird-import.js";
import { settingsNavigation } from "./settings-navigation.js";
import { extraSettings } from "./settings-extra.js";
import { unlockStatus } from "./unlock.js";
import { startUpdateChecks } from "./updates.js";
import { loadProfilePreferences } from "./profile-preferences.js";
import { MailViews, providerKey, restoreMailView, rememberMailView, viewKey } from "./mail-view.js";
import { UnifiedProvider } from "./multi.js";
import { icon, hydrateIcons } from "./icons.js";
import { invoke, MailProvider } from "./native.js";
import { escapeHtml, initials } from "./shared.js";
import { finishIntroduction, introductionFinished, openIntroduction, renderIntroduction } from "./onboarding.js";
import { bindProviderPresets, mailProviders } from "./providers.js";
import { connectOutlook } from "./outlook.js";

const $ = (id) => document.getElementById(id);

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function text(value) {
  return typeof value === "string" ? value : value === null || value === undefined ? "" : String(value);
}

function readLocal(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeLocal(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // View choices only: the page works without them.
  }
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
function previewMailbox() {
  return { demo: true, account: { name: "", email: "" } };
}

let provider = previewMailbox();
let mailboxGeneration = 0;
let mailSessionStarted = false;
let profileMailboxRefreshPending = false;
let profileActiveId = null;
let introduction = null;

const startTitles = {
  checking: "Einrichten",
  introduction: "Einrichten",
  error: "Einrichten",
  locked: "Entsperren",
  welcome: "Einrichten",
};

const dialogIds = [
  "semantic-dialog",
  "composer",
  "settings-dialog",
  "confirm-dialog",
  "event-dialog",
  "ai-dialog",
  "outlook-dialog",
  "cloud-dialog",
];

function dialogOpen() {
  return [...document.querySelectorAll("dialog")].some((dialog) => dialog.open);
}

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

// ---------------------------------------------------------------------------------------
// Modules of the other screens

const summaries = new SummaryIndex(() => state.aiPreferences.enabled === true);
const calendar = new Calendar(toast);
const cloud = new CloudAccount(toast);
let composerDirty = false;
const markDraftChanged = () => {
  composerDirty = true;
};
const openComposer = () => {
  // The composer arrives with its own screen; until then there is nothing to open.
};
const norvash = new Norvash({ toast, openComposer, dirty: markDraftChanged });
const assistant = new WritingAssistant({ toast, openComposer, dirty: markDraftChanged });

// Inbox polling and its status line: the folder is loaded on opening and by the refresh
// buttons; a pending render from a background check is drawn once dialogs close.
const mailRefresh = { last: 0, error: "", pendingRender: false };

function recordMailRefresh(error = "") {
  mailRefresh.error = text(error);
  if (!mailRefresh.error) mailRefresh.last = Date.now();
}

function renderMailRefresh() {
  const line = $("mail-refresh-status");
  if (!line) return;
  const shown = !state.nativeGate && state.view === "mail" && !state.open && mailRefresh.error !== "";
  line.hidden = !shown;
  line.classList.toggle("has-error", mailRefresh.error !== "");
  $("mail-refresh-text").textContent = mailRefresh.error ? `Abruf fehlgeschlagen: ${mailRefresh.error}` : "";
}

function resumeMail() {
  // Inbox checks on focus and visibility come with the polling.
}

function setPolling() {
  // The poll interval takes effect with the polling.
}

// ---------------------------------------------------------------------------------------
// Mail list

const pageSize = 30;
const mailViews = new MailViews();
const mailboxViews = new Map();
let activeListKey = null;
let folderRequest = null;
let messageRevision = 0;
let renderedListKey = null;
let pendingListScroll = null;
let pendingListAnchor = "";
let searchTimer = null;

const folderTypes = {
  inbox: ["Posteingang", "inbox"],
  sent: ["Gesendet", "send"],
  drafts: ["Entwürfe", "edit"],
  archive: ["Archiv", "archive"],
  trash: ["Papierkorb", "trash"],
  junk: ["Spam", "shield"],
};

// Name and icon of a folder role, or null for an ordinary folder.
function folderRole(type) {
  return typeof type === "string" && Object.hasOwn(folderTypes, type) ? folderTypes[type] : null;
}

const defaultFolder = () => ({ path: "INBOX", type: "inbox", name: "Posteingang", unread: 0 });

function currentListKey() {
  return viewKey(provider, state.folder, state.unreadInbox, state.query);
}

function folderTitle() {
  if (state.unreadInbox) return "Ungelesen";
  if (provider.unified && state.folder === "INBOX") return "Gemeinsamer Posteingang";
  const folder = state.folders.find((entry) => entry.path === state.folder);
  if (folder && folderRole(folder.type)) return folderRole(folder.type)[0];
  return text(folder?.name) || "Posteingang";
}

function navigationState() {
  return {
    accountId: provider.unified ? "all" : text(provider.account?.id),
    folder: state.folder,
    unreadOnly: state.unreadInbox,
    query: state.query,
    filter: state.filter,
    kindFilter: state.kindFilter,
    page: state.page,
    scroll: Math.max(0, Math.round(pendingListScroll ?? window.scrollY ?? 0)),
    anchor: pendingListAnchor || "",
  };
}

function rememberNavigation() {
  if (state.nativeGate || state.open || provider.demo) return;
  const view = navigationState();
  mailboxViews.set(providerKey(provider), view);
  rememberMailView(view);
}

function retainList() {
  if (activeListKey === null || (state.loading && !state.messages.length)) return;
  mailViews.set(activeListKey, { messages: state.messages, total: state.total, next: state.next, page: state.page });
}

function rowsOf(answer) {
  return Array.isArray(answer?.messages) ? answer.messages.filter((row) => isObject(row) && typeof row.id === "string") : [];
}

function acceptList(answer, append = false, preserve = false) {
  const incoming = rowsOf(answer);
  if (append || (preserve && answer?.completeLoaded !== true)) {
    const byId = new Map(incoming.map((row) => [row.id, row]));
    const merged = state.messages.map((row) => byId.get(row.id) ?? row);
    const known = new Set(state.messages.map((row) => row.id));
    for (const row of incoming) if (!known.has(row.id)) merged.push(row);
    state.messages = merged;
  } else {
    state.messages = incoming;
  }
  state.total = Number.isFinite(answer?.total) ? answer.total : state.messages.length;
  state.next = answer?.next ?? null;
  summaries.context(provider, state.folder, state.messages);
}

function unreadView() {
  return state.view === "mail" && (state.unreadInbox || state.filter === "unread");
}

export async function loadFolder(append = false) {
  const key = currentListKey();
  if (!append && folderRequest && folderRequest.key === key) return;
  retainList();
  const token = ++state.loadId;
  const started = { provider, folder: state.folder, revision: messageRevision };
  const options = { unreadOnly: state.unreadInbox, query: state.query };
  const cursor = append ? state.next : null;
  const saved = append ? null : mailViews.get(key);
  const request = { key, token };
  folderRequest = request;
  state.selected = new Set();
  if (!append) {
    activeListKey = null;
    state.messages = saved ? saved.messages : [];
    state.total = saved ? saved.total : 0;
    state.next = saved ? saved.next : null;
    if (saved) state.page = saved.page ?? 0;
  }
  state.loading = !append && !saved;
  if (saved) {
    activeListKey = key;
    summaries.context(provider, state.folder, state.messages);
  }
  const current = () => token === state.loadId && provider === started.provider && messageRevision === started.revision;
  try {
    if (!saved && typeof provider.cachedList === "function") {
      const limit = append ? 100 : Math.max(100, pageSize * (state.page + 1));
      const stored = await provider.cachedList(started.folder, { ...options, cursor, limit });
      if (!current()) return;
      if (isObject(stored?.value) && Array.isArray(stored.value.messages)) {
        acceptList(stored.value, append, false);
        if (Number.isFinite(stored.savedAt)) mailRefresh.last = stored.savedAt;
        activeListKey = key;
        state.loading = false;
      }
    }
    activeListKey = key;
    render();
    if (!state.loading) restoreListScroll();
    const shown = state.messages.length > 0;
    const live = { ...options };
    if (!append && shown) live.loadedIds = state.messages.map((row) => row.id).slice(0, 1000);
    try {
      const answer = await provider.list(started.folder, cursor, live);
      if (!current()) return;
      acceptList(answer, append, !append && shown && !unreadView());
      if (typeof answer?.warning === "string" && answer.warning) toast(answer.warning, true);
      recordMailRefresh();
      retainList();
    } catch (failure) {
      if (!current()) return;
      recordMailRefresh(failure.message);
      if (!state.messages.length) toast(failure.message, true);
    }
  } finally {
    if (folderRequest === request) folderRequest = null;
    if (token === state.loadId && provider === started.provider) {
      state.loading = false;
      render();
      restoreListScroll();
    }
  }
}

export async function refreshFolders() {
  const asked = provider;
  const revision = messageRevision;
  const folders = await asked.folders();
  if (asked !== provider || revision !== messageRevision) return;
  state.folders = Array.isArray(folders) ? folders.filter((folder) => isObject(folder) && typeof folder.path === "string") : [];
  renderSidebar();
}

export function refreshMailView() {
  return loadFolder();
}

function restoreListScroll() {
  if (pendingListScroll === null || state.open) return;
  window.scrollTo({ top: pendingListScroll, behavior: "instant" });
  pendingListScroll = null;
  pendingListAnchor = "";
  rememberNavigation();
}

function openMailView(path, unread) {
  retainList();
  state.page = 0;
  state.folder = path;
  state.unreadInbox = unread;
  writeLocal("tavolind-unread-inbox", unread ? "true" : "false");
  state.open = null;
  state.filter = "all";
  state.kindFilter = "all";
  state.query = "";
  $("search").value = "";
  showArea("mail");
  loadFolder();
}

function visibleMessages() {
  const rows = state.messages.filter((row) => {
    if (state.unreadInbox && row.read === true) return false;
    if (state.filter === "unread" && row.read === true) return false;
    if (state.filter === "starred" && row.starred !== true) return false;
    return true;
  });
  const time = (row) => {
    const value = Date.parse(text(row.date));
    return Number.isFinite(value) ? value : 0;
  };
  return rows.sort((a, b) => time(b) - time(a));
}

function shortDate(value) {
  const date = new Date(text(value));
  if (Number.isNaN(date.getTime())) return "";
  const now = new Date();
  if (date.toDateString() === now.toDateString()) {
    return date.toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit" });
  }
  return date.toLocaleDateString("de-DE", { day: "numeric", month: "short" });
}

function rowMarkup(row) {
  const from = isObject(row.from) ? row.from : {};
  const senderName = text(from.name).trim();
  const sender = senderName || text(from.address) || "Unbekannter Absender";
  let tone = 0;
  for (const char of senderName || "?") tone += char.codePointAt(0);
  const preview = text(row.body).replace(/\s+/g, " ").trim().slice(0, 150);
  const unread = row.read !== true;
  return `
    <li class="message-row${unread ? " unread" : ""}">
      <a class="message-link" href="#" data-id="${escapeHtml(row.id)}">
        <span class="avatar tone-${tone % 6}" aria-hidden="true">${escapeHtml(initials(senderName || text(from.address)))}</span>
        <span class="message-sender">${escapeHtml(sender)}</span>
        <span class="message-text">
          <span class="message-subject">${escapeHtml(text(row.subject) || "(Ohne Betreff)")}</span>
          <span class="message-preview">${escapeHtml(preview)}</span>
        </span>
        <span class="message-date">${escapeHtml(shortDate(row.date))}${Array.isArray(row.attachments) && row.attachments.length ? icon("clip") : ""}</span>
      </a>
    </li>`;
}

function emptyListMarkup() {
  let title = "Hier ist noch Platz.";
  let line = "In dieser Ansicht gibt es noch keine Nachrichten.";
  if (state.loading) {
    title = "Deine Mails kommen gleich.";
    line = "Wir verbinden uns mit deinem Postfach.";
  } else if (state.query.trim()) {
    title = "Keine Treffer.";
    line = "Versuche einen anderen Absender oder Betreff.";
  } else if ((state.unreadInbox && state.filter === "all" && state.kindFilter === "all") || state.filter === "unread") {
    title = "Alles gelesen.";
    line = "Zeit für die Dinge außerhalb deines Postfachs.";
  }
  return `<div class="empty-state"><strong>${title}</strong>${line}</div>`;
}

function renderMailHeading() {
  const unreadLoaded = state.messages.filter((row) => row.read !== true).length;
  let line;
  if (state.loading) line = "Nachrichten werden geladen …";
  else if (state.unreadInbox) line = `${state.total} ungelesene Nachrichten · ${provider.unified ? "Alle Postfächer" : "Posteingang"}`;
  else {
    line = `${state.total} Nachrichten`;
    if (unreadLoaded) line += ` · ${unreadLoaded} ungelesen`;
    if (state.next) line += " geladen";
  }
  $("mail-heading").innerHTML = `
    <div class="page-heading">
      <span class="eyebrow">DEINE E-MAILS. GUT SORTIERT.</span>
      <h1>${escapeHtml(folderTitle())}<span class="heading-dot">.</span></h1>
      <p>${escapeHtml(line)}<span class="heading-badge">Direkt verbunden</span></p>
    </div>`;
}

function renderList() {
  const rows = visibleMessages();
  const lastPage = Math.max(0, Math.ceil(rows.length / pageSize) - 1);
  state.page = Math.min(Math.max(0, state.page), lastPage);
  const first = state.page * pageSize;
  const pageRows = rows.slice(first, first + pageSize);
  const pager = rows.length ? `${first + 1}–${first + pageRows.length} von ${rows.length}` : "0 Nachrichten";
  const more = state.next
    ? `<div class="list-footer"><button type="button" class="button" data-action="more"${state.loading || state.busy ? " disabled" : ""}>Weitere Nachrichten laden</button> Suche und Filter beziehen sich auf die geladenen Nachrichten.</div>`
    : "";
  $("mail-content").innerHTML = `
    <section class="mail-card${state.compact ? " compact" : ""}">
      <div class="list-toolbar">
        <button type="button" class="icon-button${state.loading ? " spinning" : ""}" data-action="refresh" aria-label="Aktualisieren"${state.loading || state.busy ? " disabled" : ""}>${icon("refresh")}</button>
        <span>Neueste zuerst</span>
        <span class="pager">
          <button type="button" class="icon-button" data-action="previous" aria-label="Vorherige Seite"${state.page === 0 ? " disabled" : ""}>${icon("chevronLeft")}</button>
          <span>${pager}</span>
          <button type="button" class="icon-button" data-action="following" aria-label="Nächste Seite"${first + pageSize >= rows.length ? " disabled" : ""}>${icon("chevronRight")}</button>
        </span>
      </div>
      ${pageRows.length ? `<ul class="message-list">${pageRows.map(rowMarkup).join("")}</ul>` : emptyListMarkup()}
      ${more}
      <p class="list-footer">Ein bisschen mehr Ordnung. Ein bisschen mehr Ruhe.</p>
    </section>`;
}

function renderFolders() {
  const nav = $("folders");
  const inbox = state.folders.find((folder) => folder.type === "inbox");
  const count = (value) => (Number.isInteger(value) && value > 0 ? `<span class="counter">${value}</span>` : "");
  const unreadActive = state.unreadInbox;
  const buttons = [
    `<span class="section-caption">DEINE E-MAILS</span>`,
    `<button type="button" class="folder-button${unreadActive ? " active" : ""}" data-unread="true"${unreadActive ? ' aria-current="page"' : ""}${state.busy || !inbox ? " disabled" : ""}>${icon("mail")}<span class="folder-name">Ungelesen</span><span class="counter">${Number.isInteger(inbox?.unread) ? inbox.unread : 0}</span></button>`,
  ];
  for (const folder of state.folders) {
    const [name, iconName] = folderRole(folder.type) ?? [text(folder.name) || text(folder.path), "folder"];
    const active = !unreadActive && folder.path === state.folder;
    buttons.push(
      `<button type="button" class="folder-button${active ? " active" : ""}" data-path="${escapeHtml(folder.path)}"${active ? ' aria-current="page"' : ""}>${icon(iconName)}<span class="folder-name">${escapeHtml(name)}</span>${count(folder.unread)}</button>`,
    );
  }
  nav.innerHTML = buttons.join("");
}

// ---------------------------------------------------------------------------------------
// Drawing

function renderContent() {
  rememberNavigation();
  mailRefresh.pendingRender = false;
  renderSidebar();
  renderMailRefresh();
  if (state.nativeGate) {
    renderNativeStart();
    return;
  }
  if (introduction) introduction = null;
  if (state.view === "calendar") {
    calendar.render();
    return;
  }
  document.title = "Quiravelle – " + (state.open ? text(state.open.subject) || "(Ohne Betreff)" : folderTitle());
  renderMailHeading();
  renderList();
}

export function render() {
  if (reconcileProfileMailboxes()) return;
  renderContent();
  const listDrawn = !state.nativeGate && state.view === "mail" && !state.open;
  renderedListKey = listDrawn ? currentListKey() : null;
}

function startHeading(title, line) {
  return `
    <div class="page-heading">
      <span class="eyebrow">DEINE E-MAILS. GUT SORTIERT.</span>
      <h1>${escapeHtml(title)}<span class="heading-dot">.</span></h1>
      <p>${escapeHtml(line)}</p>
    </div>`;
}

function renderNativeStart() {
  const gate = state.nativeGate;
  document.title = "Quiravelle – " + (startTitles[gate] ?? "Einrichten");
  const heading = $("mail-heading");
  const content = $("mail-content");
  const welcomeLine = "Melde dich an oder richte dein erstes Postfach ein.";
  if (gate !== "introduction") introduction = null;
  switch (gate) {
    case "introduction": {
      heading.innerHTML = startHeading(
        "Willkommen bei Quiravelle",
        "Lerne die wichtigsten Funktionen in drei kurzen Schritten kennen.",
      );
      content.replaceChildren();
      if (!introduction) {
        introduction = renderIntroduction(content, {
          finish: () => {
            introduction = null;
            state.nativeGate = "welcome";
            render();
          },
        });
      } else {
        content.append(introduction.element);
      }
      break;
    }
    case "locked": {
      heading.innerHTML = startHeading("Willkommen zurück", "Entsperre deine App, um Postfächer und Kalender zu öffnen.");
      content.innerHTML = `
        <section class="start-card">
          <form id="startup-unlock" class="unlock-form">
            <h2>Quiravelle entsperren</h2>
            <label>App-Passwort<input name="masterPassword" type="password" required autocomplete="current-password"></label>
            <p class="field-hint">Wenn du diese App über dein Quiravelle-Konto eingerichtet hast, verwende das Quiravelle-Passwort der ersten Anmeldung. Bei direkter Postfacheinrichtung verwende dein gewähltes App-Passwort.</p>
            <p id="startup-unlock-error" class="form-error" role="alert">${escapeHtml(state.startupError)}</p>
            <div><button type="submit" class="button primary">Entsperren</button></div>
          </form>
        </section>`;
      const form = $("startup-unlock");
      form.addEventListener("submit", submitUnlock);
      form.elements.namedItem("masterPassword").focus();
      break;
    }
    case "error": {
      heading.innerHTML = startHeading("Willkommen bei Quiravelle", welcomeLine);
      content.innerHTML = `
        <section class="start-card">
          <h2>Das App-Profil konnte nicht geöffnet werden</h2>
          <p class="startup-error" role="alert">${escapeHtml(state.startupError)}</p>
          <div class="setup-actions"><button type="button" id="startup-retry" class="button primary">Erneut versuchen</button></div>
        </section>`;
      $("startup-retry").addEventListener("click", () => startNative());
      break;
    }
    case "welcome": {
      heading.innerHTML = startHeading("Willkommen bei Quiravelle", welcomeLine);
      content.innerHTML = `
        <section id="login-container" class="login-container"></section>
        <section class="setup-choice">
          <h2>Postfach direkt einrichten</h2>
          <p>Verbinde Gmail, iCloud, Outlook oder ein anderes IMAP-Postfach direkt auf diesem Gerät. Dafür brauchst du kein Quiravelle-Konto. KI-Funktionen sind optional.</p>
          <div class="setup-actions">
            <button type="button" id="native-setup" class="button primary">Einrichtungsassistent starten</button>
            <button type="button" id="introduction-replay" class="button quiet">Einführung ansehen</button>
          </div>
        </section>`;
      Promise.resolve()
        .then(() => cloud.open({ container: $("login-container") }))
        .catch((failure) => toast(failure.message, true));
      $("native-setup").addEventListener("click", () => openSettings({ onboarding: true }));
      $("introduction-replay").addEventListener("click", () => openIntroduction());
      break;
    }
    default: {
      heading.innerHTML = startHeading("Willkommen bei Quiravelle", welcomeLine);
      content.innerHTML = `<section class="start-card"><p class="start-status" role="status">Dein App-Profil wird geprüft …</p></section>`;
    }
  }
}

export function renderSidebar() {
  const gated = Boolean(state.nativeGate);
  const inCalendar = state.view === "calendar";
  document.body.classList.toggle("login-required", gated);
  $("compose").disabled = gated;
  $("area-mail").disabled = gated;
  $("area-calendar").disabled = gated;
  $("folders").hidden = gated || state.webEmpty || inCalendar;
  $("calendar-navigation").hidden = gated || !inCalendar;
  document.querySelector(".sidebar-note").hidden = inCalendar;
  $("sidebar").setAttribute("aria-label", inCalendar ? "Kalendernavigation" : "Mailordner");
  $("menu-toggle").setAttribute("aria-label", inCalendar ? "Kalendernavigation öffnen" : "Ordner öffnen");
  $("sidebar-backdrop").setAttribute("aria-label", inCalendar ? "Kalendernavigation schließen" : "Ordner schließen");
  $("search").disabled = gated || state.webEmpty || inCalendar || state.busy;
  $("cloud-account").textContent = gated ? "Bei Quiravelle anmelden" : "Quiravelle-Konto & Sync";
  $("area-mail").classList.toggle("active", !inCalendar);
  $("area-calendar").classList.toggle("active", inCalendar);
  $("compose-label").textContent = inCalendar ? "Neuer Termin" : "Neue Nachricht";
  const ai = state.aiPreferences;
  $("semantic-search").hidden = inCalendar || provider.demo || !(ai.enabled === true && ai.norvash === true);
  renderAccountBox(inCalendar);
  if (!gated && !state.webEmpty && !inCalendar) renderFolders();
  let label;
  if (gated) label = "Nicht angemeldet";
  else if (state.webEmpty) label = "Noch kein Postfach verbunden";
  else if (provider.unified) label = "Alle verbundenen Postfächer";
  else label = text(provider.account?.email);
  $("connection-label").textContent = label;
  const account = provider.account ?? {};
  $("profile").textContent = initials(text(account.name).trim() || text(account.email));
}

function renderAccountBox(inCalendar) {
  const box = $("mail-accounts");
  box.hidden = provider.demo || inCalendar;
  if (box.hidden) return;
  const currentId = provider.unified ? "all" : text(provider.account?.id);
  const options = [`<option value="all"${currentId === "all" ? " selected" : ""}>Alle Postfächer</option>`];
  for (const account of state.accounts) {
    if (!isObject(account) || account.role === "read") continue;
    const id = text(account.id);
    const label = text(account.name) ? `${text(account.name)} · ${text(account.email)}` : text(account.email);
    options.push(`<option value="${escapeHtml(id)}"${id === currentId ? " selected" : ""}>${escapeHtml(label)}</option>`);
  }
  const disabled = state.busy || state.loading ? " disabled" : "";
  box.innerHTML = `
    <label for="account-switch">Postfächer</label>
    <select id="account-switch"${disabled}>${options.join("")}</select>
    <button type="button" id="add-mailbox" class="button quiet small">${icon("plus")}Postfach hinzufügen</button>`;
}

export function closeSidebar() {
  $("sidebar").classList.remove("open");
  $("sidebar-backdrop").hidden = true;
  $("menu-toggle").setAttribute("aria-expanded", "false");
}

export function showArea(view) {
  if (state.nativeGate) return;
  state.view = view === "calendar" ? "calendar" : "mail";
  const inCalendar = state.view === "calendar";
  $("search").disabled = inCalendar;
  $("search").placeholder = inCalendar ? "Dein Kalender" : "Absender oder Betreff suchen";
  closeSidebar();
  render();
  if (inCalendar) Promise.resolve(calendar.reload()).catch((failure) => toast(failure.message, true));
}

// ---------------------------------------------------------------------------------------
// Start gate

async function teamList() {
  try {
    const list = await teamRequest({ operation: "list" });
    return Array.isArray(list) ? list.filter((entry) => isObject(entry) && typeof entry.id === "string") : [];
  } catch {
    return [];
  }
}

export async function startNative() {
  state.nativeGate = "checking";
  state.startupError = "";
  render();
  try {
    const status = await invoke("account_status");
    const answer = isObject(status) ? status : {};
    if (answer.locked === true) {
      const unlock = await unlockStatus();
      state.unlock = isObject(unlock) ? unlock : { supported: false, mode: "password" };
      state.nativeGate = "locked";
    } else if (answer.configured === true && isObject(answer.account)) {
      await useAccount(answer.account);
      return;
    } else {
      const teams = await teamList();
      if (teams.length) {
        await useAccount(teams[0]);
        return;
      }
      state.nativeGate = introductionFinished() ? "welcome" : "introduction";
    }
  } catch (failure) {
    state.nativeGate = "error";
    state.startupError = failure.message;
  }
  render();
}

async function submitUnlock(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const field = form.elements.namedItem("masterPassword");
  const button = form.querySelector('button[type="submit"]');
  if (!form.reportValidity()) return;
  button.disabled = true;
  try {
    const account = await invoke("account_unlock", { masterPassword: field.value });
    field.value = "";
    state.startupError = "";
    if (isObject(account)) await useAccount(account);
    else await startNative();
  } catch (failure) {
    state.startupError = failure.message;
    if (form.isConnected) $("startup-unlock-error").textContent = failure.message;
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------
// Mailboxes

function sortedIds(list) {
  return list
    .map((account) => text(account?.id))
    .sort()
    .join("\n");
}

async function refreshAccounts(includeTeams = true) {
  if (provider.demo) return;
  try {
    const answer = await invoke("account_list");
    const own = Array.isArray(answer?.accounts) ? answer.accounts.filter((entry) => isObject(entry)) : [];
    state.accounts = includeTeams ? [...own, ...(await teamList())] : own;
  } catch {
    state.accounts = provider.unified ? state.accounts : [provider.account];
  }
}

function unifiedOver(active) {
  return new UnifiedProvider(state.accounts, active);
}

export async function useAccount(account) {
  finishIntroduction();
  const generation = ++mailboxGeneration;
  let restored = null;
  if (!mailSessionStarted) {
    restored = await restoreMailView().catch(() => null);
    if (generation !== mailboxGeneration) return;
  }
  mailSessionStarted = true;
  retainList();
  provider = new MailProvider(account);
  state.accounts = [account];
  await refreshAccounts(false);
  if (generation !== mailboxGeneration) return;
  if (!state.accounts.some((entry) => entry?.id === account.id)) state.accounts.push(account);
  if (isObject(restored) && restored.accountId === "all") {
    provider = unifiedOver(account);
  } else if (isObject(restored) && typeof restored.accountId === "string") {
    if (restored.accountId.startsWith("team:")) {
      await refreshAccounts(true);
      if (generation !== mailboxGeneration) return;
    }
    const entry = state.accounts.find((item) => item?.id === restored.accountId);
    if (entry) provider = new MailProvider(entry);
  }
  state.nativeGate = null;
  state.webEmpty = false;
  introduction = null;
  const ownId = provider.unified ? "all" : text(provider.account?.id);
  const reset = resetMailbox(isObject(restored) && restored.accountId === ownId ? restored : null);

  Promise.allSettled([loadProfilePreferences(), invoke("ai_preferences")]).then(([prefs, ai]) => {
    if (generation !== mailboxGeneration) return;
    if (prefs.status === "fulfilled" && isObject(prefs.value)) applyProfilePreferences(prefs.value);
    if (ai.status === "fulfilled" && isObject(ai.value)) state.aiPreferences = ai.value;
    summaries.refresh();
    if (!state.loading && !state.open) render();
  });

  await reset;
  if (generation !== mailboxGeneration) return;
  Promise.resolve()
    .then(() => calendar.init())
    .catch((failure) => toast(failure.message, true));
  invoke("background_configure").catch((failure) => toast(failure.message, true));

  const before = sortedIds(state.accounts);
  await refreshAccounts(true);
  if (generation !== mailboxGeneration) return;
  if (provider.unified && sortedIds(state.accounts) !== before) {
    provider = unifiedOver(provider.account);
    await resetMailbox(navigationState());
  } else {
    renderSidebar();
  }
}

function applyProfilePreferences(prefs) {
  state.compact = prefs.compact === true;
  calendar.hidden = Array.isArray(prefs.hiddenCalendars) ? prefs.hiddenCalendars : [];
}

export async function resetMailbox(restored = null) {
  readViewClear();
  state.loadId += 1;
  folderRequest = null;
  state.busy = false;
  const asked = provider;
  const view = restored ?? mailboxViews.get(providerKey(provider)) ?? null;
  state.query = text(view?.query);
  state.filter = view?.filter ?? "all";
  state.kindFilter = view?.kindFilter ?? "all";
  state.page = Number.isInteger(view?.page) ? view.page : 0;
  if (view) state.unreadInbox = view.unreadOnly === true;
  $("search").value = state.query;
  state.view = "mail";
  state.open = null;
  state.messages = [];
  activeListKey = null;
  mailRefresh.last = 0;
  mailRefresh.error = "";
  mailRefresh.pendingRender = false;
  state.loading = true;
  const stored = await provider.cachedFolders();
  if (asked !== provider) return;
  state.folders = Array.isArray(stored) ? stored.filter((folder) => isObject(folder) && typeof folder.path === "string") : [];
  if (!state.folders.length) state.folders = [defaultFolder()];
  const inbox = state.folders.find((folder) => folder.type === "inbox");
  if (!inbox && !view) state.unreadInbox = false;
  state.folder = text(view?.folder) || inbox?.path || state.folders[0]?.path || "INBOX";
  pendingListScroll = Number.isFinite(view?.scroll) ? view.scroll : 0;
  pendingListAnchor = text(view?.anchor);
  await loadFolder();
  if (asked !== provider) return;
  try {
    await refreshFolders();
  } catch (failure) {
    recordMailRefresh(failure.message);
    renderMailRefresh();
  }
}

function readViewClear() {
  // Rows read in an unread view are kept visible once the reader exists.
}

export async function switchMailbox(id) {
  retainList();
  rememberNavigation();
  try {
    if (id === "all") {
      provider = unifiedOver(provider.account);
      await resetMailbox();
    } else {
      const account = await invoke("account_select", { id });
      if (!isObject(account)) throw new Error("Unbekanntes Postfach.");
      await useAccount(account);
    }
  } catch (failure) {
    toast(failure.message, true);
    render();
  }
  closeSidebar();
}

// ---------------------------------------------------------------------------------------
// Synchronised profile

export async function applySyncedProfile() {
  const generation = mailboxGeneration;
  const [list, prefs, ai, teams] = await Promise.all([
    invoke("account_list"),
    loadProfilePreferences({ migrate: false }),
    invoke("ai_preferences"),
    teamRequest({ operation: "list" }).then(
      (answer) => (Array.isArray(answer) ? answer.filter((entry) => isObject(entry)) : null),
      () => null,
    ),
  ]);
  if (generation !== mailboxGeneration) return;
  const keptIds = provider.demo
    ? ""
    : provider.unified
      ? sortedIds(provider.providers?.map((entry) => entry.account) ?? [])
      : text(provider.account?.id);
  const own = Array.isArray(list?.accounts) ? list.accounts.filter((entry) => isObject(entry)) : [];
  const team = teams ?? state.accounts.filter((entry) => entry?.shared === true);
  state.accounts = [...own, ...team];
  profileActiveId = list?.activeId ?? null;
  const fresh = (id) => state.accounts.find((entry) => entry.id === id);
  if (provider.unified) {
    for (const inner of provider.providers ?? []) {
      const entry = fresh(inner.account?.id);
      if (entry) inner.account = entry;
    }
    const active = fresh(provider.account?.id);
    if (active) provider.account = active;
  } else if (!provider.demo) {
    const entry = fresh(provider.account?.id);
    if (entry) provider.account = entry;
  }
  if (provider.demo) profileMailboxRefreshPending = state.accounts.length > 0 || profileMailboxRefreshPending;
  else if (provider.unified) profileMailboxRefreshPending ||= sortedIds(state.accounts) !== keptIds;
  else profileMailboxRefreshPending ||= !fresh(provider.account?.id);
  const profile = isObject(prefs) ? prefs : {};
  state.compact = profile.compact === true;
  state.aiPreferences = isObject(ai) ? ai : state.aiPreferences;
  calendar.hidden = Array.isArray(profile.hiddenCalendars) ? profile.hiddenCalendars : [];
  await calendar.init();
  if (generation !== mailboxGeneration) return;
  mailViews.clear();
  renderSidebar();
  if (reconcileProfileMailboxes()) return;
  if (!state.nativeGate && state.view === "mail" && !state.open) {
    document.querySelector(".mail-card")?.classList.toggle("compact", state.compact);
  }
  summaries.paint();
  summaries.refresh();
  if (state.view === "calendar" && !state.nativeGate) calendar.render();
  window.dispatchEvent(new Event("profile-synchronized"));
}

function reconcileProfileMailboxes() {
  if (!profileMailboxRefreshPending || state.open || state.busy || state.loading || dialogOpen()) return false;
  profileMailboxRefreshPending = false;
  const target = state.accounts.find((entry) => entry?.id === profileActiveId) ?? state.accounts[0];
  const calendarShown = state.view === "calendar" && !state.nativeGate;
  let switching = null;
  if (target && provider.unified) {
    const active = state.accounts.find((entry) => entry?.id === provider.account?.id) ?? target;
    const view = navigationState();
    provider = unifiedOver(active);
    switching = resetMailbox(view);
  } else if (target) {
    switching = useAccount(target);
  } else {
    state.loadId += 1;
    provider = previewMailbox();
    state.messages = [];
    state.folders = [];
    state.selected = new Set();
    activeListKey = null;
    state.webEmpty = true;
    state.nativeGate = "welcome";
    renderContent();
    return true;
  }
  switching
    .then(() => {
      if (calendarShown) showArea("calendar");
    })
    .catch((failure) => toast(failure.message, true));
  return true;
}

// ---------------------------------------------------------------------------------------
// Settings dialog and account form

function providerOptions() {
  return mailProviders.map((preset) => `<option value="${preset.key}">${escapeHtml(preset.label)}</option>`).join("");
}

function accountFormMarkup(account, needsPassword) {
  const value = (key) => escapeHtml(text(account?.[key]));
  const smtpPort = Number(account?.smtpPort) === 465 ? 465 : 587;
  return `
    <form id="account-form" class="account-form" novalidate>
      <span class="section-caption">MAILKONTO VERBINDEN · IMAP &amp; SMTP</span>
      <label>Mailanbieter<select name="provider">${providerOptions()}</select></label>
      <p id="provider-hint" class="field-hint"></p>
      <label>Dein Name<input name="name" required autocomplete="name" value="${value("name")}"></label>
      <label>E-Mail-Adresse<input name="email" type="email" required autocomplete="email" value="${value("email")}"></label>
      <label>Benutzername<input name="username" placeholder="Meist deine E-Mail-Adresse" autocomplete="username" value="${value("username")}"></label>
      <label>Mail-Passwort / App-Passwort<input name="password" type="password" required autocomplete="current-password"></label>
      <div class="form-columns">
        <label>IMAP-Server<input name="imapHost" required placeholder="imap.example.org" autocomplete="off" value="${value("imapHost")}"></label>
        <label>IMAP-Port (TLS)<input name="imapPort" type="number" min="1" max="65535" step="1" required value="${escapeHtml(text(account?.imapPort ?? 993))}"></label>
        <label>SMTP-Server<input name="smtpHost" required placeholder="smtp.example.org" autocomplete="off" value="${value("smtpHost")}"></label>
        <label>SMTP-Verschlüsselung<select name="smtpPort">
          <option value="465"${smtpPort === 465 ? " selected" : ""}>TLS · Port 465</option>
          <option value="587"${smtpPort === 587 ? " selected" : ""}>STARTTLS · Port 587</option>
        </select></label>
      </div>
      <details>
        <summary>Abweichende SMTP-Anmeldung</summary>
        <label>SMTP-Benutzername<input name="smtpUsername" placeholder="Leer lassen für denselben Benutzer wie IMAP" autocomplete="off" value="${value("smtpUsername")}"></label>
        <label>SMTP-Passwort<input name="smtpPassword" type="password" placeholder="Leer lassen für dasselbe Passwort wie IMAP" autocomplete="off"></label>
      </details>
      ${
        needsPassword
          ? '<label>App-Passwort zum Verschlüsseln<input name="masterPassword" type="password" required minlength="8" placeholder="Mindestens 8 Zeichen" autocomplete="new-password"></label>'
          : ""
      }
      <p class="field-hint">Dieses separate Passwort entsperrt dein gespeichertes Mailkonto beim nächsten App-Start. Für Microsoft-Konten verwende „Outlook verbinden“.</p>
      <p id="account-error" class="form-error" role="alert"></p>
      <div><button type="submit" class="button primary">Verbindung prüfen &amp; speichern</button></div>
    </form>`;
}

// The record the account form sends: every field but the app password and the preset.
export function accountConfig(values) {
  const field = (name) => text(values.get(name));
  const config = {};
  for (const name of ["name", "email", "username", "password", "imapHost", "imapPort", "smtpHost", "smtpPort", "smtpUsername", "smtpPassword"]) {
    config[name] = field(name);
  }
  config.imapPort = Number(config.imapPort);
  config.smtpPort = Number(config.smtpPort);
  if (config.username === "") config.username = config.email;
  return config;
}

function bindAccountForm(form, dialog) {
  bindProviderPresets(form);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!form.reportValidity()) return;
    const button = form.querySelector('button[type="submit"]');
    const error = form.querySelector("#account-error");
    button.disabled = true;
    button.textContent = "Verbindung wird geprüft …";
    const values = new FormData(form);
    try {
      const account = await invoke("account_connect", {
        config: accountConfig(values),
        masterPassword: form.elements.namedItem("masterPassword") ? text(values.get("masterPassword")) : "",
      });
      if (!isObject(account)) throw new Error("Die Aktion konnte nicht abgeschlossen werden.");
      error.textContent = "";
      useAccount(account).catch((failure) => toast(failure.message, true));
      dialog.close();
      toast("Dein Mailkonto ist verbunden.");
    } catch (failure) {
      error.textContent = failure.message;
    } finally {
      button.disabled = false;
      button.textContent = "Verbindung prüfen & speichern";
    }
  });
}

export async function openSettings(options = {}) {
  closeSidebar();
  let status = {};
  try {
    const answer = await invoke("account_status");
    status = isObject(answer) ? answer : {};
  } catch (failure) {
    toast(failure.message, true);
  }
  const configured = status.configured === true;
  const locked = status.locked === true;
  const onboarding = options.onboarding === true;
  let prefill;
  if (options.newAccount) prefill = { name: text(provider.account?.name), imapPort: 993, smtpPort: 587 };
  else if (onboarding || provider.demo) prefill = { imapPort: 993, smtpPort: 587 };
  else prefill = provider.account ?? { imapPort: 993, smtpPort: 587 };

  const dialog = $("settings-dialog");
  dialog.dataset.settingsActive = "";
  dialog.innerHTML = `
    <div class="dialog-form settings-form">
      <div class="dialog-header">
        <h2 id="settings-title">${onboarding ? "Dein erstes Postfach" : "Dein Quiravelle"}</h2>
        <button type="button" id="settings-close" class="icon-button" aria-label="${onboarding ? "Zurück zur Anmeldung" : "Einstellungen schließen"}">${icon("close")}</button>
      </div>
      <div class="info-box settings-intro">${icon("shield")}<div><strong>Dein Postfach. Direkt auf deinem Gerät.</strong><p>Die App verbindet sich direkt mit deinem Mailanbieter. Dein Passwort wird verschlüsselt auf diesem Gerät gespeichert.</p></div></div>
      ${accountFormMarkup(prefill, !configured)}
      ${locked ? "" : '<button type="button" id="thunderbird-import-open" class="button">Postfächer aus Thunderbird importieren</button>'}
      <button type="button" id="outlook-settings" class="button"${locked ? " disabled" : ""}>Outlook / Microsoft 365 verbinden</button>
      <div class="settings-box settings-calendar"${onboarding ? " hidden" : ""}><h3>Kalender</h3><p>Mit einem Quiravelle-Konto kannst du deinen Kalender zwischen Geräten abgleichen. Unter „Kalender verbinden“ kannst du Google-/Outlook-iCal-Abonnements oder einen CalDAV-Kalender hinzufügen.</p></div>
      <div class="settings-box settings-ai"${onboarding ? " hidden" : ""}>
        <h3>KI ist optional</h3>
        <label class="checkbox-label"><input type="checkbox" id="ai-enabled"${state.aiPreferences.enabled === true ? " checked" : ""}>KI-Funktionen verwenden</label>
        <p class="field-hint">Mail, Kalender und Textsuche funktionieren auch ohne KI. Ausschalten pausiert Zusammenfassungen, Schreibassistent und semantische Suche; gespeicherte Schlüssel bleiben erhalten.</p>
      </div>
      <button type="button" id="assistant-settings" class="button"${onboarding ? " hidden" : ""}>${icon("spark")}KI &amp; Schreibstil einrichten</button>
      <button type="button" id="norvash-settings" class="button"${onboarding ? " hidden" : ""}>${icon("spark")}Norvash einrichten</button>
      <p class="settings-version">Quiravelle 0.7.18 · Windows, Android &amp; Web</p>
    </div>`;
  const form = dialog.querySelector("#account-form");
  bindAccountForm(form, dialog);

  const aiSwitch = dialog.querySelector("#ai-enabled");
  aiSwitch.addEventListener("change", async () => {
    const enabled = aiSwitch.checked;
    try {
      await invoke("ai_set_enabled", { enabled });
      state.aiPreferences = { ...state.aiPreferences, enabled };
      summaries.refresh();
      render();
      toast(enabled ? "KI-Funktionen eingeschaltet." : "Quiravelle läuft ohne KI.");
    } catch (failure) {
      aiSwitch.checked = !enabled;
      toast(failure.message, true);
    }
  });
  dialog.querySelector("#thunderbird-import-open")?.addEventListener("click", () => {
    dialog.close();
    Promise.resolve()
      .then(() => importThunderbird({ status, onConnected: useAccount, toast }))
      .catch((failure) => toast(failure.message, true));
  });
  dialog.querySelector("#outlook-settings").addEventListener("click", () => {
    dialog.close();
    connectOutlook(prefill, (account) => {
      if (!isObject(account)) return;
      useAccount(account).catch((failure) => toast(failure.message, true));
      toast("Dein Outlook-Konto ist verbunden.");
    }).catch((failure) => toast(failure.message));
  });
  dialog.querySelector("#assistant-settings").addEventListener("click", () => {
    Promise.resolve()
      .then(() => assistant.configure())
      .catch((failure) => toast(failure.message, true));
  });
  dialog.querySelector("#norvash-settings").addEventListener("click", () => {
    dialog.close();
    Promise.resolve()
      .then(() => norvash.configure())
      .catch((failure) => toast(failure.message, true));
  });
  dialog.querySelector("#settings-close").addEventListener("click", () => dialog.close());

  if (!onboarding) {
    const navigation = settingsNavigation(dialog, {
      initial: options.newAccount ? "accounts" : null,
      calendar: () => showArea("calendar"),
      cloud: () => cloud.open(),
    });
    const app = navigation?.slot?.("app");
    if (app) {
      const replay = document.createElement("button");
      replay.type = "button";
      replay.className = "button";
      replay.textContent = "Einführung ansehen";
      replay.addEventListener("click", () => {
        dialog.close();
        openIntroduction();
      });
      app.append(replay);
    }
    Promise.resolve()
      .then(() => extraSettings(dialog, status, toast, navigation))
      .catch((failure) => toast(failure.message, true));
  }
  if (!dialog.open) dialog.showModal();
  form.elements.namedItem(onboarding ? "name" : "provider")?.focus();
}

// ---------------------------------------------------------------------------------------
// Wiring

function wire() {
  $("area-mail").addEventListener("click", () => showArea("mail"));
  $("area-calendar").addEventListener("click", () => showArea("calendar"));
  $("compose").addEventListener("click", () => {
    if (state.view === "calendar") Promise.resolve(calendar.edit()).catch((failure) => toast(failure.message, true));
    else openComposer();
  });
  for (const id of ["settings", "profile", "connection"]) $(id).addEventListener("click", () => openSettings());
  $("semantic-search").addEventListener("click", () => {
    Promise.resolve()
      .then(() =>
        openSemanticSearch({ provider, rows: state.messages, folder: state.folder, toast, open: () => {} }),
      )
      .catch((failure) => toast(failure.message, true));
  });
  $("cloud-account").addEventListener("click", () => {
    closeSidebar();
    Promise.resolve()
      .then(() => cloud.open())
      .catch((failure) => toast(failure.message, true));
  });
  $("menu-toggle").addEventListener("click", () => {
    const open = $("sidebar").classList.toggle("open");
    $("sidebar-backdrop").hidden = !open;
    $("menu-toggle").setAttribute("aria-expanded", open ? "true" : "false");
  });
  $("sidebar-backdrop").addEventListener("click", closeSidebar);
  $("addressbook").addEventListener("click", () => {
    if (state.nativeGate) {
      toast("Bitte zuerst dein Postfach einrichten.");
      return;
    }
    closeSidebar();
    Promise.resolve()
      .then(() => openAddressbook(toast))
      .catch((failure) => toast(failure.message, true));
  });
  $("mail-accounts").addEventListener("change", (event) => {
    if (event.target.id === "account-switch") switchMailbox(event.target.value);
  });
  $("mail-accounts").addEventListener("click", (event) => {
    if (event.target.closest("#add-mailbox")) openSettings({ newAccount: true });
  });
  $("folders").addEventListener("click", (event) => {
    const button = event.target.closest("button.folder-button");
    if (!button || button.disabled || state.busy) return;
    if (button.dataset.unread) {
      const inbox = state.folders.find((folder) => folder.type === "inbox");
      if (inbox) openMailView(inbox.path, true);
    } else if (button.dataset.path !== undefined) {
      openMailView(button.dataset.path, false);
    }
  });
  $("mail-content").addEventListener("click", (event) => {
    const link = event.target.closest("a.message-link");
    if (link) {
      event.preventDefault();
      return;
    }
    const action = event.target.closest("[data-action]")?.dataset.action;
    if (action === "refresh") refreshMailView();
    else if (action === "more") loadFolder(true);
    else if (action === "previous" || action === "following") {
      state.page += action === "previous" ? -1 : 1;
      state.selected = new Set();
      render();
    }
  });
  $("mail-refresh-now").addEventListener("click", () => refreshMailView());
  $("search").addEventListener("input", () => {
    if (searchTimer !== null) clearTimeout(searchTimer);
    state.query = $("search").value;
    state.page = 0;
    state.selected = new Set();
    state.open = null;
    state.loadId += 1;
    render();
    searchTimer = setTimeout(() => {
      searchTimer = null;
      loadFolder();
    }, 350);
  });
  document.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
      event.preventDefault();
      if (state.view === "mail" && !state.nativeGate) $("search").focus();
    } else if (event.key === "Escape") {
      closeSidebar();
    }
  });
  window.addEventListener("beforeunload", (event) => {
    if (!composerDirty) return;
    event.preventDefault();
    event.returnValue = "";
  });
}

function registerEvents() {
  window.addEventListener("norvash-configured", () => {
    refreshAiPreferences().then(() => {
      summaries.refresh();
      if (state.open) render();
    });
  });
  window.addEventListener("assistant-configured", () => refreshAiPreferences().then(() => render()));
  window.addEventListener("summaries-changed", () => summaries.refresh());
  window.addEventListener("mail-kinds-changed", () => {
    if (state.kindFilter !== "all" && state.view === "mail" && !state.open) render();
  });
  window.addEventListener("mail-preferences-changed", (event) => setPolling(event.detail));
  window.addEventListener("team-changed", () => refreshAccounts(true).then(() => renderSidebar()));
  window.addEventListener("focus", () => resumeMail());
  window.addEventListener("online", () => resumeMail());
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") resumeMail();
  });
  for (const id of dialogIds) {
    $(id).addEventListener("close", () => {
      if (reconcileProfileMailboxes()) return;
      if (mailRefresh.pendingRender && !dialogOpen()) render();
    });
  }
}

async function refreshAiPreferences() {
  if (provider.demo) return;
  try {
    const answer = await invoke("ai_preferences");
    if (isObject(answer)) state.aiPreferences = answer;
  } catch {
    // The switches stay as they were.
  }
}

function startPage() {
  setProfileRefresh(applySyncedProfile);
  installMailSwipes($("mail-content"), {
    available: () =>
      state.view === "mail" && !state.open && !state.busy && !state.loading && !state.nativeGate && !dialogOpen(),
    describe: () => "Keine Aktion",
    run: () => {},
  });
  calendar.onAccount = () => cloud.open();
  hydrateIcons();
  wire();
  render();
  registerEvents();
  startUpdateChecks(toast);
  startCalendarMaintenance(calendar, toast);
  startNative()
    .catch((failure) => toast(failure.message, true))
    .finally(() => {
      Promise.resolve()
        .then(() => cloud.start())
        .catch(() => {});
    });
}

startPage();
