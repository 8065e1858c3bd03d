// A send whose outcome stays open: the submission server takes the message and drops the
// connection before it answers. The composer keeps the text and the idempotency key, the
// retry is refused by the core, and the message arrives once.
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { assertHygiene, expectEnabled, expectInputValue, expectText, expectValue, openPage, until } from "../harness.mjs";
import { mailText } from "../peers.mjs";
import { appPassword, connect, mailPassword, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";
const unconfirmed = "Der Versand konnte nicht bestätigt werden. Bitte prüfe Gesendet, um einen doppelten Versand zu vermeiden.";
const unclear = "Der Versandstatus ist unklar. Bitte prüfe den Ordner Gesendet, bevor du eine neue Nachricht erstellst.";

let world;
let smtp;
let host;

before(async () => {
  world = await startWorld(
    [
      {
        name: user,
        messages: [mailText({ from: "Bob <bob@example.test>", to: user, subject: "Hallo", date: new Date(), body: "Hi", id: "u1" })],
        folders: { Sent: [] },
      },
    ],
    { smtpArgs: ["--drop-after-data"] },
  );
  ({ smtp } = world);
  host = await world.startHost();
  await connect(host, world, user);
});

after(async () => {
  await host?.close();
  await world?.stop();
});

const arrived = async () =>
  (await readdir(path.join(smtp.dir, "store")).catch(() => [])).filter((name) => /^msg-\d+\.eml$/.test(name)).length;
const field = (page, name) => page.locator(`#composer [name="${name}"]`);
// Waits until the dialog behind `locator` is open (or closed).
const expectOpen = (locator, open) =>
  expectValue(() => locator.evaluate((dialog) => dialog.open), (value) => value === open, `dialog open ${open}`);
const sends = (view) => view.calls.filter((call) => call.cmd === "mail_request" && call.args.operation === "send");

async function compose(page, subject) {
  await page.click("#compose");
  await page.waitForSelector("#composer[open]");
  await field(page, "to").fill("bob@example.test");
  await field(page, "subject").fill(subject);
  await field(page, "body").fill("Bitte nur einmal.");
}

test("an unconfirmed send keeps the composer and its key, and the retry is refused", async (t) => {
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".message-row");
  await compose(page, "Angebot");

  const send = page.locator('#composer button[type="submit"]');
  const error = page.locator("#composer-error");
  await send.click();
  await page.waitForFunction(() => document.getElementById("composer-error").textContent !== "");
  await expectText(error, unconfirmed);
  await expectOpen(page.locator("#composer"), true);
  await expectInputValue(field(page, "body"), "Bitte nur einmal.");
  await expectEnabled(send, true);
  await expectEnabled(page.locator('#composer [data-composer="draft"]'), true);

  await send.click();
  // The error line is emptied while the send runs; wait for the next sentence, not the gap.
  await page.waitForFunction((first) => !["", first].includes(document.getElementById("composer-error").textContent), unconfirmed);
  await expectText(error, unclear);
  await expectOpen(page.locator("#composer"), true);

  const [first, retry] = sends(view);
  assert.equal(sends(view).length, 2);
  assert.match(first.args.payload.idempotencyKey, /^[0-9a-f-]{36}$/);
  assert.equal(retry.args.payload.idempotencyKey, first.args.payload.idempotencyKey);
  assert.equal(retry.args.payload.subject, "Angebot");
  // The refusal is drawn, so the core is done with the retry: still the one message.
  await expectValue(arrived, (count) => count === 1, "one message at the peer");

  // The text is still unsaved, so closing asks.
  await page.locator('#composer [data-composer="close"]').click();
  await page.waitForSelector("#confirm-dialog[open]");
  await page.locator("#confirm-dialog button", { hasText: "Verwerfen" }).click();
  await page.waitForFunction(() => !document.getElementById("composer").open);
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("a warning answer closes the composer and shows the warning as an error", async (t) => {
  const warning = "Diese Nachricht wurde bereits gesendet. Sie wird nicht erneut verschickt.";
  const view = await openPage(host, "/", {
    fake: (cmd, args) =>
      cmd === "mail_request" && args.operation === "send" ? { ok: { ok: true, warning } } : null,
  });
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".message-row");
  await compose(page, "Schon weg");
  await page.locator('#composer button[type="submit"]').click();
  await page.waitForFunction((text) => document.getElementById("toast").textContent === text, warning);
  await expectValue(() => page.locator("#toast").evaluate((toast) => toast.classList.contains("error")), (error) => error === true, "an error toast");
  await expectOpen(page.locator("#composer"), false);
  await until(() => sends(view).length === 1, "the send call");
  await assertHygiene(view, [mailPassword, appPassword]);
});
