// The address book dialog against the real core: the list with its search, adding, editing
// and deleting a contact, importing a vCard into a book that holds one of its addresses, and
// files refused before they are read or as a whole.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  eventually,
  expectCount,
  expectEvaluate,
  expectInputValue,
  expectText,
  expectVisible,
  openPage,
} from "../harness.mjs";
import { closeHost, connect, seedMessages, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";
let world;

before(async () => {
  world = await startWorld([{ name: user, messages: seedMessages(1, { to: user }) }]);
});

after(async () => {
  await world?.stop();
});

async function bookOf(host) {
  const answer = await host.invoke("app_request", { operation: "addressbook", payload: { operation: "list", payload: {} } });
  if (answer.err !== undefined) throw new Error(answer.err);
  return answer.ok;
}

async function openBook(t, hostName, contacts = []) {
  const host = await world.startHost(hostName);
  t.after(() => closeHost(host));
  await connect(host, world, user);
  for (const contact of contacts) {
    const saved = await host.invoke("app_request", { operation: "addressbook", payload: { operation: "save", payload: { contact } } });
    assert.equal(saved.err, undefined, saved.err);
  }
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".message-row");
  await page.click("#addressbook");
  const dialog = page.locator("dialog.addressbook-dialog");
  await dialog.waitFor();
  return { host, view, page, dialog };
}

const names = (dialog) => dialog.locator(".addressbook-contact strong").allInnerTexts();
const importCalls = (view) => view.calls.filter((call) => call.args?.operation === "addressbook" && call.args.payload.operation === "import");

const max = { id: "8d0c1f0e-6a4e-4b8e-9a53-0f6a3b5a1c01", name: "Max Muster", email: "max@example.de", phone: "", notes: "" };
const vcard = [
  "BEGIN:VCARD",
  "VERSION:3.0",
  "FN:Max Muster",
  "EMAIL;TYPE=INTERNET:MAX@example.de",
  "EMAIL;TYPE=WORK:max@arbeit.example.de",
  "TEL:+49 30 1234",
  "NOTE:Lange Notiz,",
  "  fortgesetzt",
  "END:VCARD",
  "",
].join("\r\n");

test("a vCard of two addresses into a book holding one adds one contact, and the count of each import", async (t) => {
  const { host, view, page, dialog } = await openBook(t, "data-import", [max]);
  await page.waitForFunction(() => document.querySelectorAll(".addressbook-contact").length === 1);
  await dialog.locator(".addressbook-file").setInputFiles({ name: "kontakte.vcf", mimeType: "text/vcard", buffer: Buffer.from(vcard) });
  await page.waitForFunction(() => document.getElementById("toast").textContent === "1 Kontakt importiert.");
  await eventually(async () => assert.deepEqual(await names(dialog), ["Max Muster", "Max Muster"]), { what: "the list" });
  await eventually(async () => {
    const book = await bookOf(host);
    assert.equal(book.length, 2);
    assert.deepEqual(
      { ...book[1], id: "" },
      { id: "", name: "Max Muster", email: "max@arbeit.example.de", phone: "+49 30 1234", notes: "Lange Notiz, fortgesetzt" },
    );
  }, { what: "the book" });
  assert.equal(importCalls(view).length, 1, "one import is one request");

  // The same file again adds nothing.
  await page.evaluate(() => {
    document.getElementById("toast").textContent = "";
  });
  await dialog.locator(".addressbook-file").setInputFiles({ name: "kontakte.vcf", mimeType: "text/vcard", buffer: Buffer.from(vcard) });
  await page.waitForFunction(() => document.getElementById("toast").textContent === "0 Kontakte importiert.");
  await eventually(async () => assert.equal((await bookOf(host)).length, 2), { what: "the book" });

  // Two new people.
  const two = [
    ["Erika Beispiel", "erika@example.de"],
    ["Jonas Beispiel", "jonas@example.de"],
  ]
    .map(([name, email]) => ["BEGIN:VCARD", "VERSION:3.0", `FN:${name}`, `EMAIL:${email}`, "END:VCARD", ""].join("\r\n"))
    .join("");
  await page.evaluate(() => {
    document.getElementById("toast").textContent = "";
  });
  await dialog.locator(".addressbook-file").setInputFiles({ name: "zwei.vcf", mimeType: "text/vcard", buffer: Buffer.from(two) });
  await page.waitForFunction(() => document.getElementById("toast").textContent === "2 Kontakte importiert.");
  await eventually(async () => assert.equal((await bookOf(host)).length, 4), { what: "the book" });
  await assertHygiene(view, [user]);
});

test("a large import counts its contacts with the German thousands separator", async (t) => {
  const { host, view, page, dialog } = await openBook(t, "data-many");
  await page.waitForFunction(() => document.querySelector(".addressbook-list")?.textContent === "Noch keine passenden Kontakte.");
  const rows = Array.from({ length: 8992 }, (_, i) => `kontakt${i}@example.de,Kontakt ${i}`);
  const file = ["email,name", ...rows, ""].join("\n");
  await dialog.locator(".addressbook-file").setInputFiles({ name: "viele.csv", mimeType: "text/csv", buffer: Buffer.from(file) });
  await page.waitForFunction(() => document.getElementById("toast").textContent === "8.992 Kontakte importiert.");
  await eventually(async () => assert.equal((await bookOf(host)).length, 8992), { what: "the book" });
  await assertHygiene(view, [user]);
});

