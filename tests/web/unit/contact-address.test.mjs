// The address rule of the contact import: exactly the addresses the earlier pattern took, and a
// file whose one address is a long run of dots read at once.
import assert from "node:assert/strict";
import { test } from "node:test";
import { performance } from "node:perf_hooks";

import { isContactAddress, parseContacts } from "../../../dist/contact-import.js";

// The rule as one pattern, the form it had: the accepted set stays this one.
const earlierForm = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const sameAsBefore = (value) =>
  assert.equal(isContactAddress(value), earlierForm.test(value), `${JSON.stringify(String(value))}`);

test("tricky addresses are judged as the pattern judged them", () => {
  const cases = [
    ["max@example.de", true],
    ["a@b.c", true],
    ["a@b..c", true],
    ["a@b.c.", true],
    ["a@...", true],
    ["a.b.c@d.e", true],
    ["Ä@ü.de", true],
    ["\u{1F600}@b.c", true],
    ["\ud800@b\udc00.c", true],
    ["a@b.c\u180e", true],
    ["a@.b.c", true],
    ["", false],
    ["@", false],
    ["a@", false],
    ["@b.c", false],
    ["a@b", false],
    ["a@b.", false],
    ["a@.b", false],
    ["a@.", false],
    ["a@..", false],
    ["a.b@c", false],
    ["a@b@c.d", false],
    ["a@@b.c", false],
    ["a@b.c@", false],
    ["a b@c.d", false],
    ["a@b.c d", false],
    [" a@b.c", false],
    ["a@b.c\n", false],
    ["a@b\t.c", false],
    ["a\u00a0@b.c", false],
    ["a@b.c\u2028", false],
    ["\ufeffa@b.c", false],
    ["a@b\u3000.c", false],
    ["a@b.\u200ac", false],
  ];
  for (const [value, accepted] of cases) {
    assert.equal(isContactAddress(value), accepted, JSON.stringify(value));
    sameAsBefore(value);
  }
  // The long ones without the pattern, which takes seconds on the first.
  assert.equal(isContactAddress(`a@${".".repeat(80000)} x`), false);
  assert.equal(isContactAddress(`a@${".".repeat(80000)}x`), true);
  assert.equal(isContactAddress(`${"a".repeat(80000)}@${".".repeat(80000)}`), true);
  // Values that are not texts are read as texts, as the pattern read them.
  for (const value of [undefined, null, 17, true, { toString: () => "a@b.c" }, ["a@b.c"], ["a", "b@c.d"]]) {
    sameAsBefore(value);
  }
});

// Every UTF-16 code unit at every place of a short address: the white space of JavaScript's
// \s (U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF and
// the ASCII ones) is refused wherever it stands, everything else judged by the rule.
test("every code unit, in every part of an address", () => {
  const shapes = [
    (c) => `${c}@b.c`,
    (c) => `a${c}@b.c`,
    (c) => `a@${c}.c`,
    (c) => `a@b${c}.c`,
    (c) => `a@b.${c}`,
    (c) => `a@b.c${c}`,
    (c) => `a@b${c}c`,
    (c) => `a@${c}`,
  ];
  const refused = [];
  for (let unit = 0; unit <= 0xffff; unit += 1) {
    const c = String.fromCharCode(unit);
    for (const shape of shapes) sameAsBefore(shape(c));
    if (!isContactAddress(`a${c}@b.c`)) refused.push(unit);
  }
  const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
  const white = [...range(0x09, 0x0d), 0x20, 0xa0, 0x1680, ...range(0x2000, 0x200a), 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff];
  assert.deepEqual(refused, [...white, 0x40].sort((a, b) => a - b));
});

// Every text of up to seven characters over the characters the rule looks at, then random
// texts over a wider set: the same verdict each time.
test("all short texts and a bounded random sample agree", () => {
  const small = ["a", ".", "@", " ", "\u00a0"];
  let layer = [""];
  for (let length = 0; length <= 7; length += 1) {
    for (const value of layer) sameAsBefore(value);
    layer = layer.flatMap((value) => small.map((c) => value + c));
  }

  const wide = ["a", "b", ".", ".", "@", " ", "\t", "\n", "\u00a0", "\u2028", "\ufeff", "\u3000", "é", "\u{1F600}", "\udc00", "-"];
  let seed = 20260317;
  const next = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed >>> 8;
  };
  for (let round = 0; round < 50000; round += 1) {
    let value = "";
    const length = next() % 24;
    for (let i = 0; i < length; i += 1) value += wide[next() % wide.length];
    sameAsBefore(value);
    // A valid address with one character of the wide set put in at a random place.
    const base = "name@host.example";
    const at = next() % (base.length + 1);
    sameAsBefore(base.slice(0, at) + wide[next() % wide.length] + base.slice(at));
  }
});

// The file of the report: one address of "a@", 80,000 dots and " x", refused. The earlier
// pattern retried the dots from every dot and took seconds on it.
test("a file with an address of 80,000 dots is refused", () => {
  for (const dots of [80000, 300000]) {
    assert.throws(() => parseContacts(`email\na@${".".repeat(dots)} x\n`), { message: "Ungültige E-Mail-Adresse in der Kontaktdatei." });
  }
});

// The time grows with the address's length, not with its square: eight times the dots take
// about eight times as long, the earlier pattern over a hundred times. Both sizes are measured
// in this run, the short one as the best of many runs, so a busy machine slows both and a pause
// of the collector decides nothing; the long one passes on its first run within three times the
// linear factor. The sizes stay small, so that the earlier pattern fails in seconds.
test("refusing a long address of dots takes time linear in its length", () => {
  const file = (dots) => `email\na@${".".repeat(dots)} x\n`;
  const took = (text) => {
    const started = performance.now();
    assert.throws(() => parseContacts(text), { message: "Ungültige E-Mail-Adresse in der Kontaktdatei." });
    return performance.now() - started;
  };
  const short = file(2000);
  const long = file(16000);
  took(long);
  let fastest = Infinity;
  for (let run = 0; run < 50; run += 1) fastest = Math.min(fastest, took(short));
  const ratios = [];
  for (let run = 0; run < 5 && !(ratios.at(-1) < 24); run += 1) ratios.push(took(long) / fastest);
  assert.ok(ratios.at(-1) < 24, `eight times the dots took ${ratios.map((r) => r.toFixed(1)).join(", ")} times as long`);
});
