// The account form of the settings dialog: the mail account's IMAP and SMTP fields with the
// provider presets, and connecting the account through the core, which checks both logins.
import { isObject, text, toast, useAccount } from "./page-state.js";
import { bindProviderPresets, mailProviders } from "./providers.js";
import { invoke } from "./native.js";
import { escapeHtml } from "./shared.js";

function providerOptions() {
  return mailProviders.map((preset) => `<option value="${preset.key}">${escapeHtml(preset.label)}</option>`).join("");
}

export function accountFormMarkup(account, needsPassword) {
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

export function bindAccountForm(form, dialog) {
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
