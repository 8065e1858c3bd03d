// Microsoft 365 / Outlook sign-in with the device code: the user signs in in the browser,
// the dialog asks the core until the sign-in is complete.
import { icon } from "./icons.js";
import { invoke } from "./native.js";
import { escapeHtml, showModal } from "./shared.js";

// Seconds until the next poll: never sooner than 5.
export function pollDelay(interval) {
  const seconds = Number(interval);
  return Math.max(5, Number.isFinite(seconds) ? seconds : 5);
}

function formMarkup(account, needsPassword) {
  const name = escapeHtml(account?.name ?? "");
  const email = escapeHtml(account?.authType === "microsoft" ? (account?.email ?? "") : "");
  const clientId = escapeHtml(account?.clientId ?? "");
  const consumers = account?.tenant === "consumers";
  return `
    <form id="outlook-form" class="dialog-form" novalidate>
      <div class="dialog-header">
        <h2>Outlook verbinden</h2>
        <button type="button" id="outlook-close" class="icon-button" aria-label="Microsoft-Anmeldung schließen">${icon("close")}</button>
      </div>
      <p>Melde dich im Browser direkt bei Microsoft an. Quiravelle erhält Zugriff auf dein Postfach; dein Microsoft-Passwort gibst du hier nicht ein.</p>
      <div class="outlook-fields">
        <label>Dein Name<input name="name" required autocomplete="name" value="${name}"></label>
        <label>Outlook-E-Mail-Adresse<input name="email" type="email" required autocomplete="email" value="${email}"></label>
        <label>Kontotyp<select name="kind">
          <option value="organizations"${consumers ? "" : " selected"}>Microsoft 365 · Arbeit oder Schule</option>
          <option value="consumers"${consumers ? " selected" : ""}>Outlook.com · Persönlich</option>
        </select></label>
        <label>Microsoft-App-ID<input name="clientId" required placeholder="Anwendungs-ID aus Microsoft Entra" autocomplete="off" value="${clientId}"></label>
        <p class="field-hint">Die App-Registrierung benötigt öffentliche Clientflows sowie die delegierten Freigaben für IMAP und SMTP. Die App-ID kann dein Administrator bereitstellen.</p>
        ${
          needsPassword
            ? '<label>App-Passwort zum Verschlüsseln<input name="masterPassword" type="password" required minlength="8" autocomplete="new-password"></label>'
            : ""
        }
      </div>
      <div class="outlook-code info-box" hidden>
        <p>Öffne diese Adresse in deinem Browser und gib den Code ein:</p>
        <label>Microsoft-Anmeldeseite<input name="verificationUri" readonly></label>
        <label>Dein Anmeldecode<input name="userCode" readonly></label>
        <p class="outlook-status" role="status">Warte auf deine Anmeldung bei Microsoft …</p>
        <p class="field-hint outlook-expiry"></p>
      </div>
      <p id="outlook-error" class="form-error" role="alert"></p>
      <div class="dialog-footer">
        <button type="button" id="outlook-retry" class="button" hidden>Status erneut prüfen</button>
        <button type="submit" id="outlook-start" class="button primary">Bei Microsoft anmelden</button>
      </div>
    </form>`;
}

async function vaultConfigured() {
  try {
    const status = await invoke("account_status");
    return status?.configured === true;
  } catch {
    return false;
  }
}

export async function connectOutlook(account, onConnected = () => {}) {
  const dialog = document.getElementById("outlook-dialog");
  if (!dialog) return;
  if (dialog.open) dialog.close();
  const needsPassword = !(await vaultConfigured());
  dialog.innerHTML = formMarkup(account, needsPassword);
  const form = dialog.querySelector("#outlook-form");
  const error = dialog.querySelector("#outlook-error");
  const start = dialog.querySelector("#outlook-start");
  const retry = dialog.querySelector("#outlook-retry");
  const session = { open: true, timer: null, loginId: null, password: "", finished: false, polling: false };
  // Closed once the dialog shut, even before its close event has run.
  const live = () => session.open && dialog.open;

  const stopTimer = () => {
    if (session.timer !== null) clearTimeout(session.timer);
    session.timer = null;
  };
  const schedule = (seconds) => {
    stopTimer();
    session.timer = setTimeout(poll, pollDelay(seconds) * 1000);
  };
  const showError = (text) => {
    error.textContent = text;
  };

  async function poll() {
    session.timer = null;
    if (!live() || !session.loginId || session.polling) return;
    session.polling = true;
    retry.hidden = true;
    showError("");
    try {
      const answer = await invoke("outlook_poll", { loginId: session.loginId, masterPassword: session.password || "" });
      if (!live()) return;
      if (answer?.status === "completed") {
        session.finished = true;
        dialog.close();
        onConnected(answer.account);
        return;
      }
      schedule(answer?.interval);
    } catch (failure) {
      if (!live()) return;
      showError(failure.message);
      retry.hidden = false;
    } finally {
      session.polling = false;
    }
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!form.reportValidity()) return;
    start.disabled = true;
    showError("");
    const values = new FormData(form);
    session.password = needsPassword ? String(values.get("masterPassword") ?? "") : "";
    const kind = values.get("kind") === "consumers" ? "consumers" : "organizations";
    try {
      const answer = await invoke("outlook_begin", {
        config: {
          clientId: String(values.get("clientId") ?? "").trim(),
          tenant: kind,
          email: String(values.get("email") ?? "").trim(),
          name: String(values.get("name") ?? "").trim(),
          personal: kind === "consumers",
        },
      });
      const loginId = answer?.loginId;
      if (!live()) {
        if (loginId) invoke("outlook_cancel", { loginId }).catch(() => {});
        return;
      }
      session.loginId = loginId ?? null;
      form.querySelector(".outlook-fields").hidden = true;
      start.hidden = true;
      const code = form.querySelector(".outlook-code");
      code.hidden = false;
      form.elements.namedItem("verificationUri").value = String(answer?.verificationUri ?? "");
      form.elements.namedItem("userCode").value = String(answer?.userCode ?? "");
      const minutes = Math.ceil(Number(answer?.expiresIn) / 60);
      form.querySelector(".outlook-expiry").textContent = `Der Code ist ungefähr ${Number.isFinite(minutes) ? minutes : ""} Minuten gültig.`;
      schedule(answer?.interval);
    } catch (failure) {
      if (live()) showError(failure.message);
    } finally {
      start.disabled = false;
    }
  });

  retry.addEventListener("click", () => {
    stopTimer();
    poll();
  });
  dialog.querySelector("#outlook-close").addEventListener("click", () => dialog.close());
  dialog.addEventListener(
    "close",
    () => {
      session.open = false;
      stopTimer();
      session.password = "";
      if (session.loginId && !session.finished) {
        invoke("outlook_cancel", { loginId: session.loginId }).catch(() => {});
      }
    },
    { once: true },
  );
  showModal(dialog);
}
