// The composer against the real core, Dovecot and aiosmtpd: replies, forwards with their
// attachments, drafts continued in place, contact suggestions, and the guards against losing
// text or sending twice.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import {
  assertHygiene,
  eventually,
  expectAttribute,
  expectCount,
  expectEvaluate,
  expectInputValue,
  expectText,
  expectTextContent,
  expectValue,
  expectVisible,
  openPage,
} from "../harness.mjs";
import { mailText } from "../peers.mjs";
import { appPassword, connect, mailPassword, startWorld } from "../mail-fixture.mjs";

const run = promisify(execFile);
const user = "alice@example.test";
const attachmentBytes = randomBytes(3000);
const sentAt = new Date(Date.UTC(2026, 2, 14, 9, 30));

let world;
let smtp;
let host;
let accountId;

before(async () => {
  world = await startWorld(
    [
      {
        name: user,
        messages: [
          [
            "From: Bob Beispiel <bob@example.test>",
            `To: ${user}, Carol Muster <carol@example.test>`,
            `Cc: dave@example.test, CAROL@example.test, Alice <${user.toUpperCase()}>`,
            "Subject: AW: Angebot",
            `Date: ${sentAt.toUTCString().replace("GMT", "+0000")}`,
            "Message-ID: <m1@example.test>",
            "References: <m0@example.test>",
            "In-Reply-To: <m0@example.test>",
            "MIME-Version: 1.0",
            "Content-Type: text/plain; charset=utf-8",
            "",
            "Passt das so?",
            "Gruß Bob",
            "",
          ].join("\r\n"),
          mailText({
            from: "Carol Muster <carol@example.test>",
            to: user,
            subject: "WG: Bericht",
            date: new Date(sentAt.getTime() + 3600000),
            id: "m2",
            body: "Anbei der Bericht.",
            attachment: { filename: "bericht.bin", bytes: attachmentBytes },
          }),
        ],
        folders: { Drafts: [], Sent: [] },
      },
    ],
  );
  ({ smtp } = world);
  host = await world.startHost();
  accountId = (await connect(host, world, user)).id;
  const contacts = [
    ["Max \"Mad\" Muster", "max@example.test"],
    ["Bob Beispiel", "bob@example.test"],
  ];
  for (const [index, [name, email]] of contacts.entries()) {
    const saved = await host.invoke("app_request", {
      operation: "addressbook",
      payload: { operation: "save", payload: { contact: { id: `00000000-0000-4000-8000-00000000000${index}`, name, email } } },
    });
    assert.equal(saved.err, undefined, saved.err);
  }
});

after(async () => {
  await host?.close();
  await world?.stop();
});

// Delivered messages in arrival order: {envelope, path}.
async function delivered() {
  const store = path.join(smtp.dir, "store");
  const names = (await readdir(store).catch(() => [])).filter((name) => /^msg-\d+\.json$/.test(name));
  names.sort((a, b) => Number(a.match(/\d+/)[0]) - Number(b.match(/\d+/)[0]));
  return Promise.all(
    names.map(async (name) => ({
      envelope: JSON.parse(await readFile(path.join(store, name), "utf8")),
      path: path.join(store, name.replace(".json", ".eml")),
    })),
  );
}

const parser = `
import email, email.policy, json, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.default)
body = m.get_body(preferencelist=("plain",))
print(json.dumps({
  "subject": m["subject"], "to": m["to"], "cc": m["cc"], "inReplyTo": m["in-reply-to"], "references": m["references"],
  "plain": body.get_content() if body else None,
  "attachments": [[a.get_filename(), a.get_content_type(), a.get_payload(decode=True).hex()] for a in m.iter_attachments()],
}))
`;

async function parse(file) {
  const { stdout } = await run("/usr/bin/python3", ["-c", parser, file]);
  return JSON.parse(stdout);
}

async function drafts() {
  const answer = await host.invoke("mail_request", { accountId, operation: "list", payload: { folder: "Drafts", cursor: null } });
  assert.equal(answer.err, undefined, answer.err);
  return answer.ok.messages;
}

async function openInbox(t) {
  const view = await openPage(host);
  t.after(() => view.close());
  await view.page.waitForFunction(() => document.querySelectorAll(".message-row").length >= 2);
  return view;
}

