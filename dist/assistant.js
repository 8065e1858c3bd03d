// The writing assistant's screens: the settings dialog (an own AI server or the cloud account's
// AI), the reader strip (short summary, a sent reply as writing example) and the composer box
// (reply in the user's style, revision of the draft by an instruction). Generated text reaches
// the draft only through the suggestion box.
import { invoke } from "./native.js";
import { icon } from "./icons.js";
import { escapeHtml, isObject, showModal } from "./shared.js";
import { formatMail } from "./formatting.js";
import { replySuggestion } from "./reply-suggestion.js";
import { managedGenerate } from "./managed-ai.js";

export const defaultBaseUrl = "https://api.openai.com/v1";
const defaultModel = "gpt-5-mini";
const failedText = "Die Aktion konnte nicht abgeschlossen werden.";
const aiOff = "KI-Funktionen sind ausgeschaltet.";
const setUpFirst = "Bitte richte den Schreibassistenten ein und starte die Aktion anschließend erneut.";
const managedChosen = "Die KI deines Quiravelle-Kontos ist für Schreibaktionen ausgewählt.";
const summarizeLabel = "Kurz zusammenfassen";

const strings = (value) => (Array.isArray(value) ? value.filter((entry) => typeof entry === "string") : []);
const messageOf = (failure) => (failure && failure.message) || failedText;
// Which message's strip each drawn reader card carries.
const readerOf = new WeakMap();

// Examples are edited as one text, separated by a line of three hyphens.
export function joinExamples(examples) {
  return strings(examples).join("\n\n---\n\n");
}

// A separator is a line end, white space, "---", white space holding a line end, up to its last
// line end. Found by hand: a pattern for it tried every line end of a long blank run again.
const whiteRun = /\s*/y;

function runEnd(text, from) {
  whiteRun.lastIndex = from;
  whiteRun.exec(text);
  return whiteRun.lastIndex;
}

export function splitExamples(text) {
  const source = String(text ?? "");
  const pieces = [];
  let start = 0;
  let lineEnd = source.indexOf("\n");
  while (lineEnd >= 0) {
    const dashes = runEnd(source, lineEnd + 1);
    if (source.startsWith("---", dashes)) {
      const after = runEnd(source, dashes + 3);
      const last = source.lastIndexOf("\n", after - 1);
      if (last >= dashes + 3) {
        pieces.push(source.slice(start, lineEnd));
        start = last + 1;
        lineEnd = source.indexOf("\n", start);
        continue;
      }
    }
    // Every line end up to `dashes` leads to the same run, so none of them starts a separator.
    lineEnd = source.indexOf("\n", dashes);
  }
  pieces.push(source.slice(start));
  return pieces.map((piece) => piece.trim()).filter((piece) => piece !== "");
}

// What the request carries of a message: subject, body and sender, nothing else.
function reducedMessage(message) {
  const source = isObject(message) ? message : {};
  return {
    subject: typeof source.subject === "string" ? source.subject : "",
    body: typeof source.body === "string" ? source.body : "",
    from: isObject(source.from) ? source.from : {},
  };
}

