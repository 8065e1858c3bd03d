// The address book dialog: searching, adding, editing and deleting saved contacts, and
// importing a contact file. The contacts live in the vault; every change goes through the
// core's address book operation, which answers the whole list after it.
import { appRequest } from "./settings-extra.js";
import { parseContacts } from "./contact-import.js";
import { icon } from "./icons.js";
import { showModal } from "./shared.js";

const maxFileBytes = 5000000;
const shownAtMost = 100;

function request(operation, payload = {}) {
  return appRequest("addressbook", { operation, payload });
}

function listOf(answer) {
  return Array.isArray(answer) ? answer.filter((entry) => entry !== null && typeof entry === "object") : [];
}

const textOf = (value) => (typeof value === "string" ? value : "");

function element(tag, className, textContent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textContent !== undefined) node.textContent = textContent;
  return node;
}

export async function openAddressbook(toast) {
  const dialog = document.createElement("dialog");
  dialog.className = "addressbook-dialog";
  dialog.setAttribute("aria-labelledby", "addressbook-title");
  dialog.innerHTML = `
    <div class="dialog-form">
      <div class="dialog-header">
        <h2 id="addressbook-title">Adressbuch</h2>
        <button type="button" class="icon-button" data-addressbook="close" aria-label="Adressbuch schließen">${icon("close")}</button>
      </div>
      <input type="search" class="addressbook-search" placeholder="Kontakte suchen" aria-label="Kontakte suchen" autocomplete="off">
      <div class="addressbook-actions">
        <button type="button" class="button" data-addressbook="add">${icon("plus")}Kontakt hinzufügen</button>
        <button type="button" class="button" data-addressbook="import">Kontakte importieren</button>
        <input type="file" class="addressbook-file" hidden accept=".csv,.vcf,.vcard,.json,text/csv,text/vcard,application/json">
      </div>
      <p class="field-hint">CSV, vCard oder JSON. Bereits vorhandene E-Mail-Adressen werden übersprungen.</p>
      <ul class="addressbook-list" aria-label="Kontakte"></ul>
      <div class="addressbook-editor" hidden></div>
      <p class="form-error" role="alert"></p>
    </div>`;
  document.body.append(dialog);
  const search = dialog.querySelector(".addressbook-search");
  const list = dialog.querySelector(".addressbook-list");
  const editor = dialog.querySelector(".addressbook-editor");
  const error = dialog.querySelector(".form-error");
  const file = dialog.querySelector(".addressbook-file");
  const importButton = dialog.querySelector('[data-addressbook="import"]');
  const addButton = dialog.querySelector('[data-addressbook="add"]');
  let contacts = [];
  let closed = false;

  function drawList() {
    const query = search.value.toLowerCase();
    const matches = contacts
      .filter((entry) => `${textOf(entry.name)} ${textOf(entry.email)}`.toLowerCase().includes(query))
      .slice(0, shownAtMost);
    if (!matches.length) {
      list.replaceChildren(element("li", "empty-state", "Noch keine passenden Kontakte."));
      return;
    }
    list.replaceChildren(
      ...matches.map((entry) => {
        const item = element("li");
        const button = element("button", "addressbook-contact");
        button.type = "button";
        button.append(element("strong", "", textOf(entry.name) || textOf(entry.email)), element("span", "", textOf(entry.email)));
        button.addEventListener("click", () => openEditor(entry));
        item.append(button);
        return item;
      }),
    );
  }

  function closeEditor() {
    editor.hidden = true;
    editor.replaceChildren();
  }

  function openEditor(entry) {
    const known = entry !== null && contacts.some((item) => item.id === entry.id);
    const id = known ? entry.id : crypto.randomUUID();
    editor.hidden = false;
    editor.innerHTML = `
      <form class="addressbook-form dialog-form-section">
        <h3></h3>
        <label>Name<input name="name" maxlength="300" autocomplete="off"></label>
        <label>E-Mail-Adresse<input name="email" type="email" required autocomplete="off"></label>
        <label>Telefon<input name="phone" maxlength="100" autocomplete="off"></label>
        <label>Notizen<textarea name="notes" maxlength="10000" rows="3"></textarea></label>
        <div class="dialog-footer">
          <button type="submit" class="button primary">Kontakt speichern</button>
          ${known ? '<button type="button" class="button danger-text" data-addressbook="delete">Kontakt löschen</button>' : ""}
        </div>
      </form>`;
    const form = editor.querySelector("form");
    form.querySelector("h3").textContent = known ? "Kontakt bearbeiten" : "Neuer Kontakt";
    for (const name of ["name", "email", "phone", "notes"]) form.elements.namedItem(name).value = known ? textOf(entry[name]) : "";
    const buttons = () => form.querySelectorAll("button");
    const run = async (operation, payload, notice) => {
      for (const button of buttons()) button.disabled = true;
      try {
        const answer = await request(operation, payload);
        if (closed) return;
        contacts = listOf(answer);
        error.textContent = "";
        closeEditor();
        drawList();
        toast(notice);
      } catch (failure) {
        if (!closed) error.textContent = failure.message;
      } finally {
        for (const button of buttons()) button.disabled = false;
      }
    };
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const value = (name) => form.elements.namedItem(name).value;
      run("save", { contact: { id, name: value("name"), email: value("email"), phone: value("phone"), notes: value("notes") } }, "Kontakt gespeichert.");
    });
    form.querySelector('[data-addressbook="delete"]')?.addEventListener("click", () => run("delete", { id }, "Kontakt gelöscht."));
    form.elements.namedItem("name").focus();
  }

  async function importFile(chosen) {
    if (chosen.size > maxFileBytes) {
      error.textContent = "Die Datei überschreitet 5 MB.";
      return;
    }
    importButton.disabled = true;
    addButton.disabled = true;
    try {
      const parsed = parseContacts(await chosen.text());
      const before = contacts.length;
      const answer = await request("import", { contacts: parsed });
      if (closed) return;
      contacts = listOf(answer);
      error.textContent = "";
      drawList();
      const added = contacts.length - before;
      toast(`${added.toLocaleString("de-DE")} ${added === 1 ? "Kontakt" : "Kontakte"} importiert.`);
    } catch (failure) {
      if (!closed) error.textContent = failure.message;
    } finally {
      importButton.disabled = false;
      addButton.disabled = false;
    }
  }

  search.addEventListener("input", drawList);
  addButton.addEventListener("click", () => openEditor(null));
  importButton.addEventListener("click", () => file.click());
  file.addEventListener("change", () => {
    const chosen = file.files?.[0];
    file.value = "";
    if (chosen) importFile(chosen);
  });
  dialog.querySelector('[data-addressbook="close"]').addEventListener("click", () => dialog.close());
  dialog.addEventListener(
    "close",
    () => {
      closed = true;
      dialog.remove();
    },
    { once: true },
  );

  drawList();
  showModal(dialog);
  search.focus();
  try {
    const answer = await request("list");
    if (closed) return;
    contacts = listOf(answer);
  } catch (failure) {
    if (!closed) error.textContent = failure.message;
  }
  if (!closed) drawList();
}
