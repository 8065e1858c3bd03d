// The generic request to the core's operation router, and the extra settings sections: the
// mail poll interval, the app password change, the platform status checks and the version.
import { invoke } from "./native.js";
import { unlockStatus } from "./unlock.js";
import { escapeHtml, isObject } from "./shared.js";

export function appRequest(operation, payload = {}) {
  return invoke("app_request", { operation, payload });
}

const preferenceDefaults = Object.freeze({
  pollSeconds: 30,
  backgroundEnabled: true,
  backgroundMinutes: 15,
  androidPush: false,
  badgeDays: 0,
  sentCopy: true,
});

export const pollChoices = Object.freeze([
  [30, "Alle 30 Sekunden"],
  [60, "Jede Minute"],
  [300, "Alle 5 Minuten"],
  [900, "Alle 15 Minuten"],
  [1800, "Alle 30 Minuten"],
  [3600, "Jede Stunde"],
  [0, "Nur manuell"],
]);

// One update status request per filled dialog: the version line and the platform checks
// share it.
const updateStatusOf = new WeakMap();

function updateStatus(line) {
  if (!line) return invoke("update_request", { operation: "status", payload: {} });
  if (!updateStatusOf.has(line)) updateStatusOf.set(line, invoke("update_request", { operation: "status", payload: {} }));
  return updateStatusOf.get(line);
}

// The version line names this build once the core told its version, else only the product.
export function showVersion(line) {
  if (!line) return;
  line.textContent = "Quiravelle";
  updateStatus(line).then(
    (answer) => {
      const version = isObject(answer) && typeof answer.version === "string" ? answer.version.trim() : "";
      if (version) line.textContent = "Quiravelle " + version;
    },
    () => {},
  );
}

function pollFormMarkup(prefs) {
  const options = pollChoices
    .map(([value, label]) => `<option value="${value}"${prefs.pollSeconds === value ? " selected" : ""}>${escapeHtml(label)}</option>`)
    .join("");
  return `
    <h3>Mailabruf</h3>
    <p class="field-hint">Geladene Nachrichten bleiben dauerhaft <strong>verschlüsselt auf diesem Gerät</strong> gespeichert. Fehlende Mailtexte werden nach dem Anzeigen im Hintergrund vorgeladen. Bereits heruntergeladene Anhänge bleiben ebenfalls verfügbar. Änderungen und Löschungen werden mit dem Mailserver abgeglichen.</p>
    <form id="poll-settings" class="dialog-form-section" novalidate>
      <label>Neue E-Mails abrufen<select name="pollSeconds">${options}</select></label>
      <p class="field-hint">Dieses Intervall gilt bei sichtbarer App; unter Windows mit Hintergrundmeldungen auch im Infobereich. Windows nutzt zusätzlich direkte Servermeldungen (IMAP IDLE), wenn der Mailanbieter sie unterstützt. Unter Android kannst du den sofortigen Empfang separat einschalten. „Nur manuell“ schaltet automatische Mailabrufe aus.</p>
      <label class="checkbox-label"><input type="checkbox" name="sentCopy"${prefs.sentCopy === false ? "" : " checked"}>Gesendete Nachrichten im Postfach ablegen</label>
      <p class="field-hint">Ausschalten, wenn dein Mailanbieter gesendete Nachrichten bereits selbst ablegt.</p>
      <p class="form-error" role="alert"></p>
      <div><button type="submit" class="button primary">Abrufeinstellungen speichern</button></div>
    </form>`;
}

const passwordFormMarkup = `
  <form id="password-settings" class="dialog-form-section">
    <label>Bisheriges App-Passwort<input name="currentPassword" type="password" required autocomplete="current-password"></label>
    <label>Neues App-Passwort<input name="newPassword" type="password" required minlength="8" maxlength="500" autocomplete="new-password"></label>
    <label>Neues App-Passwort wiederholen<input name="repeat" type="password" required minlength="8" maxlength="500" autocomplete="new-password"></label>
    <p class="field-hint">Ändert das Entsperrpasswort auf diesem Gerät. Deine Konten und Einstellungen bleiben erhalten.</p>
    <p class="form-error" role="alert"></p>
    <div><button type="submit" class="button primary">App-Passwort ändern</button></div>
  </form>`;

