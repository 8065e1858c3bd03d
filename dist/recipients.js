// The composer's recipient fields: splitting a field into its mailboxes, putting a chosen
// contact in, and the contact suggestions under "An" and "Cc".

// Parts of a field, split at "," and ";" outside double quotes and angle brackets.
export function recipientParts(text) {
  const value = String(text ?? "");
  const parts = [];
  let start = 0;
  let quoted = false;
  let angle = false;
  for (let i = 0; i < value.length; i += 1) {
    const char = value[i];
    if (quoted) {
      if (char === "\\") i += 1;
      else if (char === '"') quoted = false;
    } else if (angle) {
      if (char === ">") angle = false;
    } else if (char === '"') {
      quoted = true;
    } else if (char === "<") {
      angle = true;
    } else if (char === "," || char === ";") {
      parts.push({ start, end: i, text: value.slice(start, i) });
      start = i + 1;
    }
  }
  parts.push({ start, end: value.length, text: value.slice(start) });
  return parts;
}

export function recipientAt(text, cursor) {
  const parts = recipientParts(text);
  return parts.find((part) => part.end >= cursor) ?? parts[parts.length - 1];
}

export function recipientAddress(part) {
  const value = String(part ?? "");
  const open = value.indexOf("<");
  const close = open >= 0 ? value.indexOf(">", open + 1) : -1;
  return (close > open ? value.slice(open + 1, close) : value).trim().toLowerCase();
}

export function normalizeRecipients(text) {
  return recipientParts(text)
    .map((part) => part.text.trim())
    .filter(Boolean)
    .join(", ");
}

// A list of {name, address} as a field's text: each entry in the form a chosen contact takes.
export function mailboxText(list) {
  return (Array.isArray(list) ? list : [])
    .filter((entry) => entry && typeof entry === "object" && String(entry.address ?? "").trim())
    .map((entry) => mailbox(entry))
    .join(", ");
}

function mailbox(contact) {
  const address = String(contact?.address ?? "").trim();
  const name = String(contact?.name ?? "")
    .replace(/[\r\n\t]/g, " ")
    .trim();
  if (!name) return address;
  return `"${name.replace(/[\\"]/g, (char) => "\\" + char)}" <${address}>`;
}

// Replaces the part at the cursor by the contact's mailbox; the rest of the field stays.
export function insertRecipient(text, cursor, contact) {
  const value = String(text ?? "");
  const part = recipientAt(value, cursor);
  const before = value.slice(0, part.start);
  const inserted = (before !== "" && !/\s$/u.test(before) ? " " : "") + mailbox(contact);
  return { text: before + inserted + value.slice(part.end), cursor: before.length + inserted.length };
}

const lookupDelay = 300;
const leaveDelay = 150;
const cacheSize = 32;
const shownLimit = 8;

const searching = "Kontakte werden gesucht …";
const unreachable = "Kontakte gerade nicht erreichbar. Adresse direkt eingeben.";

// The status line under the suggestions.
export function suggestionStatus(answer, count) {
  if (count > 0) {
    if (answer?.partial === true) return "Aus einem begrenzten Teil deiner bisherigen Mails.";
    if (answer?.addressbook === true) return "Aus deinem Adressbuch und bisherigen Mails";
    return "Aus gesendeten und empfangenen Mails";
  }
  if (answer?.available === false) return "Kein durchsuchbarer Mailordner gefunden. Adresse direkt eingeben.";
  if (answer?.partial === true) return "Keine Treffer im geprüften Verlauf. Adresse direkt eingeben.";
  return "Keine passenden Kontakte. Adresse direkt eingeben.";
}

// The contacts worth offering: with an address, not yet in a field, each address once, at most 8.
export function suggestionsFrom(contacts, taken) {
  const seen = new Set(taken);
  const shown = [];
  for (const contact of Array.isArray(contacts) ? contacts : []) {
    if (!contact || typeof contact !== "object") continue;
    const address = String(contact.address ?? "").trim();
    const key = address.toLowerCase();
    if (!address || seen.has(key)) continue;
    seen.add(key);
    shown.push({ name: String(contact.name ?? ""), address });
    if (shown.length === shownLimit) break;
  }
  return shown;
}

