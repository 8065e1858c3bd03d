// Calendar content found in a mail: one card per item above the message text, and the actions
// that take an item into a calendar, answer the organiser or apply a cancellation. The core
// does the work; the page only asks which calendars may receive the event and sends the
// user's explicit choice with one idempotency key per dialog.
import { invoke } from "./native.js";
import { teamRequest } from "./team.js";
import { escapeHtml, isObject, showModal } from "./shared.js";
import { icon } from "./icons.js";

const failedText = "Die Aktion konnte nicht abgeschlossen werden.";
const pendingNote = "Erkannt · noch nicht in den Kalender übernommen";

const kindLabels = {
  request: "Termineinladung",
  update: "Terminaktualisierung",
  cancel: "Terminabsage",
  reply: "Antwort auf eine Einladung",
  publish: "Kalendertermin",
  counter: "Neuer Terminvorschlag",
  declineCounter: "Terminvorschlag abgelehnt",
  refresh: "Aktuellen Terminstand angefragt",
};

const statusLabels = {
  ACCEPTED: "Zugesagt",
  DECLINED: "Abgesagt",
  TENTATIVE: "Vorläufig zugesagt",
  "NEEDS-ACTION": "Antwort ausstehend",
};

const responses = [
  ["ACCEPTED", "Zusagen"],
  ["TENTATIVE", "Vorläufig zusagen"],
  ["DECLINED", "Absagen"],
];

const list = (value) => (Array.isArray(value) ? value : []);
const messageOf = (failure) => (failure && typeof failure.message === "string" && failure.message) || failedText;

// Text of a member that should be text; a number is shown as written, anything else as nothing.
function text(value) {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return "";
}

const own = (key) => (Object.hasOwn(kindLabels, key) ? kindLabels[key] : "Terminnachricht");
export const kindLabel = (kind) => own(typeof kind === "string" ? kind : "");
export const statusLabel = (status) =>
  Object.hasOwn(statusLabels, text(status)) ? statusLabels[text(status)] : text(status);

// The time as the sender wrote it, in the sender's zone; never converted into the device's zone.
export function invitationTime(time) {
  const entry = isObject(time) ? time : {};
  const value = typeof entry.value === "string" ? entry.value : "";
  if (!value) return "Nicht angegeben";
  const cut = value.indexOf("T");
  const date = cut < 0 ? value : value.slice(0, cut);
  const clock = cut < 0 ? "" : value.slice(cut + 1);
  const [year = "", month = "", day = ""] = date.split("-");
  let out = `${day}.${month}.${year}`;
  if (clock) out += ` · ${clock.slice(0, 5)}`;
  if (entry.allDay === true) out += " · ganztägig";
  if (clock) out += ` · ${text(entry.timezone) || "ohne Zeitzonenangabe"}`;
  return out;
}

const titleOf = (item) => text(item.title) || "Termin ohne Titel";

function organizerText(organizer) {
  if (!isObject(organizer)) return "";
  const name = text(organizer.name);
  const address = text(organizer.address);
  if (!name) return address;
  return address ? `${name} · ${address}` : name;
}

const fact = (term, value) =>
  `<dt>${escapeHtml(term)}</dt><dd class="invitation-value">${escapeHtml(value)}</dd>`;
const line = (className, value) => `<p class="${className}">${escapeHtml(value)}</p>`;

