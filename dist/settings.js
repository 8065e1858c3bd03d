// The settings dialog: the account form (also the first-mailbox form of the welcome view),
// the imports and sign-ins beside it, the AI switch, the mail display settings and the
// categories of the other areas.
import { $, cloud, isObject, provider, render, state, summaries, text, toast, useAccount } from "./page-state.js";
import { closeSidebar, showArea } from "./sidebar.js";
import { accountFormMarkup, bindAccountForm } from "./account-form.js";
import { assistant, norvash } from "./composer.js";
import { settingsNavigation } from "./settings-navigation.js";
import { extraSettings, showVersion } from "./settings-extra.js";
import { swipeSettings } from "./swipes.js";
import { mailDisplaySettings } from "./mail-display.js";
import { importThunderbird } from "./thunderbird-import.js";
import { showModal } from "./shared.js";
import { connectOutlook } from "./outlook.js";
import { openIntroduction } from "./onboarding.js";
import { invoke } from "./native.js";
import { icon } from "./icons.js";

export async function openSettings(options = {}) {
  closeSidebar();
  let status = {};
  try {
    const answer = await invoke("account_status");
    status = isObject(answer) ? answer : {};
  } catch (failure) {
    toast(failure.message, true);
  }
  const configured = status.configured === true;
  const locked = status.locked === true;
  const onboarding = options.onboarding === true;
  let prefill;
  if (options.newAccount) prefill = { name: text(provider.account?.name), imapPort: 993, smtpPort: 587 };
  else if (onboarding || provider.demo) prefill = { imapPort: 993, smtpPort: 587 };
  else prefill = provider.account ?? { imapPort: 993, smtpPort: 587 };

  const dialog = $("settings-dialog");
  dialog.dataset.settingsActive = "";
  dialog.innerHTML = `
    <div class="dialog-form settings-form">
      <div class="dialog-header">
        <h2 id="settings-title">${onboarding ? "Dein erstes Postfach" : "Dein Quiravelle"}</h2>
        <button type="button" id="settings-close" class="icon-button" aria-label="${onboarding ? "Zurück zur Anmeldung" : "Einstellungen schließen"}">${icon("close")}</button>
      </div>
      <div class="info-box settings-intro">${icon("shield")}<div><strong>Dein Postfach. Direkt auf deinem Gerät.</strong><p>Die App verbindet sich direkt mit deinem Mailanbieter. Dein Passwort wird verschlüsselt auf diesem Gerät gespeichert.</p></div></div>
      ${accountFormMarkup(prefill, !configured)}
      ${locked ? "" : '<button type="button" id="thunderbird-import-open" class="button">Postfächer aus Thunderbird importieren</button>'}
      <button type="button" id="outlook-settings" class="button"${locked ? " disabled" : ""}>Outlook / Microsoft 365 verbinden</button>
      <div class="settings-box settings-calendar"${onboarding ? " hidden" : ""}><h3>Kalender</h3><p>Mit einem Quiravelle-Konto kannst du deinen Kalender zwischen Geräten abgleichen. Unter „Kalender verbinden“ kannst du Google-/Outlook-iCal-Abonnements oder einen CalDAV-Kalender hinzufügen.</p></div>
      <div class="settings-box settings-ai"${onboarding ? " hidden" : ""}>
        <h3>KI ist optional</h3>
        <label class="checkbox-label"><input type="checkbox" id="ai-enabled"${state.aiPreferences.enabled === true ? " checked" : ""}>KI-Funktionen verwenden</label>
        <p class="field-hint">Mail, Kalender und Textsuche funktionieren auch ohne KI. Ausschalten pausiert Zusammenfassungen, Schreibassistent und semantische Suche; gespeicherte Schlüssel bleiben erhalten.</p>
      </div>
      <button type="button" id="assistant-settings" class="button"${onboarding ? " hidden" : ""}>${icon("spark")}KI &amp; Schreibstil einrichten</button>
      <button type="button" id="norvash-settings" class="button"${onboarding ? " hidden" : ""}>${icon("spark")}Norvash einrichten</button>
      <p class="settings-version">Quiravelle</p>
    </div>`;
  const form = dialog.querySelector("#account-form");
  bindAccountForm(form, dialog);
  showVersion(dialog.querySelector(".settings-version"));

  const aiSwitch = dialog.querySelector("#ai-enabled");
  aiSwitch.addEventListener("change", async () => {
    const enabled = aiSwitch.checked;
    try {
      await invoke("ai_set_enabled", { enabled });
      state.aiPreferences = { ...state.aiPreferences, enabled };
      summaries.refresh();
      render();
      toast(enabled ? "KI-Funktionen eingeschaltet." : "Quiravelle läuft ohne KI.");
    } catch (failure) {
      aiSwitch.checked = !enabled;
      toast(failure.message, true);
    }
  });
  dialog.querySelector("#thunderbird-import-open")?.addEventListener("click", () => {
    dialog.close();
    Promise.resolve()
      .then(() => importThunderbird({ status, onConnected: useAccount, toast }))
      .catch((failure) => toast(failure.message, true));
  });
  dialog.querySelector("#outlook-settings").addEventListener("click", () => {
    dialog.close();
    connectOutlook(prefill, (account) => {
      if (!isObject(account)) return;
      useAccount(account).catch((failure) => toast(failure.message, true));
      toast("Dein Outlook-Konto ist verbunden.");
    }).catch((failure) => toast(failure.message));
  });
  dialog.querySelector("#assistant-settings").addEventListener("click", () => {
    Promise.resolve()
      .then(() => assistant.configure())
      .catch((failure) => toast(failure.message, true));
  });
  dialog.querySelector("#norvash-settings").addEventListener("click", () => {
    dialog.close();
    Promise.resolve()
      .then(() => norvash.configure())
      .catch((failure) => toast(failure.message, true));
  });
  dialog.querySelector("#settings-close").addEventListener("click", () => dialog.close());

  if (!onboarding) {
    const navigation = settingsNavigation(dialog, {
      initial: options.newAccount ? "accounts" : null,
      calendar: () => showArea("calendar"),
      cloud: () => cloud.open(),
    });
    const gestures = navigation?.slot?.("gestures");
    if (gestures) swipeSettings(gestures, toast);
    // Mail display settings: their own panel, else a section before the version line.
    const displayPanel = navigation?.slot?.("display");
    if (displayPanel) mailDisplaySettings(displayPanel, toast);
    else {
      const displaySection = document.createElement("div");
      displaySection.className = "settings-box settings-display";
      displaySection.innerHTML = "<h3>Mailanzeige</h3>";
      mailDisplaySettings(displaySection, toast);
      dialog.querySelector(".settings-version")?.before(displaySection);
    }
    const app = navigation?.slot?.("app");
    if (app) {
      const replay = document.createElement("button");
      replay.type = "button";
      replay.className = "button";
      replay.textContent = "Einführung ansehen";
      replay.addEventListener("click", () => {
        dialog.close();
        openIntroduction();
      });
      app.append(replay);
    }
    Promise.resolve()
      .then(() => extraSettings(dialog, status, toast, navigation))
      .catch((failure) => toast(failure.message, true));
  }
  showModal(dialog);
  form.elements.namedItem(onboarding ? "name" : "provider")?.focus();
}
