// The text helpers of the mail screens.
import assert from "node:assert/strict";
import { test } from "node:test";

import { addressText, escapeHtml, initials, replyRecipients, subjectFor } from "../../../dist/shared.js";

test("escapeHtml replaces the five markup characters and nothing else", () => {
  const cases = [
    [undefined, ""],
    [null, ""],
    ["", ""],
    [42, "42"],
    ["Tom & Jerry", "Tom &amp; Jerry"],
    ['<img src=x onerror="alert(1)">', "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"],
    ["it's", "it&#39;s"],
    ["&amp;", "&amp;amp;"],
    ["Grüße · ‮rtl", "Grüße · ‮rtl"],
  ];
  for (const [input, expected] of cases) assert.equal(escapeHtml(input), expected, String(input));
  assert.equal(escapeHtml(), "");
});

test("initials take the first letters of the first two pieces", () => {
  const cases = [
    ["Alice Beispiel", "AB"],
    ["  alice   beispiel  muster ", "AB"],
    ["max.mustermann@example.test", "MM"],
    ["bob@example.test", "BE"],
    ["@@..", "?"],
    ["   ", "?"],
    ["", "?"],
    [undefined, "?"],
    ["Ölaf", "Ö"],
    ["émile zola", "ÉZ"],
    ["😀 Smile", "😀S"],
  ];
  for (const [input, expected] of cases) assert.equal(initials(input), expected, String(input));
});

test("subjectFor keeps an existing prefix of its mode and adds one otherwise", () => {
  const cases = [
    ["Termin", "reply", "Re: Termin"],
    ["Re: Termin", "reply", "Re: Termin"],
    ["RE: Termin", "replyAll", "RE: Termin"],
    ["AW: Termin", "reply", "AW: Termin"],
    ["aw:Termin", "reply", "aw:Termin"],
    ["Fwd: Termin", "reply", "Re: Fwd: Termin"],
    ["WG: Termin", "reply", "Re: WG: Termin"],
    ["Termin", "forward", "Fwd: Termin"],
    ["WG: Termin", "forward", "WG: Termin"],
    ["FW: Termin", "forward", "FW: Termin"],
    ["fwd: Termin", "forward", "fwd: Termin"],
    ["Re: Termin", "forward", "Fwd: Re: Termin"],
    [" Re: Termin", "reply", "Re:  Re: Termin"],
    ["Reise", "reply", "Re: Reise"],
    ["", "reply", "Re: "],
    [null, "forward", "Fwd: "],
  ];
  for (const [subject, mode, expected] of cases) assert.equal(subjectFor(subject, mode), expected, `${subject} ${mode}`);
});

const me = { name: "Ich", address: "me@example.test" };
const bob = { name: "Bob", address: "bob@example.test" };
const carol = { name: "Carol", address: "carol@example.test" };
const dave = { name: "Dave", address: "dave@example.test" };

test("replyRecipients answers the sender, else reply-to, else the recipients, never the own address", () => {
  const cases = [
    {
      why: "a plain reply goes to the sender",
      message: { from: bob, to: [me, carol], cc: [dave] },
      all: false,
      expected: { to: [bob], cc: [] },
    },
    {
      why: "reply all adds the other recipients and the cc, without the own address",
      message: { from: bob, to: [me, carol], cc: [dave] },
      all: true,
      expected: { to: [bob, carol], cc: [dave] },
    },
    {
      why: "reply-to wins over the sender",
      message: { from: bob, replyTo: [carol], to: [me] },
      all: false,
      expected: { to: [carol], cc: [] },
    },
    {
      why: "a reply-to holding only the own address counts as none",
      message: { from: bob, replyTo: [{ name: "", address: " ME@example.test " }], to: [me] },
      all: false,
      expected: { to: [bob], cc: [] },
    },
    {
      why: "a mail sent from the own address goes to its recipients",
      message: { from: { name: "Ich", address: "Me@Example.test" }, replyTo: [], to: [me, carol, dave] },
      all: false,
      expected: { to: [carol, dave], cc: [] },
    },
    {
      why: "an address in to and cc stands only in to",
      message: { from: bob, to: [carol], cc: [{ name: "Carol (cc)", address: "CAROL@example.test" }, dave] },
      all: true,
      expected: { to: [bob, carol], cc: [dave] },
    },
    {
      why: "the sender also listed as recipient appears once",
      message: { from: bob, to: [bob, me], cc: [bob] },
      all: true,
      expected: { to: [bob], cc: [] },
    },
    {
      why: "entries without an address are dropped",
      message: { from: { name: "Niemand", address: "" }, to: [{ name: "Leer" }, carol], cc: [null, "x"] },
      all: true,
      expected: { to: [carol], cc: [] },
    },
    {
      why: "lists of the wrong shape count as empty",
      message: { from: "bob", replyTo: "carol", to: null, cc: 7 },
      all: true,
      expected: { to: [], cc: [] },
    },
  ];
  for (const { why, message, all, expected } of cases) {
    assert.deepEqual(replyRecipients(message, "me@example.test", all), expected, why);
  }
  assert.deepEqual(replyRecipients(undefined), { to: [], cc: [] });
  // Without the flag no cc is ever built.
  assert.deepEqual(replyRecipients({ from: bob, cc: [dave] }, "me@example.test").cc, []);
});

test("addressText joins the addresses", () => {
  assert.equal(addressText([bob, carol]), "bob@example.test, carol@example.test");
  assert.equal(addressText(), "");
  assert.equal(addressText("nope"), "");
});