function cardMarkup(item, index) {
  const facts = [fact("Beginn", invitationTime(item.start))];
  if (isObject(item.end)) {
    facts.push(fact(item.end.allDay === true ? "Ende (exklusiv)" : "Ende", invitationTime(item.end)));
  } else if (text(item.duration)) {
    facts.push(fact("Dauer", text(item.duration)));
  }
  if (text(item.location)) facts.push(fact("Ort", text(item.location)));
  const organizer = organizerText(item.organizer);
  if (organizer) facts.push(fact("Organisiert von", organizer));

  const recurrence = isObject(item.recurrence) ? item.recurrence : {};
  let series = "";
  if (recurrence.recurring === true) {
    series = line(
      "invitation-recurrence",
      isObject(recurrence.instance)
        ? `Einzeltermin einer Serie · ursprünglicher Termin: ${invitationTime(recurrence.instance)}`
        : "Terminserie",
    );
  }
  const attendees = list(item.attendees)
    .filter((attendee) => isObject(attendee) && text(attendee.status))
    .map(
      (attendee) =>
        `<li class="invitation-value">${escapeHtml(`${text(attendee.name) || text(attendee.address)}: ${statusLabel(attendee.status)}`)}</li>`,
    )
    .join("");
  const warnings = list(item.warnings)
    .map(text)
    .filter(Boolean)
    .map((warning) => line("invitation-warning", warning))
    .join("");

  const details = [];
  if (text(item.description)) details.push(line("invitation-description", text(item.description)));
  details.push(line("invitation-value", `Quelle: ${text(item.source)}`));
  if (text(item.uid)) details.push(line("invitation-value", `Termin-ID: ${text(item.uid)}`));
  if (text(item.sequence)) details.push(line("invitation-value", `Version: ${text(item.sequence)}`));
  if (text(recurrence.rule)) details.push(line("invitation-value", `Wiederholung: ${text(recurrence.rule)}`));
  for (const excluded of list(recurrence.excluded).filter(isObject)) {
    details.push(line("invitation-value", `Ausnahme: ${[text(excluded.value), text(excluded.timezone)].filter(Boolean).join(" ")}`));
  }

  const cancelled = item.kind === "cancel" ? " cancelled" : "";
  return `<article class="invitation-card${cancelled}" data-index="${index}">
      <div class="invitation-heading">${icon("calendar")}<strong>${escapeHtml(kindLabel(item.kind))}</strong><span class="invitation-format invitation-value">${escapeHtml(text(item.format))}</span></div>
      <h3 class="invitation-title invitation-value">${escapeHtml(titleOf(item))}</h3>
      <dl class="invitation-facts">${facts.join("")}</dl>
      ${series}${attendees ? `<ul class="invitation-attendees">${attendees}</ul>` : ""}${warnings}
      <details class="invitation-details"><summary>Termindetails</summary>${details.join("")}</details>
      <p class="invitation-note">${escapeHtml(pendingNote)}</p>
    </article>`;
}

function issueMarkup(issue) {
  return `<div class="invitation-issue" role="status"><strong class="invitation-value">${escapeHtml(`${text(issue.format)} · ${text(issue.source)}`)}</strong>${line("invitation-value", text(issue.message))}</div>`;
}

// The section for a message's `calendar` value; empty without items and issues. Each card keeps
// its item's position in `items`, so the actions name the item the core will fetch again.
export function invitationCards(calendar) {
  const content = isObject(calendar) ? calendar : {};
  const cards = list(content.items)
    .map((item, index) => (isObject(item) ? cardMarkup(item, index) : ""))
    .join("");
  const issues = list(content.issues).filter(isObject).map(issueMarkup).join("");
  if (!cards && !issues) return "";
  return `<section class="invitation-section" aria-label="Erkannte Termine">
      <span class="section-caption">Erkannte Termine</span>${cards}${issues}
    </section>`;
}

// Which buttons a card gets: none without a uid; a cancellation only applies; every other item
// may be imported, and a request or update with an organiser address also answered.
export function invitationButtons(item) {
  if (!isObject(item) || typeof item.uid !== "string" || item.uid === "") return [];
  if (item.kind === "cancel") return ["cancel"];
  const organizer = isObject(item.organizer) ? text(item.organizer.address) : "";
  return (item.kind === "request" || item.kind === "update") && organizer ? ["import", "respond"] : ["import"];
}

// The confirmation after a successful action.
export function invitationConfirmation(answer) {
  const entry = isObject(answer) ? answer : {};
  const name = typeof entry.calendarName === "string" && entry.calendarName ? entry.calendarName : "Quiravelle";
  return `${entry.responded === true ? "Antwort gesendet · " : ""}Kalender „${name}“ aktualisiert`;
}