function bindPollForm(form, current, toast) {
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const button = form.querySelector('button[type="submit"]');
    const error = form.querySelector(".form-error");
    button.disabled = true;
    try {
      const preferences = {
        ...current.record,
        pollSeconds: Number(form.elements.namedItem("pollSeconds").value),
        sentCopy: form.elements.namedItem("sentCopy").checked,
      };
      const saved = await appRequest("preferences_save", { preferences });
      current.record = isObject(saved) ? { ...preferenceDefaults, ...saved } : preferences;
      window.dispatchEvent(new CustomEvent("mail-preferences-changed", { detail: current.record }));
      error.textContent = "";
      toast("Abrufeinstellungen gespeichert.");
    } catch (failure) {
      error.textContent = failure.message;
    } finally {
      button.disabled = false;
    }
  });
}

function bindPasswordForm(form, toast) {
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const error = form.querySelector(".form-error");
    const value = (name) => form.elements.namedItem(name).value;
    if (value("newPassword") !== value("repeat")) {
      error.textContent = "Die neuen Passwörter stimmen nicht überein.";
      return;
    }
    if (!form.reportValidity()) return;
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    try {
      const answer = await invoke("account_change_password", {
        currentPassword: value("currentPassword"),
        newPassword: value("newPassword"),
      });
      form.reset();
      error.textContent = "";
      const warning = isObject(answer) && typeof answer.warning === "string" ? answer.warning : "";
      if (warning) toast(warning, true);
      else toast("App-Passwort geändert.");
    } catch (failure) {
      error.textContent = failure.message;
    } finally {
      button.disabled = false;
    }
  });
}

// The platform's own sections. This system reports each as unsupported, so none adds a
// control; the checks still run so a failing status is reported.
async function platformSections(container, status, toast) {
  if (status.configured === true) await unlockStatus();
  try {
    await invoke("background_status");
    try {
      await invoke("autostart");
    } catch (failure) {
      toast(failure.message, true);
    }
  } catch (failure) {
    toast(failure.message, true);
  }
  await updateStatus(container.querySelector(".settings-version")).catch(() => null);
}

export async function extraSettings(container, status, toast, navigation) {
  const given = isObject(status) ? status : {};
  if (given.locked === true) return;
  const section = document.createElement("div");
  section.className = "settings-box settings-extra";
  const pollPanel = navigation?.slot?.("poll");
  if (pollPanel) pollPanel.append(section);
  else (container.querySelector(".settings-version") ?? container.lastElementChild)?.before(section);

  let loaded;
  try {
    loaded = await appRequest("preferences_load", {});
  } catch (failure) {
    if (!section.isConnected) return;
    const line = document.createElement("p");
    line.className = "form-error";
    line.setAttribute("role", "alert");
    line.textContent = failure.message;
    section.replaceChildren(line);
    return;
  }
  if (!section.isConnected) return;
  const current = { record: { ...preferenceDefaults, ...(isObject(loaded) ? loaded : {}) } };
  section.innerHTML = pollFormMarkup(current.record);
  bindPollForm(section.querySelector("#poll-settings"), current, toast);

  if (given.configured === true) {
    const heading = document.createElement("h3");
    heading.textContent = "App-Passwort ändern";
    const holder = document.createElement("div");
    holder.innerHTML = passwordFormMarkup;
    const form = holder.firstElementChild;
    const target = navigation?.slot?.("security");
    if (target) target.append(heading, form);
    else section.append(heading, form);
    bindPasswordForm(form, toast);
  }
  await platformSections(container, given, toast);
}
