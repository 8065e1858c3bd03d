// Reading contact files in Node: a 10,000-row CSV and a 10,000-card vCard of about 5 MB each.
// Not a test. Run: node bench/contact_import.mjs [rounds]
import { performance } from "node:perf_hooks";

import { maxFileCharacters, parseContacts } from "../dist/contact-import.js";

const rounds = Number(process.argv[2] ?? 9);
const count = 10000;

// The goal each file is held against: read in under a second.
const goalMs = 1000;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Long notes fill each file up to just below the size limit.
function filler(base, size) {
  return "x".repeat(Math.max(0, Math.floor((maxFileCharacters - 1000 - base) / count) - size));
}

function csv() {
  const row = (i, notes) => `Vorname ${i};Nachname ${i};person${i}@example.de;+49 30 ${i};"${notes}"`;
  const notes = filler(count * row(99999, "").length, 0);
  return ["Vorname;Nachname;E-Mail-Adresse;Telefon;Notizen", ...Array.from({ length: count }, (_, i) => row(i, notes))].join("\r\n");
}

function vcard() {
  const card = (i, notes) =>
    ["BEGIN:VCARD", "VERSION:3.0", `FN:Person ${i}`, `N:${i};Person;;;`, `TEL;TYPE=CELL:+49 30 ${i}`, `EMAIL;TYPE=INTERNET:person${i}@example.de`, `NOTE:${notes}`, "END:VCARD", ""].join("\r\n");
  const notes = filler(count * card(99999, "").length, 0);
  // Fold the long notes the way exporters do, at 75 characters.
  return Array.from({ length: count }, (_, i) => card(i, notes).replace(/(NOTE:[^\r]{74})/, "$1\r\n ")).join("");
}

for (const [name, text] of [["CSV", csv()], ["vCard", vcard()]]) {
  const times = [];
  let contacts = 0;
  for (let round = 0; round < rounds; round += 1) {
    const start = performance.now();
    contacts = parseContacts(text).length;
    times.push(performance.now() - start);
  }
  const middle = median(times);
  console.log(
    `${name}: ${(text.length / 1e6).toFixed(2)} MB, ${contacts} contacts, median ${middle.toFixed(1)} ms over ${rounds} rounds | goal ${goalMs} ms, ratio ${(middle / goalMs).toFixed(2)}`,
  );
}
