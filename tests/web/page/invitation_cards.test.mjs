// Invitation cards in the reader, from mails in Dovecot read by the real core: what a card
// shows, which buttons each kind of item gets, mails with only problems, and hostile sender
// text that must stay text inside its card.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  eventually,
  expectAttribute,
  expectCount,
  expectEvaluate,
  expectTextContent,
  expectValue,
  openPage,
} from "../harness.mjs";
import { appPassword, closeHost, connect, mailPassword, startWorld } from "../mail-fixture.mjs";
import { calendarText, invitationMail } from "../card-support.mjs";

const user = "erika@example.test";
const erika = `ATTENDEE;CN=Erika;PARTSTAT=NEEDS-ACTION:mailto:${user}`;
const hostileTitle = `<img src=x onerror="document.title='pwned'">${"Ü".repeat(10000)}`;
const hostilePlace = "Raum \u202Eevil.exe\u202C \u0007Nord";

const mails = [
  ["Einladung Projektstart", { uid: "projekt@example.test", attendees: [erika], extra: ["LOCATION:Raum 4"] }],
  [
    "Antwort von Max",
    { method: "REPLY", uid: "projekt@example.test", attendees: ["ATTENDEE;CN=Max;PARTSTAT=ACCEPTED:mailto:max@example.test"] },
  ],
  ["Absage Projektstart", { method: "CANCEL", uid: "projekt@example.test", sequence: 1, attendees: [erika], extra: ["STATUS:CANCELLED"] }],
  ["Einladung ohne Organisator", { uid: "ohne-org@example.test", organizer: "", attendees: [erika] }],
  ["Termin ohne Kennung", { uid: null, attendees: [erika] }],
  ["Seltsamer Termin", { uid: "seltsam@example.test", summary: hostileTitle, attendees: [erika], extra: [`LOCATION:${hostilePlace}`] }],
].map(([subject, fields], i) =>
  invitationMail({
    to: user,
    subject,
    id: `card-${i}`,
    date: new Date(Date.now() - i * 60000),
    method: fields.method ?? "REQUEST",
    calendar: calendarText(fields),
  }),
);
mails.push(
  invitationMail({ to: user, subject: "Kaputte Kalenderdatei", id: "card-broken", date: new Date(Date.now() - 600000), calendar: "das ist kein Kalender\r\n" }),
);

let world;
let host;

before(async () => {
  world = await startWorld([{ name: user, messages: mails }]);
  host = await world.startHost();
  await connect(host, world, user, "Erika Muster");
});

after(async () => {
  if (host) await closeHost(host);
  await world?.stop();
});

const row = (page, subject) => page.locator(".message-row", { has: page.locator(".message-subject", { hasText: subject }) });

// Opens a message and waits until its cards are drawn from the message record.
async function open(page, subject) {
  await row(page, subject).first().locator(".message-link").click();
  await page.waitForFunction((s) => document.querySelector(".reader-subject")?.textContent.startsWith(s), subject);
  await page.waitForSelector(".reader-invitations .invitation-section");
}

async function back(page) {
  await page.click('[data-reader="back"]');
  await page.waitForSelector(".message-row");
}

const cardTexts = (page) =>
  page.locator(".reader-invitations .invitation-card").evaluateAll((cards) =>
    cards.map((card) => ({
      heading: card.querySelector(".invitation-heading strong").textContent,
      format: card.querySelector(".invitation-format").textContent,
      title: card.querySelector(".invitation-title").textContent,
      cancelled: card.classList.contains("cancelled"),
      facts: [...card.querySelectorAll(".invitation-facts dt")].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
      attendees: [...card.querySelectorAll(".invitation-attendees li")].map((li) => li.textContent),
      warnings: [...card.querySelectorAll(".invitation-warning")].map((p) => p.textContent),
      note: card.querySelector(".invitation-note").textContent,
      buttons: [...card.querySelectorAll(".invitation-actions button")].map((button) => button.textContent),
    })),
  );

