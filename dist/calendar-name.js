// The rename dialog of a remote calendar: the name shown in this app only.
import { appRequest } from "./settings-extra.js";
import { escapeHtml, showModal } from "./shared.js";

function failureText(failure) {
  return (failure && typeof failure.message === "string" && failure.message) || "Die Aktion konnte nicht abgeschlossen werden.";
}

export function renameCalendar(calendar, source) {
  const dialog = document.createElement("dialog");
  dialog.className = "calendar-name-dialog";
  dialog.setAttribute("aria-label", "Kalender umbenennen");
  dialog.innerHTML = `
    <form method="dialog" class="dialog-form" novalidate>
      <div class="dialog-header">
        <h2>Kalender umbenennen</h2>
        <button type="button" class="icon-button" data-close aria-label="Schließen">×</button>
      </div>
      <label>Anzeigename in Quiravelle
        <input name="name" required maxlength="200" autocomplete="off" value="${escapeHtml(typeof source?.name === "string" ? source.name : "")}">
      </label>
      <p class="field-hint">Dieser Name gilt nur in Quiravelle. Mit einem Quiravelle-Konto erscheint er auch auf deinen anderen angemeldeten Geräten. Der Kalendername beim Anbieter bleibt unverändert.</p>
      <p class="form-error" role="alert"></p>
      <div class="dialog-footer">
        <button type="button" class="button quiet" data-close>Abbrechen</button>
        <button type="submit" class="button primary">Speichern</button>
      </div>
    </form>`;
  const form = dialog.querySelector("form");
  const error = dialog.querySelector(".form-error");
  const save = dialog.querySelector('button[type="submit"]');
  for (const button of dialog.querySelectorAll("[data-close]")) button.addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => dialog.remove());
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const name = form.elements.name.value.trim();
    error.textContent = "";
    if (!name) {
      error.textContent = "Bitte einen Anzeigenamen eingeben.";
      return;
    }
    save.disabled = true;
    try {
      await appRequest("calendar_remote", { operation: "rename", payload: { id: source.id, name, timezone: calendar.zone() } });
      await calendar.init();
      calendar.render();
      dialog.close();
      calendar.toast("Kalendername in Quiravelle gespeichert.");
    } catch (failure) {
      error.textContent = failureText(failure);
    } finally {
      save.disabled = false;
    }
  });
  document.body.append(dialog);
  showModal(dialog);
  return dialog;
}
