// Thunderbird's account export codes (version 1): reading one code into the IMAP accounts it
// names, and collecting the codes of one export. A code carries mail passwords: it is read
// here and nowhere kept but in the batch of the open import dialog.

const maxCodeCharacters = 20000;
const maxAccounts = 50;
const maxInt = 2147483647;

const sentences = Object.freeze({
  tooLarge: "Der QR-Code ist zu groß.",
  notExport: "Kein Thunderbird-Export erkannt.",
  incomplete: "Unvollständige Kontodaten.",
  version: "Diese Thunderbird-QR-Version wird nicht unterstützt.",
  oddExport: "Unvollständiger Thunderbird-Export.",
  badValue: "Ungültige Kontoangabe.",
  badText: "Ungültiger Text in den Kontodaten.",
  badHost: "Ungültiger Mailserver.",
  noUser: "Benutzername fehlt.",
  badSender: "Ungültige Absenderadresse.",
  noSender: "Keine unterstützte Absenderadresse gefunden.",
  someSenders: "Einige Absender dieses Kontos konnten nicht übernommen werden.",
  otherExport: "Die QR-Codes gehören zu unterschiedlichen Exporten. Bitte neu beginnen.",
  otherCode: "Für diese Position wurde ein anderer QR-Code erkannt. Bitte neu beginnen.",
  tooMany: "Höchstens 50 Konten pro Import.",
});

// Notes mark a server as unsupported; they carry no full stop.
const notes = Object.freeze({
  protocol: "Unbekanntes Mailprotokoll",
  pop3: "POP3 wird von Quiravelle nicht unterstützt",
  oauth: "OAuth-Konto: bitte über die Anmeldung des Mailanbieters verbinden",
  auth: "Diese Anmeldemethode wird nicht unterstützt",
  imapTls: "Das IMAP-Konto benötigt eine direkte TLS-Verbindung",
  smtpTls: "SMTP benötigt TLS auf Port 465 oder STARTTLS auf Port 587",
});

class CodeFailure extends Error {}

const fail = (sentence) => {
  throw new CodeFailure(sentence);
};

// ---------------------------------------------------------------------------------------
// Values

// JSON.parse gives 993.0 and 993 alike; the format allows numbers without fraction only, so
// number tokens with a fraction or an exponent are swapped for a value that is never valid
// anywhere in a code (an empty object) before the text is parsed.
function withoutFractions(text) {
  let out = "";
  let last = 0;
  for (let i = 0; i < text.length; i += 1) {
    const char = text[i];
    if (char === '"') {
      for (i += 1; i < text.length && text[i] !== '"'; i += 1) if (text[i] === "\\") i += 1;
    } else if (char === "-" || (char >= "0" && char <= "9")) {
      let end = i + 1;
      while (end < text.length && /[0-9.eE+-]/.test(text[end])) end += 1;
      if (/[.eE]/.test(text.slice(i, end))) {
        out += text.slice(last, i) + "{}";
        last = end;
      }
      i = end - 1;
    }
  }
  return last === 0 ? text : out + text.slice(last);
}

function readInt(value, min, max) {
  if (typeof value !== "number" || !Number.isInteger(value) || value < min || value > max) fail(sentences.badValue);
  return value;
}

const controlCharacters = /[\u0000-\u001f\u007f]/;

function readText(value, max, optional = false) {
  if (optional && (value === undefined || value === null)) return "";
  if (typeof value !== "string" || controlCharacters.test(value)) fail(sentences.badText);
  if (value.length > max && [...value].length > max) fail(sentences.badText);
  return value;
}

const isList = (value, length) => Array.isArray(value) && value.length >= length;

// ---------------------------------------------------------------------------------------
// Servers, identities, accounts

