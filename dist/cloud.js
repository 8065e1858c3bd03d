// The cloud account dialog (sign-in, registration, server change, the four sync directions,
// sign-out) and the page's periodic profile synchronisation with its status line.
import { invoke } from "./native.js";
import { icon } from "./icons.js";
import { escapeHtml, setText, isObject, showModal } from "./shared.js";
import { openRecovery, openSecurity } from "./security.js";
import { openTeam } from "./team.js";

const fallbackBaseUrl = "https://konto.quiravelle.de";
const failedText = "Die Aktion konnte nicht abgeschlossen werden.";
const wrongPassword =
  "E-Mail-Adresse oder Quiravelle-Passwort stimmt nicht. Das Passwort deines Mailpostfachs ist ein anderes.";
const signedOutLine = "Nur auf diesem Gerät · Für den Abgleich bei Quiravelle anmelden";
const intervalMs = 30000;

const directions = [
  ["auto", "Jetzt synchronisieren"],
  ["connections", "Postfächer & Kalender ergänzen"],
  ["download", "Serverstand laden"],
  ["upload", "Gerätestand hochladen"],
];

const messageOf = (failure) => (failure && typeof failure.message === "string" && failure.message) || failedText;
const anyDialogOpen = () => [...document.querySelectorAll("dialog")].some((dialog) => dialog.open);

function timeNow() {
  return new Date().toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit" });
}

function connectedMarkup(status) {
  const buttons = directions
    .map(
      ([direction, label]) =>
        `<button type="button" class="button${direction === "auto" ? " primary" : ""}" data-sync="${direction}">${escapeHtml(label)}</button>`,
    )
    .join("");
  return `
      <p>Angemeldet als <strong>${escapeHtml(status.email)}</strong></p>
      <p>Postfächer, Kalender, Kontakte, KI-Einstellungen, Schreibbeispiele und gemeinsame Anzeigeeinstellungen werden automatisch abgeglichen.</p>
      <p>Du bleibst 30 Tage angemeldet. Jede Aktion mit Serververbindung verlängert die Frist erneut.</p>
      <p>Server: ${escapeHtml(status.baseUrl)} <button type="button" id="cloud-change-server" class="button">Server ändern</button></p>
      <div class="dialog-actions cloud-sync-actions">${buttons}</div>
      <p class="field-hint">„Postfächer &amp; Kalender ergänzen“ übernimmt fehlende Einträge in beide Richtungen. Bestehende Einträge und andere Einstellungen bleiben erhalten. „Serverstand laden“ ersetzt den lokalen Profilstand. „Gerätestand hochladen“ ersetzt den Serverstand. Nutze diese Auswahl, wenn beide Seiten geändert wurden. Der Ausschluss vom Wissensarchiv bleibt erhalten.</p>
      <div class="dialog-actions">
        <button type="button" id="cloud-security" class="button">Kontosicherheit &amp; Geräte</button>
        <button type="button" id="cloud-team" class="button">Gemeinsame Postfächer</button>
        <button type="button" id="cloud-logout" class="button">Abmelden und Synchronisierung trennen</button>
      </div>`;
}