const field = (page, name) => page.locator(`#composer [name="${name}"]`);
const calls = (view, operation) =>
  view.calls.filter((call) => call.cmd === "mail_request" && call.args.operation === operation);

async function openFromReader(page, subject, action) {
  await page.locator(".message-row", { hasText: subject }).first().locator("a.message-link").click();
  await page.locator(`[data-action="${action}"]`).first().click();
  await page.waitForSelector("#composer[open]");
}

// Waits until the dialog behind `locator` is open (or closed).
const expectOpen = (locator, open) =>
  expectValue(() => locator.evaluate((dialog) => dialog.open), (value) => value === open, `dialog open ${open}`);
const expectFocus = (page, name) => expectEvaluate(page, () => document.activeElement.name, name);
// The first message delivered to `address`, once the submission peer has stored it.
const deliveredTo = (address) =>
  expectValue(
    async () => (await delivered()).find((entry) => entry.envelope.rcpt_tos.includes(address)),
    Boolean,
    `a message delivered to ${address}`,
  );

async function toastText(page, expected) {
  await page.waitForFunction((text) => {
    const toast = document.getElementById("toast");
    return !toast.hidden && toast.textContent === text;
  }, expected);
}

test("reply to all: prefilled without the own address or repeats, sent once with the thread headers", async (t) => {
  const view = await openInbox(t);
  const { page } = view;
  await openFromReader(page, "AW: Angebot", "replyAll");

  await expectText(page.locator("#composer-title"), "Allen antworten");
  await expectInputValue(field(page, "from"), user);
  await expectValue(() => field(page, "from").evaluate((input) => input.readOnly), (value) => value === true, "the sender read-only");
  // The names stay as the mail gave them; the own address, in any case and under any name, goes.
  await expectInputValue(field(page, "to"), '"Bob Beispiel" <bob@example.test>, "Carol Muster" <carol@example.test>');
  await expectInputValue(field(page, "cc"), "dave@example.test");
  await expectInputValue(field(page, "subject"), "AW: Angebot");
  const day = await page.evaluate((iso) => new Date(iso).toLocaleDateString("de-DE"), sentAt.toISOString());
  await expectInputValue(field(page, "body"), `\n\nAm ${day} schrieb Bob Beispiel:\n> Passt das so?\n> Gruß Bob`);
  // With the recipients given, writing starts in the text.
  await expectFocus(page, "body");

  await field(page, "body").press("Control+Home");
  await page.keyboard.type("Ja, **passt**.");
  const preview = page.locator("#composer .compose-preview .formatted-mail");
  await expectTextContent(preview.locator("strong"), "passt");
  await page.locator('#composer button[type="submit"]').click();
  await toastText(page, "Nachricht gesendet.");
  await expectOpen(page.locator("#composer"), false);

  const [send] = calls(view, "send");
  assert.equal(calls(view, "send").length, 1);
  assert.match(send.args.payload.idempotencyKey, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(send.args.payload.inReplyTo, /m1@example\.test/);
  assert.equal(send.args.payload.draftId, null);
  assert.equal(send.args.payload.folder, "INBOX");
  assert.deepEqual(send.args.payload.attachments, []);
  assert.match(send.args.payload.bodyHtml, /<strong>passt<\/strong>/);

  const mail = await deliveredTo("dave@example.test");
  assert.deepEqual([...mail.envelope.rcpt_tos].sort(), ["bob@example.test", "carol@example.test", "dave@example.test"]);
  const parsed = await parse(mail.path);
  assert.equal(parsed.to, "Bob Beispiel <bob@example.test>, Carol Muster <carol@example.test>");
  assert.equal(parsed.cc, "dave@example.test");
  assert.equal(parsed.subject, "AW: Angebot");
  assert.match(parsed.inReplyTo, /<m1@example\.test>/);
  assert.match(parsed.references, /<m0@example\.test>.*<m1@example\.test>/);
  assert.match(parsed.plain, /^Ja, \*\*passt\*\*\./);
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("reply and forward subjects, and a forward carries the attachment's bytes unchanged", async (t) => {
  const view = await openInbox(t);
  const { page } = view;
  await openFromReader(page, "WG: Bericht", "reply");
  await expectText(page.locator("#composer-title"), "Antworten");
  await expectInputValue(field(page, "subject"), "Re: WG: Bericht");
  await expectInputValue(field(page, "to"), '"Carol Muster" <carol@example.test>');
  await expectCount(page.locator("#composer .attachment-list li"), 0);
  // Nothing typed yet: closing asks nothing.
  await page.locator('#composer [data-composer="close"]').click();
  await expectOpen(page.locator("#composer"), false);
  await expectOpen(page.locator("#confirm-dialog"), false);

  await page.locator('[data-action="forward"]').first().click();
  await page.waitForSelector("#composer[open]");
  await expectText(page.locator("#composer-title"), "Weiterleiten");
  await expectInputValue(field(page, "subject"), "WG: Bericht");
  await expectInputValue(field(page, "to"), "");
  await expectFocus(page, "to");
  await expectInputValue(
    field(page, "body"),
    "\n\n---------- Weitergeleitete Nachricht ----------\nVon: carol@example.test\nBetreff: WG: Bericht\n\nAnbei der Bericht.",
  );
  await eventually(
    async () => assert.deepEqual(await page.locator("#composer .attachment-list .attachment-name").allInnerTexts(), ["bericht.bin · 3 KB"]),
    { what: "the forwarded attachment" },
  );
  await expectAttribute(page.locator("#composer .attachment-list button"), "aria-label", "bericht.bin entfernen");
  await field(page, "to").fill("erik@example.test");
  await page.locator('#composer button[type="submit"]').click();
  await toastText(page, "Nachricht gesendet.");

  const send = calls(view, "send").at(-1);
  assert.equal(send.args.payload.inReplyTo, null);
  assert.deepEqual(send.args.payload.references, []);
  assert.deepEqual(
    send.args.payload.attachments.map((entry) => [entry.name, entry.contentType]),
    [["bericht.bin", "application/octet-stream"]],
  );
  const mail = await deliveredTo("erik@example.test");
  const parsed = await parse(mail.path);
  assert.equal(parsed.subject, "WG: Bericht");
  assert.deepEqual(parsed.attachments, [["bericht.bin", "application/octet-stream", attachmentBytes.toString("hex")]]);

  // A subject without a forward prefix gets one.
  await page.locator('[data-reader="back"]').click();
  await openFromReader(page, "AW: Angebot", "forward");
  await expectInputValue(field(page, "subject"), "Fwd: AW: Angebot");
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("a draft without recipients is saved, continued and saved again as one draft", async (t) => {
  const view = await openInbox(t);
  const { page } = view;
  await page.click("#compose");
  await page.waitForSelector("#composer[open]");
  await expectText(page.locator("#composer-title"), "Neue Nachricht");
  await expectValue(() => field(page, "from").evaluate((select) => select.tagName), (name) => name === "SELECT", "the sender a choice");
  await expectInputValue(field(page, "from"), accountId);
  await expectAttribute(field(page, "subject"), "maxlength", "998");
  await expectAttribute(field(page, "body"), "maxlength", "500000");
  await field(page, "to").fill("   ");
  await field(page, "subject").fill("Plan");
  await field(page, "body").fill("Erste Fassung");

  // Sending needs a recipient; nothing goes to the core.
  await page.locator('#composer button[type="submit"]').click();
  await expectText(page.locator("#composer-error"), "Bitte gib mindestens einen Empfänger an.");
  // The refusal is drawn in place of a send: the page stopped there.
  assert.equal(calls(view, "send").length, 0);

  await page.locator('#composer [data-composer="draft"]').click();
  await toastText(page, "Entwurf gespeichert.");
  const first = await eventually(
    async () => {
      const list = await drafts();
      assert.equal(list.length, 1);
      return list;
    },
    { what: "the saved draft" },
  );
  const [saved] = calls(view, "draft");
  assert.equal(saved.args.payload.to, "");
  assert.equal(saved.args.payload.draftId, null);

  // Continue it from the drafts folder: the reader's reply continues the draft.
  await page.locator('#folders button[data-path="Drafts"]').click();
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 1);
  await openFromReader(page, "Plan", "reply");
  await expectText(page.locator("#composer-title"), "Antworten");
  await expectInputValue(field(page, "subject"), "Plan");
  await expectInputValue(field(page, "to"), "");
  await expectInputValue(field(page, "body"), "Erste Fassung");
  await field(page, "body").fill("Zweite Fassung");
  await page.locator('#composer [data-composer="draft"]').click();
  await toastText(page, "Entwurf gespeichert.");

  const again = calls(view, "draft").at(-1);
  assert.equal(again.args.payload.draftId, first[0].id);
  assert.equal(again.args.payload.folder, "Drafts");
  assert.notEqual(again.args.payload.idempotencyKey, saved.args.payload.idempotencyKey);
  await eventually(
    async () => {
      const second = await drafts();
      assert.equal(second.length, 1);
      assert.notEqual(second[0].id, first[0].id);
      assert.equal(second[0].subject, "Plan");
    },
    { what: "the draft saved again" },
  );
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("a continued draft that is sent goes out once and leaves the drafts folder", async (t) => {
  const view = await openInbox(t);
  const { page } = view;
  // A recipient of its own: the world's sink is shared by every case of the file.
  const address = "hanna@example.test";
  await page.click("#compose");
  await page.waitForSelector("#composer[open]");
  await field(page, "to").fill(address);
  await field(page, "subject").fill("Bestellung");
  await field(page, "body").fill("Entwurf der Bestellung");
  await page.locator('#composer [data-composer="draft"]').click();
  await toastText(page, "Entwurf gespeichert.");

  await page.locator('#folders button[data-path="Drafts"]').click();
  const row = page.locator(".message-row", { hasText: "Bestellung" });
  await expectCount(row, 1);
  await openFromReader(page, "Bestellung", "reply");
  await expectInputValue(field(page, "to"), address);
  await field(page, "body").fill("Die Bestellung, fertig.");
  await page.locator('#composer button[type="submit"]').click();
  await toastText(page, "Nachricht gesendet.");
  const [sent] = calls(view, "send");
  assert.equal(sent.args.payload.folder, "Drafts");
  assert.match(sent.args.payload.draftId, /^\d+:\d+$/);

  // Back on the drafts list, which no longer holds it, as the server's folder does not.
  await expectCount(page.locator(".reader-card"), 0);
  await expectCount(row, 0);
  const left = await eventually(
    async () => {
      const list = await drafts();
      assert.ok(!list.some((message) => message.subject === "Bestellung"), "the draft is gone at the server");
      return list;
    },
    { what: "the drafts folder" },
  );
  await expectCount(page.locator(".message-row"), left.length);
  await expectValue(
    async () => (await delivered()).filter((entry) => entry.envelope.rcpt_tos.includes(address)).length,
    (count) => count === 1,
    "one delivery",
  );
  assert.equal(calls(view, "send").length, 1);
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("one user action sends once, however often it is repeated", async (t) => {
  const view = await openInbox(t);
  const { page } = view;
  const before = (await delivered()).length;
  await page.click("#compose");
  await page.waitForSelector("#composer[open]");
  await field(page, "to").fill("frank@example.test");
  await field(page, "subject").fill("Einmal");
  await field(page, "body").fill("Nur einmal, bitte.");
  // Two clicks and two form submissions in one go, before any answer.
  await page.evaluate(() => {
    const form = document.querySelector("#composer form");
    const send = form.querySelector('button[type="submit"]');
    send.click();
    send.click();
    form.requestSubmit();
    form.dispatchEvent(new Event("submit", { cancelable: true }));
  });
  await toastText(page, "Nachricht gesendet.");
  assert.equal(calls(view, "send").length, 1);
  await expectValue(async () => (await delivered()).length, (count) => count === before + 1, "one more delivered message");
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("closing with unsaved text asks first", async (t) => {
  const view = await openInbox(t);
  const { page } = view;
  const confirm = page.locator("#confirm-dialog");
  await page.click("#compose");
  await page.waitForSelector("#composer[open]");
  await page.keyboard.press("Escape");
  await expectOpen(page.locator("#composer"), false);
  await expectOpen(confirm, false);

  await page.click("#compose");
  await page.waitForSelector("#composer[open]");
  await field(page, "body").fill("Nicht verlieren");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#confirm-dialog[open]");
  await expectText(confirm.locator("#confirm-title"), "Entwurf schließen?");
  await expectText(confirm, /Dein ungespeicherter Text wird verworfen\./);
  await confirm.locator("button", { hasText: "Weiterschreiben" }).click();
  await expectOpen(confirm, false);
  await expectOpen(page.locator("#composer"), true);
  await expectInputValue(field(page, "body"), "Nicht verlieren");

  // Escape on the question keeps writing too; a second Escape asks again.
  await page.locator('#composer [data-composer="close"]').click();
  await page.waitForSelector("#confirm-dialog[open]");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("confirm-dialog").open);
  await field(page, "body").press("End");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#confirm-dialog[open]");
  await confirm.locator("button", { hasText: "Verwerfen" }).click();
  await page.waitForFunction(() => !document.getElementById("composer").open);
  await expectOpen(confirm, false);
  // Discarded: leaving the page asks nothing any more.
  const asked = [];
  page.on("dialog", (dialog) => {
    asked.push(dialog.type());
    dialog.accept();
  });
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length >= 2);
  assert.deepEqual(asked, []);
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("contact suggestions from the address book and mail, chosen by key or pointer", async (t) => {
  const view = await openInbox(t);
  const { page } = view;
  await page.click("#compose");
  await page.waitForSelector("#composer[open]");
  const to = field(page, "to");
  const list = page.locator('#composer [role="listbox"][aria-label="Kontaktvorschläge für An"]');
  await expectCount(page.locator('#composer [role="listbox"][aria-label="Kontaktvorschläge für Cc"]'), 1);

  await to.fill("");
  await to.pressSequentially("ma");
  await list.locator('[role="option"]').first().waitFor();
  await eventually(async () => assert.deepEqual(await list.locator(".suggestion-name").allInnerTexts(), ['Max "Mad" Muster']), {
    what: "the suggestions for ma",
  });
  await expectText(page.locator("#composer .suggestion-status").first(), "Aus deinem Adressbuch und bisherigen Mails");
  await expectAttribute(list.locator('[role="option"]').first(), "aria-selected", "true");
  await to.press("Enter");
  await expectInputValue(to, '"Max \\"Mad\\" Muster" <max@example.test>');
  await expectVisible(list, false);
  await expectOpen(page.locator("#composer"), true);

  // A second part: the address already in the field is not offered again.
  await to.pressSequentially(", bo");
  await list.locator('[role="option"]').first().waitFor();
  await eventually(
    async () => {
      const offered = await list.locator(".suggestion-address").allInnerTexts();
      assert.ok(offered.includes("bob@example.test"), offered.join());
      assert.ok(!offered.includes("max@example.test"));
    },
    { what: "the suggestions for bo" },
  );
  // Escape closes the list, not the composer.
  await to.press("Escape");
  await expectVisible(list, false);
  await expectOpen(page.locator("#composer"), true);
  await to.press("Backspace");
  await to.pressSequentially("o");
  await list.locator('[role="option"]', { hasText: "bob@example.test" }).first().click();
  await expectInputValue(to, '"Max \\"Mad\\" Muster" <max@example.test>, "Bob Beispiel" <bob@example.test>');
  await expectFocus(page, "to");

  // Nothing found.
  await field(page, "cc").pressSequentially("zzqq");
  await page.waitForFunction(() =>
    [...document.querySelectorAll("#composer .suggestion-status")].some(
      (line) => !line.hidden && line.textContent === "Keine passenden Kontakte. Adresse direkt eingeben.",
    ),
  );
  const lookups = calls(view, "contacts").map((call) => call.args.payload.query);
  assert.ok(!lookups.includes("m") && !lookups.includes("z"), lookups.join());
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("chosen files: limits when adding, removal, and the bytes that are sent", async (t) => {
  const view = await openInbox(t);
  const { page } = view;
  await page.click("#compose");
  await page.waitForSelector("#composer[open]");
  const chooser = page.locator('#composer .compose-attachments input[type="file"]');
  const names = () => page.locator("#composer .attachment-list .attachment-name").allInnerTexts();
  const error = page.locator("#composer .attachment-error");
  await expectText(page.locator("#composer .compose-attachments"), /Bis zu 20 Dateien, zusammen höchstens 18 MB\./);

  const raw = Buffer.from([0, 255, 13, 10, 1, 2, 3]);
  await chooser.setInputFiles([
    { name: "notiz.txt", mimeType: "text/plain", buffer: Buffer.from("Hallo") },
    { name: "daten", mimeType: "", buffer: raw },
  ]);
  await eventually(async () => assert.deepEqual(await names(), ["notiz.txt · 1 KB", "daten · 1 KB"]), { what: "the two files" });
  const many = Array.from({ length: 19 }, (_, i) => ({ name: `f${i}.txt`, mimeType: "text/plain", buffer: Buffer.from("x") }));
  await chooser.setInputFiles(many);
  await expectText(error, "Höchstens 20 Dateien und zusammen 18 MB auswählen.");
  await eventually(async () => assert.equal((await names()).length, 2), { what: "the files kept" });
  await page.locator("#composer .attachment-list button", { hasText: "Entfernen" }).first().click();
  await eventually(async () => assert.deepEqual(await names(), ["daten · 1 KB"]), { what: "the file left" });
  await expectText(error, "");

  await field(page, "to").fill("gina@example.test");
  await field(page, "subject").fill("Rohdaten");
  await page.locator('#composer button[type="submit"]').click();
  await toastText(page, "Nachricht gesendet.");
  const mail = await deliveredTo("gina@example.test");
  assert.deepEqual((await parse(mail.path)).attachments, [["daten", "application/octet-stream", raw.toString("hex")]]);
  // Without formatting there is no HTML part in the payload.
  await page.click("#compose");
  await page.waitForSelector("#composer[open]");
  await page.locator('#composer [name="formatted"]').uncheck();
  await expectVisible(page.locator("#composer .compose-preview"), false);
  await field(page, "to").fill("gina@example.test");
  await field(page, "body").fill("**nur Text**");
  await page.locator('#composer button[type="submit"]').click();
  await toastText(page, "Nachricht gesendet.");
  const plain = calls(view, "send").at(-1).args.payload;
  assert.equal(Object.hasOwn(plain, "bodyHtml"), false);
  assert.equal(plain.body, "**nur Text**");
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("the wheel over the composer, or over the shade beside it, leaves the page behind where it was", async (t) => {
  // A low window, so the page behind is taller than it and the composer scrolls inside itself.
  const view = await openPage(host, "/", { viewport: { width: 1380, height: 420 } });
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length >= 2);
  await expectEvaluate(page, () => document.scrollingElement.scrollHeight - innerHeight > 120, true);
  await page.evaluate(() => scrollTo(0, 60));
  await expectEvaluate(page, () => scrollY, 60);
  await page.click("#compose");
  await page.waitForSelector("#composer[open]");
  const composer = page.locator("#composer");
  const room = () => composer.evaluate((dialog) => dialog.scrollHeight - dialog.clientHeight - dialog.scrollTop);
  await expectValue(room, (left) => left > 0, "the composer scrolls inside itself");
  const box = await composer.boundingBox();
  const over = { x: box.x + box.width / 2, y: box.y + box.height / 2 };

  // To the composer's end, then on against it: the page behind does not take the rest.
  await page.mouse.move(over.x, over.y);
  await page.mouse.wheel(0, 5000);
  await expectValue(room, (left) => left <= 1, "the composer at its end");
  await page.mouse.wheel(0, 600);
  // Then beside it: the shade belongs to the dialog as well.
  await page.mouse.move(4, box.y + box.height / 2);
  await page.mouse.wheel(0, 600);
  // A wheel back up in the composer comes after both: once it moved the composer, they were taken.
  await page.mouse.move(over.x, over.y);
  await page.mouse.wheel(0, -100);
  await expectValue(room, (left) => left > 1, "the composer moved back up");
  await expectEvaluate(page, () => scrollY, 60);

  // Closed, the page scrolls as before.
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("composer").open);
  await page.mouse.wheel(0, 40);
  await expectValue(() => page.evaluate(() => scrollY), (y) => y > 60, "the page scrolling again");
  await assertHygiene(view, [mailPassword, appPassword]);
});
