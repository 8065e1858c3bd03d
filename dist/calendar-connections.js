// The dialog that connects remote calendars (CalDAV both ways, iCalendar subscriptions read
// only), synchronises or removes them, and imports a calendar file into the local calendar.
import { appRequest } from "./settings-extra.js";
import { escapeHtml, isObject, showModal } from "./shared.js";

export const importLimit = 10000000;

function text(value) {
  return typeof value === "string" ? value : value === null || value === undefined ? "" : String(value);
}

function failureText(failure) {
  if (typeof failure === "string") return failure || "Die Aktion konnte nicht abgeschlossen werden.";
  return (failure && typeof failure.message === "string" && failure.message) || "Die Aktion konnte nicht abgeschlossen werden.";
}

function remote(calendar, operation, payload = {}) {
  return appRequest("calendar_remote", { operation, payload: { ...payload, timezone: calendar.zone() } });
}

export function calendarConnections(calendar) {
  const dialog = document.createElement("dialog");
  dialog.className = "calendar-connections-dialog";
  dialog.setAttribute("aria-label", "Kalender verbinden");
  dialog.innerHTML = `
    <div class="dialog-form">
      <div class="dialog-header">
        <h2>Kalender verbinden</h2>
        <button type="button" class="icon-button" data-close aria-label="Schließen">×</button>
      </div>
      <p>CalDAV synchronisiert Termine in beide Richtungen. Google- und Outlook-Kalender lassen sich über ihre private iCalendar-Abonnementadresse lesend einbinden.</p>
      <div class="calendar-connection-list"></div>
      <form class="calendar-connect-form dialog-form-section" novalidate>
        <label>Name<input name="name" required maxlength="200" autocomplete="off"></label>
        <label>Verbindung<select name="kind">
          <option value="ical" selected>iCalendar-Abonnement (Google/Outlook/andere)</option>
          <option value="caldav">CalDAV-Kalender</option>
        </select></label>
        <label>HTTPS-Kalenderadresse<input name="url" type="url" required autocomplete="off" spellcheck="false"></label>
        <label>Benutzername (CalDAV)<input name="username" autocomplete="off" spellcheck="false"></label>
        <label>Passwort / App-Passwort (CalDAV)<input name="password" type="password" autocomplete="off"></label>
        <div class="dialog-footer"><button type="submit" class="button primary">Kalender verbinden</button></div>
      </form>
      <label>Kalenderdatei importieren<input id="calendar-import-file" type="file" accept=".ics,.ical,text/calendar"></label>
      <p class="form-error" role="alert"></p>
    </div>`;
  const list = dialog.querySelector(".calendar-connection-list");
  const form = dialog.querySelector("form");
  const error = dialog.querySelector(".form-error");
  const file = dialog.querySelector("#calendar-import-file");
  const controls = () => dialog.querySelectorAll("button:not([data-close]), input[type=file]");

  const showList = (sources) => {
    list.replaceChildren(
      ...sources.map((source) => {
        const row = document.createElement("div");
        row.className = "calendar-connection";
        row.innerHTML = `<span class="connection-name"></span><span class="connection-kind"></span>
          <button type="button" class="button quiet small" data-sync>Synchronisieren</button>
          <button type="button" class="button quiet small" data-disconnect>Verbindung entfernen</button>`;
        row.querySelector(".connection-name").textContent = text(source.name);
        row.querySelector(".connection-kind").textContent = source.kind === "ical" ? "Abonnement · schreibgeschützt" : "CalDAV";
        row.querySelector("[data-sync]").addEventListener("click", () => run(() => remote(calendar, "sync", { id: source.id })));
        row.querySelector("[data-disconnect]").addEventListener("click", () =>
          run(() => remote(calendar, "disconnect", { id: source.id })),
        );
        return row;
      }),
    );
  };
  const loadList = async () => {
    const answer = await remote(calendar, "list");
    showList(Array.isArray(answer) ? answer.filter(isObject) : []);
  };

  // One action at a time: every button waits, and success reloads the list and the calendar.
  const run = async (action) => {
    const disabled = [...controls()];
    for (const control of disabled) control.disabled = true;
    error.textContent = "";
    try {
      await action();
      await loadList();
      await calendar.init();
      calendar.occurrenceKey = "";
      calendar.render();
      calendar.toast("Kalender aktualisiert.");
      return true;
    } catch (failure) {
      error.textContent = failureText(failure);
      return false;
    } finally {
      for (const control of disabled) control.disabled = false;
    }
  };

  for (const button of dialog.querySelectorAll("[data-close]")) button.addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => dialog.remove());
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const values = form.elements;
    if (!form.reportValidity()) return;
    const source = {
      id: crypto.randomUUID(),
      name: values.name.value,
      kind: values.kind.value === "caldav" ? "caldav" : "ical",
      url: values.url.value,
      username: values.username.value,
      password: values.password.value,
    };
    if (await run(() => remote(calendar, "connect", { source }))) form.reset();
  });
  file.addEventListener("change", () => {
    const chosen = file.files?.[0];
    file.value = "";
    if (!chosen) return;
    if (chosen.size > importLimit) {
      error.textContent = "Kalenderdatei überschreitet 10 MB.";
      return;
    }
    run(async () => appRequest("calendar_import", { text: await chosen.text(), timezone: calendar.zone() }));
  });
  document.body.append(dialog);
  showModal(dialog);
  loadList().catch((failure) => {
    error.textContent = failureText(failure);
  });
  return dialog;
}
