// The import of mailboxes from Thunderbird's export for mobile devices: QR images read on
// this device, the accounts they name shown for confirmation, and the chosen ones connected
// through the core one after the other. The codes hold mail passwords: they live only in the
// open dialog, and closing it drops them.
import jsQR from "./vendor/jsqr.js";
import { ThunderbirdExport } from "./thunderbird-format.js";
import { invoke } from "./native.js";
import { showModal } from "./shared.js";

const maxFileBytes = 20000000;
const maxPixels = 25000000;
const longestSide = 2400;
const imageTypes = new Set(["image/png", "image/jpeg", "image/webp"]);

const sentences = Object.freeze({
  fileKind: "Bitte ein QR-Bild als PNG, JPG oder WebP bis 20 MB wählen.",
  tooLarge: "Das Bild ist zu groß. Bitte auf den QR-Code zuschneiden.",
  noCode: "Kein QR-Code erkannt. Bitte ein scharfes Bild mit dem vollständigen Code wählen.",
});

// ---------------------------------------------------------------------------------------
// Reading a QR image

async function bytesAt(file, offset, length) {
  return new Uint8Array(await file.slice(offset, offset + length).arrayBuffer());
}

const ascii = (bytes, from, to) => String.fromCharCode(...bytes.subarray(from, to));
const be16 = (b, i) => (b[i] << 8) | b[i + 1];
const le16 = (b, i) => b[i] | (b[i + 1] << 8);
const le24 = (b, i) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16);
const be32 = (b, i) => ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0;

const jpegFrames = new Set([0xc0, 0xc1, 0xc2, 0xc3, 0xc5, 0xc6, 0xc7, 0xc9, 0xca, 0xcb, 0xcd, 0xce, 0xcf]);

async function jpegSize(file) {
  let offset = 2;
  for (let segments = 0; segments < 2000 && offset + 4 <= file.size; segments += 1) {
    const head = await bytesAt(file, offset, 9);
    if (head[0] !== 0xff) return null;
    let at = 1;
    while (at < head.length && head[at] === 0xff) at += 1;
    if (at >= head.length - 1) {
      offset += at;
      continue;
    }
    const marker = head[at];
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      offset += at + 1;
      continue;
    }
    if (marker === 0xd9 || marker === 0xda) return null;
    const segment = await bytesAt(file, offset + at + 1, 7);
    if (segment.length < 2) return null;
    if (jpegFrames.has(marker)) return segment.length < 7 ? null : { width: be16(segment, 5), height: be16(segment, 3) };
    offset += at + 1 + be16(segment, 0);
  }
  return null;
}

// The width and height a PNG, JPEG or WebP file declares, read before anything is decoded;
// null when the header is none of these or is cut short.
export async function declaredSize(file) {
  const head = await bytesAt(file, 0, 32);
  if (head.length >= 24 && be32(head, 0) === 0x89504e47 && be32(head, 4) === 0x0d0a1a0a && ascii(head, 12, 16) === "IHDR") {
    return { width: be32(head, 16), height: be32(head, 20) };
  }
  if (head.length >= 30 && ascii(head, 0, 4) === "RIFF" && ascii(head, 8, 12) === "WEBP") {
    const chunk = ascii(head, 12, 16);
    if (chunk === "VP8 " && head[23] === 0x9d && head[24] === 0x01 && head[25] === 0x2a) {
      return { width: le16(head, 26) & 0x3fff, height: le16(head, 28) & 0x3fff };
    }
    if (chunk === "VP8L" && head[20] === 0x2f) {
      const bits = (head[21] | (head[22] << 8) | (head[23] << 16) | (head[24] << 24)) >>> 0;
      return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
    }
    if (chunk === "VP8X") return { width: le24(head, 24) + 1, height: le24(head, 27) + 1 };
    return null;
  }
  if (head.length >= 4 && head[0] === 0xff && head[1] === 0xd8) return jpegSize(file);
  return null;
}

