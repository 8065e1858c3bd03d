// Reading a contact file (a JSON list, vCard 3.0/4.0 or CSV) into contacts for the address
// book. The file is refused as a whole on the first fault, so nothing half-read is imported.

export const maxFileCharacters = 5000000;
const maxEntries = 10000;

const sentences = Object.freeze({
  tooLarge: "Kontaktdatei ist zu groß (höchstens 5 MB).",
  tooMany: "Bitte höchstens 10.000 Kontakte importieren.",
  badFile: "Ungültige Kontaktdatei.",
  badAddress: "Ungültige E-Mail-Adresse in der Kontaktdatei.",
  incompleteCard: "Unvollständige vCard.",
  quotedPrintable: "Bitte Kontakte als vCard 3.0/4.0 oder UTF-8-CSV exportieren.",
  badQuote: "Ungültige CSV-Anführungszeichen.",
  openQuote: "Die CSV-Datei enthält ein nicht geschlossenes Textfeld.",
  noAddressColumn: "Die CSV-Datei braucht eine Spalte Email oder E-Mail-Adresse.",
});

const fail = (sentence) => {
  throw new Error(sentence);
};

// ---------------------------------------------------------------------------------------
// JSON

function fromJson(text) {
  const value = JSON.parse(text);
  if (!Array.isArray(value) || value.length > maxEntries) fail(sentences.tooMany);
  const member = (entry, key) => {
    const item = entry[key];
    if (item === undefined) return "";
    if (typeof item !== "string") fail(sentences.badFile);
    return item;
  };
  return value.map((entry) => {
    if (entry === null || typeof entry !== "object" || Array.isArray(entry)) fail(sentences.badFile);
    return { name: member(entry, "name"), email: member(entry, "email"), phone: member(entry, "phone"), notes: member(entry, "notes") };
  });
}

// ---------------------------------------------------------------------------------------
// vCard

function unescapeValue(value) {
  return value.replace(/\\([nN,;\\])/g, (_, char) => (char === "n" || char === "N" ? "\n" : char));
}

function fromVcard(text) {
  // Line ends of every kind, so a file with bare CR ends reads like the others; then the
  // folded lines are joined.
  const unfolded = text.replace(/\r\n?/g, "\n").replace(/\n[ \t]/g, "");
  const pieces = unfolded.split(/BEGIN:VCARD\n/i).slice(1);
  const contacts = [];
  for (const piece of pieces) {
    const lines = piece.split("\n");
    const end = lines.findIndex((line) => /^END:VCARD[ \t]*$/i.test(line));
    if (end < 0) fail(sentences.incompleteCard);
    const first = {};
    const emails = [];
    for (const line of lines.slice(0, end)) {
      const colon = line.indexOf(":");
      if (colon < 0) continue;
      const head = line.slice(0, colon);
      const semicolon = head.indexOf(";");
      const parameters = semicolon < 0 ? "" : head.slice(semicolon + 1);
      if (/ENCODING=QUOTED-PRINTABLE/i.test(parameters)) fail(sentences.quotedPrintable);
      let name = semicolon < 0 ? head : head.slice(0, semicolon);
      name = name.slice(name.lastIndexOf(".") + 1).toUpperCase();
      const value = unescapeValue(line.slice(colon + 1));
      if (name === "EMAIL") emails.push(value);
      else if ((name === "FN" || name === "TEL" || name === "NOTE") && !Object.hasOwn(first, name)) first[name] = value;
    }
    for (const email of emails) {
      contacts.push({ name: first.FN ?? "", email, phone: first.TEL ?? "", notes: first.NOTE ?? "" });
      if (contacts.length > maxEntries) fail(sentences.tooMany);
    }
  }
  return contacts;
}

// ---------------------------------------------------------------------------------------
// CSV

function separatorOf(text) {
  let quoted = false;
  let semicolons = 0;
  let commas = 0;
  for (const char of text) {
    if (char === '"') quoted = !quoted;
    else if (!quoted && (char === "\n" || char === "\r")) break;
    else if (!quoted && char === ";") semicolons += 1;
    else if (!quoted && char === ",") commas += 1;
  }
  return semicolons > commas ? ";" : ",";
}

