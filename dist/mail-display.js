// How the reader shows a message body: text or rendered HTML, external images, links and
// the sender disclosure, decided by the display settings and whether the sender is known;
// and the display settings form.
//
// renderMessageBody(host, message, options) fills `host` with the body for the reader card:
// the text body (current text and folded quoted history), and for a message with an HTML body
// the display controls and the HTML view. The sender disclosure goes into the card's empty
// `.reader-disclosure`, else in front of the body unless the card already holds one. Options:
//   account        the provider's account entry; its `email` counts as an own address
//   ownAddresses   further own addresses (every connected account)
//   toast(text, error)  for notices; defaults to the page's toast
//   renderText(el) renders the text body into `el` (default: current text and quoted history)
//   card           the card element (default: the closest `.reader-card`, else host's parent)
//   disclosure     false: never add a disclosure here
// Everything else (settings, known senders, contacts) comes from this module's own state.
import * as conversation from "./conversation.js";
import {
  mailDisplayPreferencesReady,
  parseKnownSenders,
  readMailDisplayPreferences,
} from "./mail-display-preferences.js";
import { clearMailHtml, renderMailHtml } from "./mail-html.js";
import { invoke } from "./native.js";
import { saveProfilePreferences } from "./profile-preferences.js";
import { escapeHtml } from "./shared.js";

const emptyBody = "Diese Nachricht enthält keinen darstellbaren Text.";
const tooComplex = "Die HTML-Version dieser Mail ist zu umfangreich und wird deshalb nur als Text angezeigt.";

// Per message record: the user's choice {mode, images} and whether the disclosure is open.
let choices = new WeakMap();
let disclosures = new WeakMap();
const knownContacts = new WeakMap(); // message record -> promise, then set of contact addresses
let current = null; // the most recently bound view

window.addEventListener("mail-display-changed", (event) => {
  if (event.detail?.initial !== true) {
    choices = new WeakMap();
    disclosures = new WeakMap();
  }
  current?.update();
});

function fallbackToast(text, error = false) {
  import("./app.js").then((app) => app.toast?.(text, error)).catch(() => {});
}

const normal = (value) => String(value ?? "").trim().toLowerCase();

function entries(value) {
  if (Array.isArray(value)) return value.filter((entry) => entry && typeof entry === "object");
  return value && typeof value === "object" ? [value] : [];
}

function addressLine(value) {
  return entries(value)
    .map((entry) => {
      const name = String(entry.name ?? "").trim();
      const address = String(entry.address ?? "").trim();
      if (name && address) return `${name} <${address}>`;
      return address || name;
    })
    .filter(Boolean)
    .join(", ");
}

export function senderDisclosure(message) {
  const rows = [["Von", addressLine(message?.from) || "Unbekannter Absender"]];
  for (const [label, value] of [
    ["An", addressLine(message?.to)],
    ["Cc", addressLine(message?.cc)],
    ["Antwort an", addressLine(message?.replyTo)],
    ["Postfach", String(message?.accountEmail ?? "").trim()],
  ]) {
    if (value) rows.push([label, value]);
  }
  const open = message && disclosures.has(message) ? disclosures.get(message) : readMailDisplayPreferences().mailSenderDetails;
  return `<details class="sender-disclosure"${open ? " open" : ""}><summary>Absender &amp; Empfänger</summary><dl>${rows
    .map(([label, value]) => `<dt>${escapeHtml(label)}</dt><dd>${escapeHtml(value)}</dd>`)
    .join("")}</dl></details>`;
}

function bindDisclosure(message, root) {
  for (const section of root.querySelectorAll("details.sender-disclosure")) {
    if (section.dataset.bound) continue;
    section.dataset.bound = "true";
    section.addEventListener("toggle", () => disclosures.set(message, section.open));
  }
}

async function contactAddresses() {
  try {
    const answer = await invoke("app_request", { operation: "addressbook", payload: { operation: "list", payload: {} } });
    const list = Array.isArray(answer) ? answer : Array.isArray(answer?.contacts) ? answer.contacts : [];
    return new Set(list.map((contact) => normal(contact?.email)).filter(Boolean));
  } catch {
    return new Set(); // an unreachable address book counts as empty
  }
}

