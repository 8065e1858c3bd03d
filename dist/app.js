// The page's controller: the state record, the start gate, opening and switching mailboxes,
// the sidebar and top bar, notices, and the settings dialog with the account form.
import { kindLabel, SummaryIndex } from "./summaries.js";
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
import { loadProfilePreferences, saveProfilePreferences } from "./profile-preferences.js";
import {
  captureListAnchor,
  MailViews,
  providerKey,
  restoreListAnchor,
  restoreMailView,
  rememberMailView,
  viewKey,
} from "./mail-view.js";
import { bindConversation, quotedHistory, splitQuotedText } from "./conversation.js";
import { mailDisplaySettings, renderMessageBody } from "./mail-display.js";
import { UnifiedProvider } from "./multi.js";
import { icon, hydrateIcons } from "./icons.js";
import { invoke, MailProvider } from "./native.js";
import { escapeHtml, initials } from "./shared.js";
import { finishIntroduction, introductionFinished, openIntroduction, renderIntroduction } from "./onboarding.js";
import { bindProviderPresets, mailProviders } from "./providers.js";
import { connectOutlook } from "./outlook.js";
import { formatMail } from "./formatting.js";
import { bindRecipients, normalizeRecipients } from "./recipients.js";
import { bindAttachments } from "./attachments.js";
import * as composerShared from "./shared.js";
import * as composerConversation from "./conversation.js";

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
// Declared here because the assistant and the knowledge panel take it at construction; the
// composer itself is the "Composer" section at the end.
const openComposer = (options, message) => openComposerDialog(options, message);
const norvash = new Norvash({ toast, openComposer, dirty: markDraftChanged });
const assistant = new WritingAssistant({ toast, openComposer, dirty: markDraftChanged });

// ---------------------------------------------------------------------------------------
// Inbox polling and the refresh status line

const pollChoices = new Set([0, 30, 60, 300, 900, 1800, 3600]);
let pollSeconds = 30;
let nextInboxCheck = Date.now() + 30000;
let checkingInbox = false;
let lastResume = 0;

