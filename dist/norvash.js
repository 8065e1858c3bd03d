// The knowledge service's side of the page: the settings dialog, the analysis panel in the
// reader and the reply suggestion in the composer. The core does the work; every failure shows
// the core's own sentence.
import { invoke } from "./native.js";
import { icon } from "./icons.js";
import { escapeHtml, isObject, showModal } from "./shared.js";
import { formatMail, personalizeReply } from "./formatting.js";
import { replySuggestion } from "./reply-suggestion.js";
import { kindLabel } from "./mail-kind.js";

const failedText = "Die Aktion konnte nicht abgeschlossen werden.";
const messageOf = (failure) => (failure && failure.message) || (typeof failure === "string" && failure) || failedText;
const attr = (value) => escapeHtml(String(value ?? ""));

export const defaultCategories = [
  { id: "sales", name: "Vertrieb", description: "Angebote, Kaufinteresse und Kundenanfragen" },
  { id: "support", name: "Support", description: "Technische Probleme und Hilfestellungen" },
  { id: "other", name: "Sonstiges", description: "Keine andere Kategorie passt" },
];

const statusTexts = {
  queued: "Analyse wartet auf Verarbeitung …",
  running: "Mail wird analysiert …",
  failed: "Die Analyse ist fehlgeschlagen.",
  completed: "Analyse abgeschlossen · bitte prüfen",
};
const preparing = "Antwortvorschlag wird vorbereitet …";

function address(value) {
  if (typeof value === "string") return value;
  return isObject(value) && typeof value.address === "string" ? value.address : "";
}

// The mail as the service reads it; `automatic` undefined leaves out the three start keys.
export function mailInput(message, { automatic, excluded }) {
  const input = {};
  if (automatic !== undefined) {
    input.automatic = automatic;
    input.sourceFolder = typeof message.folder === "string" ? message.folder : "";
    input.sourceId = String(message.sourceId || message.id || "");
  }
  Object.assign(input, {
    expectedEmail: typeof message.accountEmail === "string" ? message.accountEmail : "",
    stableId: message.stableId,
    subject: typeof message.subject === "string" ? message.subject : "",
    from: address(message.from),
    to: Array.isArray(message.to) ? message.to.map(address).filter(Boolean) : [],
    receivedAt: typeof message.date === "string" ? message.date : "",
    text: typeof message.body === "string" ? message.body : "",
    excludeFromKnowledge: excluded,
  });
  return input;
}

// --- the settings dialog ---------------------------------------------------------------------

const maxRows = 100;
const serviceHost = "api.norvash.de";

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