function controlsMarkup() {
  return `<div class="mail-display-controls">
    <div class="mail-display-choice" role="group" aria-label="Diese Mail anzeigen">
      <span class="mail-display-label">Diese Mail anzeigen</span>
      <button type="button" class="button small quiet" data-mail-mode="text">Nur Text</button>
      <button type="button" class="button small quiet" data-mail-mode="html">HTML gerendert</button>
    </div>
    <p class="mail-display-note field-hint"></p>
    <button type="button" class="button small quiet mail-display-images" hidden></button>
  </div>`;
}

function noteText(mode, images, links, ready, known) {
  if (mode === "html") {
    const base = images
      ? "Externe Bilder sind freigegeben; dadurch können auch Tracking-Pixel geladen werden."
      : "Externe Bilder und Tracking-Pixel werden nicht geladen.";
    return links ? base : base + " Links sind deaktiviert.";
  }
  if (ready && !known) return "Unbekannter Absender · Textansicht. HTML kannst du für diese Mail einschalten.";
  return "HTML-Version vorhanden. Links sind in der Textansicht nicht aktiv.";
}

// Binds the disclosure and, for a message with an HTML body, the display controls. `root`
// holds the card (default: the document); the text body is its first `.reader-text`.
export function bindMailDisplay(message, { ownAddresses = [], toast = fallbackToast, root = document, textBody } = {}) {
  bindDisclosure(message, root);
  const html = message?.bodyHtml;
  if (typeof html !== "string" || !html.trim()) return;
  textBody ??= root.querySelector(".reader-text-body, .reader-text");
  if (!textBody) return;
  const holder = document.createElement("div");
  holder.innerHTML = controlsMarkup();
  const controls = holder.firstElementChild;
  textBody.before(controls);
  const container = document.createElement("div");
  container.className = "mail-html-view";
  container.hidden = true;
  textBody.after(container);
  const note = controls.querySelector(".mail-display-note");
  const imageButton = controls.querySelector(".mail-display-images");
  const own = new Set((Array.isArray(ownAddresses) ? ownAddresses : []).map(normal).filter(Boolean));

  // The reader renders its card again on many changes; the answer belongs to the message.
  let contacts = knownContacts.get(message); // undefined until asked, then a promise, then a set
  let rendered = null; // "images|links" of what the HTML view holds
  let hasRemote = false;
  let refused = false; // markup too large or too deeply nested to parse
  let waitingForContacts = false;
  let connected = false;
  let waits = 0;

  const classify = (prefs) => {
    const address = normal(message.from?.address);
    if (address && prefs.mailKnownSenders.some((entry) => normal(entry) === address)) return { ready: true, known: true };
    if (address && prefs.mailKnownOwn && own.has(address)) return { ready: true, known: true };
    if (!address || !prefs.mailKnownContacts) return { ready: true, known: false };
    if (contacts instanceof Set) return { ready: true, known: contacts.has(address) };
    if (contacts === undefined) {
      contacts = contactAddresses().then((found) => {
        knownContacts.set(message, found);
        return found;
      });
      knownContacts.set(message, contacts);
    }
    if (!waitingForContacts) {
      waitingForContacts = true;
      contacts.then((found) => {
        contacts = found;
        view.update();
      });
    }
    return { ready: false, known: false };
  };

  const view = {
    update() {
      if (controls.isConnected) connected = true;
      else if (connected) return; // the reader left the page
      else {
        // Not in the document yet: the reader inserts the card right after this call.
        if (waits++ < 120) requestAnimationFrame(() => view.update());
        return;
      }
      const prefs = readMailDisplayPreferences();
      const { ready: classified, known } = classify(prefs);
      const ready = classified && mailDisplayPreferencesReady();
      const choice = choices.get(message) ?? {};
      const mode = choice.mode ?? (ready ? (known ? prefs.mailDisplay : prefs.mailUnknownDisplay) : "text");
      const images =
        typeof choice.images === "boolean"
          ? choice.images
          : ready && (prefs.mailRemoteImages === "always" || (prefs.mailRemoteImages === "known" && known));
      const links = prefs.mailHtmlLinks;
      for (const button of controls.querySelectorAll("[data-mail-mode]")) {
        const active = button.dataset.mailMode === mode;
        button.classList.toggle("active", active);
        button.setAttribute("aria-pressed", String(active));
      }
      note.textContent = noteText(mode, images, links, ready, known);
      if (mode === "html") {
        const key = `${images}|${links}`;
        if (rendered !== key) {
          const shadow = renderMailHtml(container, html, {
            remoteImages: images,
            links,
            onLink: (url) => invoke("open_external", { url }).catch((failure) => toast(failure.message, true)),
          });
          rendered = key;
          hasRemote = shadow.mailHtmlReport?.remoteImages === true;
          refused = shadow.mailHtmlReport?.refused === true;
        }
      } else if (rendered !== null) {
        clearMailHtml(container);
        rendered = null;
      }
      if (refused && rendered !== null) {
        clearMailHtml(container);
        note.textContent = tooComplex;
      }
      const showHtml = mode === "html" && !refused;
      textBody.hidden = showHtml;
      container.hidden = !showHtml;
      imageButton.hidden = !(showHtml && hasRemote);
      imageButton.textContent = images ? "Externe Bilder blockieren" : "Externe Bilder für diese Mail laden";
      imageButton.dataset.images = String(images);
    },
  };

  controls.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button) return;
    const choice = { ...(choices.get(message) ?? {}) };
    if (button.dataset.mailMode) choice.mode = button.dataset.mailMode;
    else if (button === imageButton) choice.images = button.dataset.images !== "true";
    else return;
    choices.set(message, choice);
    view.update();
  });
  current = view;
  view.update();
}