// The request an action sends; `id` is the message's id within its own account.
export function actionPayload(operation, message, index, item, calendarId, idempotencyKey, response) {
  const sourceId = typeof message?.sourceId === "string" && message.sourceId ? message.sourceId : message?.id;
  const payload = { operation, calendarId, index, uid: item.uid, folder: message?.folder, id: sourceId, idempotencyKey };
  if (operation === "respond") payload.response = response;
  return payload;
}

const buttonTexts = {
  import: "In Kalender übernehmen",
  respond: "Auf Einladung antworten",
  cancel: "Absage im Kalender übernehmen",
};
const dialogTitles = { import: "Termin übernehmen", respond: "Auf Einladung antworten", cancel: "Terminabsage übernehmen" };

// What outlives one drawing of a message's cards while that message stays open: the
// confirmations of actions that succeeded, the cards now on the page, and the buttons whose
// dialog is open. A redraw of the same message (its read flag, a refresh) then neither forgets
// a confirmation nor offers a second dialog for a button whose dialog is still open.
const drawings = new WeakMap();

function drawingOf(message) {
  let entry = drawings.get(message);
  if (!entry) {
    entry = { confirmations: new Map(), cards: new Map(), open: new Set() };
    drawings.set(message, entry);
  }
  return entry;
}

// The core of the receiving account: its own commands, or the team mailbox's through the cloud.
function actionRequest(account, payload) {
  if (account.shared === true) return teamRequest({ operation: "invitation", id: account.id, payload });
  return invoke("app_request", { operation: "invitation_action", payload: { accountId: account.id, payload } });
}

function option(value, label) {
  const element = document.createElement("option");
  element.value = value;
  element.textContent = label;
  return element;
}

