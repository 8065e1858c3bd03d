// The composer's attachment list: limits when adding, the preserved attachments of a forward,
// and what is collected at submit.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  addFiles,
  attachmentLabel,
  base64Of,
  collectAttachments,
  maxAttachmentBytes,
  preservedAttachments,
} from "../../../dist/attachments.js";

const refusal = "Höchstens 20 Dateien und zusammen 18 MB auswählen.";
const file = (name, size, type = "text/plain") => ({ name, size, type });

test("labels show the size in KiB rounded up", () => {
  const cases = [
    [0, "a · 0 KB"],
    [1, "a · 1 KB"],
    [1024, "a · 1 KB"],
    [1025, "a · 2 KB"],
    [10_000_000, "a · 9766 KB"],
  ];
  for (const [size, expected] of cases) assert.equal(attachmentLabel({ name: "a", size }), expected);
});

test("adding files is all or nothing against 20 files and 18 MB together", () => {
  const nineteen = Array.from({ length: 19 }, (_, i) => ({ name: `f${i}`, size: 10 }));
  assert.deepEqual(addFiles(nineteen, [file("x", 1), file("y", 1)]), { error: refusal });
  const twenty = addFiles(nineteen, [file("x", 1)]);
  assert.equal(twenty.entries.length, 20);
  assert.deepEqual(addFiles(twenty.entries, [file("z", 1)]), { error: refusal });
  // Removing one makes room again.
  assert.equal(addFiles(twenty.entries.slice(1), [file("z", 1)]).entries.length, 20);

  // A preserved 10 MB attachment counts against a new 9 MB file.
  const forwarded = preservedAttachments({
    id: "7:3",
    folder: "INBOX",
    attachments: [{ id: "0", filename: "gross.bin", size: 10_000_000, contentType: "application/pdf" }],
  });
  assert.deepEqual(addFiles(forwarded, [file("neu.bin", 9_000_000)]), { error: refusal });
  assert.equal(addFiles(forwarded, [file("neu.bin", maxAttachmentBytes - 10_000_000)]).entries.length, 2);

  const typed = addFiles([], [file("ohne-typ", 3, ""), file("a.txt", 3)]).entries;
  assert.deepEqual(
    typed.map((entry) => [entry.name, entry.contentType]),
    [
      ["ohne-typ", "application/octet-stream"],
      ["a.txt", "text/plain"],
    ],
  );
});

test("preserved attachments point at their message and position", () => {
  const entries = preservedAttachments({
    id: '["acc","INBOX","5:9"]',
    sourceId: "5:9",
    folder: "Archiv",
    attachments: [
      { id: "2", filename: "a.pdf", size: 10, contentType: "application/pdf" },
      { filename: "b.txt", size: 5, contentType: "text/plain" },
      { id: "x", filename: "c", size: -1 },
    ],
  });
  assert.deepEqual(entries, [
    { name: "a.pdf", size: 10, contentType: "application/pdf", source: { folder: "Archiv", id: "5:9", index: 2 } },
    { name: "b.txt", size: 5, contentType: "text/plain", source: { folder: "Archiv", id: "5:9", index: 1 } },
    { name: "c", size: 0, contentType: "", source: { folder: "Archiv", id: "5:9", index: 2 } },
  ]);
  assert.deepEqual(preservedAttachments(null), []);
});

test("base64Of matches the standard encoding across piece boundaries", () => {
  for (const length of [0, 1, 2, 3, 0x6000 - 1, 0x6000, 0x6000 + 1, 3 * 0x6000 + 2]) {
    const bytes = new Uint8Array(length).map((_, i) => (i * 7 + 3) & 0xff);
    assert.equal(base64Of(bytes), Buffer.from(bytes).toString("base64"), String(length));
  }
});

test("collecting reads every attachment in order and stops past 18 MB", async () => {
  const fetched = [];
  const provider = {
    async attachment(folder, id, index) {
      fetched.push([folder, id, index]);
      return new Blob([new Uint8Array([1, 2, 3])], { type: "image/png" });
    },
  };
  const entries = [
    { name: "alt.png", size: 3, contentType: "", source: { folder: "INBOX", id: "1:2", index: 0 } },
    { name: "neu.txt", size: 2, contentType: "text/plain", file: new Blob(["hi"]) },
    { name: "typ.bin", size: 3, contentType: "application/x-eigen", source: { folder: "INBOX", id: "1:2", index: 1 } },
  ];
  assert.deepEqual(await collectAttachments(entries, provider), [
    { name: "alt.png", contentType: "image/png", base64: "AQID" },
    { name: "neu.txt", contentType: "text/plain", base64: "aGk=" },
    { name: "typ.bin", contentType: "application/x-eigen", base64: "AQID" },
  ]);
  assert.deepEqual(fetched, [
    ["INBOX", "1:2", 0],
    ["INBOX", "1:2", 1],
  ]);

  // The listed size was small, the fetched bytes are not: the running total decides.
  const big = { async attachment() { return new Blob([new Uint8Array(maxAttachmentBytes)]); } };
  await assert.rejects(
    collectAttachments([{ name: "a", size: 1, file: new Blob(["x"]) }, { name: "b", size: 1, source: { folder: "I", id: "1:1", index: 0 } }], big),
    { message: "Anhänge überschreiten zusammen 18 MB." },
  );
  // Exactly 18 MB passes.
  const exact = await collectAttachments([{ name: "b", size: 1, source: { folder: "I", id: "1:1", index: 0 } }], big);
  assert.equal(exact[0].contentType, "application/octet-stream");

  const broken = { size: 1, type: "", arrayBuffer: () => Promise.reject(new Error("gone")) };
  await assert.rejects(collectAttachments([{ name: "a", size: 1, file: broken }], provider), {
    message: "Anhang konnte nicht gelesen werden.",
  });
  // A failed fetch keeps the core's sentence.
  const offline = { attachment: () => Promise.reject(new Error("Mailzugriff wurde unterbrochen.")) };
  await assert.rejects(collectAttachments([{ name: "a", size: 1, source: { folder: "I", id: "1:1", index: 0 } }], offline), {
    message: "Mailzugriff wurde unterbrochen.",
  });
});