function settingsMarkup(status) {
  const configured = status.configured === true;
  const style = ["neutral", "friendly", "formal"].includes(status.replyStyle) ? status.replyStyle : "neutral";
  const categories = Array.isArray(status.categories) ? status.categories.filter(isObject) : defaultCategories;
  const styles = [
    ["neutral", "Neutral"],
    ["friendly", "Freundlich"],
    ["formal", "Formell"],
  ];
  return `<form id="nv-form" class="dialog-form nv-form" method="dialog">
    <div class="dialog-heading"><h2 id="ai-title">Norvash verbinden</h2>
      <button type="button" class="icon-button" id="nv-close" aria-label="Schließen">×</button></div>
    <p>Norvash liefert Kategorie, Zusammenfassung und einen Antwortvorschlag. Verbindung: ${escapeHtml(serviceHost)}</p>
    <label>Mail-API-Key <input type="password" name="apiKey" autocomplete="off"${configured ? "" : " required"}
      placeholder="${configured ? "Gespeicherten Schlüssel behalten" : "nv_mail_…"}"></label>
    <p class="hint nv-key-format">Der Schlüssel beginnt mit nv_mail_, danach folgen 64 Hexadezimalzeichen (0–9, a–f).</p>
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

function bindSettingsForm(dialog, status, { saved, messageOf }) {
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

// --- the reader panel and the composer suggestion ---------------------------------------------

const running = (status) => status === "queued" || status === "running";
const analysisOf = (job) => (isObject(job) && isObject(job.analysis) ? job.analysis : null);
const kindOf = (job) => (isObject(job) && isObject(job.mailKind) ? job.mailKind : null);
const scope = (message) => (message.accountId ? { accountId: message.accountId } : {});
const retrySeconds = (job) => (isObject(job) && Number.isFinite(job.retryAfter) && job.retryAfter > 0 ? job.retryAfter : 2);

function categoriesOf(status, job) {
  const known = Array.isArray(status.categories) ? status.categories.filter(isObject) : defaultCategories;
  if (!isObject(job) || !Array.isArray(job.categoryIds)) return known;
  return job.categoryIds.map((id) => known.find((category) => category.id === id) ?? { id, name: id });
}

function kindBadge(kind) {
  const name = kindLabel(kind.kind) || "Nicht eindeutig";
  const tip = `KI-Einstufung${kind.corrected === true ? " · korrigiert" : ""}`;
  return `<span class="mail-kind" data-kind="${attr(kindLabel(kind.kind) ? kind.kind : "unknown")}" title="${attr(tip)}">${escapeHtml(name)}</span>`;
}

function option(value, label, selected) {
  return `<option value="${attr(value)}"${selected ? " selected" : ""}>${escapeHtml(label)}</option>`;
}

function kindDetails(job) {
  const kind = kindOf(job);
  let line;
  let control;
  if (!kind) {
    line = "Für diese ältere Analyse gibt es noch keine Einstufung.";
    control = '<button type="button" class="button small" data-nv="nv-classify">Mail einstufen</button>';
  } else if (kind.status === "failed") {
    line = typeof kind.error === "string" && kind.error ? kind.error : "Die Einstufung ist fehlgeschlagen.";
    control = '<button type="button" class="button small" data-nv="nv-kind-retry">Einstufung wiederholen</button>';
  } else if (kind.status === "completed") {
    line = typeof kind.reason === "string" && kind.reason ? kind.reason : "Keine eindeutige Zuordnung.";
    const current = kind.kind ?? "";
    control = `<label>Einstufung korrigieren <select name="nv-kind">${option("", "Nicht eindeutig", current === "")}${option(
      "human",
      "Menschen-Mails",
      current === "human",
    )}${option("process", "Prozess-Mails", current === "process")}</select></label>
      <button type="button" class="button small" data-nv="nv-kind-feedback">Einstufung zurückmelden</button>`;
  } else {
    line = "Die Mail wird zusätzlich eingestuft …";
    control = "";
  }
  return `<section class="nv-kind-details"><h4>KI-Einstufung</h4><p>${escapeHtml(line)}</p>${control}</section>`;
}

function completedDetails(panel, analysis) {
  const result = isObject(analysis.result) ? analysis.result : {};
  const feedback = isObject(analysis.feedback) ? analysis.feedback : null;
  const chosen = feedback && Object.hasOwn(feedback, "categoryId") ? feedback.categoryId ?? "" : result.categoryId ?? "";
  const categories = categoriesOf(panel.status, panel.job);
  let html = "";
  if (typeof result.categoryReason === "string" && result.categoryReason) html += `<p>${escapeHtml(result.categoryReason)}</p>`;
  html += `<label>Kategorie <select name="nv-category">${option("", "Keine Kategorie", chosen === "")}${categories
    .map((category) => option(category.id, category.name || category.id, category.id === chosen))
    .join("")}</select></label>
    <button type="button" class="button small" data-nv="nv-feedback">Kategorie zurückmelden</button>`;
  if (panel.excluded) {
    html += '<p class="nv-exclusion">Diese Mail ist dauerhaft von der Wissensübernahme ausgeschlossen.</p>';
  } else {
    const version = isObject(analysis.knowledge) && typeof analysis.knowledge.version === "string" ? analysis.knowledge.version : "";
    html += `<section class="nv-knowledge"><h4>Ins Norvash-Wissen übernehmen</h4>
      <p>„Zusammenfassung“ speichert auch Kategorie und Mail-Metadaten. „Mit Mailtext“ speichert zusätzlich den aktuellen Mailtext. Verlauf und Antwortentwurf werden nicht übernommen.</p>
      <label>Aktuelle Dokumentversion (nur für bewusstes Aktualisieren) <input name="nv-expected-version" value="${attr(version)}" placeholder="Bei einer vorhandenen Notiz erforderlich"></label>
      <button type="button" class="button small" data-nv="nv-knowledge-summary">Zusammenfassung übernehmen</button>
      <button type="button" class="button small" data-nv="nv-knowledge-full">Mit aktuellem Mailtext übernehmen</button></section>`;
  }
  if (isObject(analysis.knowledge) && analysis.knowledge.path)
    html += `<p>Gespeicherte Notiz: ${escapeHtml([analysis.knowledge.path, analysis.knowledge.mode].filter(Boolean).join(" · "))}</p>`;
  const used = Array.isArray(result.contextUsed) ? result.contextUsed.filter(isObject) : [];
  if (used.length)
    html += `<section><h4>Verwendete Wissensnotizen</h4>${used
      .map((note) => `<p>${escapeHtml([note.path, note.version].filter((part) => part !== undefined && part !== null).join(" · "))}</p>`)
      .join("")}</section>`;
  return html;
}

function panelMarkup(panel) {
  const { status, job } = panel;
  const configured = status.configured === true;
  const analysis = analysisOf(job);
  const state = analysis ? analysis.status : null;
  const complete = state === "completed";
  const result = complete && isObject(analysis.result) ? analysis.result : {};
  const kind = kindOf(job);
  const classify = status.classifyMail !== false;

  let heading = `${icon("spark")}<strong>Kurzfassung</strong>`;
  if (complete) {
    const category = categoriesOf(status, job).find((entry) => entry.id === result.categoryId);
    if (category?.name) heading += `<span class="nv-category-label">${escapeHtml(category.name)}</span>`;
  }
  if (kind && kind.status === "completed") heading += kindBadge(kind);
  if (complete && result.priority === "high") heading += '<span class="nv-priority">Hohe Priorität</span>';

  let body;
  if (complete) body = `<div class="nv-summary formatted-mail">${formatMail(typeof result.summary === "string" ? result.summary : "")}</div>`;
  else if (!configured) body = '<p class="nv-status">Norvash ist noch nicht eingerichtet.</p>';
  else if (analysis) body = `<p class="nv-status">${escapeHtml(statusTexts[state] ?? "Unbekannter Status")}</p>`;
  else body = '<p class="nv-status">Noch keine Zusammenfassung.</p>';

  let buttons = "";
  if (configured && !analysis) {
    const label = panel.automatic ? "Wird automatisch zusammengefasst …" : "Mail zusammenfassen";
    buttons += `<button type="button" class="button small" data-nv="nv-analyze">${escapeHtml(label)}</button>`;
  }
  if (state === "failed") buttons += '<button type="button" class="button small" data-nv="nv-retry">Analyse wiederholen</button>';

  let details = '<button type="button" class="button quiet small" data-nv="nv-settings">Norvash-Einstellungen</button>';
  if (configured) {
    if (!complete) {
      const checked = panel.excluded || panel.choice;
      const locked = panel.excluded || Boolean(analysis);
      details += `<label class="check"><input type="checkbox" name="nv-excluded"${checked ? " checked" : ""}${locked ? " disabled" : ""}>
        Diese Mail dauerhaft vom Wissensarchiv ausschließen</label>
        <p class="hint">Die Analyse überträgt den aktuellen Mailtext an Norvash. ${
          status.useKnowledge === true ? "Passende Wissensnotizen werden einbezogen." : "Vorhandene Wissensnotizen werden nicht einbezogen."
        } Anhänge und andere Mails werden nicht mitgeschickt.</p>`;
    }
    if (running(state)) details += '<button type="button" class="button small" data-nv="nv-poll">Status erneut abfragen</button>';
    if (complete) details += completedDetails(panel, analysis);
    if (complete && classify) details += kindDetails(job);
    if (analysis) {
      const busy = running(state) || running(kind?.status);
      details += `<section class="nv-management"><h4>Analysedaten verwalten</h4><p>${escapeHtml(String(analysis.analysisId ?? ""))}</p>
        <p>Löscht die Analyse, die zusätzliche Einstufung und deren Feedback bei Norvash. Bereits übernommene Wissensnotizen und deren Historie bleiben bestehen.</p>
        <button type="button" class="button small danger" data-nv="nv-delete"${busy ? " disabled" : ""}>Analysedaten löschen</button></section>`;
    }
  }
  return `<div class="nv-heading">${heading}</div>${body}${buttons ? `<div class="nv-buttons">${buttons}</div>` : ""}
    <details class="nv-details"${panel.open ? " open" : ""}><summary>KI-Details</summary>${details}</details>
    <p class="nv-error form-error" role="alert"></p>`;
}

export class Norvash {
  constructor({ toast, openComposer, dirty } = {}) {
    this.toast = toast ?? (() => {});
    this.openComposer = openComposer;
    this.dirty = dirty ?? (() => {});
    this.reader = null;
    // The message whose panel is bound, with the card it lives in, across the reader's draws.
    this.binding = null;
  }

  async configure() {
    let status;
    try {
      status = await invoke("nv_status");
    } catch (failure) {
      this.toast(messageOf(failure), true);
      return;
    }
    const dialog = document.getElementById("ai-dialog");
    dialog.innerHTML = settingsMarkup(isObject(status) ? status : {});
    bindSettingsForm(dialog, isObject(status) ? status : {}, {
      saved: () => {
        // The open message gets a new panel for the new settings when the controller redraws it.
        this.binding = null;
        dialog.close();
        this.toast("Norvash-Einstellungen gespeichert.");
        window.dispatchEvent(new Event("norvash-configured"));
      },
      messageOf,
    });
    showModal(dialog);
  }

  async bindReader(message) {
    if (!isObject(message) || !message.stableId) return;
    const card = document.querySelector(".reader-card");
    if (!card) return;
    // The reader draws its card anew whenever the page renders, several times for one opening.
    // The panel belongs to the message on screen, not to one drawing of it: a later draw of the
    // same message takes the same panel, with its timer and any request in flight, into the new
    // card, so one opening reads the status once, starts at most one analysis and keeps one
    // polling timer.
    const held = this.binding;
    if (held && held.message === message) {
      held.card = card;
      held.attach?.();
      return;
    }
    const binding = { message, card, attach: null };
    this.binding = binding;
    let status;
    try {
      status = await invoke("nv_status", { messageId: message.stableId, ...scope(message) });
    } catch {
      return;
    }
    if (this.binding !== binding || !binding.card.isConnected || !isObject(status)) return;
    const node = document.createElement("section");
    node.className = "norvash-panel";
    node.setAttribute("aria-label", "Norvash-Analyse");
    const place = () => {
      const bodyNode = binding.card.querySelector(".message-body");
      if (bodyNode) bodyNode.before(node);
      else binding.card.append(node);
    };
    place();

    const job = isObject(status.job) ? status.job : null;
    const panel = {
      status,
      job,
      excluded: status.excludeFromKnowledge === true || job?.excludeFromKnowledge === true,
      choice: true,
      busy: false,
      automatic: false,
      open: false,
      timer: null,
      // Something came due while no card showed the panel: a poll, or an answer dropped.
      missed: false,
    };
    const live = () => node.isConnected;
    const showError = (text) => {
      const line = node.querySelector(".nv-error");
      if (line) line.textContent = text;
    };
    const setButtons = (disabled) => {
      for (const button of node.querySelectorAll("button, select, input")) button.disabled = disabled;
    };
    const stop = () => {
      if (panel.timer !== null) clearTimeout(panel.timer);
      panel.timer = null;
    };
    const plan = () => {
      stop();
      if (!live()) return;
      const analysis = analysisOf(panel.job);
      const kind = kindOf(panel.job);
      const pending =
        running(analysis?.status) || (status.classifyMail !== false && analysis?.status === "completed" && running(kind?.status));
      if (!pending) return;
      panel.timer = setTimeout(() => {
        panel.timer = null;
        if (live()) act("poll", {});
        else panel.missed = true;
      }, retrySeconds(panel.job) * 1000);
    };
    const render = () => {
      if (!live()) return;
      panel.open = node.querySelector(".nv-details")?.open ?? panel.open;
      node.innerHTML = panelMarkup(panel);
      node.querySelector(".nv-details").addEventListener("toggle", (event) => (panel.open = event.currentTarget.open));
      wire();
    };
    const update = (next) => {
      panel.job = isObject(next) ? next : null;
      if (panel.job?.excludeFromKnowledge === true) panel.excluded = true;
      render();
      plan();
    };
    const changed = () => window.dispatchEvent(new CustomEvent("summaries-changed"));

    const act = async (operation, payload) => {
      if (panel.busy || !live() || !panel.job?.jobKey) return;
      stop();
      panel.busy = true;
      setButtons(true);
      try {
        const answer = await invoke("nv_action", { jobKey: panel.job.jobKey, operation, payload });
        if (!live()) {
          panel.missed = true;
          return;
        }
        if (isObject(answer) && answer.deleted === true) {
          panel.job = null;
          this.toast("Analysedaten gelöscht. Bereits übernommene Wissensnotizen bleiben bestehen.");
        } else {
          panel.job = isObject(answer) ? answer : panel.job;
          if (panel.job?.excludeFromKnowledge === true) panel.excluded = true;
        }
        if (operation === "feedback" || operation === "kind_feedback")
          this.toast("Korrektur gespeichert. Automatisches Lernen ist noch nicht Bestandteil der Schnittstelle.");
        if (operation === "knowledge") this.toast("In Norvash übernommen.");
        panel.busy = false;
        changed();
        render();
        plan();
      } catch (failure) {
        panel.busy = false;
        if (!live()) return;
        setButtons(false);
        render();
        showError(messageOf(failure));
      } finally {
        panel.busy = false;
      }
    };

    const start = async (automatic) => {
      if (panel.busy || !live()) return;
      panel.busy = true;
      panel.automatic = automatic;
      if (!automatic) showError("");
      const button = node.querySelector('[data-nv="nv-analyze"]');
      if (button) {
        button.disabled = true;
        if (automatic) button.textContent = "Wird automatisch zusammengefasst …";
      }
      const excluded = automatic ? true : panel.excluded || panel.choice;
      try {
        const answer = await invoke("nv_start", { ...scope(message), message: mailInput(message, { automatic, excluded }) });
        panel.busy = false;
        panel.automatic = false;
        if (!(isObject(answer) && answer.suppressed === true)) panel.job = isObject(answer) ? answer : null;
        if (panel.job?.excludeFromKnowledge === true) panel.excluded = true;
        changed();
        if (!live()) panel.missed = true;
        render();
        plan();
      } catch (failure) {
        panel.busy = false;
        panel.automatic = false;
        render();
        showError(messageOf(failure));
      } finally {
        panel.busy = false;
        panel.automatic = false;
      }
    };

    const wire = () => {
      const on = (name, handler) => node.querySelector(`[data-nv="${name}"]`)?.addEventListener("click", handler);
      const value = (name) => node.querySelector(`[name="${name}"]`)?.value ?? "";
      on("nv-analyze", () => start(false));
      on("nv-retry", () => act("retry", {}));
      on("nv-poll", () => act("poll", {}));
      on("nv-delete", () => act("delete", {}));
      on("nv-settings", () => this.configure());
      on("nv-feedback", () => act("feedback", { categoryId: value("nv-category") || null }));
      on("nv-kind-feedback", () => act("kind_feedback", { categoryId: value("nv-kind") || null }));
      on("nv-classify", () => act("classify", mailInput(message, { excluded: true })));
      on("nv-kind-retry", () => act("kind_retry", {}));
      const knowledge = (mode) => {
        const version = value("nv-expected-version").trim();
        act("knowledge", version ? { mode, expectedVersion: version } : { mode });
      };
      on("nv-knowledge-summary", () => knowledge("summary"));
      on("nv-knowledge-full", () => knowledge("full"));
      node.querySelector('[name="nv-excluded"]')?.addEventListener("change", (event) => (panel.choice = event.currentTarget.checked));
    };

    binding.attach = () => {
      place();
      if (!panel.missed) return;
      panel.missed = false;
      render();
      plan();
    };
    render();
    plan();
    this.reader = { message, node, update };
    if (status.configured === true && status.automaticSummaries !== false && !panel.job && status.automaticSuppressed !== true)
      await start(true);
  }

  async bindComposer(message, form, account) {
    if (!isObject(message) || !message.stableId) return;
    const live = () => form.isConnected && form.closest("dialog")?.open === true;
    let status;
    try {
      status = await invoke("nv_status", { messageId: message.stableId, ...scope(message) });
    } catch (failure) {
      if (live()) this.toast(messageOf(failure), true);
      return;
    }
    if (!live() || !isObject(status) || status.configured !== true) return;
    const suggestion = replySuggestion(form, { id: "nv", label: "Antwortvorschlag · Norvash", dirty: this.dirty });
    let job = isObject(status.job) ? status.job : null;
    let timer = null;
    let busy = false;
    let feedbackAdded = false;
    const stop = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    form.closest("dialog")?.addEventListener("close", stop);

    const retryButton = (operation) => {
      suggestion.box.querySelector(".suggestion-retry")?.remove();
      const button = document.createElement("button");
      button.type = "button";
      button.className = "button small suggestion-retry";
      button.textContent = "Erneut versuchen";
      button.addEventListener("click", () => {
        button.remove();
        run(operation);
      });
      suggestion.box.append(button);
    };
    const addFeedback = () => {
      if (feedbackAdded) return;
      feedbackAdded = true;
      const section = document.createElement("section");
      section.className = "suggestion-feedback";
      section.innerHTML = `<h4>Antwort als Feedback zurückmelden</h4><p>Übermittelt deinen aktuellen Entwurf an Norvash.</p>
        <button type="button" class="button small">Aktuellen Entwurf zurückmelden</button>`;
      const button = section.querySelector("button");
      button.addEventListener("click", async () => {
        if (!live() || !job?.jobKey || button.disabled) return;
        button.disabled = true;
        try {
          const draft = form.querySelector(".compose-body")?.value ?? "";
          const answer = await invoke("nv_action", { jobKey: job.jobKey, operation: "feedback", payload: { replyDraft: draft } });
          if (isObject(answer)) job = answer;
          this.toast("Antwortkorrektur gespeichert.");
        } catch (failure) {
          if (live()) suggestion.setStatus(messageOf(failure));
        } finally {
          button.disabled = false;
        }
      });
      suggestion.box.append(section);
    };
    const show = (next) => {
      job = isObject(next) ? next : job;
      const reader = this.reader;
      if (reader?.node?.isConnected && reader.message?.stableId === message.stableId && reader.message?.accountId === message.accountId)
        reader.update(job);
      const analysis = analysisOf(job);
      if (analysis?.status === "completed") {
        const feedback = isObject(analysis.feedback) && typeof analysis.feedback.replyDraft === "string" ? analysis.feedback.replyDraft : null;
        const draft = feedback ?? (isObject(analysis.result) && typeof analysis.result.replyDraft === "string" ? analysis.result.replyDraft : "");
        suggestion.setText(personalizeReply(draft, account?.name));
        addFeedback();
      } else if (analysis?.status === "failed") {
        suggestion.setStatus("Der Antwortvorschlag konnte nicht erstellt werden.");
        retryButton("retry");
      } else {
        suggestion.setStatus(preparing);
        const seconds = Math.min(60, Math.max(1, retrySeconds(job)));
        stop();
        timer = setTimeout(() => run("poll"), seconds * 1000);
      }
    };
    const run = async (operation) => {
      if (!live() || busy) return;
      busy = true;
      stop();
      suggestion.setStatus(preparing);
      try {
        const answer =
          operation === "start"
            ? await invoke("nv_start", { ...scope(message), message: mailInput(message, { automatic: false, excluded: true }) })
            : await invoke("nv_action", { jobKey: job?.jobKey, operation, payload: {} });
        busy = false;
        if (!live()) return;
        window.dispatchEvent(new CustomEvent("summaries-changed"));
        show(answer);
      } catch (failure) {
        busy = false;
        if (!live()) return;
        suggestion.setStatus(messageOf(failure));
        retryButton(operation);
      }
    };
    if (job) show(job);
    else run("start");
  }
}
