// Account security (password, recovery key, authenticator, signed-in devices) and the account
// recovery dialog. The recovery key and the authenticator set-up key are shown once and kept
// nowhere.
import { invoke } from "./native.js";
import { escapeHtml, isObject, showModal } from "./shared.js";

const failedText = "Die Aktion konnte nicht abgeschlossen werden.";
const messageOf = (failure) => (failure && typeof failure.message === "string" && failure.message) || failedText;
const text = (value) => (typeof value === "string" ? value : "");

// A modal dialog appended to the page, removed again when it closes.
export function dialogFrame(title, closeText, closeLabel) {
  const dialog = document.createElement("dialog");
  dialog.className = "security-dialog";
  dialog.innerHTML = `
    <div class="dialog-form">
      <div class="dialog-header">
        <h2></h2>
        <button type="button" class="icon-button security-close" aria-label="${escapeHtml(closeLabel)}">${escapeHtml(closeText)}</button>
      </div>
      <div class="security-content"></div>
      <p class="form-error security-error" role="alert"></p>
    </div>`;
  dialog.querySelector("h2").textContent = title;
  dialog.querySelector(".security-close").addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => dialog.remove());
  document.body.append(dialog);
  showModal(dialog);
  return {
    dialog,
    content: dialog.querySelector(".security-content"),
    error: dialog.querySelector(".security-error"),
    closed: () => !dialog.isConnected || !dialog.open,
  };
}

function lastActive(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "";
  const date = new Date(value * 1000);
  return Number.isNaN(date.getTime()) ? "" : date.toLocaleString("de-DE", { dateStyle: "medium", timeStyle: "short" });
}

function securityMarkup(status) {
  const totp = status.totpEnabled === true;
  const sessions = Array.isArray(status.sessions) ? status.sessions.filter(isObject) : [];
  const devices = sessions
    .map(
      (session) => `<li><div class="security-device"><strong>${escapeHtml(text(session.device))}</strong>${session.current === true ? " · dieses Gerät" : ""}</div>
        <span class="security-activity">Letzte Aktivität: ${escapeHtml(lastActive(session.lastActive))}</span>
        <button type="button" class="button small" data-revoke="${escapeHtml(text(session.id))}">Gerät abmelden</button></li>`,
    )
    .join("");
  return `
    <form id="account-security" novalidate>
      <label>Aktuelles Kontopasswort
        <input name="password" type="password" required maxlength="500" autocomplete="current-password">
      </label>
      <label>Authenticator-Code${totp ? "" : " (bei der Einrichtung)"}
        <input name="otp" inputmode="numeric" pattern="[0-9]{6}" maxlength="6" autocomplete="one-time-code"${totp ? " required" : ""}>
      </label>
      <h3>Kontopasswort ändern</h3>
      <label>Neues Kontopasswort
        <input name="newPassword" type="password" minlength="12" maxlength="500" autocomplete="new-password">
      </label>
      <label>Neues Kontopasswort wiederholen
        <input name="repeat" type="password" minlength="12" maxlength="500" autocomplete="new-password">
      </label>
      <p class="field-hint">Alle Geräte werden vom Konto abgemeldet. Das lokale Entsperrpasswort deiner Apps bleibt erhalten.</p>
      <button type="button" class="button" data-operation="password">Kontopasswort ändern</button>
      <h3>Wiederherstellung</h3>
      <p>${
        status.recoveryEnabled === true
          ? "Ein Wiederherstellungsschlüssel ist eingerichtet. Ein neuer Schlüssel ersetzt den bisherigen."
          : "Lege jetzt einen Wiederherstellungsschlüssel an, um dein Konto und seine verschlüsselten Daten bei vergessenem Passwort wieder öffnen zu können."
      }</p>
      <button type="button" class="button" data-operation="recovery_create">Wiederherstellungsschlüssel erstellen</button>
      <h3>Zwei-Faktor-Anmeldung</h3>
      ${
        totp
          ? `<p>Authenticator ist aktiv.</p><button type="button" class="button" data-operation="totp_disable">Authenticator deaktivieren</button>`
          : `<p>Verbinde eine Authenticator-App über den Einrichtungsschlüssel.</p><button type="button" class="button" data-operation="totp_begin">Authenticator einrichten</button>`
      }
      <button type="button" class="button" data-operation="totp_confirm" hidden>Authenticator-Code bestätigen</button>
      <div class="security-result" aria-live="polite"></div>
    </form>
    <h3>Angemeldete Geräte</h3>
    <ul class="security-devices">${devices}</ul>
    <button type="button" class="button" data-revoke="others">Alle anderen Geräte abmelden</button>`;
}

function shownOnce(area, hint, label, value) {
  area.replaceChildren();
  const line = document.createElement("p");
  line.textContent = hint;
  const field = document.createElement("label");
  field.textContent = label;
  const input = document.createElement("input");
  input.readOnly = true;
  input.value = value;
  field.append(input);
  area.append(line, field);
}

