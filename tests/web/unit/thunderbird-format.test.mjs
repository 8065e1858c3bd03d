// Thunderbird export codes: the two codes Thunderbird itself made from the fixture profile,
// every sentence and note of a code, hostile codes, and collecting the parts of an export.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { parseThunderbirdQR, ThunderbirdExport } from "../../../dist/thunderbird-format.js";

const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "fixtures", "thunderbird");

const imap = () => [0, "imap.example.test", 993, 3, 1, "max@example.test", "Max Arbeit", "imap-pw"];
const smtp = () => [0, "smtp.example.test", 465, 3, 1, "max@example.test", "smtp-pw"];
const identity = (email = "max@example.test", name = "Max") => [email, name];
const pair = (incoming = imap(), groups = [[smtp(), identity()]]) => [incoming, groups];
const with_ = (list, index, value) => Object.assign([...list], { [index]: value });
const code = (pairs, number = 1, count = 1) => JSON.stringify([1, [number, count], ...pairs.flat()]);
const failure = (text) => {
  try {
    parseThunderbirdQR(text);
  } catch (error) {
    return error.message;
  }
  return null;
};

test("Thunderbird's own two codes give Max Arbeit with both identities and three warnings", async () => {
  const texts = await Promise.all(["export-1.txt", "export-2.txt"].map((name) => readFile(path.join(fixtures, name), "utf8")));
  assert.match(texts[0], /^\[1,\[1,2\],/);
  assert.match(texts[1], /^\[1,\[2,2\],/);
  const batch = new ThunderbirdExport();
  assert.equal(batch.add(texts[1]), true, "the parts come in any order");
  assert.equal(batch.complete, false);
  assert.equal(batch.add(texts[0]), true);
  assert.equal(batch.complete, true);
  assert.equal(batch.total, 2);
  assert.deepEqual(batch.ordered.map((part) => part.number), [1, 2]);
  const server = {
    username: "max@example.test",
    password: "Imap-Passwort-1",
    imapHost: "imap.example.test",
    imapPort: 993,
    smtpHost: "smtp.example.test",
    smtpPort: 465,
    smtpUsername: "max@example.test",
    smtpPassword: "Smtp-Passwort-2",
  };
  assert.deepEqual(batch.accounts, [
    {
      label: "Max Arbeit",
      identities: [
        { name: "Max Müller", email: "max@example.test", ...server },
        { name: "", email: "info@example.test", ...server },
      ],
    },
  ]);
  assert.deepEqual(batch.warnings, [
    "Das IMAP-Konto benötigt eine direkte TLS-Verbindung",
    "POP3 wird von Quiravelle nicht unterstützt",
    "OAuth-Konto: bitte über die Anmeldung des Mailanbieters verbinden",
  ]);
});

test("codes that fail as a whole", () => {
  const nested = "[".repeat(10000) + "]".repeat(10000);
  const cases = [
    [123, "Der QR-Code ist zu groß."],
    [null, "Der QR-Code ist zu groß."],
    [code([pair()]).padEnd(20001, " "), "Der QR-Code ist zu groß."],
    ["[1,[1,1],", "Kein Thunderbird-Export erkannt."],
    ["Hallo", "Kein Thunderbird-Export erkannt."],
    ["", "Kein Thunderbird-Export erkannt."],
    ["[1,[1,1],1.2.3,4]", "Kein Thunderbird-Export erkannt."],
    ["{}", "Unvollständige Kontodaten."],
    ["[1,[1,1],[]]", "Unvollständige Kontodaten."],
    [nested, "Unvollständige Kontodaten."],
    [JSON.stringify([2, [1, 1], ...pair()]), "Diese Thunderbird-QR-Version wird nicht unterstützt."],
    ["[1.0,[1,1]," + JSON.stringify(pair()).slice(1), "Diese Thunderbird-QR-Version wird nicht unterstützt."],
    [JSON.stringify([1, [1, 1], ...pair(), imap()]), "Unvollständiger Thunderbird-Export."],
    [JSON.stringify([1, [1], ...pair()]), "Unvollständige Kontodaten."],
    [JSON.stringify([1, 1, ...pair()]), "Unvollständige Kontodaten."],
    [code([pair()], 1, 0), "Ungültige Kontoangabe."],
    [code([pair()], 1, 101), "Ungültige Kontoangabe."],
    [code([pair()], 3, 2), "Ungültige Kontoangabe."],
    [code([pair()], 0, 2), "Ungültige Kontoangabe."],
    [JSON.stringify([1, ["1", 1], ...pair()]), "Ungültige Kontoangabe."],
  ];
  assert.equal(nested.length, 20000);
  for (const [text, sentence] of cases) assert.equal(failure(text), sentence, String(text).slice(0, 50));
});

test("an account's faults become warnings and skip that account only", () => {
  const cases = [
    ["port as text", pair(with_(imap(), 2, "993")), "Ungültige Kontoangabe."],
    ["port with a fraction", "993.0", "Ungültige Kontoangabe."],
    ["port beyond every number", "1e400", "Ungültige Kontoangabe."],
    ["port below 1", -1, "Ungültige Kontoangabe."],
    ["port 0", 0, "Ungültige Kontoangabe."],
    ["port 65536", 65536, "Ungültige Kontoangabe."],
    ["host with a port", pair(with_(imap(), 1, "imap.example.test:993")), "Ungültiger Mailserver."],
    ["host with non-ASCII", pair(with_(imap(), 1, "imäp.example.test")), "Ungültiger Mailserver."],
    ["host with a path", pair(with_(imap(), 1, "imap.example.test/x")), "Ungültiger Mailserver."],
    ["empty host", pair(with_(imap(), 1, "")), "Ungültiger Mailserver."],
    ["host with a control character", pair(with_(imap(), 1, "imap\u0000.example.test")), "Ungültiger Text in den Kontodaten."],
    ["host of 254 characters", pair(with_(imap(), 1, "a".repeat(254))), "Ungültiger Text in den Kontodaten."],
    ["POP3", pair(with_(imap(), 0, 1)), "POP3 wird von Quiravelle nicht unterstützt"],
    ["unknown protocol", pair([7]), "Unbekanntes Mailprotokoll"],
    ["protocol as text", pair(with_(imap(), 0, "0")), "Ungültige Kontoangabe."],
    ["OAuth", pair(with_(imap(), 4, 6)), "OAuth-Konto: bitte über die Anmeldung des Mailanbieters verbinden"],
    ["other sign-in", pair(with_(imap(), 4, 2)), "Diese Anmeldemethode wird nicht unterstützt"],
    ["no user name", pair(with_(imap(), 5, "")), "Benutzername fehlt."],
    ["STARTTLS", pair(with_(with_(imap(), 3, 2), 2, 143)), "Das IMAP-Konto benötigt eine direkte TLS-Verbindung"],
    ["short server", pair(imap().slice(0, 5)), "Unvollständige Kontodaten."],
    ["server not a list", pair("imap"), "Unvollständige Kontodaten."],
    ["no groups", pair(imap(), []), "Unvollständige Kontodaten."],
    ["groups not a list", pair(imap(), {}), "Unvollständige Kontodaten."],
    ["account name with a control character", pair(with_(imap(), 6, "Max\u001b[31m")), "Ungültiger Text in den Kontodaten."],
    ["account name of 201 characters", pair(with_(imap(), 6, "x".repeat(201))), "Ungültiger Text in den Kontodaten."],
    ["password of 4097 characters", pair(with_(imap(), 7, "x".repeat(4097))), "Ungültiger Text in den Kontodaten."],
    ["SMTP on port 25", pair(imap(), [[with_(smtp(), 2, 25), identity()]]), "SMTP benötigt TLS auf Port 465 oder STARTTLS auf Port 587"],
    ["SMTP STARTTLS on 465", pair(imap(), [[with_(smtp(), 3, 2), identity()]]), "SMTP benötigt TLS auf Port 465 oder STARTTLS auf Port 587"],
    ["SMTP protocol 1", pair(imap(), [[with_(smtp(), 0, 1), identity()]]), "Unbekanntes Mailprotokoll"],
    ["SMTP host with @", pair(imap(), [[with_(smtp(), 1, "max@smtp"), identity()]]), "Ungültiger Mailserver."],
    ["group without identity", pair(imap(), [[smtp()]]), "Unvollständige Kontodaten."],
    ["sender without @", pair(imap(), [[smtp(), identity("max")]]), "Ungültige Absenderadresse."],
    ["sender with two @", pair(imap(), [[smtp(), identity("max@a@b")]]), "Ungültige Absenderadresse."],
    ["sender in angle brackets", pair(imap(), [[smtp(), identity("<max@example.test>")]]), "Ungültige Absenderadresse."],
    ["sender with non-ASCII", pair(imap(), [[smtp(), identity("mäx@example.test")]]), "Ungültige Absenderadresse."],
    ["sender name with a control character", pair(imap(), [[smtp(), identity("max@example.test", "Max\nMuster")]]), "Ungültiger Text in den Kontodaten."],
    ["sender name missing", pair(imap(), [[smtp(), ["max@example.test"]]]), "Unvollständige Kontodaten."],
  ];
  for (const [what, bad, warning] of cases) {
    const faulty = Array.isArray(bad) ? bad : null;
    const text = faulty
      ? code([faulty, pair(with_(imap(), 6, "Zweites"))])
      : // Number forms that JSON.stringify cannot write go in as text.
        code([pair(with_(imap(), 2, 1111)), pair(with_(imap(), 6, "Zweites"))]).replace("1111", bad);
    const part = parseThunderbirdQR(text);
    assert.deepEqual(part.warnings, [warning], what);
    assert.deepEqual(part.accounts.map((account) => account.label), ["Zweites"], what);
  }
});

test("groups of one account: what is kept, the labels and the note for a partial take-over", () => {
  const twoGroups = pair(imap(), [
    [with_(smtp(), 2, 25), identity("alt@example.test")],
    [[0, "smtp.example.test", 587, 2, 1, "max@example.test", null], identity("max@example.test", ""), identity("kaputt")],
  ]);
  const part = parseThunderbirdQR(code([twoGroups]));
  assert.deepEqual(part.warnings, ["Einige Absender dieses Kontos konnten nicht übernommen werden."]);
  assert.equal(part.accounts.length, 1);
  assert.deepEqual(
    part.accounts[0].identities.map((entry) => [entry.email, entry.smtpPort, entry.smtpPassword]),
    [["max@example.test", 587, ""]],
  );

  // Without an account name the label is the first kept sender; absent texts are empty.
  const unnamed = parseThunderbirdQR(code([pair(imap().slice(0, 6), [[smtp().slice(0, 6), identity("info@example.test", "")]])]));
  assert.equal(unnamed.accounts[0].label, "info@example.test");
  assert.equal(unnamed.accounts[0].identities[0].password, "");
  assert.equal(unnamed.accounts[0].identities[0].smtpPassword, "");

  // An account whose every group fails warns with its first note; none at all with the default.
  const none = parseThunderbirdQR(code([pair(imap(), [[with_(smtp(), 2, 25), identity("kaputt")]])]));
  assert.deepEqual(none.warnings, ["Ungültige Absenderadresse."]);
  const unsupportedOnly = parseThunderbirdQR(code([pair(imap(), [[with_(smtp(), 2, 25), identity()]])]));
  assert.deepEqual(unsupportedOnly.warnings, ["SMTP benötigt TLS auf Port 465 oder STARTTLS auf Port 587"]);

  // An unsupported incoming server wins over everything its groups say.
  const pop = parseThunderbirdQR(code([pair(with_(imap(), 0, 1), [[smtp(), identity("kaputt")]])]));
  assert.deepEqual(pop.warnings, ["POP3 wird von Quiravelle nicht unterstützt"]);

  // Markup in a label stays the label's text; rendering it as text is the dialog's part.
  const markup = parseThunderbirdQR(code([pair(with_(imap(), 6, '<img src=x onerror="alert(1)">'))]));
  assert.equal(markup.accounts[0].label, '<img src=x onerror="alert(1)">');
});

test("collecting parts: the same code twice, another export, another code at a place, the cap", () => {
  const batch = new ThunderbirdExport();
  const first = code([pair()], 1, 2);
  assert.equal(batch.total, null);
  assert.equal(batch.add(first), true);
  assert.equal(batch.add(first), false, "the very same text changes nothing");
  assert.equal(batch.parts.size, 1);
  assert.throws(() => batch.add(code([pair()], 1, 3)), { message: "Die QR-Codes gehören zu unterschiedlichen Exporten. Bitte neu beginnen." });
  assert.throws(() => batch.add(code([pair(with_(imap(), 6, "Anders"))], 1, 2)), {
    message: "Für diese Position wurde ein anderer QR-Code erkannt. Bitte neu beginnen.",
  });
  assert.throws(() => batch.add("kaputt"), { message: "Kein Thunderbird-Export erkannt." });
  assert.equal(batch.complete, false);
  assert.equal(batch.parts.get(1).text, first);
  batch.clear();
  assert.equal(batch.total, null);
  assert.deepEqual(batch.accounts, []);

  const many = (label, number) =>
    code(Array.from({ length: 30 }, (_, i) => pair(with_(imap(), 6, `${label} ${i}`))), number, 2);
  assert.equal(batch.add(many("A", 1)), true);
  assert.throws(() => batch.add(many("B", 2)), { message: "Höchstens 50 Konten pro Import." });
  assert.equal(batch.accounts.length, 30, "the first part stays");
  assert.equal(batch.complete, false);
  const twenty = code(Array.from({ length: 20 }, (_, i) => pair(with_(imap(), 6, `C ${i}`))), 2, 2);
  assert.equal(batch.add(twenty), true);
  assert.equal(batch.accounts.length, 50);
  assert.equal(batch.complete, true);
});