const mailRefresh = {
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

export function setPolling(prefs) {
  const given = isObject(prefs) ? prefs : {};
  if (pollChoices.has(given.pollSeconds)) pollSeconds = given.pollSeconds;
  nextInboxCheck = Date.now() + pollSeconds * 1000;
  mailRefresh.pollSeconds = pollSeconds;
  mailRefresh.backgroundEnabled = given.backgroundEnabled === true;
  mailRefresh.backgroundMinutes = Number.isFinite(given.backgroundMinutes) ? given.backgroundMinutes : 15;
  mailRefresh.androidPush = given.androidPush === true;
  renderMailRefresh();
}

export function recordMailRefresh(error = "") {
  mailRefresh.error = text(error);
  if (!mailRefresh.error) mailRefresh.last = Date.now();
  renderMailRefresh();
}

function folderLoading() {
  return state.loading || folderRequest !== null;
}

function intervalText(seconds) {
  if (seconds === 0) return "Nur manueller Abruf";
  if (seconds < 60) return `Abruf alle ${seconds} Sekunden`;
  return `Abruf alle ${seconds / 60} Minuten`;
}

export function renderMailRefresh() {
  const line = $("mail-refresh-status");
  if (!line) return;
  const hidden = provider.demo || Boolean(state.nativeGate) || state.webEmpty || state.view !== "mail";
  const listShown = !hidden && !state.open && renderedListKey !== null && renderedListKey === currentListKey();
  const anchor = listShown ? captureListAnchor() : "";
  line.hidden = hidden;
  const time = mailRefresh.last
    ? " · Letzter Abruf " +
      new Date(mailRefresh.last).toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit", second: "2-digit" })
    : "";
  let message;
  if (mailRefresh.error) message = `Abruf fehlgeschlagen: ${mailRefresh.error}${time}`;
  else {
    const running = mailRefresh.checking || folderLoading() ? "Mails werden abgerufen … · " : "";
    message = running + intervalText(mailRefresh.pollSeconds) + time;
  }
  line.classList.toggle("has-error", mailRefresh.error !== "");
  $("mail-refresh-text").textContent = message;
  $("mail-refresh-now").disabled = folderLoading() || state.busy || mailRefresh.checking;
  if (anchor) restoreListAnchor(anchor);
}

function receiptsInFlight(asked) {
  return [...pendingReadReceipts].some((receipt) => receipt.provider === asked);
}

export async function checkInbox() {
  if (
    provider.demo ||
    pollSeconds === 0 ||
    Date.now() < nextInboxCheck ||
    checkingInbox ||
    folderLoading() ||
    state.nativeGate ||
    state.busy ||
    receiptsInFlight(provider) ||
    document.hidden
  ) {
    return;
  }
  checkingInbox = true;
  mailRefresh.checking = true;
  renderMailRefresh();
  nextInboxCheck = Date.now() + pollSeconds * 1000;
  const kept = { provider, folder: state.folder, unread: state.unreadInbox, revision: messageRevision, loadId: state.loadId };
  const unchanged = () =>
    provider === kept.provider &&
    state.folder === kept.folder &&
    state.loadId === kept.loadId &&
    messageRevision === kept.revision;
  try {
    const answer = await kept.provider.list(kept.folder, null, {
      unreadOnly: kept.unread,
      query: state.query,
      loadedIds: state.messages.slice(0, 1000).map((row) => row.id),
    });
    if (!unchanged() || state.unreadInbox !== kept.unread) return;
    if (!state.selected.size) {
      acceptList(answer, false, !unreadView());
      retainList();
      if (typeof answer?.warning === "string" && answer.warning) toast(answer.warning, true);
      if (!state.open && !dialogOpen()) render();
      else mailRefresh.pendingRender = true;
    } else {
      summaries.refresh();
    }
    await refreshFolders();
    if (unchanged()) recordMailRefresh();
  } catch (failure) {
    if (unchanged()) recordMailRefresh(text(failure?.message) || "Bitte Verbindung prüfen.");
  } finally {
    checkingInbox = false;
    mailRefresh.checking = false;
    renderMailRefresh();
  }
}

export function resumeMail() {
  const now = Date.now();
  if (pollSeconds === 0 || now - lastResume < 1000) return;
  lastResume = now;
  nextInboxCheck = 0;
  checkInbox();
}

function startPolling() {
  invoke("app_request", { operation: "preferences_load", payload: {} }).then(
    (prefs) => setPolling(prefs),
    () => {},
  );
  invoke("background_status").then(
    (status) => {
      mailRefresh.platform = status ?? null;
      renderMailRefresh();
    },
    () => {},
  );
  setInterval(checkInbox, 1000);
  window.addEventListener(
    "scroll",
    () => {
      if (state.view === "mail" && !state.open && !state.nativeGate) rememberNavigation();
    },
    { passive: true },
  );
}

// ---------------------------------------------------------------------------------------
// Mail list

const pageSize = 30;
const mailViews = new MailViews();
const mailboxViews = new Map();
let activeListKey = null;
let folderRequest = null;
let messageRevision = 0;
let pendingMessageUpdate = null;
const pendingReadReceipts = new Set();
let readView = { key: null, rows: new Map() };
let renderedListKey = null;
let pendingListScroll = null;
let pendingListAnchor = "";
let readerListScroll = null;
let readerListAnchor = "";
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

export function navigationState() {
  const anchor = pendingListAnchor || (state.open ? "" : captureListAnchor());
  return {
    accountId: provider.unified ? "all" : text(provider.account?.id),
    folder: state.folder,
    unreadOnly: state.unreadInbox,
    query: state.query,
    filter: state.filter,
    kindFilter: state.kindFilter,
    page: state.page,
    scroll: Math.max(0, Math.round(pendingListScroll ?? window.scrollY ?? 0)),
    anchor,
  };
}

export function rememberNavigation() {
  if (state.nativeGate || state.open || provider.demo) return;
  const view = navigationState();
  mailboxViews.set(providerKey(provider), view);
  rememberMailView(view);
}

export function retainList() {
  if (activeListKey === null || (state.loading && !state.messages.length)) return;
  mailViews.set(activeListKey, { messages: state.messages, total: state.total, next: state.next, page: state.page });
}

function rowsOf(answer) {
  return Array.isArray(answer?.messages) ? answer.messages.filter((row) => isObject(row) && typeof row.id === "string") : [];
}

// The unread view: rows read while it is shown stay listed until refresh or leaving it.
function unreadView() {
  return state.view === "mail" && (state.unreadInbox || state.filter === "unread");
}

export function currentReadView() {
  const key = JSON.stringify([currentListKey(), state.filter, state.view]);
  if (readView.key !== key) readView = { key, rows: new Map() };
  return readView;
}

export function clearReadView() {
  readView = { key: JSON.stringify([currentListKey(), state.filter, state.view]), rows: new Map() };
}

export function mergeReadView(incoming) {
  if (!unreadView()) return incoming;
  const view = currentReadView();
  if (!view.rows.size) return incoming;
  const arrived = new Set();
  for (const row of incoming) {
    if (!view.rows.has(row.id)) continue;
    arrived.add(row.id);
    if (row.read !== true) view.rows.delete(row.id);
    else view.rows.set(row.id, structuredClone(row));
  }
  const kept = [...view.rows.values()].filter((row) => !arrived.has(row.id)).map((row) => structuredClone(row));
  return [...incoming, ...kept];
}

export function acceptList(answer, append = false, preserve = false) {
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
  state.messages = mergeReadView(state.messages);
  state.total = Number.isFinite(answer?.total) ? answer.total : state.messages.length;
  state.next = answer?.next ?? null;
  summaries.context(provider, state.folder, state.messages);
}

function sameUpdateTarget(asked, folder) {
  return pendingMessageUpdate !== null && pendingMessageUpdate.provider === asked && pendingMessageUpdate.folder === folder;
}

export async function loadFolder(append = false) {
  const view = currentReadView();
  const receipts = [...pendingReadReceipts].filter((receipt) => receipt.view === view);
  if (receipts.length) {
    await Promise.allSettled(receipts.map((receipt) => receipt.done));
    if (currentReadView() !== view) return;
  }
  if (sameUpdateTarget(provider, state.folder)) return;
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
      let stored = null;
      try {
        stored = await provider.cachedList(started.folder, { ...options, cursor, limit });
      } catch {
        stored = null;
      }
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
      const answer = await started.provider.list(started.folder, cursor, live);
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
  if (asked !== provider || revision !== messageRevision || (pendingMessageUpdate && pendingMessageUpdate.provider === asked)) return;
  state.folders = Array.isArray(folders) ? folders.filter((folder) => isObject(folder) && typeof folder.path === "string") : [];
  renderSidebar();
}

export function refreshMailView() {
  clearReadView();
  return loadFolder();
}

export function restoreListScroll() {
  if (pendingListScroll === null || state.open) return;
  if (!restoreListAnchor(pendingListAnchor)) window.scrollTo({ top: pendingListScroll, behavior: "instant" });
  pendingListScroll = null;
  pendingListAnchor = "";
  rememberNavigation();
}

export function openMailView(path, unread) {
  clearReadView();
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

function kindFilterActive() {
  return state.aiPreferences.enabled === true && state.kindFilter !== "all";
}

export function visibleMessages() {
  const view = unreadView() ? currentReadView() : null;
  const keep = (row) => view !== null && view.rows.has(row.id);
  const rows = state.messages.filter((row) => {
    if (state.unreadInbox && row.read === true && !keep(row)) return false;
    if (state.filter === "unread" && row.read === true && !keep(row)) return false;
    if (state.filter === "starred" && row.starred !== true) return false;
    if (kindFilterActive()) {
      const kind = summaries.kind(row);
      const value = isObject(kind) && typeof kind.kind === "string" && kind.kind ? kind.kind : null;
      if (state.kindFilter === "unknown" ? value !== null : value !== state.kindFilter) return false;
    }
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

function senderOf(message) {
  const from = isObject(message?.from) ? message.from : {};
  const name = text(from.name).trim();
  const address = text(from.address).trim();
  let tone = 0;
  for (const char of name || "?") tone += char.codePointAt(0);
  return { name, address, label: name || address || "Unbekannter Absender", tone: tone % 6, initials: initials(name || address) };
}

function rowPreview(row) {
  if (state.aiPreferences.enabled === true) {
    const preview = summaries.preview(row);
    const label = text(preview?.label);
    return label ? `${label}: ${text(preview?.text)}` : text(preview?.text);
  }
  return text(row.body).replace(/\s+/g, " ").trim().slice(0, 150);
}

function kindBadge(row) {
  const kind = summaries.kind(row);
  const label = isObject(kind) && typeof kind.kind === "string" && kind.kind ? kindLabel(kind.kind) || "" : "";
  const shown = label || "Nicht eindeutig";
  const hidden = !(isObject(kind) && kind.status === "completed");
  return `<span class="kind-badge" data-kind-id="${escapeHtml(row.id)}" title="${escapeHtml(shown + " · KI-Einstufung")}"${hidden ? " hidden" : ""}>${escapeHtml(shown)}</span>`;
}

function rowMarkup(row) {
  const sender = senderOf(row);
  const subject = text(row.subject) || "(Ohne Betreff)";
  const unread = row.read !== true;
  const starred = row.starred === true;
  const selected = state.selected.has(row.id);
  const id = escapeHtml(row.id);
  const disabled = state.busy ? " disabled" : "";
  const starLabel = `${starred ? "Markierung entfernen" : "Mit Stern markieren"}: ${subject}`;
  return `
    <li class="message-row${unread ? " unread" : ""}${selected ? " selected" : ""}" data-row-id="${id}">
      <input type="checkbox" class="row-select" data-select="${id}" aria-label="${escapeHtml("Auswählen: " + subject)}"${selected ? " checked" : ""}${disabled}>
      <button type="button" class="icon-button star-toggle${starred ? " starred" : ""}" data-star="${id}" aria-label="${escapeHtml(starLabel)}" aria-pressed="${starred}"${disabled}>${icon("star")}</button>
      <a class="message-link" href="#" data-id="${id}">
        <span class="avatar tone-${sender.tone}" aria-hidden="true">${escapeHtml(sender.initials)}</span>
        <span class="message-sender">${escapeHtml(sender.label)}</span>
        <span class="message-text">
          <span class="message-subject">${escapeHtml(subject)}</span>${kindBadge(row)}
          ${provider.unified ? `<span class="message-account">${escapeHtml(text(row.accountEmail))}</span>` : ""}
          <span class="message-preview" data-summary-id="${id}">${escapeHtml(rowPreview(row))}</span>
        </span>
        <span class="message-date">${Array.isArray(row.attachments) && row.attachments.length ? icon("clip") : ""}${escapeHtml(shortDate(row.date))}${unread ? '<span class="unread-dot" aria-label="Ungelesen"></span>' : ""}</span>
      </a>
      <button type="button" class="icon-button mark-unread" data-mark-unread="${id}" aria-label="Als ungelesen markieren" title="Als ungelesen markieren"${disabled}>${icon("mail")}</button>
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
  const note =
    !state.open && unreadView() && currentReadView().rows.size
      ? '<p class="read-retention-note">Gerade gelesene Mails bleiben bis zum Aktualisieren oder Verlassen dieser Ansicht sichtbar.</p>'
      : "";
  $("mail-heading").innerHTML = `
    <div class="page-heading">
      <span class="eyebrow">DEINE E-MAILS. GUT SORTIERT.</span>
      <h1>${escapeHtml(folderTitle())}<span class="heading-dot">.</span></h1>
      <p class="heading-line">${escapeHtml(line)}<span class="heading-badge">Direkt verbunden</span></p>
      ${note}
    </div>`;
}

function filterTabs() {
  const unreadLoaded = state.messages.filter((row) => row.read !== true).length;
  const tabs = state.unreadInbox
    ? [["all", "Alle ungelesenen"], ["starred", "Markiert"]]
    : [["all", "Alle Nachrichten"], ["unread", unreadLoaded ? `Ungelesen ${unreadLoaded}` : "Ungelesen"], ["starred", "Markiert"]];
  return tabs
    .map(
      ([value, label]) =>
        `<button type="button" class="filter-tab${state.filter === value ? " active" : ""}" data-filter="${value}" aria-pressed="${state.filter === value}">${escapeHtml(label)}</button>`,
    )
    .join("");
}

function kindFilterMarkup() {
  const ai = state.aiPreferences;
  if (!(ai.enabled === true && ai.norvash === true)) return '<span class="list-caption">Neueste zuerst</span>';
  const options = [
    ["all", "Alle Einstufungen"],
    ["human", "Menschen-Mails"],
    ["process", "Prozess-Mails"],
    ["unknown", "Ohne Einstufung"],
  ];
  return `<select class="kind-filter" data-kind-filter aria-label="Einstufung"${state.busy ? " disabled" : ""}>${options
    .map(([value, label]) => `<option value="${value}"${state.kindFilter === value ? " selected" : ""}>${label}</option>`)
    .join("")}</select>`;
}

function renderList() {
  const rows = visibleMessages();
  const lastPage = Math.max(0, Math.ceil(rows.length / pageSize) - 1);
  // While a folder loads with nothing to show, a restored page must survive the empty list.
  const shownPage = Math.min(Math.max(0, state.page), lastPage);
  if (!state.loading) state.page = shownPage;
  const first = shownPage * pageSize;
  const pageRows = rows.slice(first, first + pageSize);
  const pager = rows.length ? `${first + 1}–${first + pageRows.length} von ${rows.length}` : "0 Nachrichten";
  const chosen = pageRows.filter((row) => state.selected.has(row.id)).length;
  const allChosen = pageRows.length > 0 && chosen === pageRows.length;
  const busy = state.busy ? " disabled" : "";
  const actions = state.selected.size
    ? `<span class="selection-count">${state.selected.size} ausgewählt</span>
       <button type="button" class="button quiet small" data-action="unread"${busy}>Als ungelesen markieren</button>
       <button type="button" class="button quiet small" data-action="read"${busy}>Als gelesen markieren</button>
       <button type="button" class="button quiet small" data-action="archive"${busy}>Archivieren</button>
       <button type="button" class="button quiet small" data-action="trash"${busy}>Löschen</button>`
    : `<button type="button" class="icon-button${state.loading ? " spinning" : ""}" data-action="refresh" aria-label="Aktualisieren"${state.loading || state.busy ? " disabled" : ""}>${icon("refresh")}</button>
       ${kindFilterMarkup()}`;
  const more = state.next
    ? `<div class="list-more"><button type="button" class="button" data-action="more"${state.loading || state.busy ? " disabled" : ""}>Weitere Nachrichten laden</button><span>Suche und Filter beziehen sich auf die geladenen Nachrichten.</span></div>`
    : "";
  $("mail-content").innerHTML = `
    <section class="mail-card${state.compact ? " compact" : ""}">
      <div class="list-tabs">
        <div class="filter-tabs" role="group" aria-label="Filter">${filterTabs()}</div>
        <button type="button" class="button quiet small" data-action="density" title="Zeilenabstand ändern">${state.compact ? "Luftigere" : "Kompaktere"} Ansicht</button>
      </div>
      <div class="list-toolbar">
        <input type="checkbox" class="select-page" data-select-page aria-label="Alle Nachrichten dieser Seite auswählen"${allChosen ? " checked" : ""}${!pageRows.length || state.busy ? " disabled" : ""}>
        <div class="toolbar-actions">${actions}</div>
        <span class="pager">
          <button type="button" class="icon-button" data-action="previous" aria-label="Vorherige Seite"${shownPage === 0 ? " disabled" : ""}>${icon("chevronLeft")}</button>
          <span class="pager-text">${pager}</span>
          <button type="button" class="icon-button" data-action="following" aria-label="Nächste Seite"${first + pageSize >= rows.length ? " disabled" : ""}>${icon("chevronRight")}</button>
        </span>
      </div>
      ${pageRows.length ? `<ul class="message-list">${pageRows.map(rowMarkup).join("")}</ul>` : emptyListMarkup()}
      ${more}
      <p class="list-footer">Ein bisschen mehr Ordnung. Ein bisschen mehr Ruhe.</p>
    </section>`;
  const pageBox = $("mail-content").querySelector("[data-select-page]");
  if (pageBox) pageBox.indeterminate = chosen > 0 && !allChosen;
}

// The rows of the page that is shown, for the page's select-all box.
function pageRowIds() {
  const rows = visibleMessages();
  const first = Math.min(Math.max(0, state.page), Math.max(0, Math.ceil(rows.length / pageSize) - 1)) * pageSize;
  return rows.slice(first, first + pageSize).map((row) => row.id);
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
      `<button type="button" class="folder-button${active ? " active" : ""}" data-path="${escapeHtml(folder.path)}"${active ? ' aria-current="page"' : ""} title="${escapeHtml(name)}">${icon(iconName)}<span class="folder-name">${escapeHtml(name)}</span>${count(folder.unread)}</button>`,
    );
  }
  nav.innerHTML = buttons.join("");
}

async function toggleDensity() {
  const compact = !state.compact;
  try {
    await saveProfilePreferences({ compact });
    state.compact = compact;
    writeLocal("tavolind-compact", compact ? "true" : "false");
    render();
  } catch (failure) {
    toast(failure.message, true);
  }
}

export function closeReader() {
  pendingListScroll = readerListScroll;
  pendingListAnchor = readerListAnchor;
  state.open = null;
  state.loadId += 1;
  if (state.unreadInbox && !visibleMessages().length && state.next) {
    loadFolder();
    return;
  }
  render();
  restoreListScroll();
}

// ---------------------------------------------------------------------------------------
// Reader and message actions

function messageDate(value) {
  const date = new Date(text(value));
  if (Number.isNaN(date.getTime())) return { day: "", time: "" };
  return {
    day: date.toLocaleDateString("de-DE", { day: "numeric", month: "long", year: "numeric" }),
    time: date.toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit" }),
  };
}

// The provider of a message's own account: the unified inbox hands its rows to their accounts.
function ownProvider(message) {
  if (!provider.unified) return provider;
  try {
    return provider.origin(message.id).provider;
  } catch {
    return null;
  }
}

function ownAddresses() {
  const addresses = new Set();
  for (const account of state.accounts) if (isObject(account) && account.email) addresses.add(text(account.email));
  if (provider.account?.email) addresses.add(text(provider.account.email));
  return [...addresses];
}

export async function openMessage(id) {
  const scroll = window.scrollY ?? 0;
  const anchor = captureListAnchor();
  if (state.busy) return;
  readerListScroll = scroll;
  readerListAnchor = anchor;
  retainList();
  rememberNavigation();
  const token = ++state.loadId;
  const asked = provider;
  const folder = state.folder;
  state.loading = false;
  state.busy = true;
  render();
  let receipt = null;
  try {
    let message = await asked.cachedMessage(folder, id).catch(() => null);
    const stored = message !== null;
    if (!stored) message = await asked.get(folder, id);
    if (token !== state.loadId || asked !== provider) return;
    if (!isObject(message)) throw new Error("Die Aktion konnte nicht abgeschlossen werden.");
    const row = state.messages.find((entry) => entry.id === id);
    const view = currentReadView();
    const keepRead = unreadView() && row !== undefined;
    if (stored && row) {
      message.read = row.read;
      message.starred = row.starred;
    }
    state.open = message;
    state.selected = new Set();
    if (stored) {
      state.busy = false;
      render();
    }
    if (message.read !== true && message.readOnly !== true) {
      receipt = { provider: asked, folder, id, view, cancelled: false, done: null };
      pendingReadReceipts.add(receipt);
      messageRevision += 1;
      receipt.done = asked.update(folder, [id], { read: true });
      try {
        await receipt.done;
      } finally {
        pendingReadReceipts.delete(receipt);
        messageRevision += 1;
      }
      if (receipt.cancelled) return;
      message.read = true;
    }
    if (asked !== provider || currentReadView() !== view) return;
    applyMessageChanges([id], { read: message.read === true }, keepRead);
    refreshFolders().catch(() => {});
    if (token !== state.loadId) {
      if (!state.open) render();
      return;
    }
    if (stored && !Object.hasOwn(message, "bodyHtml")) {
      asked
        .get(folder, id)
        .then((live) => {
          if (token !== state.loadId || state.open !== message || !isObject(live) || !Object.hasOwn(live, "bodyHtml")) return;
          const { read, starred } = message;
          Object.assign(message, live, { read, starred });
          render();
        })
        .catch(() => {});
    }
  } catch (failure) {
    toast(failure.message, true);
  } finally {
    if (token === state.loadId) {
      state.busy = pendingMessageUpdate !== null;
      render();
    }
  }
}

function attachmentSize(size) {
  const kib = Number.isFinite(size) ? Math.round(size / 1024) : 0;
  return `${Math.max(1, kib)} KB`;
}

export function attachmentCaption(count) {
  return count > 1 ? `${count} ANHANG / ANHÄNGE` : `${count} ANHANG`;
}

// The text body: the own text, and the quoted history folded below it.
function renderTextBody(host, message) {
  const { text: own, quoted } = splitQuotedText(message?.body);
  host.replaceChildren();
  const body = document.createElement("div");
  body.className = "reader-text";
  body.textContent = own.trim() ? own : "Diese Nachricht enthält keinen darstellbaren Text.";
  host.append(body);
  const history = quotedHistory(quoted);
  if (history) host.insertAdjacentHTML("beforeend", history);
}

export function renderMessage() {
  const message = state.open;
  const sender = senderOf(message);
  const when = messageDate(message.date);
  const subject = text(message.subject) || "(Ohne Betreff)";
  const busy = state.busy ? " disabled" : "";
  const attachments = Array.isArray(message.attachments) ? message.attachments.filter(isObject) : [];
  const action = (name, label, iconName) =>
    `<button type="button" class="button quiet small" data-action="${name}"${busy}>${icon(iconName)}${label}</button>`;
  $("mail-content").innerHTML = `
    <article class="reader-card">
      <div class="reader-toolbar">
        <button type="button" class="button quiet small" data-reader="back">${icon("arrowLeft")}Zurück</button>
        <div class="reader-actions">
          ${action("reply", "Antworten", "reply")}
          ${action("replyAll", "Allen antworten", "replyAll")}
          ${action("forward", "Weiterleiten", "forward")}
          ${action("unread", "Als ungelesen markieren", "mail")}
          ${action("archive", "Archivieren", "archive")}
          ${action("trash", "Löschen", "trash")}
        </div>
      </div>
      <h2 class="reader-subject">${escapeHtml(subject)}${message.read !== true ? '<span class="badge">Ungelesen</span>' : ""}</h2>
      <div class="reader-sender">
        <span class="avatar large tone-${sender.tone}" aria-hidden="true">${escapeHtml(sender.initials)}</span>
        <div class="reader-from">
          <strong class="reader-sender-name">${escapeHtml(sender.label)}</strong>
          <div class="reader-disclosure"></div>
        </div>
        <div class="reader-date"><span>${escapeHtml(when.day)}</span><span>${escapeHtml(when.time)}</span></div>
      </div>
      <div class="reader-invitations"></div>
      <div class="reader-body"></div>
      ${
        attachments.length
          ? `<div class="reader-attachments"><span class="section-caption">${attachmentCaption(attachments.length)}</span>${attachments
              .map(
                (entry, index) =>
                  `<button type="button" class="button attachment-button" data-attachment="${index}">${icon("clip")}<span class="attachment-name">${escapeHtml(text(entry.filename) || "Anhang")}</span><span class="attachment-size">${attachmentSize(entry.size)}</span></button>`,
              )
              .join("")}</div>`
          : ""
      }
      <div class="reader-conversation"></div>
      <div class="reader-footer">${action("reply", "Antworten", "reply")}${action("replyAll", "Allen antworten", "replyAll")}</div>
    </article>`;
  const card = $("mail-content").querySelector(".reader-card");
  const account = provider.unified ? ownProvider(message)?.account ?? provider.account : provider.account;
  renderMessageBody(card.querySelector(".reader-body"), message, {
    account,
    ownAddresses: ownAddresses(),
    toast,
    renderText: (host) => renderTextBody(host, message),
  });
  bindActions(card);
  card.querySelector('[data-reader="back"]').addEventListener("click", () => closeReader());
  for (const button of card.querySelectorAll("[data-attachment]")) {
    button.addEventListener("click", () => saveAttachment(button, message, Number(button.dataset.attachment)));
  }
  const own = ownProvider(message);
  if (own) {
    bindConversation({
      host: card.querySelector(".reader-conversation"),
      message,
      provider: own,
      open: (row) => openConversationRow(message, own, row),
    });
  }
}

// "Als Mail öffnen" in the conversation: the row's own account and folder, then the row.
async function openConversationRow(message, own, row) {
  if (provider.unified) {
    const id = text(message.accountId);
    await switchMailbox(id);
    if (provider.unified || provider.account?.id !== id) return;
  }
  const asked = provider;
  const folder = text(row.folder) || "INBOX";
  state.unreadInbox = false;
  writeLocal("tavolind-unread-inbox", "false");
  state.folder = folder;
  state.open = null;
  state.filter = "all";
  state.page = 0;
  await loadFolder();
  if (asked === provider && state.folder === folder) await openMessage(text(row.id));
}

async function saveAttachment(button, message, index) {
  button.disabled = true;
  try {
    const blob = await provider.attachment(state.folder, message.id, index);
    const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
    const entry = message.attachments[index];
    await invoke("save_attachment", { filename: text(entry?.filename) || "Anhang", bytes });
    toast("Anhang gespeichert.");
  } catch (failure) {
    toast(failure.message, true);
  } finally {
    button.disabled = false;
  }
}

export function bindActions(root) {
  for (const element of root.querySelectorAll("[data-action]")) {
    element.addEventListener("click", (event) => {
      event.preventDefault();
      runAction(element.dataset.action);
    });
  }
}

export async function runAction(action, explicit = null) {
  const ids = explicit ?? (state.open ? [state.open.id] : [...state.selected]);
  if (action === "reply" || action === "replyAll" || action === "forward") {
    if (!state.open) return;
    const account = ownProvider(state.open)?.account ?? provider.account;
    openComposer({ mode: action, message: state.open, account });
    return;
  }
  if (action === "read" || action === "unread") {
    await updateMessages(ids, { read: action === "read" }, action === "read" ? "Als gelesen markiert." : "Als ungelesen markiert.");
    return;
  }
  if (state.busy || !ids.length) return;
  const type = action === "trash" ? "trash" : "archive";
  const target = state.folders.find((folder) => folder.type === type);
  if (!target) {
    toast(`Es wurde kein ${type === "trash" ? "Papierkorb" : "Archivordner"} gefunden. Bitte richte ihn beim Mailanbieter ein.`, true);
    return;
  }
  if (target.path === state.folder) {
    toast("Die Nachricht liegt bereits in diesem Ordner.");
    return;
  }
  state.busy = true;
  render();
  const asked = provider;
  try {
    await asked.move(state.folder, ids, target.path);
    if (asked === provider) {
      mailViews.clear();
      const gone = new Set(ids);
      const counted = state.messages.filter((row) => gone.has(row.id) && (!state.unreadInbox || row.read !== true)).length;
      for (const id of ids) readView.rows.delete(id);
      state.messages = state.messages.filter((row) => !gone.has(row.id));
      state.total = Math.max(0, state.total - counted);
      retainList();
      state.open = null;
      state.selected = new Set();
      state.busy = false;
      await refreshFolders().catch((failure) => recordMailRefresh(failure.message));
      await loadFolder();
      toast(type === "trash" ? "In den Papierkorb verschoben." : "Nachricht archiviert.");
    }
  } catch (failure) {
    toast(failure.message, true);
    if (asked === provider && provider.unified) {
      // Groups that went through stay moved: show what the server holds now.
      mailViews.clear();
      state.open = null;
      state.selected = new Set();
      state.busy = false;
      await loadFolder();
    }
  } finally {
    if (asked === provider) {
      state.busy = false;
      render();
    }
  }
}

export async function updateMessages(ids, changes, confirmation = "") {
  if (state.busy || !Array.isArray(ids) || !ids.length) return;
  const asked = provider;
  const folder = state.folder;
  const readChange = Object.hasOwn(changes, "read");
  if (readChange) {
    for (const receipt of pendingReadReceipts) {
      if (receipt.provider === asked && receipt.folder === folder && ids.includes(receipt.id)) receipt.cancelled = true;
    }
  }
  const optimistic = readChange && ids.length === 1 && !state.open;
  let revert = null;
  if (optimistic) {
    const row = state.messages.find((entry) => entry.id === ids[0]);
    revert = {
      read: row ? row.read : undefined,
      selected: state.selected.has(ids[0]),
      retained: ids.filter((id) => readView.rows.has(id)).map((id) => [id, readView.rows.get(id)]),
      view: readView,
    };
  }
  const update = { provider: asked, folder };
  state.busy = true;
  pendingMessageUpdate = update;
  messageRevision += 1;
  if (optimistic) applyMessageChanges(ids, changes, false);
  retainList();
  render();
  let succeeded = false;
  try {
    await asked.update(folder, ids, changes);
    succeeded = true;
    if (!optimistic && asked === provider && state.folder === folder) applyMessageChanges(ids, changes, false);
    if (confirmation && asked === provider) toast(confirmation);
  } catch (failure) {
    if (asked === provider) {
      if (optimistic && state.folder === folder && revert) {
        applyMessageChanges(ids, { read: revert.read === true }, false);
        if (readView === revert.view) for (const [id, row] of revert.retained) readView.rows.set(id, row);
        if (revert.selected) state.selected.add(ids[0]);
      }
      toast(failure.message, true);
    }
  } finally {
    if (pendingMessageUpdate === update) pendingMessageUpdate = null;
    messageRevision += 1;
    if (asked === provider) {
      state.busy = false;
      retainList();
      render();
    }
  }
  if (!succeeded || asked !== provider) return;
  refreshFolders().catch((failure) => recordMailRefresh(failure.message));
  if (state.unreadInbox && state.folder === folder && !state.open && !visibleMessages().length && state.next) loadFolder();
}

export function applyMessageChanges(ids, changes, keepRead = false) {
  mailViews.clear();
  const chosen = new Set(ids);
  const readChange = Object.hasOwn(changes, "read");
  const retention = currentReadView();
  if (readChange && !keepRead) {
    for (const id of ids) retention.rows.delete(id);
    if (changes.read === true && unreadView()) for (const id of ids) state.selected.delete(id);
  }
  const shown = state.folders.find((folder) => folder.path === state.folder);
  for (const row of state.messages) {
    if (!chosen.has(row.id)) continue;
    if (readChange && (row.read === true) !== (changes.read === true)) {
      if (shown && Number.isInteger(shown.unread)) shown.unread = Math.max(0, shown.unread + (changes.read ? -1 : 1));
      if (state.unreadInbox) {
        state.total = Math.max(0, state.total + (changes.read ? -1 : 1));
        if (changes.read) state.selected.delete(row.id);
      }
    }
    Object.assign(row, changes);
    if ((keepRead && row.read === true) || retention.rows.has(row.id)) retention.rows.set(row.id, structuredClone(row));
  }
  if (state.open && chosen.has(state.open.id)) Object.assign(state.open, changes);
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
  if (state.open) renderMessage();
  else renderList();
}

export function render() {
  if (reconcileProfileMailboxes()) return;
  const sameList = !state.nativeGate && state.view === "mail" && !state.open && renderedListKey === currentListKey();
  const anchor = sameList ? captureListAnchor() : "";
  renderContent();
  const listDrawn = !state.nativeGate && state.view === "mail" && !state.open;
  renderedListKey = listDrawn ? currentListKey() : null;
  if (anchor) restoreListAnchor(anchor);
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
  clearReadView();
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
    // Mail display settings: their own panel, else a section before the version line.
    const displayPanel = navigation?.slot?.("display");
    if (displayPanel) mailDisplaySettings(displayPanel, toast);
    else {
      const displaySection = document.createElement("div");
      displaySection.className = "settings-box settings-display";
      displaySection.innerHTML = "<h3>Mailanzeige</h3>";
      mailDisplaySettings(displaySection, toast);
      dialog.querySelector(".settings-version")?.before(displaySection);
    }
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
        openSemanticSearch({ provider, rows: state.messages, folder: state.folder, toast, open: (id) => openMessage(id) }),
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
    if (event.target.closest(".reader-card")) return;
    const link = event.target.closest("a.message-link");
    if (link) {
      event.preventDefault();
      if (!state.busy && typeof link.dataset.id === "string") openMessage(link.dataset.id);
      return;
    }
    const star = event.target.closest("[data-star]");
    if (star) {
      const row = state.messages.find((entry) => entry.id === star.dataset.star);
      if (row) updateMessages([row.id], { starred: row.starred !== true });
      return;
    }
    const unread = event.target.closest("[data-mark-unread]");
    if (unread) {
      updateMessages([unread.dataset.markUnread], { read: false }, "Als ungelesen markiert.");
      return;
    }
    const tab = event.target.closest("[data-filter]");
    if (tab) {
      state.filter = tab.dataset.filter;
      state.page = 0;
      state.selected = new Set();
      render();
      return;
    }
    const action = event.target.closest("[data-action]")?.dataset.action;
    if (action === "refresh") refreshMailView();
    else if (action === "more") loadFolder(true);
    else if (action === "density") toggleDensity();
    else if (action === "previous" || action === "following") {
      state.page += action === "previous" ? -1 : 1;
      state.selected = new Set();
      render();
    } else if (action) runAction(action);
  });
  $("mail-content").addEventListener("change", (event) => {
    const target = event.target;
    if (target.matches("[data-select-page]")) {
      const ids = pageRowIds();
      const all = ids.length > 0 && ids.every((id) => state.selected.has(id));
      for (const id of ids) {
        if (all) state.selected.delete(id);
        else state.selected.add(id);
      }
      render();
    } else if (target.matches("[data-select]")) {
      if (target.checked) state.selected.add(target.dataset.select);
      else state.selected.delete(target.dataset.select);
      render();
    } else if (target.matches("[data-kind-filter]")) {
      state.kindFilter = target.value;
      state.page = 0;
      state.selected = new Set();
      render();
    }
  });
  $("mail-refresh-now").addEventListener("click", async () => {
    await refreshMailView();
    try {
      await refreshFolders();
    } catch (failure) {
      recordMailRefresh(failure.message);
    }
  });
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
  startPolling();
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

// ---------------------------------------------------------------------------------------
// Composer

const composerTitles = { new: "Neue Nachricht", reply: "Antworten", replyAll: "Allen antworten", forward: "Weiterleiten" };
const noRecipient = "Bitte gib mindestens einen Empfänger an.";
let composer = null; // the open composer: {dialog, form, mode, message, draft, provider, key, ...}

function shownFolderType() {
  return state.folders.find((folder) => folder.path === state.folder)?.type ?? null;
}

// The provider that sends: the message's own account, else the active one.
function composeProviderFor(message, hint) {
  if (provider.demo) return null;
  let base = provider;
  if (provider.unified) {
    base = null;
    if (message && typeof provider.origin === "function") {
      try {
        base = provider.origin(message.id)?.provider ?? null;
      } catch {
        base = null;
      }
    }
    if (!base && isObject(provider.account)) base = new MailProvider(provider.account);
  }
  const wanted = text(message?.accountId) || text(hint?.id);
  if (wanted && text(base?.account?.id) !== wanted) {
    const entry = state.accounts.find((account) => isObject(account) && account.id === wanted);
    base = entry ? new MailProvider(entry) : null;
  }
  return base && isObject(base.account) ? base : null;
}

function quotedReply(message) {
  const from = isObject(message.from) ? message.from : {};
  const date = new Date(text(message.date));
  const day = Number.isNaN(date.getTime()) ? "" : date.toLocaleDateString("de-DE");
  // The line end that closes the body starts no further quoted line.
  const quoted = text(message.body)
    .replace(/\r\n?/g, "\n")
    .replace(/\n+$/, "")
    .split("\n")
    .map((line) => "> " + line)
    .join("\n");
  return `\n\nAm ${day} schrieb ${text(from.name).trim() || text(from.address)}:\n${quoted}`;
}

function forwardedBody(message) {
  const from = isObject(message.from) ? message.from : {};
  return [
    "",
    "",
    "---------- Weitergeleitete Nachricht ----------",
    "Von: " + text(from.address),
    "Betreff: " + text(message.subject),
    "",
    text(message.body),
  ].join("\n");
}

// Recipients, subject and body a composer opens with.
function composerPrefill(mode, message, draft, ownAddress) {
  if (!message) return { to: "", cc: "", subject: "", body: "" };
  if (draft) {
    return {
      to: composerShared.addressText(message.to),
      cc: composerShared.addressText(message.cc),
      subject: text(message.subject),
      body: text(message.body),
    };
  }
  const subject = composerShared.subjectFor(text(message.subject), mode);
  if (mode === "forward") return { to: "", cc: "", subject, body: forwardedBody(message) };
  const recipients = composerShared.replyRecipients(message, ownAddress, mode === "replyAll");
  return {
    to: composerShared.addressText(recipients.to),
    cc: composerShared.addressText(recipients.cc),
    subject,
    body: quotedReply(message),
  };
}

function composerMarkup(session, prefill) {
  const own = session.provider.account;
  const accounts = state.accounts.filter((account) => isObject(account) && account.role !== "read");
  if (!accounts.some((account) => account.id === own.id)) accounts.unshift(own);
  const from = session.message
    ? `<input name="from" readonly value="${escapeHtml(text(own.email))}">`
    : `<select name="from">${accounts
        .map((account) => {
          const label = text(account.name) ? `${text(account.name)} · ${text(account.email)}` : text(account.email);
          return `<option value="${escapeHtml(text(account.id))}"${account.id === own.id ? " selected" : ""}>${escapeHtml(label)}</option>`;
        })
        .join("")}</select>`;
  return `
    <form class="dialog-form composer-form" novalidate>
      <div class="dialog-header">
        <h2 id="composer-title">${escapeHtml(composerTitles[session.mode])}</h2>
        <button type="button" class="icon-button" data-composer="close" aria-label="Entwurf schließen">${icon("close")}</button>
      </div>
      <label class="compose-field">Von${from}</label>
      <label class="compose-field">An<input name="to" autocomplete="off" spellcheck="false" placeholder="name@beispiel.de" value="${escapeHtml(prefill.to)}"></label>
      <label class="compose-field">Cc<input name="cc" autocomplete="off" spellcheck="false" placeholder="Weitere Empfänger" value="${escapeHtml(prefill.cc)}"></label>
      <label class="compose-field">Betreff<input name="subject" maxlength="998" placeholder="Worum geht es?" value="${escapeHtml(prefill.subject)}"></label>
      <textarea name="body" class="compose-body" maxlength="500000" rows="12" placeholder="Schreib etwas …" aria-label="Nachricht"></textarea>
      <label class="checkbox-label"><input type="checkbox" name="formatted" checked>Formatierung übernehmen</label>
      <details class="compose-preview"><summary>Formatierte Vorschau</summary><div class="formatted-mail"></div></details>
      <p id="composer-error" class="form-error" role="alert"></p>
      <div class="dialog-footer">
        <button type="button" class="button" data-composer="draft">Entwurf speichern</button>
        <button type="submit" class="button primary">${icon("send")}Senden</button>
      </div>
    </form>`;
}

function composerPayload(session, to) {
  const form = session.form;
  const field = (name) => text(form.elements.namedItem(name)?.value);
  const body = field("body");
  const message = session.message;
  const payload = {
    to,
    cc: normalizeRecipients(field("cc")),
    subject: field("subject"),
    body,
  };
  if (form.elements.namedItem("formatted").checked) payload.bodyHtml = formatMail(body);
  const answering = session.mode === "reply" || session.mode === "replyAll";
  const references = Array.isArray(message?.references) ? message.references : [];
  payload.idempotencyKey = session.key;
  if (session.draft) {
    payload.inReplyTo = message.inReplyTo ?? null;
    payload.references = references;
    payload.draftId = text(message.sourceId) || text(message.id);
  } else {
    payload.inReplyTo = answering ? (message.messageId ?? null) : null;
    payload.references = answering ? references : [];
    payload.draftId = null;
  }
  payload.folder = text(message?.folder) || state.folder;
  return payload;
}

// Every button of the dialog off while a submit runs; the ones that were off stay off after.
function holdComposerButtons(session) {
  const buttons = [...session.dialog.querySelectorAll("button")].filter((button) => !button.disabled);
  for (const button of buttons) button.disabled = true;
  return () => {
    for (const button of buttons) button.disabled = false;
  };
}

async function submitComposer(session, draft) {
  if (composer !== session || session.busy) return;
  const error = session.form.querySelector("#composer-error");
  const to = normalizeRecipients(session.form.elements.namedItem("to").value);
  if (!draft && !to) {
    error.textContent = noRecipient;
    return;
  }
  const payload = composerPayload(session, to);
  session.busy = true;
  const release = holdComposerButtons(session);
  error.textContent = "";
  try {
    payload.attachments = await session.collect();
    const answer = draft ? await session.provider.saveDraft(payload) : await session.provider.send(payload);
    const warning = isObject(answer) && typeof answer.warning === "string" && answer.warning ? answer.warning : "";
    if (composer !== session) return;
    composerDirty = false;
    session.busy = false;
    finishComposer(session);
    toast(warning || (draft ? "Entwurf gespeichert." : "Nachricht gesendet."), warning !== "");
    const answered = session.message;
    if (!draft && answered && (session.mode === "reply" || session.mode === "replyAll") && state.open) {
      if (state.open === answered || (state.open.id === answered.id && state.open.folder === answered.folder)) {
        composerConversation.refreshConversation?.(state.open);
        render();
      }
    }
    Promise.resolve()
      .then(() => refreshFolders())
      .catch(() => {})
      .finally(() => {
        if (!state.open && !state.nativeGate && state.view === "mail") loadFolder();
      });
  } catch (failure) {
    if (composer === session) error.textContent = failure.message || "Die Aktion konnte nicht abgeschlossen werden.";
  } finally {
    session.busy = false;
    release();
  }
}

function finishComposer(session) {
  disposeComposer(session);
  if (session.dialog.open) session.dialog.close();
}

function disposeComposer(session) {
  if (composer !== session) return;
  composer = null;
  session.abort.abort();
  session.recipients?.reset();
}

// The page's own yes/no question for a discarded draft.
function confirmDiscard() {
  const dialog = $("confirm-dialog");
  return new Promise((resolve) => {
    dialog.innerHTML = `
      <form method="dialog" class="dialog-form confirm-form">
        <h2 id="confirm-title">Entwurf schließen?</h2>
        <p>Dein ungespeicherter Text wird verworfen.</p>
        <div class="dialog-footer">
          <button type="submit" value="keep" class="button">Weiterschreiben</button>
          <button type="submit" value="discard" class="button primary">Verwerfen</button>
        </div>
      </form>`;
    dialog.returnValue = "";
    // Answered by the buttons or by Escape, whichever comes first. The close event may come
    // late, even after the next question opened; it only counts while this one is closed.
    const listening = new AbortController();
    const answer = (discard) => {
      listening.abort();
      resolve(discard);
    };
    const { signal } = listening;
    for (const button of dialog.querySelectorAll("button")) {
      button.addEventListener("click", () => answer(button.value === "discard"), { signal });
    }
    dialog.addEventListener("cancel", () => answer(false), { signal });
    dialog.addEventListener("close", () => dialog.open || answer(dialog.returnValue === "discard"), { signal });
    dialog.showModal();
    dialog.querySelector('button[value="keep"]').focus();
  });
}

export async function closeComposer() {
  const session = composer;
  if (!session || session.busy || session.asking) return;
  if (composerDirty) {
    session.asking = true;
    let discard;
    try {
      discard = await confirmDiscard();
    } finally {
      session.asking = false;
    }
    if (!discard || composer !== session) return;
    composerDirty = false;
  }
  finishComposer(session);
}

function openComposerDialog(first = {}, second) {
  const options = typeof first === "string" ? { mode: first, message: second } : isObject(first) ? first : {};
  if (state.nativeGate) return;
  const message = isObject(options.message) ? options.message : null;
  const asked = Object.hasOwn(composerTitles, options.mode) ? options.mode : "new";
  const mode = message ? asked : "new";
  const compose = composeProviderFor(message, options.account);
  if (compose?.account?.role === "read") {
    toast("Du hast für dieses gemeinsame Postfach nur Leserechte.", true);
    return;
  }
  if (!compose) {
    toast("Bitte ein Absenderkonto auswählen.", true);
    return;
  }
  const draft = Boolean(message) && (options.mode === "draft" || shownFolderType() === "drafts");
  const prefill = composerPrefill(mode, message, draft, text(compose.account.email));

  if (composer) {
    const previous = composer;
    disposeComposer(previous);
    if (previous.dialog.open) previous.dialog.close();
  }
  const dialog = $("composer");
  const session = {
    dialog,
    mode,
    message,
    draft,
    provider: compose,
    key: crypto.randomUUID(),
    busy: false,
    asking: false,
    abort: new AbortController(),
  };
  composerDirty = false;
  dialog.innerHTML = composerMarkup(session, prefill);
  const form = dialog.querySelector("form");
  session.form = form;
  const body = form.elements.namedItem("body");
  body.value = prefill.body;
  composer = session;

  const preview = form.querySelector(".compose-preview");
  const formatted = form.elements.namedItem("formatted");
  const drawPreview = () => {
    preview.hidden = !formatted.checked;
    if (formatted.checked) preview.querySelector(".formatted-mail").innerHTML = formatMail(body.value);
  };
  drawPreview();

  const currentProvider = () => (composer === session ? session.provider : null);
  session.collect = bindAttachments(form, currentProvider, message, Boolean(message) && (draft || mode === "forward"), markDraftChanged);
  session.recipients = bindRecipients(form, currentProvider);
  const ai = state.aiPreferences ?? {};
  const replying = (mode === "reply" || mode === "replyAll") && !draft;
  if (ai.enabled === true && (ai.openai === true || ai.managed === true)) {
    try {
      assistant.bindComposer(message, form, replying);
    } catch (failure) {
      toast(failure.message, true);
    }
  }
  if (ai.enabled === true && ai.norvash === true && replying) {
    try {
      norvash.bindComposer(message, form, compose.account);
    } catch (failure) {
      toast(failure.message, true);
    }
  }

  const from = form.elements.namedItem("from");
  if (from instanceof HTMLSelectElement) {
    from.addEventListener("change", () => {
      const entry = state.accounts.find((account) => isObject(account) && account.id === from.value);
      if (entry) session.provider = new MailProvider(entry);
      session.recipients.hide();
    });
  }
  form.addEventListener("input", (event) => {
    // The file choice reports through the attachment list, which knows whether files were taken.
    if (event.target?.type !== "file") composerDirty = true;
    drawPreview();
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    submitComposer(session, false);
  });
  form.querySelector('[data-composer="draft"]').addEventListener("click", () => submitComposer(session, true));
  form.querySelector('[data-composer="close"]').addEventListener("click", () => closeComposer());
  const { signal } = session.abort;
  dialog.addEventListener(
    "keydown",
    (event) => {
      if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
      event.preventDefault();
      closeComposer();
    },
    { signal },
  );
  dialog.addEventListener(
    "cancel",
    (event) => {
      event.preventDefault();
      closeComposer();
    },
    { signal },
  );
  // Closed from elsewhere: a close queued by an earlier composer finds this one open and is ignored.
  dialog.addEventListener("close", () => dialog.open || disposeComposer(session), { signal });

  dialog.showModal();
  const focus = prefill.to ? body : form.elements.namedItem("to");
  focus.focus();
  if (focus === body) body.setSelectionRange(0, 0);
}

export { openComposer };

startPage();