// A server read: {server} when supported, {note} when not; a failure throws its sentence.
function readServer(value, incoming) {
  if (!isList(value, 1)) fail(sentences.incomplete);
  const protocol = readInt(value[0], 0, maxInt);
  if (incoming ? protocol !== 0 && protocol !== 1 : protocol !== 0) return { note: notes.protocol };
  if (value.length < 6) fail(sentences.incomplete);
  const host = readText(value[1], 253);
  const port = readInt(value[2], 1, 65535);
  const security = readInt(value[3], 0, maxInt);
  const auth = readInt(value[4], 0, maxInt);
  const username = readText(value[5], 500);
  const name = incoming ? readText(value[6], 200, true) : "";
  const password = readText(value[incoming ? 7 : 6], 4096, true);
  if (!host || !/^[\x21-\x7e]+$/.test(host) || /[/\\:@?#]/.test(host)) fail(sentences.badHost);
  if (protocol === 1) return { note: notes.pop3 };
  if (auth !== 1) return { note: auth === 6 ? notes.oauth : notes.auth };
  if (!username) fail(sentences.noUser);
  if (incoming && security !== 3) return { note: notes.imapTls };
  if (!incoming && !((security === 3 && port === 465) || (security === 2 && port === 587))) return { note: notes.smtpTls };
  return { server: { host, port, username, name, password } };
}

const senderForm = /^[\x21-\x7e]+$/;
const senderShape = /^[^\s@<>]+@[^\s@<>]+$/;

function readIdentity(value) {
  if (!isList(value, 2)) fail(sentences.incomplete);
  const email = readText(value[0], 254);
  const name = readText(value[1], 200);
  if (!senderForm.test(email) || !senderShape.test(email)) fail(sentences.badSender);
  return { email, name };
}

function attempt(read) {
  try {
    return { value: read() };
  } catch (failure) {
    if (failure instanceof CodeFailure) return { failure: failure.message };
    throw failure;
  }
}

function readAccount(incomingValue, groupsValue, warnings) {
  const incoming = attempt(() => readServer(incomingValue, true));
  if (incoming.failure) {
    warnings.push(incoming.failure);
    return null;
  }
  if (!isList(groupsValue, 1)) {
    warnings.push(sentences.incomplete);
    return null;
  }
  const accountNotes = [];
  const identities = [];
  for (const group of groupsValue) {
    if (!isList(group, 2)) {
      accountNotes.push(sentences.incomplete);
      continue;
    }
    const outgoing = attempt(() => readServer(group[0], false));
    if (outgoing.failure) {
      accountNotes.push(outgoing.failure);
      continue;
    }
    for (const identityValue of group.slice(1)) {
      const identity = attempt(() => readIdentity(identityValue));
      if (identity.failure) accountNotes.push(identity.failure);
      else if (outgoing.value.server) identities.push({ identity: identity.value, smtp: outgoing.value.server });
    }
    if (outgoing.value.note) accountNotes.push(outgoing.value.note);
  }
  if (incoming.value.note) {
    warnings.push(incoming.value.note);
    return null;
  }
  if (!identities.length) {
    warnings.push(accountNotes[0] ?? sentences.noSender);
    return null;
  }
  if (accountNotes.length) warnings.push(sentences.someSenders);
  const imap = incoming.value.server;
  return {
    label: imap.name || identities[0].identity.email,
    identities: identities.map(({ identity, smtp }) => ({
      name: identity.name,
      email: identity.email,
      username: imap.username,
      password: imap.password,
      imapHost: imap.host,
      imapPort: imap.port,
      smtpHost: smtp.host,
      smtpPort: smtp.port,
      smtpUsername: smtp.username,
      smtpPassword: smtp.password,
    })),
  };
}

// ---------------------------------------------------------------------------------------

export function parseThunderbirdQR(text) {
  if (typeof text !== "string" || (text.length > maxCodeCharacters && [...text].length > maxCodeCharacters)) fail(sentences.tooLarge);
  let value;
  try {
    JSON.parse(text);
    value = JSON.parse(withoutFractions(text));
  } catch {
    fail(sentences.notExport);
  }
  if (!isList(value, 4)) fail(sentences.incomplete);
  if (value[0] !== 1) fail(sentences.version);
  if (value.length % 2 !== 0) fail(sentences.oddExport);
  if (!isList(value[1], 2)) fail(sentences.incomplete);
  const count = readInt(value[1][1], 1, 100);
  const number = readInt(value[1][0], 1, count);
  const accounts = [];
  const warnings = [];
  for (let i = 2; i < value.length; i += 2) {
    const account = readAccount(value[i], value[i + 1], warnings);
    if (account) accounts.push(account);
  }
  return { number, count, accounts, warnings };
}

// The codes of one export, collected in any order.
export class ThunderbirdExport {
  #parts = new Map();
  #total = null;

  // True for a new part, false for the very same code read again; throws a sentence else.
  add(text) {
    const part = parseThunderbirdQR(text);
    if (this.#total !== null && part.count !== this.#total) fail(sentences.otherExport);
    const known = this.#parts.get(part.number);
    if (known) {
      if (known.text !== text) fail(sentences.otherCode);
      return false;
    }
    if (this.accounts.length + part.accounts.length > maxAccounts) fail(sentences.tooMany);
    this.#total = part.count;
    this.#parts.set(part.number, { part, text });
    return true;
  }

  clear() {
    this.#parts = new Map();
    this.#total = null;
  }

  get parts() {
    return new Map([...this.#parts].map(([number, entry]) => [number, { ...entry }]));
  }

  get total() {
    return this.#total;
  }

  get ordered() {
    return [...this.#parts.keys()].sort((a, b) => a - b).map((number) => this.#parts.get(number).part);
  }

  get accounts() {
    return this.ordered.flatMap((part) => part.accounts);
  }

  get warnings() {
    return this.ordered.flatMap((part) => part.warnings);
  }

  get complete() {
    return this.#total !== null && this.#parts.size === this.#total;
  }
}