function openDialog(operation, context) {
  const { account, message, index, item, calendar, toast } = context;
  const drawing = drawingOf(message);
  const opened = `${index}:${operation}`;
  drawing.open.add(opened);
  const buttonNow = () => drawing.cards.get(index)?.querySelector(`[data-invitation-action="${operation}"]`);
  const dialog = document.createElement("dialog");
  dialog.className = "invitation-dialog";
  dialog.innerHTML = `
    <form class="dialog-form" novalidate>
      <div class="dialog-header"><h2></h2></div>
      <p class="invitation-dialog-subject invitation-value"></p>
      <label>Zielkalender<select name="calendar" required disabled></select></label>
      <p class="field-hint invitation-hint"></p>
      ${
        operation === "respond"
          ? `<p class="invitation-sender invitation-value"></p><label>Deine Antwort<select name="response"></select></label>`
          : ""
      }
      <p class="form-error" role="alert"></p>
      <div class="dialog-footer">
        <button type="button" class="button" data-invitation="close">Abbrechen</button>
        <button type="submit" class="button primary" disabled></button>
      </div>
    </form>`;
  const form = dialog.querySelector("form");
  const choice = form.elements.namedItem("calendar");
  const submit = form.querySelector('button[type="submit"]');
  const hint = form.querySelector(".invitation-hint");
  const error = form.querySelector(".form-error");
  dialog.querySelector("h2").textContent = dialogTitles[operation];
  form.querySelector(".invitation-dialog-subject").textContent = `${titleOf(item)} · Empfangen über ${text(account.email)}`;
  choice.append(option("", "Kalender werden geladen …"));
  submit.textContent = operation === "respond" ? "Antwort senden" : "Übernehmen";
  const answerChoice = form.elements.namedItem("response");
  if (answerChoice) {
    form.querySelector(".invitation-sender").textContent =
      `Die Antwort wird von ${text(account.email)} an ${text(item.organizer?.address)} gesendet.`;
    for (const [value, label] of responses) answerChoice.append(option(value, label));
  }

  // One key for the dialog's whole life: a retry after an uncertain send cannot answer twice.
  const idempotencyKey = crypto.randomUUID();
  let open = true;
  let loaded = false;
  dialog.addEventListener("close", () => {
    open = false;
    drawing.open.delete(opened);
    const button = buttonNow();
    if (button) button.disabled = false;
    dialog.remove();
  });
  form.querySelector('[data-invitation="close"]').addEventListener("click", () => dialog.close());
  document.body.append(dialog);
  showModal(dialog);

  actionRequest(account, { operation: "targets", uid: item.uid }).then(
    (answer) => {
      if (!open) return;
      const calendars = list(answer?.calendars).filter((entry) => isObject(entry) && typeof entry.id === "string");
      choice.replaceChildren(option("", "Bitte Kalender auswählen"));
      for (const entry of calendars) {
        const suffix = `${entry.mailboxMatch === true ? " · dieses Postfach" : ""}${entry.existing === true ? " · Termin vorhanden" : ""}`;
        choice.append(option(entry.id, `${text(entry.name)}${suffix}`));
      }
      const selected = typeof answer?.selectedId === "string" ? answer.selectedId : "";
      const preselected = selected !== "" && calendars.some((entry) => entry.id === selected);
      choice.value = preselected ? selected : "";
      hint.textContent = preselected
        ? "Der passende Kalender ist vorausgewählt. Du kannst die Auswahl ändern."
        : "Für diese Mail gibt es keine eindeutige Kalenderzuordnung. Bitte wähle den Zielkalender.";
      loaded = true;
      choice.disabled = false;
      submit.disabled = false;
    },
    (failure) => {
      if (open) error.textContent = messageOf(failure);
    },
  );

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!loaded || submit.disabled) return;
    if (!choice.value) {
      error.textContent = "Bitte einen Zielkalender auswählen.";
      return;
    }
    error.textContent = "";
    choice.disabled = true;
    submit.disabled = true;
    const payload = actionPayload(operation, message, index, item, choice.value, idempotencyKey, answerChoice?.value);
    try {
      const answer = await actionRequest(account, payload);
      if (account.shared === true) {
        // The action took place; a failed synchronisation shows in the profile's own status.
        await invoke("cloud_sync", { direction: "auto" }).catch(() => {});
      }
      try {
        await calendar?.init?.();
      } catch {
        // The calendar reports its own load failures when it is shown.
      }
      if (calendar) calendar.occurrenceKey = "";
      const confirmation = invitationConfirmation(answer);
      drawing.confirmations.set(index, confirmation);
      const note = drawing.cards.get(index)?.querySelector(".invitation-note");
      if (note) note.textContent = confirmation;
      toast?.(confirmation);
      dialog.close();
    } catch (failure) {
      error.textContent = messageOf(failure);
    } finally {
      choice.disabled = false;
      submit.disabled = false;
    }
  });
}

// Adds the action buttons to the cards drawn for `message` inside `root`. The receiving account
// is copied now, so that a later switch of account does not change where the actions go.
export function bindInvitationActions(message, provider, calendar, toast, root = document) {
  if (!isObject(message) || !isObject(provider?.account)) return;
  const account = { ...provider.account };
  const items = list(message?.calendar?.items);
  const drawing = drawingOf(message);
  drawing.cards.clear();
  for (const card of root.querySelectorAll(".invitation-card")) {
    const index = Number(card.dataset.index);
    const item = items[index];
    drawing.cards.set(index, card);
    const confirmed = drawing.confirmations.get(index);
    const note = card.querySelector(".invitation-note");
    if (confirmed && note) note.textContent = confirmed;
    const buttons = invitationButtons(item);
    if (!buttons.length) continue;
    const row = document.createElement("div");
    row.className = "invitation-actions";
    for (const operation of buttons) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = operation === "respond" ? "button primary small" : "button small";
      button.dataset.invitationAction = operation;
      button.textContent = buttonTexts[operation];
      button.disabled = drawing.open.has(`${index}:${operation}`);
      button.addEventListener("click", () => {
        if (button.disabled || drawing.open.has(`${index}:${operation}`)) return;
        button.disabled = true;
        openDialog(operation, { account, message, index, item, calendar, toast });
      });
      row.append(button);
    }
    card.append(row);
  }
}