// The current text and, folded, the quoted history (the same rendering as the reader's own).
function renderText(host, message) {
  const body = typeof message?.body === "string" ? message.body : "";
  const split =
    typeof conversation.splitQuotedText === "function" ? conversation.splitQuotedText(body) : { text: body, quoted: "" };
  const text = document.createElement("div");
  text.className = "reader-text";
  text.textContent = String(split?.text ?? "").trim() ? split.text : emptyBody;
  host.replaceChildren(text);
  const quoted = typeof split?.quoted === "string" ? split.quoted : "";
  // quotedHistory escapes the quoted text into its folded section.
  if (quoted && typeof conversation.quotedHistory === "function") host.insertAdjacentHTML("beforeend", conversation.quotedHistory(quoted));
}

export function renderMessageBody(host, message, options = {}) {
  host.replaceChildren();
  const card = options.card ?? host.closest(".reader-card") ?? host.parentElement ?? host;
  if (options.disclosure !== false) {
    const slot = card.querySelector(".reader-disclosure");
    if (slot && !slot.firstElementChild) slot.innerHTML = senderDisclosure(message);
    else if (!slot && !card.querySelector("details.sender-disclosure")) {
      host.insertAdjacentHTML("afterbegin", senderDisclosure(message));
    }
  }
  const textBody = document.createElement("div");
  textBody.className = "reader-text-body";
  host.append(textBody);
  if (typeof options.renderText === "function") options.renderText(textBody);
  else renderText(textBody, message);
  const ownAddresses = [
    ...(Array.isArray(options.ownAddresses) ? options.ownAddresses : []),
    ...(options.account?.email ? [options.account.email] : []),
  ];
  bindDisclosure(message, card);
  bindMailDisplay(message, { ownAddresses, toast: options.toast ?? fallbackToast, root: host, textBody });
}

// ---------------------------------------------------------------------------------------
// Settings form

const sendersFailure = "Bitte höchstens 200 gültige E-Mail-Adressen eintragen.";

const option = (value, label, selected) =>
  `<option value="${value}"${value === selected ? " selected" : ""}>${escapeHtml(label)}</option>`;

const checkbox = (name, label, checked) =>
  `<label class="checkbox-label"><input type="checkbox" name="${name}"${checked ? " checked" : ""}>${escapeHtml(label)}</label>`;