test("files refused: over 5 MB before reading, and a faulty file as a whole", async (t) => {
  const { host, view, page, dialog } = await openBook(t, "data-refused", [max]);
  await page.waitForFunction(() => document.querySelectorAll(".addressbook-contact").length === 1);
  await page.evaluate(() => {
    window.__reads = 0;
    const read = Blob.prototype.text;
    Blob.prototype.text = function () {
      window.__reads += 1;
      return read.call(this);
    };
  });
  // From a file on disk: the browser takes the path, nothing large crosses the test's wire.
  const large = path.join(world.dir, "gross.csv");
  await writeFile(large, Buffer.alloc(5000001, 0x61));
  await dialog.locator(".addressbook-file").setInputFiles(large);
  await page.waitForFunction(() => document.querySelector(".addressbook-dialog .form-error").textContent !== "");
  await expectText(dialog.locator(".form-error"), "Die Datei überschreitet 5 MB.");
  await expectEvaluate(page, () => window.__reads, 0);
  // The choice is reset.
  await expectInputValue(dialog.locator(".addressbook-file"), "");

  const faulty = "email,name\nneu@example.de,Neu\nkaputt@beispiel,Kaputt\n";
  await dialog.locator(".addressbook-file").setInputFiles({ name: "kaputt.csv", mimeType: "text/csv", buffer: Buffer.from(faulty) });
  await page.waitForFunction(() => document.querySelector(".addressbook-dialog .form-error").textContent === "Ungültige E-Mail-Adresse in der Kontaktdatei.");
  assert.equal(importCalls(view).length, 0);
  await eventually(async () => assert.equal((await bookOf(host)).length, 1), { what: "the book" });
  await eventually(async () => assert.deepEqual(await names(dialog), ["Max Muster"], "the list stays"));
});

test("adding, searching, editing and deleting a contact; names stay text", async (t) => {
  const { host, view, page, dialog } = await openBook(t, "data-edit");
  await page.waitForFunction(() => document.querySelector(".addressbook-list")?.textContent === "Noch keine passenden Kontakte.");

  await dialog.getByRole("button", { name: "Kontakt hinzufügen" }).click();
  const form = dialog.locator(".addressbook-form");
  await expectText(form.locator("h3"), "Neuer Kontakt");
  await expectEvaluate(page, () => document.activeElement?.name, "name");
  await expectCount(form.getByRole("button", { name: "Kontakt löschen" }), 0);
  const markup = '<img src=x onerror="window.hacked=1">Erika';
  await form.locator('[name="name"]').fill(markup);
  await form.locator('[name="email"]').fill("erika@example.de");
  await form.locator('[name="notes"]').fill("Zeile 1\nZeile 2");
  await form.getByRole("button", { name: "Kontakt speichern" }).click();
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Kontakt gespeichert.");
  await expectVisible(dialog.locator(".addressbook-editor"), false);
  await eventually(async () => assert.deepEqual(await names(dialog), [markup]), { what: "the list" });
  await expectCount(dialog.locator("img"), 0);
  const saved = await eventually(async () => {
    const [entry] = await bookOf(host);
    assert.equal(entry.notes, "Zeile 1\nZeile 2");
    return entry;
  }, { what: "the book" });

  // A core refusal stands in the error line; the editor keeps the values. (The field's own
  // check is taken away, so the address reaches the core.)
  await dialog.locator(".addressbook-contact").click();
  await expectText(form.locator("h3"), "Kontakt bearbeiten");
  await form.locator('[name="email"]').evaluate((input) => {
    input.type = "text";
  });
  await form.locator('[name="email"]').fill("keine Adresse");
  await form.getByRole("button", { name: "Kontakt speichern" }).click();
  await page.waitForFunction(() => document.querySelector(".addressbook-dialog .form-error").textContent !== "");
  await expectText(dialog.locator(".form-error"), "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden.");
  await expectInputValue(form.locator('[name="email"]'), "keine Adresse");

  await form.locator('[name="email"]').fill("erika@example.org");
  await form.getByRole("button", { name: "Kontakt speichern" }).click();
  await page.waitForFunction(() => document.querySelector(".addressbook-contact span")?.textContent === "erika@example.org");
  await expectText(dialog.locator(".form-error"), "");
  await eventually(
    async () => assert.deepEqual((await bookOf(host)).map((entry) => [entry.id, entry.email]), [[saved.id, "erika@example.org"]]),
    { what: "the book" },
  );

  await dialog.locator(".addressbook-search").fill("nie");
  await expectText(dialog.locator(".addressbook-list"), "Noch keine passenden Kontakte.");
  await dialog.locator(".addressbook-search").fill("ERIKA@EX");
  await expectCount(dialog.locator(".addressbook-contact"), 1);

  await dialog.locator(".addressbook-contact").click();
  await form.getByRole("button", { name: "Kontakt löschen" }).click();
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Kontakt gelöscht.");
  await eventually(async () => assert.deepEqual(await bookOf(host), []), { what: "the book" });

  await dialog.getByRole("button", { name: "Adressbuch schließen" }).click();
  await dialog.waitFor({ state: "detached" });
  await expectEvaluate(page, () => window.hacked, undefined);
  await assertHygiene(view, [user, "erika@example"]);
});