function signInMarkup(status) {
  const url = typeof status.defaultBaseUrl === "string" && status.defaultBaseUrl ? status.defaultBaseUrl : fallbackBaseUrl;
  const email = typeof status.email === "string" ? status.email : "";
  return `
      <label>Quiravelle-Server
        <input name="url" type="url" required spellcheck="false" autocomplete="off" placeholder="https://konto.example.com" value="${escapeHtml(url)}">
      </label>
      <label>E-Mail-Adresse für das Quiravelle-Konto
        <input name="email" type="email" required autocomplete="username" value="${escapeHtml(email)}">
      </label>
      <label>Quiravelle-Passwort
        <input name="password" type="password" required autocomplete="current-password">
      </label>
      <label>Authenticator-Code (falls eingerichtet)
        <input name="otp" inputmode="numeric" pattern="[0-9]{6}" maxlength="6" autocomplete="one-time-code">
      </label>
      <p class="field-hint">Das Quiravelle-Passwort ist unabhängig vom Passwort deines Mailpostfachs. Für ein neues Konto mindestens 12 Zeichen verwenden.</p>
      <p>Dein Server verarbeitet die Mailverbindungen der WebApp. Zugangsdaten werden verschlüsselt gespeichert und über HTTPS zwischen deinen Geräten und dem Server übertragen.</p>
      <p>Beim Anmelden werden zusätzliche lokale Postfächer, Kalender und Kontakte automatisch übernommen. Bei bereits vorhandenen Einträgen und KI-Einstellungen gilt dein Kontoprofil. Danach werden Änderungen in beide Richtungen abgeglichen.</p>
      <div class="dialog-actions">
        <button type="submit" class="button primary">Anmelden und Profil abgleichen</button>
        <button type="button" id="cloud-register" class="button">Quiravelle-Konto erstellen</button>
        <button type="button" id="cloud-forgot" class="button link-button">Passwort vergessen?</button>
      </div>`;
}

export class CloudAccount {
  constructor(toast) {
    this.toast = toast;
    this.syncing = false;
    this.pendingChanges = false;
    this.error = "";
    this.account = "";
  }

  status() {
    return invoke("cloud_status");
  }

  async open(options = {}) {
    const container = options?.container ?? null;
    const changeServer = options?.changeServer === true;
    let status;
    try {
      status = await this.status();
    } catch (failure) {
      this.toast(messageOf(failure), true);
      return;
    }
    if (!isObject(status)) status = {};
    if (container && !container.isConnected) return;
    const dialog = container ? null : document.getElementById("cloud-dialog");
    const target = container ?? dialog;
    if (!target) return;
    const connected = status.connected === true && !changeServer;
    target.innerHTML = `
    <form id="cloud-form" class="dialog-form cloud-form" novalidate>
      <div class="dialog-header">
        <h2 id="cloud-title">Dein Quiravelle-Konto</h2>
        <button type="button" id="cloud-close" class="icon-button" aria-label="Schließen">${icon("close")}</button>
      </div>
      ${
        changeServer
          ? `<p>Neuen Server eintragen und dort anmelden. Die bisherige Verbindung bleibt bis zur erfolgreichen Anmeldung erhalten. Deine lokalen Postfächer werden übernommen.</p>
      <button type="button" id="cloud-back" class="button">Zurück zur bestehenden Verbindung</button>`
          : ""
      }
      ${connected ? connectedMarkup(status) : signInMarkup(status)}
      <p id="cloud-error" class="form-error" role="alert"></p>
    </form>`;
    const form = target.querySelector("#cloud-form");
    const close = form.querySelector("#cloud-close");
    if (container) close.remove();
    else close.addEventListener("click", () => dialog.close());
    const reopen = (next) => {
      if (dialog) dialog.close();
      this.open({ container, changeServer: next });
    };
    form.querySelector("#cloud-back")?.addEventListener("click", () => reopen(false));

    if (connected) {
      form.querySelector("#cloud-change-server").addEventListener("click", () => reopen(true));
      for (const button of form.querySelectorAll("[data-sync]")) {
        button.addEventListener("click", () =>
          this.run(form, dialog, async () => {
            await invoke("cloud_sync", { direction: button.dataset.sync });
            this.synced(status.email);
            return false;
          }),
        );
      }
      form.querySelector("#cloud-security").addEventListener("click", () => {
        if (dialog) dialog.close();
        openSecurity(this.toast);
      });
      form.querySelector("#cloud-team").addEventListener("click", () => {
        if (dialog) dialog.close();
        openTeam(this.toast);
      });
      form.querySelector("#cloud-logout").addEventListener("click", () =>
        this.run(form, dialog, async () => {
          await invoke("cloud_logout");
          return true;
        }),
      );
    } else {
      const signIn = (register) => {
        if (!form.checkValidity()) {
          form.reportValidity();
          return;
        }
        const field = (name) => form.elements[name].value;
        this.run(form, dialog, async () => {
          await invoke("cloud_login", {
            url: field("url"),
            email: field("email"),
            password: field("password"),
            register,
            otp: field("otp"),
          });
          return true;
        });
      };
      form.addEventListener("submit", (event) => {
        event.preventDefault();
        signIn(false);
      });
      form.querySelector("#cloud-register").addEventListener("click", () => signIn(true));
      form.querySelector("#cloud-forgot").addEventListener("click", () => {
        const url = form.elements.url.value;
        const email = form.elements.email.value;
        // The recovery opens over the form and leaves it as it was: after it, or after cancelling
        // it, the user signs in with the address already there.
        openRecovery(url, email, this.toast);
      });
    }
    if (dialog) showModal(dialog);
  }

