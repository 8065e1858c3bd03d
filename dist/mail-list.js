// The mail area while no message is open: the list of the shown folder with its heading,
// filter tabs, selection toolbar, local pages and paging, the cache-first folder load, the
// read retention of the unread view, the remembered navigation per mailbox, and the refresh
// status line above the list.
import {
  $,
  dismissErrorToast,
  isObject,
  mailRefresh,
  provider,
  render,
  state,
  summaries,
  text,
  toast,
  writeLocal,
} from "./page-state.js";
import { folderRole, renderSidebar, showArea } from "./sidebar.js";
import {
  captureListAnchor,
  MailViews,
  providerKey,
  restoreListAnchor,
  rememberMailView,
  viewKey,
} from "./mail-view.js";
import { saveProfilePreferences } from "./profile-preferences.js";
import { icon } from "./icons.js";
import { drawInPlace, escapeHtml, initials, setFlag, setText } from "./shared.js";

export const pageSize = 30;
export const mailViews = new MailViews();
export const mailboxViews = new Map();
export const pendingReadReceipts = new Set();

// The list's module values that the reader, the inbox check and the controller read and
// write as well; each compares its own start against them.
export const listState = {
  activeListKey: null,
  folderRequest: null,
  messageRevision: 0,
  pendingMessageUpdate: null,
  readView: { key: null, rows: new Map() },
  renderedListKey: null,
  pendingListScroll: null,
  pendingListAnchor: "",
  readerListScroll: null,
  readerListAnchor: "",
};

let searchTimer = null;

export const defaultFolder = () => ({ path: "INBOX", type: "inbox", name: "Posteingang", unread: 0 });

export function currentListKey() {
  return viewKey(provider, state.folder, state.unreadInbox, state.query);
}

export function folderTitle() {
  if (state.unreadInbox) return "Ungelesen";
  if (provider.unified && state.folder === "INBOX") return "Gemeinsamer Posteingang";
  const folder = state.folders.find((entry) => entry.path === state.folder);
  if (folder && folderRole(folder.type)) return folderRole(folder.type)[0];
  return text(folder?.name) || "Posteingang";
}

export function navigationState() {
  const anchor = listState.pendingListAnchor || (state.open ? "" : captureListAnchor());
  return {
    accountId: provider.unified ? "all" : text(provider.account?.id),
    folder: state.folder,
    unreadOnly: state.unreadInbox,
    query: state.query,
    filter: state.filter,
    kindFilter: state.kindFilter,
    page: state.page,
    scroll: Math.max(0, Math.round(listState.pendingListScroll ?? window.scrollY ?? 0)),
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
  if (listState.activeListKey === null || (state.loading && !state.messages.length)) return;
  mailViews.set(listState.activeListKey, { messages: state.messages, total: state.total, next: state.next, page: state.page });
}

function rowsOf(answer) {
  return Array.isArray(answer?.messages) ? answer.messages.filter((row) => isObject(row) && typeof row.id === "string") : [];
}

// The unread view: rows read while it is shown stay listed until refresh or leaving it.
export function unreadView() {
  return state.view === "mail" && (state.unreadInbox || state.filter === "unread");
}

export function currentReadView() {
  const key = JSON.stringify([currentListKey(), state.filter, state.view]);
  if (listState.readView.key !== key) listState.readView = { key, rows: new Map() };
  return listState.readView;
}

export function clearReadView() {
  listState.readView = { key: JSON.stringify([currentListKey(), state.filter, state.view]), rows: new Map() };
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
  return listState.pendingMessageUpdate !== null && listState.pendingMessageUpdate.provider === asked && listState.pendingMessageUpdate.folder === folder;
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
  if (!append && listState.folderRequest && listState.folderRequest.key === key) return;
  retainList();
  const token = ++state.loadId;
  const started = { provider, folder: state.folder, revision: listState.messageRevision };
  const options = { unreadOnly: state.unreadInbox, query: state.query };
  const cursor = append ? state.next : null;
  const saved = append ? null : mailViews.get(key);
  const request = { key, token };
  listState.folderRequest = request;
  state.selected = new Set();
  if (!append) {
    listState.activeListKey = null;
    state.messages = saved ? saved.messages : [];
    state.total = saved ? saved.total : 0;
    state.next = saved ? saved.next : null;
    if (saved) state.page = saved.page ?? 0;
  }
  state.loading = !append && !saved;
  if (saved) {
    listState.activeListKey = key;
    summaries.context(provider, state.folder, state.messages);
  }
  const current = () => token === state.loadId && provider === started.provider && listState.messageRevision === started.revision;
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
        listState.activeListKey = key;
        state.loading = false;
      }
    }
    listState.activeListKey = key;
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
    if (listState.folderRequest === request) listState.folderRequest = null;
    if (token === state.loadId && provider === started.provider) {
      state.loading = false;
      render();
      restoreListScroll();
    }
  }
}

