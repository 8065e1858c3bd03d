// The knowledge service's settings dialog: the key, what the service may do, the categories it
// sorts into and the fallback among them.
import { invoke } from "./native.js";
import { escapeHtml } from "./shared.js";

const maxRows = 100;
const serviceHost = "api.norvash.de";
const attr = (value) => escapeHtml(String(value ?? ""));
const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

const fallbackDefaults = [
  { id: "sales", name: "Vertrieb", description: "Angebote, Kaufinteresse und Kundenanfragen" },
  { id: "support", name: "Support", description: "Technische Probleme und Hilfestellungen" },
  { id: "other", name: "Sonstiges", description: "Keine andere Kategorie passt" },
];

function check(name, label, checked, hint) {
  return `<label class="check"><input type="checkbox" name="${name}"${checked ? " checked" : ""}> ${escapeHtml(label)}</label>
    ${hint ? `<p class="hint">${escapeHtml(hint)}</p>` : ""}`;
}

function customerLine(status) {
  const mail = isObject(status.customerMail) ? status.customerMail : {};
  const count = (value) => (Number.isFinite(value) ? value : 0);
  const parts = [`${count(mail.mailboxes)} gemeldete Postfächer`];
  if (typeof mail.mailboxError === "string" && mail.mailboxError) parts.push(mail.mailboxError);
  parts.push(`${count(mail.sources)} freigegebene Quellen`, `${count(mail.stored)} Übernahmen seit App-/Serverstart`);
  if (typeof mail.error === "string" && mail.error) parts.push(mail.error);
  return parts.join(" · ");
}

function rowMarkup(category = {}) {
  return `<div class="nv-category-row">
    <label>ID <input name="categoryId" required value="${attr(category.id)}"></label>
    <label>Name <input name="categoryName" required value="${attr(category.name)}"></label>
    <label>Beschreibung <input name="categoryDescription" value="${attr(category.description)}"></label>
    <button type="button" class="button small quiet nv-remove">Entfernen</button></div>`;
}

export function settingsMarkup(status) {
  const configured = status.configured === true;
  const style = ["neutral", "friendly", "formal"].includes(status.replyStyle) ? status.replyStyle : "neutral";
  const categories = Array.isArray(status.categories) ? status.categories.filter(isObject) : fallbackDefaults;
  const styles = [
    ["neutral", "Neutral"],
    ["friendly", "Freundlich"],
    ["formal", "Formell"],
  ];
  return `<form id="nv-form" method="dialog">
    <div class="dialog-heading"><h2 id="ai-title">Norvash verbinden</h2>
      <button type="button" class="icon-button" id="nv-close" aria-label="Schließen">×</button></div>
    <p>Norvash liefert Kategorie, Zusammenfassung und einen Antwortvorschlag. Verbindung: ${escapeHtml(serviceHost)}</p>
    <label>Mail-API-Key <input type="password" name="apiKey" autocomplete="off"${configured ? "" : " required"}
      placeholder="${configured ? "Gespeicherten Schlüssel behalten" : "nv_mail_…"}"></label>
    <p class="hint">Verwende den fest an deinen Workspace gebundenen Mail-Schlüssel. Der persönliche Verwaltungstoken wird hier nicht benötigt. Ein Schlüsselwechsel entfernt die lokalen Auftragsverknüpfungen; Daten auf dem Server bleiben bestehen.</p>
    ${
      configured
        ? ""
        : '<label>App-Passwort <input type="password" name="masterPassword" minlength="8" placeholder="Zum Verschlüsseln, falls noch kein Postfach eingerichtet"></label>'
    }
    ${check(
      "automaticSummaries",
      "Neue Mails automatisch kurz zusammenfassen",
      status.automaticSummaries !== false,
      "Neue Eingänge werden ungefähr alle 30 Sekunden geprüft und als Klartext an Norvash übertragen. Die Automatik übernimmt keine Mail ins Wissensarchiv. Mit einer aktivierten Speicherfreigabe bleiben neue Analysen für eine spätere manuelle Übernahme verfügbar. Der vorhandene Postfachbestand wird nicht gesammelt analysiert.",
    )}
    ${check(
      "classifyMail",
      "Zusätzlich in Menschen-Mails und Prozess-Mails einstufen",
      status.classifyMail !== false,
      "Unterscheidet persönliche Korrespondenz von automatischen oder standardisierten Nachrichten. Dafür wird der Mailtext mit demselben Modell in einem zusätzlichen Analyseauftrag verarbeitet. Unklare Fälle bleiben offen; deine bisherigen Kategorien bleiben erhalten.",
    )}
    <label>Tonlage <select name="replyStyle">${styles
      .map(([value, label]) => `<option value="${value}"${value === style ? " selected" : ""}>${label}</option>`)
      .join("")}</select></label>
    <label>Modell (optional) <input name="model" value="${attr(typeof status.model === "string" ? status.model : "")}" placeholder="Automatische Auswahl durch Norvash"></label>
    ${check(
      "knowledgeStorage",
      "Übernahme in meinen eigenen Norvash-Wissensspeicher erlauben",
      status.knowledgeStorage === true,
      "Gilt nur mit deinem eigenen Mail-Schlüssel. Erlaube den Wissenszugriff zusätzlich in Norvash unter Einstellungen → Mail-Schlüssel und Wissensspeicher. Danach kannst du einzelne Mails übernehmen oder freigegebene Kundenkontakte automatisch zufließen lassen. Bereits dauerhaft ausgeschlossene Mails bleiben ausgeschlossen.",
    )}
    ${check(
      "customerMailSync",
      "Mailverkehr freigegebener Kunden automatisch in Norvash übernehmen",
      status.customerMailSync === true,
      "Wähle in Norvash unter Medien & Kontakte → Postfach einem Kunden zuordnen ein gemeldetes Postfach oder lege unter Kontaktquellen einzelne Kontaktadressen fest und wähle denselben persönlichen Mail-Schlüssel. Ein ganzes Postfach gehört ausschließlich zum zugeordneten Kunden. Quiravelle prüft neue Eingänge und den Gesendet-Ordner ab Aktivierung. Mailtext, Betreff, Absender und Empfänger werden übernommen. Anhänge und vorhandener Postfachbestand bleiben außen vor. Wiki verarbeitet die Quellen beim nächsten Wissenslauf; Doku ergänzt auf Wunsch den Verlauf.",
    )}
    <p class="hint nv-customer-mail">${escapeHtml(customerLine(status))}</p>
    ${
      status.knowledgeStorage === true && status.knowledgeExportAllowed !== true
        ? '<p class="hint">Die Speicherfreigabe deines Schlüssels wurde noch nicht bestätigt. Bis dahin bleibt „nicht aufnehmen“ aktiv.</p>'
        : ""
    }
    ${check(
      "useKnowledge",
      "Passende Wissensnotizen für die Analyse verwenden",
      status.useKnowledge === true,
      "Das Lesen vorhandener Notizen übernimmt die Mail noch nicht ins Wissensarchiv.",
    )}
    <h3>ERLAUBTE KATEGORIEN</h3>
    <div id="nv-categories">${categories.map(rowMarkup).join("")}</div>
    <button type="button" class="button small" id="nv-add-category">Kategorie hinzufügen</button>
    <label>Auffangkategorie <select name="fallbackCategoryId"></select></label>
    <p class="hint">Mit deinem eigenen persönlichen Norvash-Schlüssel meldet Quiravelle die Namen und Adressen deiner eingerichteten Postfächer für die Kundenauswahl. Diese Liste enthält keine Passwörter oder Mailinhalte und benötigt keine Wissensfreigabe.</p>
    <p class="hint">Übertragen werden der aktuelle Mailtext und die angezeigten Analyseoptionen. Anhänge werden nicht übermittelt. Eigene Schreibbeispiele und Überarbeitungsanweisungen unterstützt diese Schnittstelle noch nicht.</p>
    <p id="nv-error" class="form-error" role="alert"></p>
    <button type="submit" class="button primary">Speichern</button>
  </form>`;
}