function dialogMarkup(status) {
  const chat = status.protocol === "chat-completions";
  return `
    <form id="ai-form" class="dialog-form ai-form">
      <div class="dialog-header">
        <h2 id="ai-title">Dein Schreibassistent</h2>
        <button type="button" id="ai-close" class="icon-button" aria-label="Schließen">${icon("close")}</button>
      </div>
      <div class="settings-box ai-source">
        <h3>KI deines Quiravelle-Kontos</h3>
        <p>Die KI deines Quiravelle-Kontos kann die Schreibaktionen ohne eigenen API-Schlüssel übernehmen. Ausgewählte Mailtexte und Entwürfe gehen nur beim Klick auf eine KI-Aktion an den KI-Dienst deines Kontos; in den Wissensspeicher wird nichts übernommen.</p>
        <label class="checkbox-label"><input type="checkbox" id="ai-managed"${status.managed ? " checked" : ""}>KI des Quiravelle-Kontos für Schreibaktionen verwenden</label>
      </div>
      <div class="info-box ai-intro">${icon("spark")}<div><strong>Hilft beim Schreiben. Klingt nach dir.</strong><p>Der Assistent fasst Mails zusammen und orientiert Antwortentwürfe an deinen ausgewählten Schreibbeispielen.</p></div></div>
      <label>KI-Schnittstelle
        <select name="protocol">
          <option value="responses"${chat ? "" : " selected"}>OpenAI Responses</option>
          <option value="chat-completions"${chat ? " selected" : ""}>OpenAI-kompatibel · Chat Completions</option>
        </select>
      </label>
      <label>API-Basisadresse
        <input name="baseUrl" type="url" required spellcheck="false" autocomplete="off" placeholder="https://ki.example.com/v1" value="${escapeHtml(status.baseUrl || defaultBaseUrl)}">
      </label>
      <p class="field-hint">Die Basisadresse enthält häufig /v1. Den Endpunkt /responses oder /chat/completions ergänzt Quiravelle. Lokale Server wie http://127.0.0.1:11434/v1 erreichst du in der installierten App.</p>
      <label class="checkbox-label"><input type="checkbox" name="anonymous"${status.anonymous ? " checked" : ""}>Ohne API-Schlüssel verwenden</label>
      <label>API-Schlüssel
        <input name="apiKey" type="password" autocomplete="off" placeholder="${status.configured ? "Beim gleichen Server: Schlüssel behalten" : "API-Schlüssel eingeben"}"${status.anonymous ? " disabled" : ""}>
      </label>
      <label>Modell
        <input name="model" required spellcheck="false" autocomplete="off" value="${escapeHtml(status.model)}">
      </label>
      ${
        status.configured
          ? ""
          : `<label>App-Passwort
        <input name="masterPassword" type="password" minlength="8" autocomplete="new-password" placeholder="Zum Verschlüsseln, falls noch kein Postfach eingerichtet">
      </label>`
      }
      <label>Eigene Antworten als Schreibbeispiele
        <textarea name="examples" rows="7" placeholder="Füge hier 3–5 typische Antworten von dir ein. Trenne die Beispiele jeweils durch eine Zeile mit ---.">${escapeHtml(joinExamples(status.examples))}</textarea>
      </label>
      <p class="field-hint">Im Ordner „Gesendet“ kannst du geöffnete Antworten auch direkt als Stilbeispiel übernehmen.</p>
      <p class="field-hint">Erst beim Klick auf eine KI-Aktion werden die aktuelle Mail und gegebenenfalls Entwurf, Änderungswunsch und Schreibbeispiele an deinen eingestellten KI-Server übermittelt. Anhänge werden nicht mitgeschickt. Nutzung und Datenverarbeitung richten sich nach deinem KI-Anbieter.</p>
      <p id="ai-error" class="form-error" role="alert"></p>
      <div class="dialog-footer">
        <button type="submit" class="button primary">Einstellungen speichern</button>
      </div>
    </form>`;
}

export class WritingAssistant {
  constructor({ toast, openComposer, dirty } = {}) {
    this.toast = toast ?? (() => {});
    this.openComposer = openComposer;
    this.dirty = dirty ?? (() => {});
  }

  async status() {
    const own = await invoke("ai_status");
    const preferences = await invoke("ai_preferences");
    const settings = isObject(own) ? own : {};
    const switches = isObject(preferences) ? preferences : {};
    const managed = switches.managed === true;
    return {
      configured: settings.configured === true,
      baseUrl: typeof settings.baseUrl === "string" && settings.baseUrl ? settings.baseUrl : defaultBaseUrl,
      protocol: settings.protocol === "chat-completions" ? "chat-completions" : "responses",
      anonymous: settings.anonymous === true,
      model: typeof settings.model === "string" ? settings.model : defaultModel,
      examples: managed ? strings(switches.managedExamples) : strings(settings.examples),
      managed,
      enabled: switches.enabled !== false,
    };
  }