// The rows of a CSV text, each a list of values; rows of empty values only are left out.
// `limit` stops the reading once more rows than that were found. Values are cut out in runs
// rather than built a character at a time: a 5 MB file stays quick.
function csvRows(text, separator, limit) {
  const rows = [];
  let row = [];
  const stop = separator === ";" ? /[;"\r\n]/g : /[,"\r\n]/g;
  const endRow = () => {
    if (row.some((item) => item !== "")) rows.push(row);
    row = [];
  };
  let i = 0;
  for (;;) {
    let value = "";
    if (text[i] === '"') {
      // A quoted value: two quotes stand for one, a single one closes it.
      i += 1;
      for (;;) {
        const quote = text.indexOf('"', i);
        if (quote < 0) fail(sentences.openQuote);
        value += text.slice(i, quote);
        if (text[quote + 1] !== '"') {
          i = quote + 1;
          break;
        }
        value += '"';
        i = quote + 2;
      }
    }
    // Unquoted text, or text after a closing quote, up to the value's end.
    stop.lastIndex = i;
    const found = stop.exec(text);
    const end = found ? found.index : text.length;
    value += text.slice(i, end);
    if (found && text[end] === '"') fail(sentences.badQuote);
    row.push(value);
    if (!found) break;
    if (text[end] === separator) {
      i = end + 1;
      continue;
    }
    i = end + (text[end] === "\r" && text[end + 1] === "\n" ? 2 : 1);
    endRow();
    if (rows.length > limit) return rows;
    if (i >= text.length) return rows;
  }
  endRow();
  return rows;
}

const columnNames = {
  email: ["email", "e-mail", "e-mail address", "email address", "e-mail-adresse", "e-mail 1 - value"],
  name: ["name", "full name", "display name", "anzeigename"],
  first: ["first name", "vorname", "given name"],
  last: ["last name", "nachname", "family name"],
  phone: ["phone", "telefon", "mobile phone", "phone 1 - value"],
  notes: ["notes", "notizen"],
};

function fromCsv(text) {
  const rows = csvRows(text, separatorOf(text), maxEntries + 1);
  if (!rows.length) fail(sentences.noAddressColumn);
  const headings = rows[0].map((heading) => heading.trim().toLowerCase());
  const column = (names) => headings.findIndex((heading) => names.includes(heading));
  const at = Object.fromEntries(Object.entries(columnNames).map(([key, names]) => [key, column(names)]));
  if (at.email < 0) fail(sentences.noAddressColumn);
  const body = rows.slice(1);
  if (body.length > maxEntries) fail(sentences.tooMany);
  const cell = (row, index) => (index >= 0 ? (row[index] ?? "") : "");
  return body.map((row) => {
    const joined = [cell(row, at.first).trim(), cell(row, at.last).trim()].filter(Boolean).join(" ");
    return {
      name: at.name >= 0 ? cell(row, at.name) : joined,
      email: cell(row, at.email),
      phone: cell(row, at.phone),
      notes: cell(row, at.notes),
    };
  });
}

// ---------------------------------------------------------------------------------------

// Local part, at sign, a domain with a dot that has a character on either side; no white
// space and no second at sign. Checked piece by piece: one pattern for all of it retried the
// dots of a long domain from every dot, which took seconds for an 80 kB address.
export function isContactAddress(address) {
  const text = `${address}`;
  const at = text.indexOf("@");
  if (at < 1 || text.includes("@", at + 1) || /\s/.test(text)) return false;
  const dot = text.indexOf(".", at + 2);
  return dot >= 0 && dot < text.length - 1;
}

export function parseContacts(fileText) {
  let text = typeof fileText === "string" ? fileText : "";
  if (text.length > maxFileCharacters) fail(sentences.tooLarge);
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  let entries;
  if (text.trim().startsWith("[")) entries = fromJson(text);
  else if (/^BEGIN:VCARD/im.test(text)) entries = fromVcard(text);
  else entries = fromCsv(text);
  if (entries.length > maxEntries) fail(sentences.tooMany);

  const seen = new Set();
  const contacts = [];
  for (const entry of entries) {
    const email = entry.email.trim();
    if (!email) continue;
    if (!isContactAddress(email)) fail(sentences.badAddress);
    const key = email.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    contacts.push({ id: crypto.randomUUID(), name: entry.name.trim(), email, phone: entry.phone, notes: entry.notes });
  }
  return contacts;
}