export function mailDisplaySettings(container, toast = fallbackToast) {
  const prefs = readMailDisplayPreferences();
  const displayChoices = (selected) => option("text", "Nur Text", selected) + option("html", "HTML gerendert", selected);
  const section = document.createElement("section");
  section.className = "settings-extra mail-display-settings";
  section.innerHTML = `
    <form class="mail-display-form" novalidate>
      <div class="form-columns">
        <label>Bekannte Absender anzeigen<select name="mailDisplay">${displayChoices(prefs.mailDisplay)}</select></label>
        <label>Unbekannte Absender anzeigen<select name="mailUnknownDisplay">${displayChoices(prefs.mailUnknownDisplay)}</select></label>
      </div>
      <p class="field-hint">Ohne HTML-Version bleibt die Mail in der Textansicht. Die Darstellung lässt sich in jeder Mail einzeln umschalten.</p>
      <label>Externe Bilder in HTML-Mails<select name="mailRemoteImages">${
        option("never", "Blockieren (manuell laden)", prefs.mailRemoteImages) +
        option("known", "Nur bei bekannten Absendern", prefs.mailRemoteImages) +
        option("always", "Bei allen Absendern laden", prefs.mailRemoteImages)
      }</select></label>
      <p class="field-hint">Externe Bilder können Tracking-Pixel enthalten und dem Absender das Öffnen der Mail melden. Es werden nur externe HTTPS-Bilder geladen. In der Textansicht werden keine Bilder geladen.</p>
      ${checkbox("mailHtmlLinks", "Links in HTML-Mails anklickbar machen", prefs.mailHtmlLinks)}
      ${checkbox("mailSenderDetails", "Absender & Empfänger standardmäßig aufklappen", prefs.mailSenderDetails)}
      <details class="mail-known-senders">
        <summary>Welche Absender gelten als bekannt?</summary>
        ${checkbox("mailKnownContacts", "Gespeicherte Kontakte", prefs.mailKnownContacts)}
        ${checkbox("mailKnownOwn", "Eigene verbundene Mailadressen", prefs.mailKnownOwn)}
        <label>Weitere bekannte Absender<textarea name="mailKnownSenders" rows="4" spellcheck="false" placeholder="eine Adresse pro Zeile"></textarea></label>
        <p class="field-hint">Vollständige E-Mail-Adressen, getrennt durch Zeilenumbrüche, Kommas oder Semikolons; höchstens 200. Die Zuordnung verwendet die Absenderadresse der Mail, nicht ihren Anzeigenamen.</p>
      </details>
      <p class="field-hint">Skripte, Formulare und eingebettete Webseiten bleiben gesperrt.</p>
      <p class="form-error" role="alert" hidden></p>
      <button type="submit" class="button primary">Mailanzeige speichern</button>
    </form>`;
  const form = section.querySelector("form");
  form.elements.mailKnownSenders.value = prefs.mailKnownSenders.join("\n");
  const error = section.querySelector(".form-error");
  const button = form.querySelector('button[type="submit"]');
  const showError = (text) => {
    error.textContent = text;
    error.hidden = !text;
  };
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (button.disabled) return;
    showError("");
    const senders = parseKnownSenders(form.elements.mailKnownSenders.value);
    if (senders === null) {
      showError(sendersFailure);
      return;
    }
    const patch = {
      mailDisplay: form.elements.mailDisplay.value,
      mailUnknownDisplay: form.elements.mailUnknownDisplay.value,
      mailRemoteImages: form.elements.mailRemoteImages.value,
      mailHtmlLinks: form.elements.mailHtmlLinks.checked,
      mailSenderDetails: form.elements.mailSenderDetails.checked,
      mailKnownContacts: form.elements.mailKnownContacts.checked,
      mailKnownOwn: form.elements.mailKnownOwn.checked,
      mailKnownSenders: senders,
    };
    button.disabled = true;
    try {
      await saveProfilePreferences(patch);
      form.elements.mailKnownSenders.value = senders.join("\n");
      toast("Mailanzeige gespeichert.");
    } catch (failure) {
      showError(failure?.message || "Die Aktion konnte nicht abgeschlossen werden.");
    } finally {
      button.disabled = false;
    }
  });
  container.append(section);
  return section;
}