// The canvas size an image is decoded at: its longer side at most 2,400 pixels.
export function decodeSize(width, height) {
  const scale = Math.min(1, longestSide / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export async function readQRImage(file) {
  if (!file || typeof file.size !== "number" || file.size > maxFileBytes || !imageTypes.has(file.type)) {
    throw new Error(sentences.fileKind);
  }
  // A small file can declare a huge picture: its header is checked before decoding.
  const declared = await declaredSize(file);
  if (!declared || !declared.width || !declared.height) throw new Error(sentences.fileKind);
  if (declared.width * declared.height > maxPixels) throw new Error(sentences.tooLarge);
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error(sentences.noCode);
  }
  const canvas = document.createElement("canvas");
  let pixels = null;
  try {
    if (bitmap.width * bitmap.height > maxPixels) throw new Error(sentences.tooLarge);
    const size = decodeSize(bitmap.width, bitmap.height);
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0, size.width, size.height);
    pixels = context.getImageData(0, 0, size.width, size.height);
    const found = jsQR(pixels.data, size.width, size.height, { inversionAttempts: "attemptBoth" });
    if (!found || typeof found.data !== "string") throw new Error(sentences.noCode);
    return found.data;
  } finally {
    pixels?.data.fill(0);
    canvas.width = 0;
    canvas.height = 0;
    bitmap.close();
  }
}

// ---------------------------------------------------------------------------------------
// The import dialog

function element(tag, className, textContent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textContent !== undefined) node.textContent = textContent;
  return node;
}

function labelled(text, control) {
  const label = element("label", "", text);
  label.append(control);
  return label;
}

function secretField(placeholder = "") {
  const input = element("input");
  input.type = "password";
  input.autocomplete = "off";
  if (placeholder) input.placeholder = placeholder;
  return input;
}

const senderText = (identity) => (identity.name ? `${identity.name} · ${identity.email}` : identity.email);

