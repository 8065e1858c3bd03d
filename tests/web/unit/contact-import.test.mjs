// Reading contact files: JSON lists, vCards and CSV, the sentences for faulty files, and the
// rules every entry passes (trimmed, with an address, unique by address).
import assert from "node:assert/strict";
import { test } from "node:test";

import { parseContacts } from "../../../dist/contact-import.js";

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const withoutIds = (contacts) =>
  contacts.map(({ id, ...rest }) => {
    assert.match(id, uuid);
    return rest;
  });
const contact = (name, email, phone = "", notes = "") => ({ name, email, phone, notes });
const failure = (text) => {
  try {
    parseContacts(text);
  } catch (error) {
    return error.message;
  }
  return null;
};

test("files that read: each gives its contacts in file order", () => {
  const cases = [
    [
      "semicolon CSV with first and last names; a repeated address is dropped whatever its case",
      "Vorname;Nachname;E-Mail-Adresse\r\nMax;Muster;MAX@Example.de\r\nErika;;max@example.de\r\n",
      [contact("Max Muster", "MAX@Example.de")],
    ],
    [
      "comma CSV with a name column, quoted values, separators and line ends inside quotes",
      'Name,Email,Phone,Notes\n"Muster, Max",max@example.de,"+49 1",\"Zeile 1\nZeile 2 mit \"\"Zitat\"\"\"\n',
      [contact("Muster, Max", "max@example.de", "+49 1", 'Zeile 1\nZeile 2 mit "Zitat"')],
    ],
    [
      "the name column wins over first and last names; headings are trimmed and of any case",
      " First Name , Last Name ,Display Name, E-MAIL 1 - Value \nMax,Muster,Der Max,max@example.de\n",
      [contact("Der Max", "max@example.de")],
    ],
    [
      "an empty address field is skipped, empty rows too; a short row gives empty fields",
      "email;name;telefon\n;Niemand;1\n\n;;\nerika@example.de\n",
      [contact("", "erika@example.de")],
    ],
    [
      "text after a closing quote belongs to the value",
      'email,name\nmax@example.de,"Max" Muster\n',
      [contact("Max Muster", "max@example.de")],
    ],
    [
      "the separator counts outside quotes only",
      'name,email\n"a;b;c",x@example.de\n',
      [contact("a;b;c", "x@example.de")],
    ],
    [
      "CR-only line ends end CSV rows",
      "email,name\rmax@example.de,Max\rerika@example.de,Erika\r",
      [contact("Max", "max@example.de"), contact("Erika", "erika@example.de")],
    ],
    [
      "a vCard with two EMAIL lines gives two contacts with the card's first FN, TEL and NOTE",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Max Muster\r\nN:Muster;Max;;;\r\nTEL;TYPE=CELL:+49 1\r\nTEL:+49 2\r\nEMAIL;TYPE=INTERNET:max@example.de\r\nitem1.EMAIL:max@work.example.de\r\nNOTE:Erste\r\nNOTE:Zweite\r\nEND:VCARD\r\n",
      [contact("Max Muster", "max@example.de", "+49 1", "Erste"), contact("Max Muster", "max@work.example.de", "+49 1", "Erste")],
    ],
    [
      "a folded NOTE is one value, escapes are resolved, text before the first card is ignored",
      "Exportiert am Montag\nBEGIN:VCARD\nVERSION:4.0\nFN:Erika\nEMAIL:erika@example.de\nNOTE:Eine lange\n  Notiz\\, mit\\;Zeichen\\nund Zeile\\\\zwei\nEND:VCARD  \n",
      [contact("Erika", "erika@example.de", "", "Eine lange Notiz, mit;Zeichen\nund Zeile\\zwei")],
    ],
    [
      "a card without EMAIL gives nothing; property names of any case",
      "begin:vcard\nfn:Ohne\nend:vcard\nBEGIN:VCARD\nfn:Mit\nemail:mit@example.de\nEND:VCARD\n",
      [contact("Mit", "mit@example.de")],
    ],
    [
      "a vCard with CR-only line ends",
      "BEGIN:VCARD\rFN:Max\rEMAIL:max@example.de\rEND:VCARD\r",
      [contact("Max", "max@example.de")],
    ],
    [
      "a JSON list after a byte-order mark; names and addresses trimmed, phone and notes kept",
      '\uFEFF [{"name":" Max ","email":" max@example.de ","phone":" 1 ","notes":"n"},{"name":"Ohne"},{"email":"MAX@example.de"}]',
      [contact("Max", "max@example.de", " 1 ", "n")],
    ],
    ["an empty list", "[]", []],
  ];
  for (const [what, text, expected] of cases) assert.deepEqual(withoutIds(parseContacts(text)), expected, what);
});