export async function openSecurity(toast) {
  const frame = dialogFrame("Kontosicherheit", "×", "Schließen");
  let status;
  try {
    status = await invoke("cloud_security", { payload: { operation: "status" } });
  } catch (failure) {
    if (!frame.closed()) frame.error.textContent = messageOf(failure);
    return;
  }
  if (frame.closed()) return;
  frame.content.innerHTML = securityMarkup(isObject(status) ? status : {});
  const form = frame.content.querySelector("#account-security");
  const result = form.querySelector(".security-result");
  form.addEventListener("submit", (event) => event.preventDefault());

  const run = async (payload) => {
    frame.error.textContent = "";
    const buttons = [...frame.dialog.querySelectorAll("button")];
    for (const button of buttons) button.disabled = true;
    try {
      const answer = await invoke("cloud_security", { payload });
      if (frame.closed()) return;
      const reply = isObject(answer) ? answer : {};
      if (reply.loggedOut === true) {
        frame.dialog.close();
        toast("Bitte mit deinem Kontopasswort erneut anmelden.");
        window.location.reload();
      } else if (typeof reply.recoveryKey === "string") {
        shownOnce(result, "Bewahre diesen Schlüssel außerhalb der App sicher auf. Er wird nur jetzt angezeigt.", "Wiederherstellungsschlüssel", reply.recoveryKey);
      } else if (typeof reply.secret === "string") {
        shownOnce(
          result,
          "In deiner Authenticator-App einen zeitbasierten Schlüssel hinzufügen. Danach den sechsstelligen Code oben eingeben und bestätigen.",
          "Authenticator-Schlüssel",
          reply.secret,
        );
        form.querySelector('[data-operation="totp_confirm"]').hidden = false;
      } else if (reply.revoked !== undefined || Object.hasOwn(reply, "totpEnabled")) {
        frame.dialog.close();
        toast("Kontoeinstellungen gespeichert.");
        openSecurity(toast);
      }
    } catch (failure) {
      if (!frame.closed()) frame.error.textContent = messageOf(failure);
    } finally {
      if (!frame.closed()) for (const button of buttons) button.disabled = false;
    }
  };

  for (const button of form.querySelectorAll("[data-operation]")) {
    button.addEventListener("click", () => {
      if (!form.reportValidity()) return;
      const field = (name) => form.elements[name].value;
      if (button.dataset.operation === "password" && (field("newPassword").length < 12 || field("newPassword") !== field("repeat"))) {
        frame.error.textContent = "Bitte ein neues Passwort mit mindestens 12 Zeichen zweimal gleich eingeben.";
        return;
      }
      run({ operation: button.dataset.operation, password: field("password"), newPassword: field("newPassword"), otp: field("otp") });
    });
  }
  for (const button of frame.content.querySelectorAll("[data-revoke]")) {
    button.addEventListener("click", () => run({ operation: "revoke", sessionId: button.dataset.revoke }));
  }
}

export async function openRecovery(url, email, toast) {
  const frame = dialogFrame("Konto wiederherstellen", "×", "Schließen");
  frame.content.innerHTML = `
    <p>Verwende den zuvor eingerichteten Wiederherstellungsschlüssel. Er erhält deine verschlüsselten Kontodaten. Alle Gerätesitzungen und der bisherige Authenticator werden zurückgesetzt.</p>
    <form id="account-recovery">
      <label>E-Mail-Adresse <input name="email" type="email" required value="${escapeHtml(text(email))}"></label>
      <label>Wiederherstellungsschlüssel <input name="recoveryKey" required autocomplete="off" spellcheck="false"></label>
      <label>Neues Kontopasswort <input name="newPassword" type="password" required minlength="12" maxlength="500" autocomplete="new-password"></label>
      <label>Neues Kontopasswort wiederholen <input name="repeat" type="password" required minlength="12" maxlength="500" autocomplete="new-password"></label>
      <button type="submit" class="button primary">Konto wiederherstellen</button>
    </form>`;
  const form = frame.content.querySelector("#account-recovery");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const field = (name) => form.elements[name].value;
    if (field("newPassword") !== field("repeat")) {
      frame.error.textContent = "Die neuen Passwörter stimmen nicht überein.";
      return;
    }
    frame.error.textContent = "";
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    try {
      await invoke("cloud_recover", {
        url: text(url),
        payload: { email: field("email"), recoveryKey: field("recoveryKey"), newPassword: field("newPassword") },
      });
      if (frame.closed()) return;
      frame.dialog.close();
      toast("Konto wiederhergestellt. Bitte mit dem neuen Passwort anmelden.");
    } catch (failure) {
      if (!frame.closed()) frame.error.textContent = messageOf(failure);
    } finally {
      button.disabled = false;
    }
  });
}
