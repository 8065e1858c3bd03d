// The three-step introduction before the first setup, and its replay.
import { icon } from "./icons.js";
import { escapeHtml, showModal } from "./shared.js";

const storageKey = "quiravelle-introduction-v1";

export const introductionSteps = Object.freeze([
  {
    icon: "inbox",
    title: "Dein Postfach. Dein Überblick.",
    lead: "Quiravelle bringt deine E-Mails und Termine an einen Ort. Du kannst ein einzelnes Postfach oder mehrere Konten zusammen nutzen.",
    items: [
      {
        icon: "mail",
        title: "Mit deinem Mailanbieter verbinden",
        text: "Gmail, iCloud, Outlook und andere IMAP-Postfächer bleiben bei deinem Anbieter.",
      },
      {
        icon: "calendar",
        title: "Mails und Termine im Blick",
        text: "Kalendereinladungen findest du direkt in der Mail. Du entscheidest, welche Termine du übernimmst.",
      },
    ],
  },
  {
    icon: "mailOpen",
    title: "In Ruhe lesen und zurückfinden",
    lead: "Unter „Ungelesen“ findest du neue Nachrichten. Beim Öffnen wird eine Mail als gelesen markiert; beim Zurückgehen bleibt sie zunächst in deiner Liste.",
    items: [
      {
        icon: "refresh",
        title: "Du bestimmst, wann aufgeräumt wird",
        text: "Gerade gelesene Mails verschwinden erst beim bewussten Aktualisieren oder wenn du die Ansicht verlässt.",
      },
      {
        icon: "mail",
        title: "Absender und Verlauf aufklappen",
        text: "„Absender & Empfänger“ zeigt vollständige Adressen. Unter „Verlauf“ findest du zusammengehörige Mails.",
      },
    ],
  },
  {
    icon: "shield",
    title: "So startest du",
    lead: "Melde dich mit einem vorhandenen Quiravelle-Konto an, um dein Profil zu übernehmen. Oder verbinde dein erstes Postfach direkt – dafür brauchst du kein Quiravelle-Konto.",
    items: [
      {
        icon: "settings",
        title: "Deine Anzeige einstellen",
        text: "Unbekannte Absender starten als Text, externe Bilder sind zunächst blockiert. Das kannst du unter Einstellungen → Mailanzeige anpassen.",
      },
      {
        icon: "spark",
        title: "KI ist optional",
        text: "Mails und Kalender funktionieren ganz ohne KI. Zusammenfassungen und Antwortvorschläge kannst du später einrichten.",
      },
      {
        icon: "mail",
        title: "Postfach verbinden oder importieren",
        text: "Im nächsten Schritt stehen Anmeldung, direkte Postfacheinrichtung und der Import aus Thunderbird zur Verfügung.",
      },
    ],
  },
]);

function readProgress() {
  try {
    const value = JSON.parse(localStorage.getItem(storageKey) ?? "null");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function writeProgress(value) {
  try {
    localStorage.setItem(storageKey, JSON.stringify(value));
  } catch {
    // Without storage the introduction simply shows again next time.
  }
}

// The step a first run starts at: a stored whole number, held within the steps.
export function startingStep(progress, replay = false) {
  if (replay || !Number.isInteger(progress?.step)) return 0;
  return Math.min(Math.max(progress.step, 0), introductionSteps.length - 1);
}

export function introductionFinished() {
  return readProgress().done === true;
}

export function finishIntroduction() {
  writeProgress({ done: true });
}

function stepMarkup(index, replay) {
  const step = introductionSteps[index];
  const count = introductionSteps.length;
  const last = index === count - 1;
  const markers = introductionSteps
    .map(
      (_, i) =>
        `<li class="introduction-marker${i === index ? " current" : ""}"${i === index ? ' aria-current="step"' : ""}>${i + 1}</li>`,
    )
    .join("");
  const items = step.items
    .map(
      (item) =>
        `<li class="introduction-item">${icon(item.icon)}<span><strong>${escapeHtml(item.title)}</strong> ${escapeHtml(item.text)}</span></li>`,
    )
    .join("");
  const position = `Schritt ${index + 1} von ${count}`;
  const primary = last ? (replay ? "Fertig" : "Zur Einrichtung") : "Weiter";
  return `
    <div class="introduction-progress" aria-label="${position}">
      <ol class="introduction-markers">${markers}</ol>
      <small>${position}</small>
    </div>
    <div class="introduction-icon">${icon(step.icon)}</div>
    <h2 class="introduction-title" tabindex="-1">${escapeHtml(step.title)}</h2>
    <p class="introduction-lead">${escapeHtml(step.lead)}</p>
    <ul class="introduction-items">${items}</ul>
    <div class="introduction-actions">
      <button type="button" class="button" data-intro="back"${index === 0 ? " hidden" : ""}>Zurück</button>
      <button type="button" class="button primary" data-intro="next">${primary}</button>
      <button type="button" class="button quiet" data-intro="skip">${replay ? "Einführung schließen" : "Einführung überspringen"}</button>
    </div>`;
}

export function renderIntroduction(container, { finish = () => {}, replay = false } = {}) {
  const card = document.createElement("section");
  card.className = "introduction-card";
  card.setAttribute("aria-label", "Einführung in Quiravelle");
  let index = startingStep(readProgress(), replay);
  let done = false;

  const draw = (focus) => {
    card.innerHTML = stepMarkup(index, replay);
    if (focus) card.querySelector(".introduction-title")?.focus({ preventScroll: true });
  };
  const go = (next) => {
    index = next;
    if (!replay) writeProgress({ step: index });
    draw(true);
  };
  const complete = () => {
    if (done) return;
    done = true;
    if (!replay) finishIntroduction();
    finish();
  };
  card.addEventListener("click", (event) => {
    const action = event.target.closest("[data-intro]")?.dataset.intro;
    if (action === "back" && index > 0) go(index - 1);
    else if (action === "next" && index < introductionSteps.length - 1) go(index + 1);
    else if (action === "next" || action === "skip") complete();
  });
  draw(false);
  container.append(card);
  return { element: card };
}

export function openIntroduction() {
  const dialog = document.createElement("dialog");
  dialog.className = "introduction-dialog";
  dialog.setAttribute("aria-label", "Einführung in Quiravelle");
  document.body.append(dialog);
  dialog.addEventListener("close", () => dialog.remove(), { once: true });
  renderIntroduction(dialog, { replay: true, finish: () => dialog.close() });
  showModal(dialog);
  return dialog;
}