  // One account action with every button of the form disabled; `action` answers whether the
  // page reloads afterwards.
  async run(form, dialog, action) {
    const buttons = [...form.querySelectorAll("button")];
    for (const button of buttons) button.disabled = true;
    const error = form.querySelector("#cloud-error");
    error.textContent = "";
    try {
      const reload = await action();
      if (dialog) dialog.close();
      if (reload) window.location.reload();
      else this.toast("Profil abgeglichen.");
    } catch (failure) {
      const sentence = messageOf(failure);
      error.textContent = sentence.includes("Passwort stimmt nicht") ? wrongPassword : sentence;
    } finally {
      for (const button of buttons) button.disabled = false;
    }
  }

  paint(message, isError = false) {
    let line = document.getElementById("cloud-sync-status");
    if (!line) {
      const anchor = document.getElementById("cloud-account");
      if (!anchor) return;
      line = document.createElement("button");
      line.type = "button";
      line.id = "cloud-sync-status";
      line.className = "cloud-sync-status";
      line.addEventListener("click", () => this.open());
      anchor.after(line);
    }
    setText(line, message);
    line.classList.toggle("has-error", Boolean(isError));
  }

  // Any successful sync, periodic or by a button, ends a reported failure.
  synced(email) {
    this.error = "";
    this.paint(`Mit ${typeof email === "string" ? email : ""} abgeglichen · ${timeNow()}`);
  }

  async synchronize(options = {}) {
    const changed = options?.changed === true;
    if (!changed && (document.hidden || anyDialogOpen())) return;
    if (this.syncing) {
      if (changed) this.pendingChanges = true;
      return;
    }
    this.syncing = true;
    try {
      const status = await this.status();
      if (!isObject(status) || status.connected !== true) {
        this.paint(signedOutLine);
        return;
      }
      this.paint("Profil wird abgeglichen …");
      try {
        await invoke("cloud_sync", { direction: "auto" });
        this.synced(status.email);
      } catch (failure) {
        const sentence = messageOf(failure);
        this.paint(`Abgleich ausstehend: ${sentence}`, true);
        if (sentence !== this.error) {
          this.toast(`Synchronisierung: ${sentence}`, true);
          this.error = sentence;
        }
      }
    } catch (failure) {
      this.paint(`Abgleich ausstehend: ${messageOf(failure)}`, true);
    } finally {
      this.syncing = false;
      if (this.pendingChanges) {
        this.pendingChanges = false;
        setTimeout(() => this.synchronize({ changed: true }), 0);
      }
    }
  }

  start() {
    if (this.started) return;
    this.started = true;
    setInterval(() => this.synchronize(), intervalMs);
    window.addEventListener("profile-changed", () => this.synchronize({ changed: true }));
    window.addEventListener("online", () => this.synchronize());
    window.addEventListener("focus", () => this.synchronize());
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) this.synchronize();
    });
    this.synchronize();
  }
}
