// One message in place of the list: opening it (stored copy first, then live) with the
// automatic read receipt, the reader card with body, attachments and conversation, and the
// message actions shared by the reader, the selection toolbar, the row buttons and swipes.
import { $, calendar, isObject, provider, render, state, switchMailbox, text, toast, writeLocal } from "./page-state.js";
import {
  closeReader,
  currentReadView,
  listState,
  loadFolder,
  mailViews,
  pendingReadReceipts,
  recordMailRefresh,
  refreshFolders,
  rememberNavigation,
  retainList,
  senderOf,
  unreadView,
  visibleMessages,
} from "./mail-list.js";
import { assistant, norvash, openComposer } from "./composer.js";
import { captureListAnchor } from "./mail-view.js";
import { bindConversation, quotedHistory, retryFailedConversation, splitQuotedText } from "./conversation.js";
import { renderMessageBody } from "./mail-display.js";
import { invoke } from "./native.js";
import { icon } from "./icons.js";
import { escapeHtml } from "./shared.js";
import { bindInvitationActions, invitationCards } from "./invitations.js";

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
  listState.readerListScroll = scroll;
  listState.readerListAnchor = anchor;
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
      listState.messageRevision += 1;
      receipt.done = asked.update(folder, [id], { read: true });
      try {
        await receipt.done;
      } finally {
        pendingReadReceipts.delete(receipt);
        listState.messageRevision += 1;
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
      state.busy = listState.pendingMessageUpdate !== null;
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
  // The actions that tidy the mailbox may be drawn as their icons alone (beside the writing
  // assistant's strip): their names stay their labels and tooltips.
  const tidy = (name, label, iconName) =>
    `<button type="button" class="button quiet small reader-tidy" data-action="${name}" title="${label}"${busy}>${icon(iconName)}<span class="button-label">${label}</span></button>`;
  $("mail-content").innerHTML = `
    <article class="reader-card">
      <div class="reader-head">
        <div class="reader-toolbar">
          <button type="button" class="button quiet small" data-reader="back">${icon("arrowLeft")}Zurück</button>
          <div class="reader-actions">
            ${action("reply", "Antworten", "reply")}
            ${action("replyAll", "Allen antworten", "replyAll")}
            ${action("forward", "Weiterleiten", "forward")}
            ${tidy("unread", "Als ungelesen markieren", "mail")}
            ${tidy("archive", "Archivieren", "archive")}
            ${tidy("trash", "Löschen", "trash")}
          </div>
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
      <div class="reader-body message-body"></div>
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
  const invitations = card.querySelector(".reader-invitations");
  invitations.innerHTML = invitationCards(message.calendar);
  const own = ownProvider(message);
  // The preview mailbox has no core to act on.
  if (own && !own.demo && invitations.firstChild) bindInvitationActions(message, own, calendar, toast, invitations);
  card.querySelector('[data-reader="back"]').addEventListener("click", () => closeReader());
  for (const button of card.querySelectorAll("[data-attachment]")) {
    button.addEventListener("click", () => saveAttachment(button, message, Number(button.dataset.attachment)));
  }
  if (own) {
    bindConversation({
      host: card.querySelector(".reader-conversation"),
      message,
      provider: own,
      open: (row) => openConversationRow(message, own, row),
    });
  }
  const ai = state.aiPreferences ?? {};
  if (ai.enabled === true && (ai.openai === true || ai.managed === true)) {
    const sent = state.folders.find((folder) => folder.path === state.folder)?.type === "sent";
    assistant.bindReader(message, sent);
  }
  // Every draw binds again: an opening draws several times, and so does any later render. The
  // panel of the same message record moves into the new card instead of starting over.
  if (ai.enabled === true && ai.norvash === true) norvash.bindReader(message);
}

// The server answers again: the open message's conversation stops showing the old failure.
export function readerRecovered() {
  if (state.open) retryFailedConversation(state.open);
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
      for (const id of ids) listState.readView.rows.delete(id);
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
      retained: ids.filter((id) => listState.readView.rows.has(id)).map((id) => [id, listState.readView.rows.get(id)]),
      view: listState.readView,
    };
  }
  const update = { provider: asked, folder };
  state.busy = true;
  listState.pendingMessageUpdate = update;
  listState.messageRevision += 1;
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
        if (listState.readView === revert.view) for (const [id, row] of revert.retained) listState.readView.rows.set(id, row);
        if (revert.selected) state.selected.add(ids[0]);
      }
      toast(failure.message, true);
    }
  } finally {
    if (listState.pendingMessageUpdate === update) listState.pendingMessageUpdate = null;
    listState.messageRevision += 1;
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
