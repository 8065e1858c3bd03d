// The suggestion box above the composer's text: it shows generated text and writes it into the
// draft only when the user takes it over, with one step back as long as the draft still holds
// exactly what was taken over.
import { icon } from "./icons.js";
import { escapeHtml } from "./shared.js";
import { formatMail } from "./formatting.js";

const noSuggestion = "Kein Antwortvorschlag vorhanden. Du kannst selbst antworten.";

export function replySuggestion(form, { id = "suggestion", label = "Vorschlag", dirty } = {}) {
  const body = form.querySelector(".compose-body");
  const box = document.createElement("section");
  box.className = "reply-suggestion";
  box.setAttribute("aria-label", label);
  box.innerHTML = `
    <div class="suggestion-heading">${icon("spark")}<strong>${escapeHtml(label)}</strong></div>
    <p class="suggestion-status" role="status" aria-live="polite" hidden></p>
    <div class="formatted-mail suggestion-preview" id="${escapeHtml(id)}-draft-preview" hidden></div>
    <div class="suggestion-actions" hidden>
      <button type="button" class="button small" id="${escapeHtml(id)}-use-draft">Text übernehmen</button>
      <button type="button" class="button small quiet suggestion-undo" hidden>Übernahme rückgängig</button>
    </div>`;
  body.before(box);
  const status = box.querySelector(".suggestion-status");
  const preview = box.querySelector(".suggestion-preview");
  const actions = box.querySelector(".suggestion-actions");
  const undo = box.querySelector(".suggestion-undo");

  let text = "";
  let previous = null;
  let applied = null;

  const live = () => form.isConnected && form.closest("dialog")?.open === true;
  const write = (value) => {
    body.value = value;
    body.dispatchEvent(new Event("input", { bubbles: true }));
    dirty?.();
  };
  const setStatus = (value) => {
    status.textContent = typeof value === "string" ? value : "";
    status.hidden = status.textContent === "";
  };

  box.querySelector(`[id$="-use-draft"]`).addEventListener("click", () => {
    if (!live() || !text.trim()) return;
    previous = body.value;
    applied = text;
    write(text);
    undo.hidden = false;
  });
  undo.addEventListener("click", () => {
    if (!live() || previous === null || body.value !== applied) return;
    const restored = previous;
    previous = null;
    applied = null;
    write(restored);
    undo.hidden = true;
  });
  // Editing the taken-over text ends the step back; typing it back brings it back.
  body.addEventListener("input", () => {
    undo.hidden = !(previous !== null && body.value === applied);
  });

  return {
    box,
    live,
    setStatus,
    setText(value) {
      text = typeof value === "string" ? value : "";
      preview.innerHTML = formatMail(text);
      const blank = text.trim() === "";
      preview.hidden = blank;
      actions.hidden = blank;
      setStatus(blank ? noSuggestion : "");
    },
  };
}
