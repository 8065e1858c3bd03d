// Splitting recipient fields, putting contacts in and choosing what to suggest.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  insertRecipient,
  lookupQuery,
  normalizeRecipients,
  recipientAddress,
  recipientAt,
  recipientParts,
  suggestionsFrom,
  suggestionStatus,
} from "../../../dist/recipients.js";

const texts = (value) => recipientParts(value).map((part) => part.text);

test("recipientParts splits only at separators outside quotes and angle brackets", () => {
  const cases = [
    ["", [""]],
    ["a@x.test", ["a@x.test"]],
    ["a@x.test, b@x.test;c@x.test", ["a@x.test", " b@x.test", "c@x.test"]],
    ['"Muster, Max" <max@x.test>, b@x.test', ['"Muster, Max" <max@x.test>', " b@x.test"]],
    ['"Say \\"hi\\", ok" <a@x.test>;b', ['"Say \\"hi\\", ok" <a@x.test>', "b"]],
    ['"back\\\\" <a@x.test>, b', ['"back\\\\" <a@x.test>', " b"]],
    ["Team <a,b;c@x.test>, d", ["Team <a,b;c@x.test>", " d"]],
    ["a,", ["a", ""]],
    [",,", ["", "", ""]],
  ];
  for (const [input, expected] of cases) assert.deepEqual(texts(input), expected, input);
  assert.deepEqual(recipientParts("ab, cd"), [
    { start: 0, end: 2, text: "ab" },
    { start: 3, end: 6, text: " cd" },
  ]);
});

test("recipientAt answers the first part ending at or after the cursor", () => {
  const value = "ab, cd, ef";
  const cases = [
    [0, "ab"],
    [2, "ab"],
    [3, " cd"],
    [6, " cd"],
    [7, " ef"],
    [99, " ef"],
  ];
  for (const [cursor, expected] of cases) assert.equal(recipientAt(value, cursor).text, expected, String(cursor));
});

test("recipientAddress, normalizeRecipients", () => {
  const addresses = [
    ['"Max" <Max@X.test>', "max@x.test"],
    ["  Bob@X.test ", "bob@x.test"],
    ["Max <max@x.test> <other@x.test>", "max@x.test"],
    ["kaputt <ohne-ende", "kaputt <ohne-ende"],
    ["", ""],
  ];
  for (const [input, expected] of addresses) assert.equal(recipientAddress(input), expected, input);
  assert.equal(normalizeRecipients(" a@x.test ,, ;b@x.test;  "), "a@x.test, b@x.test");
  assert.equal(normalizeRecipients('"Muster, Max" <m@x.test>;   '), '"Muster, Max" <m@x.test>');
  assert.equal(normalizeRecipients("   "), "");
});

test("insertRecipient replaces the part at the cursor and keeps the rest", () => {
  const alice = { name: "Alice Beispiel", address: "alice@x.test" };
  const cases = [
    // [text, cursor, contact, expected text, expected cursor]
    ["ali", 3, alice, '"Alice Beispiel" <alice@x.test>', 31],
    ["bob@x.test,ali", 14, alice, 'bob@x.test, "Alice Beispiel" <alice@x.test>', 43],
    ["bob@x.test, ali", 15, alice, 'bob@x.test, "Alice Beispiel" <alice@x.test>', 43],
    ["ali, bob@x.test", 2, alice, '"Alice Beispiel" <alice@x.test>, bob@x.test', 31],
    ["x, al, y", 5, { name: "", address: "al@x.test" }, "x, al@x.test, y", 12],
    ["q", 1, { name: 'Max "Mad" \\ Muster', address: "m@x.test" }, '"Max \\"Mad\\" \\\\ Muster" <m@x.test>', 34],
    ["q", 1, { name: " Zeile\neins\tzwei ", address: "z@x.test" }, '"Zeile eins zwei" <z@x.test>', 28],
  ];
  for (const [value, cursor, contact, text, at] of cases) {
    assert.deepEqual(insertRecipient(value, cursor, contact), { text, cursor: at }, value);
  }
  // A quoted name with separators stays one part afterwards.
  const inserted = insertRecipient("m", 1, { name: "Muster, Max; Dr.", address: "m@x.test" }).text;
  assert.deepEqual(texts(inserted), ['"Muster, Max; Dr." <m@x.test>']);
});

test("lookupQuery asks only for parts of 2 to 100 characters without brackets or line ends", () => {
  const cases = [
    ["a", 1, null],
    ["al", 2, "al"],
    ['"al', 3, "al"],
    ["bob@x.test, a", 13, null],
    ["bob@x.test,  al ", 15, "al"],
    ["Alice <al", 9, null],
    ["x".repeat(100), 100, "x".repeat(100)],
    ["x".repeat(101), 101, null],
    ["al\nx", 2, null],
  ];
  for (const [value, cursor, expected] of cases) assert.equal(lookupQuery(value, cursor), expected, value);
});

test("suggestionsFrom drops taken, empty and repeated addresses and stops at eight", () => {
  const contacts = [
    { name: "Ohne", address: "" },
    { name: "Bob", address: "Bob@x.test" },
    { name: "Schon da", address: "taken@x.test" },
    { name: "Bob doppelt", address: "bob@X.test" },
    null,
    ...Array.from({ length: 10 }, (_, i) => ({ name: `N${i}`, address: `n${i}@x.test` })),
  ];
  const shown = suggestionsFrom(contacts, new Set(["taken@x.test"]));
  assert.equal(shown.length, 8);
  assert.deepEqual(shown[0], { name: "Bob", address: "Bob@x.test" });
  assert.deepEqual(
    shown.map((contact) => contact.address),
    ["Bob@x.test", "n0@x.test", "n1@x.test", "n2@x.test", "n3@x.test", "n4@x.test", "n5@x.test", "n6@x.test"],
  );
  assert.deepEqual(suggestionsFrom(undefined, new Set()), []);
});

test("suggestionStatus names where the suggestions come from", () => {
  const cases = [
    [{ partial: true, addressbook: true }, 2, "Aus einem begrenzten Teil deiner bisherigen Mails."],
    [{ addressbook: true }, 1, "Aus deinem Adressbuch und bisherigen Mails"],
    [{}, 1, "Aus gesendeten und empfangenen Mails"],
    [{ available: false, partial: true }, 0, "Kein durchsuchbarer Mailordner gefunden. Adresse direkt eingeben."],
    [{ partial: true }, 0, "Keine Treffer im geprüften Verlauf. Adresse direkt eingeben."],
    [{ available: true }, 0, "Keine passenden Kontakte. Adresse direkt eingeben."],
  ];
  for (const [answer, count, expected] of cases) assert.equal(suggestionStatus(answer, count), expected);
});