export async function refreshFolders() {
  const asked = provider;
  const revision = listState.messageRevision;
  const folders = await asked.folders();
  if (asked !== provider || revision !== listState.messageRevision || (listState.pendingMessageUpdate && listState.pendingMessageUpdate.provider === asked)) return;
  state.folders = Array.isArray(folders) ? folders.filter((folder) => isObject(folder) && typeof folder.path === "string") : [];
  renderSidebar();
}

export function refreshMailView() {
  clearReadView();
  return loadFolder();
}

export function restoreListScroll() {
  if (listState.pendingListScroll === null || state.open) return;
  if (!restoreListAnchor(listState.pendingListAnchor)) window.scrollTo({ top: listState.pendingListScroll, behavior: "instant" });
  listState.pendingListScroll = null;
  listState.pendingListAnchor = "";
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

export function senderOf(message) {
  const from = isObject(message?.from) ? message.from : {};
  const name = text(from.name).trim();
  const address = text(from.address).trim();
  let tone = 0;
  for (const char of name || "?") tone += char.codePointAt(0);
  return { name, address, label: name || address || "Unbekannter Absender", tone: tone % 6, initials: initials(name || address) };
}

// Drawn as the summary index paints it, so its paint finds nothing to change.
function kindBadge(row) {
  const badge = summaries.badge(row);
  return `<span class="kind-badge" data-kind-id="${escapeHtml(row.id)}" data-kind="${escapeHtml(badge.kind)}" title="${escapeHtml(badge.title)}" aria-label="${escapeHtml(badge.title)}"${badge.hidden ? " hidden" : ""}>${escapeHtml(badge.text)}</span>`;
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
  const line = summaries.line(row);
  return `
    <li class="swipe-shell"><div class="message-row${unread ? " unread" : ""}${selected ? " selected" : ""}" data-row-id="${id}">
      <input type="checkbox" class="row-select" data-select="${id}" aria-label="${escapeHtml("Auswählen: " + subject)}"${selected ? " checked" : ""}${disabled}>
      <button type="button" class="icon-button star-toggle${starred ? " starred" : ""}" data-star="${id}" aria-label="${escapeHtml(starLabel)}" aria-pressed="${starred}"${disabled}>${icon("star")}</button>
      <a class="message-link" href="#" data-id="${id}">
        <span class="avatar tone-${sender.tone}" aria-hidden="true">${escapeHtml(sender.initials)}</span>
        <span class="message-sender">${escapeHtml(sender.label)}</span>
        <span class="message-text">
          <span class="message-line"><span class="message-subject">${escapeHtml(subject)}</span>${kindBadge(row)}</span>
          ${provider.unified ? `<span class="message-account">${escapeHtml(text(row.accountEmail))}</span>` : ""}
          <span class="message-preview" data-summary-id="${id}" title="${escapeHtml(line.title)}" data-state="${escapeHtml(line.state)}">${escapeHtml(line.text)}</span>
        </span>
        <span class="message-date">${Array.isArray(row.attachments) && row.attachments.length ? icon("clip") : ""}${escapeHtml(shortDate(row.date))}${unread ? '<span class="unread-dot" aria-label="Ungelesen"></span>' : ""}</span>
      </a>
      <button type="button" class="icon-button mark-unread" data-mark-unread="${id}" aria-label="Als ungelesen markieren" title="Als ungelesen markieren"${disabled}>${icon("mail")}</button>
    </div></li>`;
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

export function renderMailHeading() {
  const unreadLoaded = state.messages.filter((row) => row.read !== true).length;
  const messages = (adjective) => `${state.total} ${adjective}${state.total === 1 ? "Nachricht" : "Nachrichten"}`;
  let line;
  if (state.loading) line = "Nachrichten werden geladen …";
  else if (state.unreadInbox) line = `${messages("ungelesene ")} · ${provider.unified ? "Alle Postfächer" : "Posteingang"}`;
  else {
    line = messages("");
    if (unreadLoaded) line += ` · ${unreadLoaded} ungelesen`;
    if (state.next) line += " geladen";
  }
  const note =
    !state.open && unreadView() && currentReadView().rows.size
      ? '<p class="read-retention-note">Gerade gelesene Mails bleiben bis zum Aktualisieren oder Verlassen dieser Ansicht sichtbar.</p>'
      : "";
  drawOwn("mail-heading", `
    <div class="page-heading">
      <span class="eyebrow">DEINE E-MAILS. GUT SORTIERT.</span>
      <h1>${escapeHtml(folderTitle())}<span class="heading-dot">.</span></h1>
      <p class="heading-line">${escapeHtml(line)}<span class="heading-badge">Direkt verbunden</span></p>
      ${note}
    </div>`);
}

// The heading and the list are drawn again at every check: what this module drew last is
// brought to the new markup in place, so unchanged rows are left alone. What another screen
// drew there (the reader, the calendar, a start gate) is replaced as a whole.
const drawn = new Map();

function drawOwn(id, markup) {
  const box = $(id);
  const mine = drawn.get(id);
  if (mine && box.firstElementChild === mine && box.children.length === 1) drawInPlace(box, markup);
  else box.innerHTML = markup;
  drawn.set(id, box.firstElementChild);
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

export function renderList() {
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
  drawOwn("mail-content", `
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
    </section>`);
  const pageBox = $("mail-content").querySelector("[data-select-page]");
  if (pageBox && pageBox.indeterminate !== (chosen > 0 && !allChosen)) pageBox.indeterminate = chosen > 0 && !allChosen;
}

// The rows of the page that is shown, for the page's select-all box.
function pageRowIds() {
  const rows = visibleMessages();
  const first = Math.min(Math.max(0, state.page), Math.max(0, Math.ceil(rows.length / pageSize) - 1)) * pageSize;
  return rows.slice(first, first + pageSize).map((row) => row.id);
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
  listState.pendingListScroll = listState.readerListScroll;
  listState.pendingListAnchor = listState.readerListAnchor;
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
// The refresh status line

// Called when a refresh succeeds after one that failed: whatever still shows that failure.
let onRecovered = () => {};

export function recordMailRefresh(error = "") {
  const before = mailRefresh.error;
  mailRefresh.error = text(error);
  if (!mailRefresh.error) mailRefresh.last = Date.now();
  renderMailRefresh();
  if (before && !mailRefresh.error) {
    dismissErrorToast(before);
    onRecovered(before);
  }
}

export function folderLoading() {
  return state.loading || listState.folderRequest !== null;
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
  const listShown = !hidden && !state.open && listState.renderedListKey !== null && listState.renderedListKey === currentListKey();
  const anchor = listShown ? captureListAnchor() : "";
  setFlag(line, "hidden", hidden);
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
  setText($("mail-refresh-text"), message);
  setFlag($("mail-refresh-now"), "disabled", folderLoading() || state.busy || mailRefresh.checking);
  if (anchor) restoreListAnchor(anchor);
}

// ---------------------------------------------------------------------------------------
// Wiring

// The folder list, the list's own controls, the status line's button and the search field.
// The message actions come from the reader, which sits above the list.
export function bindMailList({ openMessage, updateMessages, runAction, recovered = () => {} }) {
  onRecovered = recovered;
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
}