// The text looked up for the part at the cursor, or null when no lookup is due.
export function lookupQuery(text, cursor) {
  const query = recipientAt(text, cursor).text.trim().replace(/^"/, "");
  if (query.length < 2 || query.length > 100 || /[<>\r\n]/.test(query)) return null;
  return query;
}

let listCounter = 0;

export function bindRecipients(form, currentProvider) {
  const cache = new Map();
  const fields = [];
  let disposed = false;
  let requestId = 0;
  let timer = null;
  let leaveTimer = null;
  let running = false;
  let waiting = null;
  let open = null; // {field, items, selected}

  const cacheKey = (provider, query) => {
    const account = provider?.account ?? {};
    return `${String(account.id ?? "") || String(account.email ?? "")}\n${query.toLowerCase()}`;
  };

  const hide = () => {
    if (open) {
      open.field.list.hidden = true;
      open.field.list.replaceChildren();
      open.field.status.hidden = true;
      open.field.status.textContent = "";
      open.field.input.setAttribute("aria-expanded", "false");
      open.field.input.removeAttribute("aria-activedescendant");
    }
    open = null;
  };

  const show = (field, items, status) => {
    hide();
    open = { field, items, selected: items.length ? 0 : -1 };
    field.list.replaceChildren(
      ...items.map((contact, index) => {
        const option = document.createElement("li");
        option.id = `${field.list.id}-${index}`;
        option.setAttribute("role", "option");
        option.className = "suggestion";
        const name = document.createElement("span");
        name.className = "suggestion-name";
        name.textContent = contact.name || contact.address;
        option.append(name);
        if (contact.name) {
          const address = document.createElement("span");
          address.className = "suggestion-address";
          address.textContent = contact.address;
          option.append(address);
        }
        // A mouse or pen press keeps the focus in the field; a touch may move it (the click
        // still inserts, and leaving waits for it).
        let touch = false;
        option.addEventListener("pointerdown", (event) => {
          touch = event.pointerType === "touch";
        });
        option.addEventListener("mousedown", (event) => {
          if (!touch) event.preventDefault();
        });
        option.addEventListener("click", () => insert(field, contact));
        return option;
      }),
    );
    field.list.hidden = items.length === 0;
    field.status.textContent = status;
    field.status.hidden = false;
    field.input.setAttribute("aria-expanded", items.length ? "true" : "false");
    mark();
  };

  const mark = () => {
    if (!open) return;
    [...open.field.list.children].forEach((option, index) => {
      option.setAttribute("aria-selected", index === open.selected ? "true" : "false");
      option.classList.toggle("selected", index === open.selected);
    });
    if (open.selected >= 0) open.field.input.setAttribute("aria-activedescendant", `${open.field.list.id}-${open.selected}`);
  };

  // Addresses of both fields, without the part being edited.
  const takenAddresses = (request) => {
    const taken = new Set();
    for (const field of fields) {
      const text = field === request.field ? request.text : field.input.value;
      const edited = field === request.field ? recipientAt(text, request.cursor) : null;
      for (const part of recipientParts(text)) {
        if (edited && part.start === edited.start) continue;
        const address = recipientAddress(part.text);
        if (address) taken.add(address);
      }
    }
    return taken;
  };

  const current = (request) =>
    !disposed &&
    request.id === requestId &&
    request.field.input.isConnected &&
    document.activeElement === request.field.input &&
    request.field.input.value === request.text &&
    request.field.input.selectionStart === request.cursor &&
    currentProvider() === request.provider;

  const lookup = async (request) => {
    running = true;
    try {
      const key = cacheKey(request.provider, request.query);
      let answer = cache.get(key);
      if (!answer) {
        answer = await request.provider.contacts(request.query);
        cache.set(key, answer);
        if (cache.size > cacheSize) cache.delete(cache.keys().next().value);
      }
      if (!current(request)) return;
      const items = suggestionsFrom(answer?.contacts, takenAddresses(request));
      show(request.field, items, suggestionStatus(answer, items.length));
    } catch {
      if (current(request)) show(request.field, [], unreachable);
    } finally {
      running = false;
      const next = waiting;
      waiting = null;
      if (next && !disposed) begin(next);
    }
  };

  const begin = (request) => {
    if (!current(request)) return;
    if (running) {
      waiting = request;
      return;
    }
    show(request.field, [], searching);
    lookup(request);
  };

  const schedule = (field) => {
    if (disposed) return;
    hide();
    if (timer !== null) clearTimeout(timer);
    timer = null;
    requestId += 1;
    const text = field.input.value;
    const cursor = field.input.selectionStart ?? text.length;
    const query = lookupQuery(text, cursor);
    const provider = currentProvider();
    if (query === null || !provider || typeof provider.contacts !== "function") return;
    const request = { id: requestId, field, text, cursor, query, provider };
    timer = setTimeout(() => {
      timer = null;
      begin(request);
    }, lookupDelay);
  };

  function insert(field, contact) {
    const input = field.input;
    const result = insertRecipient(input.value, input.selectionStart ?? input.value.length, contact);
    hide();
    input.value = result.text;
    input.focus();
    input.setSelectionRange(result.cursor, result.cursor);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }

  const onKey = (field, event) => {
    if (event.key === "Enter") event.preventDefault();
    if (!open || open.field !== field || event.isComposing) return;
    const count = open.items.length;
    switch (event.key) {
      case "ArrowDown":
      case "ArrowUp":
        if (!count) return;
        event.preventDefault();
        open.selected = (open.selected + (event.key === "ArrowDown" ? 1 : count - 1)) % count;
        mark();
        break;
      case "Enter":
        if (open.selected >= 0) insert(field, open.items[open.selected]);
        break;
      case "Escape":
        // Closes the list, not the composer.
        event.preventDefault();
        event.stopPropagation();
        hide();
        break;
      case "Tab":
      case "ArrowLeft":
      case "ArrowRight":
      case "Home":
      case "End":
        hide();
        break;
      default:
    }
  };

  const onLeave = () => {
    if (leaveTimer !== null) clearTimeout(leaveTimer);
    leaveTimer = setTimeout(() => {
      leaveTimer = null;
      if (!fields.some((field) => document.activeElement === field.input)) hide();
    }, leaveDelay);
  };

  for (const [name, label] of [
    ["to", "An"],
    ["cc", "Cc"],
  ]) {
    const input = form.elements.namedItem(name);
    if (!input) continue;
    listCounter += 1;
    const list = document.createElement("ul");
    list.id = `recipient-suggestions-${listCounter}`;
    list.className = "recipient-suggestions";
    list.setAttribute("role", "listbox");
    list.setAttribute("aria-label", `Kontaktvorschläge für ${label}`);
    list.hidden = true;
    const status = document.createElement("p");
    status.className = "suggestion-status field-hint";
    status.setAttribute("role", "status");
    status.hidden = true;
    input.setAttribute("role", "combobox");
    input.setAttribute("aria-autocomplete", "list");
    input.setAttribute("aria-expanded", "false");
    input.setAttribute("aria-controls", list.id);
    // Below the field's label, so a press on a suggestion never counts as a click on the field,
    // and laid over the fields that follow instead of pushing them down while the user reaches
    // for them.
    const box = input.closest("label") ?? input;
    const holder = document.createElement("div");
    holder.className = "recipient-field";
    box.replaceWith(holder);
    const popup = document.createElement("div");
    popup.className = "recipient-popup";
    popup.append(list, status);
    holder.append(box, popup);
    const field = { input, list, status };
    fields.push(field);
    input.addEventListener("input", (event) => {
      if (!event.isComposing) schedule(field);
    });
    input.addEventListener("compositionend", () => schedule(field));
    input.addEventListener("focus", () => schedule(field));
    input.addEventListener("click", () => schedule(field));
    input.addEventListener("keydown", (event) => onKey(field, event));
    input.addEventListener("blur", onLeave);
  }

  const synchronized = () => {
    hide();
    cache.clear();
  };
  window.addEventListener("profile-synchronized", synchronized);

  return {
    hide,
    reset() {
      disposed = true;
      requestId += 1;
      waiting = null;
      if (timer !== null) clearTimeout(timer);
      if (leaveTimer !== null) clearTimeout(leaveTimer);
      timer = leaveTimer = null;
      hide();
      cache.clear();
      window.removeEventListener("profile-synchronized", synchronized);
    },
  };
}
