// The start gate: deciding at start which start view the window shows (checking, the
// introduction, the welcome view, the unlock form or the error view), and drawing it.
import { $, cloud, isObject, render, state, toast, useAccount } from "./page-state.js";
import { openSettings } from "./settings.js";
import { introductionFinished, openIntroduction, renderIntroduction } from "./onboarding.js";
import { teamRequest } from "./team.js";
import { unlockStatus } from "./unlock.js";
import { invoke } from "./native.js";
import { escapeHtml } from "./shared.js";

const startTitles = {
  checking: "Einrichten",
  introduction: "Einrichten",
  error: "Einrichten",
  locked: "Entsperren",
  welcome: "Einrichten",
};

// The running introduction while its view shows; it survives redraws of that view.
let introduction = null;

export function forgetIntroduction() {
  introduction = null;
}

function startHeading(title, line) {
  return `
    <div class="page-heading">
      <span class="eyebrow">DEINE E-MAILS. GUT SORTIERT.</span>
      <h1>${escapeHtml(title)}<span class="heading-dot">.</span></h1>
      <p>${escapeHtml(line)}</p>
    </div>`;
}

export function renderNativeStart() {
  const gate = state.nativeGate;
  document.title = "Quiravelle – " + (startTitles[gate] ?? "Einrichten");
  const heading = $("mail-heading");
  const content = $("mail-content");
  const welcomeLine = "Melde dich an oder richte dein erstes Postfach ein.";
  if (gate !== "introduction") introduction = null;
  switch (gate) {
    case "introduction": {
      heading.innerHTML = startHeading(
        "Willkommen bei Quiravelle",
        "Lerne die wichtigsten Funktionen in drei kurzen Schritten kennen.",
      );
      content.replaceChildren();
      if (!introduction) {
        introduction = renderIntroduction(content, {
          finish: () => {
            introduction = null;
            state.nativeGate = "welcome";
            render();
          },
        });
      } else {
        content.append(introduction.element);
      }
      break;
    }
    case "locked": {
      heading.innerHTML = startHeading("Willkommen zurück", "Entsperre deine App, um Postfächer und Kalender zu öffnen.");
      content.innerHTML = `
        <section class="start-card">
          <form id="startup-unlock" class="unlock-form">
            <h2>Quiravelle entsperren</h2>
            <label>App-Passwort<input name="masterPassword" type="password" required autocomplete="current-password"></label>
            <p class="field-hint">Wenn du diese App über dein Quiravelle-Konto eingerichtet hast, verwende das Quiravelle-Passwort der ersten Anmeldung. Bei direkter Postfacheinrichtung verwende dein gewähltes App-Passwort.</p>
            <p id="startup-unlock-error" class="form-error" role="alert">${escapeHtml(state.startupError)}</p>
            <div><button type="submit" class="button primary">Entsperren</button></div>
          </form>
        </section>`;
      const form = $("startup-unlock");
      form.addEventListener("submit", submitUnlock);
      form.elements.namedItem("masterPassword").focus();
      break;
    }
    case "error": {
      heading.innerHTML = startHeading("Willkommen bei Quiravelle", welcomeLine);
      content.innerHTML = `
        <section class="start-card">
          <h2>Das App-Profil konnte nicht geöffnet werden</h2>
          <p class="startup-error" role="alert">${escapeHtml(state.startupError)}</p>
          <div class="setup-actions"><button type="button" id="startup-retry" class="button primary">Erneut versuchen</button></div>
        </section>`;
      $("startup-retry").addEventListener("click", () => startNative());
      break;
    }
    case "welcome": {
      heading.innerHTML = startHeading("Willkommen bei Quiravelle", welcomeLine);
      content.innerHTML = `
        <section id="login-container" class="login-container"></section>
        <section class="setup-choice">
          <h2>Postfach direkt einrichten</h2>
          <p>Verbinde Gmail, iCloud, Outlook oder ein anderes IMAP-Postfach direkt auf diesem Gerät. Dafür brauchst du kein Quiravelle-Konto. KI-Funktionen sind optional.</p>
          <div class="setup-actions">
            <button type="button" id="native-setup" class="button primary">Einrichtungsassistent starten</button>
            <button type="button" id="introduction-replay" class="button quiet">Einführung ansehen</button>
          </div>
        </section>`;
      Promise.resolve()
        .then(() => cloud.open({ container: $("login-container") }))
        .catch((failure) => toast(failure.message, true));
      $("native-setup").addEventListener("click", () => openSettings({ onboarding: true }));
      $("introduction-replay").addEventListener("click", () => openIntroduction());
      break;
    }
    default: {
      heading.innerHTML = startHeading("Willkommen bei Quiravelle", welcomeLine);
      content.innerHTML = `<section class="start-card"><p class="start-status" role="status">Dein App-Profil wird geprüft …</p></section>`;
    }
  }
}

export async function teamList() {
  try {
    const list = await teamRequest({ operation: "list" });
    return Array.isArray(list) ? list.filter((entry) => isObject(entry) && typeof entry.id === "string") : [];
  } catch {
    return [];
  }
}

export async function startNative() {
  state.nativeGate = "checking";
  state.startupError = "";
  render();
  try {
    const status = await invoke("account_status");
    const answer = isObject(status) ? status : {};
    if (answer.locked === true) {
      const unlock = await unlockStatus();
      state.unlock = isObject(unlock) ? unlock : { supported: false, mode: "password" };
      state.nativeGate = "locked";
    } else if (answer.configured === true && isObject(answer.account)) {
      await useAccount(answer.account);
      return;
    } else {
      const teams = await teamList();
      if (teams.length) {
        await useAccount(teams[0]);
        return;
      }
      state.nativeGate = introductionFinished() ? "welcome" : "introduction";
    }
  } catch (failure) {
    state.nativeGate = "error";
    state.startupError = failure.message;
  }
  render();
}

async function submitUnlock(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const field = form.elements.namedItem("masterPassword");
  const button = form.querySelector('button[type="submit"]');
  if (!form.reportValidity()) return;
  button.disabled = true;
  try {
    const account = await invoke("account_unlock", { masterPassword: field.value });
    field.value = "";
    state.startupError = "";
    if (isObject(account)) await useAccount(account);
    else await startNative();
  } catch (failure) {
    state.startupError = failure.message;
    if (form.isConnected) $("startup-unlock-error").textContent = failure.message;
  } finally {
    button.disabled = false;
  }
}
