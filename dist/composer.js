// The composer dialog: a new message, a reply, a reply to all, a forward or a saved draft,
// with its sending account, prefilled recipients and quoted body, the formatted preview,
// attachments, one idempotency key per composer, and the guard on unsaved text.
import { $, isObject, provider, render, state, text, toast } from "./page-state.js";
import { closeReader, loadFolder, refreshFolders } from "./mail-list.js";
import { Norvash } from "./norvash.js";
import { WritingAssistant } from "./assistant.js";
import { MailProvider } from "./native.js";
import { icon } from "./icons.js";
import { escapeHtml, showModal } from "./shared.js";
import { formatMail, quotedLines } from "./formatting.js";
import { bindRecipients, mailboxText, normalizeRecipients } from "./recipients.js";
import { bindAttachments } from "./attachments.js";
import * as composerShared from "./shared.js";
import * as composerConversation from "./conversation.js";

// True once the user changed anything in the open composer; the leave-page guard reads it.
export let composerDirty = false;
const markDraftChanged = () => {
  composerDirty = true;
};

export const openComposer = (options, message) => openComposerDialog(options, message);

// The knowledge panel and the writing assistant write into the composer: they take its
// opener and the draft mark.
export const norvash = new Norvash({ toast, openComposer, dirty: markDraftChanged });
export const assistant = new WritingAssistant({ toast, openComposer, dirty: markDraftChanged });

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
  const quoted = quotedLines(text(message.body));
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
    // A draft goes on as it was written: names and all.
    return {
      to: mailboxText(message.to),
      cc: mailboxText(message.cc),
      subject: text(message.subject),
      body: text(message.body),
    };
  }
  const subject = composerShared.subjectFor(text(message.subject), mode);
  if (mode === "forward") return { to: "", cc: "", subject, body: forwardedBody(message) };
  // The recipients as the answered mail named them: display names stay with their addresses.
  const recipients = composerShared.replyRecipients(message, ownAddress, mode === "replyAll");
  return {
    to: mailboxText(recipients.to),
    cc: mailboxText(recipients.cc),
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
    // A sent draft leaves its folder at the core: its reader goes back to the list, which loads
    // again below, so the draft no longer looks unsent.
    if (!draft && session.draft && state.open && sameMessage(state.open, answered)) closeReader();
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

function sameMessage(one, other) {
  return one === other || (one.id === other.id && one.folder === other.folder);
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
    showModal(dialog);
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
  const error = form.querySelector("#composer-error");
  form.addEventListener("input", (event) => {
    // The file choice reports through the attachment list, which knows whether files were taken.
    if (event.target?.type !== "file") {
      composerDirty = true;
      // The sentence was about the text as it was sent; once it changes, it no longer holds.
      error.textContent = "";
    }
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

  showModal(dialog);
  // The dialog element outlives its composers: without this it opens where the last one was left.
  dialog.scrollTop = 0;
  const focus = prefill.to ? body : form.elements.namedItem("to");
  focus.focus();
  // A reply is written above the quote; a draft goes on after the text already there.
  if (focus === body) {
    const at = draft ? body.value.length : 0;
    body.setSelectionRange(at, at);
    if (draft) body.scrollTop = body.scrollHeight;
  }
}
