// The composer's attachments: new files and, for forwards and drafts, the attachments of the
// answered message, collected as base64 at submit.
import { escapeHtml } from "./shared.js";

export const maxAttachments = 20;
export const maxAttachmentBytes = 18_000_000;

const defaultType = "application/octet-stream";
const tooMany = "Höchstens 20 Dateien und zusammen 18 MB auswählen.";
const tooBig = "Anhänge überschreiten zusammen 18 MB.";
const unreadable = "Anhang konnte nicht gelesen werden.";

function sizeOf(value) {
  return Number.isFinite(value) && value > 0 ? value : 0;
}

export function attachmentLabel(entry) {
  return `${entry.name} · ${Math.ceil(sizeOf(entry.size) / 1024)} KB`;
}

// The attachments of the answered message, each pointing back at its source.
export function preservedAttachments(message) {
  const list = Array.isArray(message?.attachments) ? message.attachments : [];
  const id = message?.sourceId ?? message?.id;
  return list
    .map((attachment, position) => {
      if (!attachment || typeof attachment !== "object") return null;
      const index = /^\d+$/.test(String(attachment.id ?? "")) ? Number(attachment.id) : position;
      return {
        name: String(attachment.filename ?? ""),
        size: sizeOf(attachment.size),
        contentType: String(attachment.contentType ?? ""),
        source: { folder: message.folder, id, index },
      };
    })
    .filter(Boolean);
}

// The entries for chosen files, or the refusal when they would break a limit; all or none.
export function addFiles(entries, files) {
  const chosen = [...files];
  const total = [...entries, ...chosen].reduce((sum, item) => sum + sizeOf(item.size), 0);
  if (entries.length + chosen.length > maxAttachments || total > maxAttachmentBytes) return { error: tooMany };
  return {
    entries: [
      ...entries,
      ...chosen.map((file) => ({ name: file.name, size: sizeOf(file.size), contentType: file.type || defaultType, file })),
    ],
  };
}

export function base64Of(bytes) {
  const step = 0x6000; // a multiple of 3, so the pieces join without padding in between
  let out = "";
  for (let i = 0; i < bytes.length; i += step) {
    out += btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + step)));
  }
  return out;
}

async function bytesOf(blob) {
  try {
    return new Uint8Array(await blob.arrayBuffer());
  } catch {
    throw new Error(unreadable);
  }
}

// Reads the attachments in list order, fetching preserved ones through the provider.
export async function collectAttachments(entries, provider) {
  const collected = [];
  let total = 0;
  for (const entry of entries) {
    let blob = entry.file;
    if (entry.source) {
      const { folder, id, index } = entry.source;
      blob = await provider.attachment(folder, id, index);
    }
    if (!blob || typeof blob.arrayBuffer !== "function") throw new Error(unreadable);
    total += blob.size;
    if (total > maxAttachmentBytes) throw new Error(tooBig);
    const bytes = await bytesOf(blob);
    collected.push({ name: entry.name, contentType: entry.contentType || blob.type || defaultType, base64: base64Of(bytes) });
  }
  return collected;
}

let sectionCounter = 0;

export function bindAttachments(form, currentProvider, message, preserve, changed = () => {}) {
  let entries = preserve ? preservedAttachments(message) : [];
  sectionCounter += 1;
  const inputId = `compose-files-${sectionCounter}`;
  const section = document.createElement("section");
  section.className = "compose-attachments";
  section.innerHTML = `
    <label for="${inputId}" class="section-caption">Dateien anhängen</label>
    <input id="${inputId}" type="file" multiple class="file-input" tabindex="-1">
    <button type="button" class="button small file-choose">Dateien auswählen</button>
    <p class="field-hint">Bis zu 20 Dateien, zusammen höchstens 18 MB.</p>
    <p class="form-error attachment-error" role="alert"></p>
    <ul class="attachment-list"></ul>`;
  const input = section.querySelector("input");
  // The view's own button would read in the system's language: the page's button opens the choice
  // and is the field's one Tab stop.
  section.querySelector(".file-choose").addEventListener("click", () => input.click());
  const error = section.querySelector(".attachment-error");
  const list = section.querySelector(".attachment-list");

  const draw = () => {
    list.innerHTML = entries
      .map(
        (entry, index) => `
        <li><span class="attachment-name">${escapeHtml(attachmentLabel(entry))}</span>
          <button type="button" class="button quiet small" data-remove="${index}" aria-label="${escapeHtml(entry.name)} entfernen">Entfernen</button></li>`,
      )
      .join("");
  };

  input.addEventListener("change", () => {
    const result = addFiles(entries, input.files ?? []);
    input.value = "";
    if (result.error) {
      error.textContent = result.error;
      return;
    }
    if (result.entries.length === entries.length) return;
    error.textContent = "";
    entries = result.entries;
    draw();
    changed();
  });
  list.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-remove]");
    if (!button) return;
    entries = entries.filter((_, index) => index !== Number(button.dataset.remove));
    error.textContent = "";
    draw();
    changed();
  });

  const anchor = form.querySelector(".form-error:not(.attachment-error)");
  if (anchor) anchor.before(section);
  else form.append(section);
  draw();
  return () => collectAttachments(entries, currentProvider());
}