export function bindSettingsForm(dialog, status, { saved, messageOf }) {
  const form = dialog.querySelector("#nv-form");
  const list = form.querySelector("#nv-categories");
  const fallback = form.elements.namedItem("fallbackCategoryId");
  const error = form.querySelector("#nv-error");
  const submit = form.querySelector('button[type="submit"]');
  const stored = typeof status.fallbackCategoryId === "string" ? status.fallbackCategoryId : "";
  const rows = () => [...list.querySelectorAll(".nv-category-row")];
  const value = (row, name) => row.querySelector(`[name="${name}"]`).value.trim();

  const rebuild = () => {
    const previous = fallback.value;
    const wanted = previous || stored;
    fallback.innerHTML =
      '<option value="">Keine Auffangkategorie</option>' +
      rows()
        .map((row) => `<option value="${attr(value(row, "categoryId"))}">${escapeHtml(value(row, "categoryName"))}</option>`)
        .join("");
    const match = [...fallback.options].find((entry) => entry.value === wanted && entry.value !== "");
    fallback.value = match ? wanted : "";
    if (!match && wanted) fallback.selectedIndex = -1;
  };
  list.addEventListener("click", (event) => {
    const remove = event.target.closest(".nv-remove");
    if (!remove) return;
    remove.closest(".nv-category-row").remove();
    rebuild();
  });
  list.addEventListener("input", rebuild);
  form.querySelector("#nv-add-category").addEventListener("click", () => {
    if (rows().length >= maxRows) return;
    list.insertAdjacentHTML("beforeend", rowMarkup());
    rebuild();
  });
  form.querySelector("#nv-close").addEventListener("click", () => dialog.close());
  rebuild();

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (submit.disabled) return;
    submit.disabled = true;
    error.textContent = "";
    const field = (name) => form.elements.namedItem(name);
    const knowledge = field("knowledgeStorage").checked;
    const config = {
      apiKey: field("apiKey").value.trim(),
      knowledgeStorage: knowledge,
      customerMailSync: knowledge && field("customerMailSync").checked,
      automaticSummaries: field("automaticSummaries").checked,
      classifyMail: field("classifyMail").checked,
      model: field("model").value.trim(),
      replyStyle: field("replyStyle").value,
      useKnowledge: field("useKnowledge").checked,
      categories: rows().map((row) => ({
        id: value(row, "categoryId"),
        name: value(row, "categoryName"),
        description: value(row, "categoryDescription"),
      })),
      fallbackCategoryId: fallback.value ? fallback.value : null,
    };
    try {
      await invoke("nv_configure", { config, masterPassword: field("masterPassword")?.value ?? "" });
      saved();
    } catch (failure) {
      error.textContent = messageOf(failure);
    } finally {
      submit.disabled = false;
    }
  });
}