test("faulty files fail as a whole with their sentence", () => {
  const cases = [
    ["Name,Mail\nMax,max@example.de\n", "Die CSV-Datei braucht eine Spalte Email oder E-Mail-Adresse."],
    ["", "Die CSV-Datei braucht eine Spalte Email oder E-Mail-Adresse."],
    ["email\na@b\n", "Ungültige E-Mail-Adresse in der Kontaktdatei."],
    ["email\nmax@example.de\nzwei@@example.de\n", "Ungültige E-Mail-Adresse in der Kontaktdatei."],
    ["email\nmit blank@example.de\n", "Ungültige E-Mail-Adresse in der Kontaktdatei."],
    ['email,name\nmax@example.de,"offen\n', "Die CSV-Datei enthält ein nicht geschlossenes Textfeld."],
    ['email,name\nmax@example.de,Max "der" Muster\n', "Ungültige CSV-Anführungszeichen."],
    ['email,name\nmax@example.de,"Max" "Muster"\n', "Ungültige CSV-Anführungszeichen."],
    ["BEGIN:VCARD\nFN:Max\nEMAIL:max@example.de\n", "Unvollständige vCard."],
    ["BEGIN:VCARD\nFN:Max\nEND:VCARD\nBEGIN:VCARD\nEMAIL:x@example.de\n", "Unvollständige vCard."],
    [
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller\r\nEMAIL:m@example.de\r\nEND:VCARD\r\n",
      "Bitte Kontakte als vCard 3.0/4.0 oder UTF-8-CSV exportieren.",
    ],
    ['[{"name":"Max","email":5}]', "Ungültige Kontaktdatei."],
    ['[{"name":null,"email":"max@example.de"}]', "Ungültige Kontaktdatei."],
    ['["max@example.de"]', "Ungültige Kontaktdatei."],
    ["[null]", "Ungültige Kontaktdatei."],
    ['[{"email":"max@example.de"},', failureOfJson('[{"email":"max@example.de"},')],
    ["[[[[", failureOfJson("[[[[")],
  ];
  for (const [text, sentence] of cases) assert.equal(failure(text), sentence, JSON.stringify(text.slice(0, 60)));
});

function failureOfJson(text) {
  try {
    JSON.parse(text);
  } catch (error) {
    return error.message;
  }
  return null;
}

test("the limits: 10,000 entries counted before filtering, 5,000,000 characters", () => {
  const rows = (count) => "email\n" + Array.from({ length: count }, (_, i) => (i % 2 ? "" : `p${i}@example.de`) + ",x").join("\n");
  assert.equal(parseContacts(rows(10000)).length, 5000);
  assert.equal(failure(rows(10001)), "Bitte höchstens 10.000 Kontakte importieren.");
  const list = (count) => JSON.stringify(Array.from({ length: count }, () => ({})));
  assert.deepEqual(parseContacts(list(10000)), []);
  assert.equal(failure(list(10001)), "Bitte höchstens 10.000 Kontakte importieren.");
  const cards = (count) => "BEGIN:VCARD\nEMAIL:a@example.de\nEND:VCARD\n".repeat(count);
  assert.equal(parseContacts(cards(10000)).length, 1);
  assert.equal(failure(cards(10001)), "Bitte höchstens 10.000 Kontakte importieren.");

  const big = "email\n" + "x".repeat(5000000 - 6);
  assert.equal(big.length, 5000000);
  assert.equal(failure(big), "Ungültige E-Mail-Adresse in der Kontaktdatei.", "5,000,000 characters are read");
  assert.equal(failure(big + "y"), "Kontaktdatei ist zu groß (höchstens 5 MB).");
});

test("every contact gets an id of its own", () => {
  const [a, b] = parseContacts("email\na@example.de\nb@example.de\n");
  assert.notEqual(a.id, b.id);
  assert.deepEqual(Object.keys(a), ["id", "name", "email", "phone", "notes"]);
});