test("a request card shows the invitation as the organiser sent it", async (t) => {
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".message-row");
  await open(page, "Einladung Projektstart");
  await eventually(async () => {
    const [card, ...more] = await cardTexts(page);
    assert.equal(more.length, 0);
    assert.deepEqual(card, {
      heading: "Termineinladung",
      format: "ICS",
      title: "Projektstart",
      cancelled: false,
      facts: [
        ["Beginn", "15.03.2024 · 10:00 · Europe/Berlin"],
        ["Ende", "15.03.2024 · 11:00 · Europe/Berlin"],
        ["Ort", "Raum 4"],
        ["Organisiert von", "Olaf Organisator · olaf@example.test"],
      ],
      attendees: ["Erika: Antwort ausstehend"],
      warnings: [],
      note: "Erkannt · noch nicht in den Kalender übernommen",
      buttons: ["In Kalender übernehmen", "Auf Einladung antworten"],
    });
  }, { what: "the request card" });
  await expectAttribute(page.locator(".invitation-section"), "aria-label", "Erkannte Termine");
  // The cards stand above the text body, the details folded.
  await expectEvaluate(
    page,
    () => {
      const cards = document.querySelector(".reader-invitations");
      return cards.compareDocumentPosition(document.querySelector(".reader-body")) === Node.DOCUMENT_POSITION_FOLLOWING;
    },
    true,
  );
  const details = page.locator(".invitation-details");
  await expectValue(() => details.evaluate((element) => element.open), (open) => open === false, "the details folded");
  await expectTextContent(details, /Termin-ID: projekt@example\.test/);
  await expectTextContent(details, /Quelle: .*einladung\.ics/);
  await expectTextContent(details, /Version: 0/);
  await expectTextContent(page.locator(".invitation-actions .button.primary"), "Auf Einladung antworten");
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("each kind of item gets its own buttons, an item without uid none", async (t) => {
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".message-row");
  const cases = [
    { subject: "Antwort von Max", heading: "Antwort auf eine Einladung", buttons: ["In Kalender übernehmen"], attendees: ["Max: Zugesagt"] },
    { subject: "Absage Projektstart", heading: "Terminabsage", buttons: ["Absage im Kalender übernehmen"], cancelled: true },
    { subject: "Einladung ohne Organisator", heading: "Termineinladung", buttons: ["In Kalender übernehmen"] },
    { subject: "Termin ohne Kennung", heading: "Termineinladung", buttons: [], warning: /^Termin-ID fehlt/ },
  ];
  for (const expected of cases) {
    await open(page, expected.subject);
    const card = await eventually(
      async () => {
        const cards = await cardTexts(page);
        assert.equal(cards.length, 1, expected.subject);
        const [card] = cards;
        assert.equal(card.heading, expected.heading, expected.subject);
        assert.deepEqual(card.buttons, expected.buttons, expected.subject);
        assert.equal(card.cancelled, expected.cancelled === true, expected.subject);
        if (expected.attendees) assert.deepEqual(card.attendees, expected.attendees, expected.subject);
        if (expected.warning) assert.ok(card.warnings.some((warning) => expected.warning.test(warning)), expected.subject);
        return card;
      },
      { what: expected.subject },
    );
    // The buttons are drawn with the cards, in the same turn: none now is none for good.
    if (!expected.buttons.length) await expectCount(page.locator(".invitation-actions"), 0);
    if (expected.subject === "Einladung ohne Organisator") {
      assert.ok(!card.facts.some(([term]) => term === "Organisiert von"));
    }
    await back(page);
  }
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("a mail with problems only shows the problem boxes", async (t) => {
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".message-row");
  await open(page, "Kaputte Kalenderdatei");
  // The section is drawn whole in one turn: what it lacks now it lacks for good.
  await expectCount(page.locator(".invitation-card"), 0);
  await expectCount(page.locator(".invitation-actions button"), 0);
  await eventually(
    async () => {
      const issues = await page.locator(".invitation-issue").evaluateAll((boxes) =>
        boxes.map((box) => [box.querySelector("strong").textContent, box.querySelector("p").textContent]),
      );
      assert.ok(issues.length >= 1);
      for (const [label] of issues) assert.match(label, /^.+ · .+$/);
      assert.ok(issues.some(([label, message]) => /einladung\.ics/.test(label) && message === "Kalenderdatei erkannt, aber kein gültiger Kalender gelesen."));
    },
    { what: "the problem boxes" },
  );
  await assertHygiene(view, [mailPassword, appPassword]);
});

test("hostile sender text stays text inside its card", async (t) => {
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".message-row");
  const title = await page.title();
  await open(page, "Seltsamer Termin");
  const card = page.locator(".invitation-card");
  await expectTextContent(card.locator(".invitation-title"), hostileTitle);
  // The card is drawn: the title stayed text, so no image is there.
  await expectCount(page.locator(".reader-invitations img"), 0);
  const place = await expectValue(
    () =>
      card.evaluate((element) =>
        [...element.querySelectorAll(".invitation-facts dt")].find((dt) => dt.textContent === "Ort").nextElementSibling.textContent,
      ),
    (value) => value === hostilePlace,
    "the place",
  );
  assert.equal(place, hostilePlace);
  // Neither the card nor the reader grows sideways, and the buttons are still there.
  await eventually(
    async () => {
      const widths = await page.evaluate(() => {
        const cardBox = document.querySelector(".invitation-card");
        const reader = document.querySelector(".reader-card");
        return { card: cardBox.scrollWidth, cardClient: cardBox.clientWidth, reader: reader.scrollWidth, readerClient: reader.clientWidth };
      });
      assert.ok(widths.card <= widths.cardClient, JSON.stringify(widths));
      assert.ok(widths.reader <= widths.readerClient, JSON.stringify(widths));
    },
    { what: "the widths" },
  );
  await eventually(
    async () =>
      assert.deepEqual(await card.locator(".invitation-actions button").allTextContents(), ["In Kalender übernehmen", "Auf Einladung antworten"]),
    { what: "the card's buttons" },
  );
  // Drawn with its buttons, and a round trip later the title is still the page's own.
  await eventually(
    async () => {
      assert.notEqual(await page.title(), "pwned");
      assert.ok(!(await page.title()).includes("pwned"), title);
    },
    { what: "the tab title" },
  );
  await assertHygiene(view, [mailPassword, appPassword]);
});