export async function importThunderbird({ status = {}, onConnected = () => {}, toast = () => {} } = {}) {
  const askPassword = status?.configured !== true;
  const dialog = document.createElement("dialog");
  dialog.id = "thunderbird-import";
  dialog.className = "modal";
  dialog.setAttribute("aria-labelledby", "tb-title");
  dialog.innerHTML = `
    <div class="dialog-form">
      <div class="dialog-header">
        <h2 id="tb-title">Postfächer aus Thunderbird</h2>
        <button type="button" class="button quiet small" data-tb="close" aria-label="Import schließen">Schließen</button>
      </div>
      <p>Öffne in Thunderbird am Computer „Extras → Für Mobilgerät exportieren“. Wähle dort deine Postfächer und scanne anschließend alle angezeigten QR-Codes.</p>
      <p class="field-hint">Die Codes werden auf diesem Gerät gelesen. Erst nach deiner Bestätigung prüft Quiravelle die Mailverbindungen und speichert die Zugangsdaten verschlüsselt. Nachrichten, Kontakte und Kalender werden nicht über den QR-Code übertragen.</p>
      <div class="tb-actions">
        <button type="button" class="button" data-tb="choose">QR-Bild auswählen</button>
        <input type="file" id="tb-file" hidden accept="image/png,image/jpeg,image/webp">
        <button type="button" class="button quiet" data-tb="reset">Neu beginnen</button>
      </div>
      <p id="tb-progress" role="status" aria-live="polite">Noch kein Code eingelesen.</p>
      <p id="tb-error" class="form-error" role="alert"></p>
      <div id="tb-warnings"></div>
      <form id="tb-form" class="dialog-form-section" novalidate>
        <div id="tb-accounts" class="dialog-form-section"></div>
        ${
          askPassword
            ? '<label>App-Passwort zum Verschlüsseln<input name="masterPassword" type="password" minlength="8" placeholder="Mindestens 8 Zeichen" autocomplete="new-password"></label>'
            : ""
        }
        <div><button type="submit" id="tb-import" class="button primary" disabled>Ausgewählte Postfächer verbinden</button></div>
      </form>
    </div>`;
  document.body.append(dialog);
  const $ = (selector) => dialog.querySelector(selector);
  const progress = $("#tb-progress");
  const error = $("#tb-error");
  const warningsArea = $("#tb-warnings");
  const accountsArea = $("#tb-accounts");
  const form = $("#tb-form");
  const submit = $("#tb-import");
  const file = $("#tb-file");
  const masterField = form.elements.namedItem("masterPassword");

  const batch = new ThunderbirdExport();
  let known = new Set();
  let rows = [];
  let busy = false;
  let closed = false;

  function applyKnown(row) {
    const identity = row.account.identities[Number(row.sender.value)] ?? row.account.identities[0];
    const connected = known.has(identity.email.toLowerCase());
    row.note.hidden = !connected;
    row.take.checked = !connected && !row.imported;
    row.take.disabled = connected || row.imported;
  }

  function chooseIdentity(row) {
    const identity = row.account.identities[Number(row.sender.value)] ?? row.account.identities[0];
    row.server.textContent = `IMAP: ${identity.imapHost}:${identity.imapPort} · SMTP: ${identity.smtpHost}:${identity.smtpPort}`;
    row.password.value = identity.password;
    row.smtpPassword.value = identity.smtpPassword;
    applyKnown(row);
  }

  function buildRow(account) {
    const group = element("fieldset", "tb-account");
    group.append(element("legend", "", account.label));
    const take = element("input");
    take.type = "checkbox";
    take.checked = true;
    const takeLabel = element("label", "checkbox-label");
    takeLabel.append(take, "Dieses Postfach übernehmen");
    const sender = element("select");
    account.identities.forEach((identity, index) => {
      const option = element("option", "", senderText(identity));
      option.value = String(index);
      sender.append(option);
    });
    const server = element("p", "field-hint tb-server");
    const note = element("p", "field-hint tb-known", "Dieses Postfach ist bereits verbunden und wird nicht überschrieben.");
    const password = secretField();
    const smtpPassword = secretField("Leer: dasselbe Passwort wie IMAP");
    const result = element("p", "tb-result");
    result.setAttribute("role", "status");
    group.append(
      takeLabel,
      labelled("Absender", sender),
      server,
      note,
      labelled("Mail-Passwort", password),
      labelled("SMTP-Passwort (falls abweichend)", smtpPassword),
      result,
    );
    const row = { account, group, take, sender, server, note, password, smtpPassword, result, imported: false };
    sender.addEventListener("change", () => chooseIdentity(row));
    chooseIdentity(row);
    return row;
  }

  function redraw() {
    const parts = batch.ordered.length;
    if (!parts) progress.textContent = "Noch kein Code eingelesen.";
    else {
      progress.textContent = `${parts} von ${batch.total} QR-Codes eingelesen.${batch.complete ? " Bitte die Konten prüfen." : " Bitte den nächsten Code scannen."}`;
    }
    warningsArea.replaceChildren(...batch.warnings.map((warning) => element("p", "field-hint", warning)));
    for (const row of rows) {
      row.password.value = "";
      row.smtpPassword.value = "";
    }
    rows = batch.complete ? batch.accounts.map(buildRow) : [];
    accountsArea.replaceChildren(...rows.map((row) => row.group));
    submit.disabled = rows.length === 0;
    if (batch.complete && !rows.length) progress.textContent += " Keine unterstützten IMAP-Konten gefunden.";
  }

  function lock(locked) {
    for (const control of dialog.querySelectorAll("button, input, select")) control.disabled = locked;
    if (locked) return;
    for (const row of rows) {
      for (const control of [row.sender, row.password, row.smtpPassword]) control.disabled = row.imported;
      applyKnown(row);
    }
    submit.disabled = rows.length === 0;
  }

  async function chooseImage() {
    const chosen = file.files?.[0];
    file.value = "";
    if (!chosen || busy) return;
    try {
      const text = await readQRImage(chosen);
      if (closed || busy) return;
      const added = batch.add(text);
      error.textContent = "";
      if (added) redraw();
      else progress.textContent = "Dieser Code wurde bereits eingelesen.";
    } catch (failure) {
      if (!closed) error.textContent = failure?.message || sentences.noCode;
    }
  }

  async function connectRows() {
    if (busy || !batch.complete) return;
    const chosen = rows.filter((row) => !row.imported && row.take.checked && !row.take.disabled);
    if (!chosen.length) {
      error.textContent = "Bitte mindestens ein neues Postfach auswählen.";
      return;
    }
    const masterPassword = masterField ? masterField.value : "";
    if (masterField && masterPassword.length < 8) {
      error.textContent = "Bitte ein App-Passwort mit mindestens 8 Zeichen wählen.";
      return;
    }
    if (chosen.some((row) => row.password.value === "")) {
      error.textContent = "Bitte die fehlenden Mail-Passwörter ergänzen.";
      return;
    }
    error.textContent = "";
    busy = true;
    lock(true);
    let connected = 0;
    let last = null;
    try {
      for (const row of chosen) {
        const identity = row.account.identities[Number(row.sender.value)] ?? row.account.identities[0];
        const address = identity.email.toLowerCase();
        if (known.has(address)) {
          row.result.textContent = "Bereits verbunden.";
          continue;
        }
        row.result.textContent = "Verbindung wird geprüft …";
        const config = {
          name: identity.name,
          email: identity.email,
          username: identity.username,
          password: row.password.value,
          imapHost: identity.imapHost,
          imapPort: identity.imapPort,
          smtpHost: identity.smtpHost,
          smtpPort: identity.smtpPort,
          smtpUsername: identity.smtpUsername,
          smtpPassword: row.smtpPassword.value,
        };
        try {
          last = await invoke("account_connect", { config, masterPassword });
          known.add(address);
          row.imported = true;
          row.password.value = "";
          row.smtpPassword.value = "";
          row.result.textContent = "Verbunden.";
          connected += 1;
        } catch (failure) {
          row.result.textContent = failure.message;
        }
      }
    } finally {
      busy = false;
      if (!closed) lock(false);
    }
    if (connected && last) {
      Promise.resolve()
        .then(() => onConnected(last))
        .catch((failure) => toast(failure.message, true));
    }
    if (connected === chosen.length) {
      dialog.close();
      toast(`${connected} ${connected === 1 ? "Postfach" : "Postfächer"} aus Thunderbird verbunden.`);
    } else {
      error.textContent = `${connected} Postfächer verbunden. Bitte die Hinweise bei den übrigen Konten prüfen.`;
    }
  }

  $('[data-tb="choose"]').addEventListener("click", () => file.click());
  file.addEventListener("change", chooseImage);
  $('[data-tb="reset"]').addEventListener("click", () => {
    if (busy) return;
    batch.clear();
    error.textContent = "";
    redraw();
  });
  $('[data-tb="close"]').addEventListener("click", () => {
    if (!busy) dialog.close();
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    connectRows();
  });
  dialog.addEventListener("cancel", (event) => {
    if (busy) event.preventDefault();
  });
  dialog.addEventListener("close", () => {
    // The browser may close a modal dialog in spite of the cancelled Escape; while accounts
    // are being connected it stays.
    if (busy) {
      showModal(dialog);
      return;
    }
    closed = true;
    batch.clear();
    for (const row of rows) {
      row.password.value = "";
      row.smtpPassword.value = "";
    }
    rows = [];
    if (masterField) masterField.value = "";
    dialog.remove();
  });

  showModal(dialog);
  try {
    const answer = await invoke("account_list");
    const accounts = Array.isArray(answer?.accounts) ? answer.accounts : [];
    if (closed) return;
    known = new Set(accounts.map((account) => (typeof account?.email === "string" ? account.email.toLowerCase() : "")).filter(Boolean));
    for (const row of rows) applyKnown(row);
  } catch {
    // A first setup has no accounts yet.
  }
}