  async configure() {
    let status;
    try {
      status = await this.status();
    } catch (failure) {
      this.toast(messageOf(failure), true);
      return;
    }
    const dialog = document.getElementById("ai-dialog");
    dialog.innerHTML = dialogMarkup(status);
    const form = dialog.querySelector("#ai-form");
    const field = (name) => form.elements.namedItem(name);
    const error = form.querySelector("#ai-error");
    const submit = form.querySelector('button[type="submit"]');
    const configured = () => window.dispatchEvent(new Event("assistant-configured"));

    field("anonymous").addEventListener("change", () => {
      const key = field("apiKey");
      key.disabled = field("anonymous").checked;
      if (key.disabled) key.value = "";
    });
    const managed = form.querySelector("#ai-managed");
    managed.addEventListener("change", async () => {
      const enabled = managed.checked;
      try {
        await invoke("ai_managed_set", { enabled });
        this.toast(enabled ? managedChosen : "Eigener KI-Server ausgewählt.");
        configured();
      } catch (failure) {
        managed.checked = !enabled;
        this.toast(messageOf(failure), true);
      }
    });
    form.querySelector("#ai-close").addEventListener("click", () => dialog.close());
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (submit.disabled) return;
      submit.disabled = true;
      error.textContent = "";
      const examples = splitExamples(field("examples").value);
      try {
        if (managed.checked) {
          await invoke("ai_managed_set", { enabled: true, examples });
          dialog.close();
          this.toast(managedChosen);
        } else {
          await invoke("ai_configure", {
            config: {
              apiKey: field("apiKey").value ?? "",
              model: field("model").value,
              examples,
              baseUrl: field("baseUrl").value,
              protocol: field("protocol").value,
              anonymous: field("anonymous").checked,
            },
            masterPassword: field("masterPassword")?.value ?? "",
          });
          dialog.close();
          this.toast("Schreibassistent eingerichtet.");
        }
        configured();
      } catch (failure) {
        error.textContent = messageOf(failure);
      } finally {
        submit.disabled = false;
      }
    });
    showModal(dialog);
  }

  async generate(mode, message, draft = "", instruction = "") {
    const status = await this.status();
    if (!status.enabled) throw new Error(aiOff);
    const reduced = reducedMessage(message);
    if (status.managed) return managedGenerate(mode, reduced, draft, instruction, status.examples ?? []);
    if (!status.configured) {
      this.configure().catch(() => {});
      throw new Error(setUpFirst);
    }
    const answer = await invoke("ai_request", { mode, message: reduced, draft, instruction });
    return typeof answer === "string" ? answer : "";
  }

  bindReader(message, sent = false) {
    const card = document.querySelector(".reader-card");
    if (!card) return;
    // The reader redraws its card whenever the page renders; a summary belongs to the message
    // on screen, not to one drawing of it, and is drawn again with each new card.
    if (this.reader?.message !== message) this.reader = { message, summary: null, running: false };
    const reader = this.reader;
    const strip = document.createElement("div");
    strip.className = "ai-strip";
    strip.innerHTML = `
      <button type="button" class="button quiet small" data-ai="summarize">${icon("spark")}<span></span></button>
      ${sent ? `<button type="button" class="button quiet small" data-ai="learn-style">${icon("plus")}<span>Als Stilbeispiel übernehmen</span></button>` : ""}`;
    card.querySelector(".reader-toolbar").after(strip);
    readerOf.set(card, reader);
    const shown = () => {
      const current = document.querySelector(".reader-card");
      return current && this.reader === reader && readerOf.get(current) === reader ? current : null;
    };
    const paint = () => {
      const current = shown();
      if (!current) return;
      const button = current.querySelector('[data-ai="summarize"]');
      if (button) {
        button.disabled = reader.running;
        button.querySelector("span").textContent = reader.running ? "Wird zusammengefasst …" : summarizeLabel;
      }
      if (reader.summary === null) return;
      let section = current.querySelector(".ai-summary");
      if (!section) {
        section = document.createElement("section");
        section.className = "ai-summary formatted-mail";
        section.setAttribute("aria-label", "KI-Zusammenfassung");
        current.querySelector(".message-body").before(section);
      }
      section.innerHTML = formatMail(reader.summary);
    };
    paint();

    strip.querySelector('[data-ai="summarize"]').addEventListener("click", async () => {
      if (reader.running || this.reader !== reader) return;
      reader.running = true;
      paint();
      try {
        const summary = await this.generate("summary", message);
        // An answer for a message that is no longer open belongs to nobody.
        if (this.reader === reader) reader.summary = summary;
      } catch (failure) {
        if (shown()) this.toast(messageOf(failure), true);
      } finally {
        reader.running = false;
        paint();
      }
    });
    strip.querySelector('[data-ai="learn-style"]')?.addEventListener("click", async (event) => {
      const button = event.currentTarget;
      button.disabled = true;
      try {
        await invoke("ai_add_example", { text: typeof message?.body === "string" ? message.body : "" });
        this.toast("Antwort als Schreibbeispiel gespeichert.");
      } catch (failure) {
        this.toast(messageOf(failure), true);
      } finally {
        button.disabled = false;
      }
    });
  }

  bindComposer(message, form, replying = false) {
    const body = form.querySelector(".compose-body");
    if (!body) return;
    const box = document.createElement("div");
    box.className = "ai-revise";
    box.innerHTML = `
      ${replying ? `<button type="button" class="button small" data-ai="ai-reply">${icon("spark")}Antwort in meinem Stil vorschlagen</button>` : ""}
      <label class="ai-revision">Entwurf überarbeiten
        <input name="revision" maxlength="5000" autocomplete="off" placeholder="Zum Beispiel: Kürzer und etwas lockerer.">
      </label>
      <button type="button" class="icon-button" data-ai="dictate" aria-label="Änderungswunsch diktieren" title="Änderungswunsch diktieren">${icon("mic")}</button>
      <button type="button" class="button small" data-ai="revise-draft">Überarbeiten</button>`;
    body.after(box);
    const revision = box.querySelector('[name="revision"]');
    const buttons = () => [...box.querySelectorAll("button")];
    let generating = false;
    let suggestion = null;

    const run = async (mode, instruction) => {
      if (generating) return;
      generating = true;
      for (const button of buttons()) button.disabled = true;
      suggestion ??= replySuggestion(form, { id: "ai", label: "KI-Vorschlag", dirty: this.dirty });
      suggestion.setStatus("Vorschlag wird erstellt …");
      try {
        const text = await this.generate(mode, message, body.value, instruction);
        if (suggestion.live()) suggestion.setText(text);
      } catch (failure) {
        if (suggestion.live()) suggestion.setStatus(messageOf(failure));
      } finally {
        generating = false;
        for (const button of buttons()) button.disabled = false;
      }
    };

    box.querySelector('[data-ai="ai-reply"]')?.addEventListener("click", () => run("reply", ""));
    const revise = () => {
      const instruction = revision.value.trim();
      if (!instruction) {
        revision.focus();
        return;
      }
      run("revise", instruction);
    };
    box.querySelector('[data-ai="revise-draft"]').addEventListener("click", revise);
    // Enter in the instruction revises; it must not send the mail.
    revision.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing) return;
      event.preventDefault();
      if (!generating) revise();
    });
    const dictate = box.querySelector('[data-ai="dictate"]');
    dictate.addEventListener("click", async () => {
      revision.focus();
      dictate.disabled = true;
      try {
        const answer = await invoke("dictate");
        const spoken = isObject(answer) && typeof answer.text === "string" ? answer.text : "";
        if (spoken) revision.value = revision.value ? `${revision.value} ${spoken}` : spoken;
      } catch (failure) {
        this.toast(messageOf(failure), true);
      } finally {
        dictate.disabled = generating;
      }
    });
  }
}
