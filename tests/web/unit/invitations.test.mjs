// The invitation cards' pure parts: the time text, the cards' markup, which buttons an item
// gets, the request an action sends and its confirmation.
import assert from "node:assert/strict";
import { test } from "node:test";

// The bridge module registers activity listeners on the window when it loads.
globalThis.window ??= new EventTarget();
const { actionPayload, invitationButtons, invitationCards, invitationConfirmation, invitationTime } = await import(
  "../../../dist/invitations.js"
);

test("the time text shows the sender's own time and zone", () => {
  const rows = [
    [{ value: "2026-03-10T10:00:00", timezone: "" }, "10.03.2026 · 10:00 · ohne Zeitzonenangabe"],
    [{ value: "2024-03-15T10:00:00", timezone: "Europe/Berlin" }, "15.03.2024 · 10:00 · Europe/Berlin"],
    [{ value: "2026-03-10", timezone: "", allDay: true }, "10.03.2026 · ganztägig"],
    // A zone the device does not know is shown, not interpreted; the clock is never converted.
    [{ value: "2026-07-01T23:45:59", timezone: "W. Europe Standard Time" }, "01.07.2026 · 23:45 · W. Europe Standard Time"],
    [{ value: "2026-03-10T09:30:00Z", timezone: "America/New_York" }, "10.03.2026 · 09:30 · America/New_York"],
    [{}, "Nicht angegeben"],
    [{ value: "" }, "Nicht angegeben"],
    [{ value: 20260310 }, "Nicht angegeben"],
    [null, "Nicht angegeben"],
    ["2026-03-10", "Nicht angegeben"],
    [{ value: "2026-03-10", timezone: 7 }, "10.03.2026"],
    [{ value: "2026-03-10T08:00", timezone: ["x"], allDay: "yes" }, "10.03.2026 · 08:00 · ohne Zeitzonenangabe"],
  ];
  for (const [time, expected] of rows) assert.equal(invitationTime(time), expected, JSON.stringify(time));
});

const request = {
  kind: "request",
  format: "ICS",
  uid: "evt-1@example.test",
  sequence: 0,
  title: "Projektstart",
  location: "Raum 4",
  description: "Erste Zeile\nZweite Zeile",
  start: { value: "2024-03-15T10:00:00", timezone: "Europe/Berlin", allDay: false },
  end: { value: "2024-03-15T11:00:00", timezone: "Europe/Berlin", allDay: false },
  duration: "PT1H",
  organizer: { name: "Olaf Organisator", address: "olaf@example.test", status: "" },
  attendees: [
    { name: "Erika", address: "erika@example.test", status: "NEEDS-ACTION" },
    { name: "", address: "max@example.test", status: "ACCEPTED" },
    { name: "Ohne Status", address: "leer@example.test", status: "" },
  ],
  recurrence: { recurring: false, instance: null, rule: "", excluded: [] },
  warnings: [],
  source: "Mailinhalt › einladung.ics",
};

// The text a markup string shows, tags dropped and the few entities it uses decoded.
const shown = (markup) =>
  markup
    .replace(/<[^>]*>/g, "\n")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, "&")
    .split("\n")
    .map((part) => part.trim())
    .filter(Boolean);

test("a request card holds its facts in order", () => {
  const markup = invitationCards({ items: [request], issues: [] });
  assert.match(markup, /^<section class="invitation-section" aria-label="Erkannte Termine">/);
  assert.equal((markup.match(/class="invitation-card"/g) ?? []).length, 1);
  assert.deepEqual(shown(markup), [
    "Erkannte Termine",
    "Termineinladung",
    "ICS",
    "Projektstart",
    "Beginn",
    "15.03.2024 · 10:00 · Europe/Berlin",
    // With an end the duration is not shown.
    "Ende",
    "15.03.2024 · 11:00 · Europe/Berlin",
    "Ort",
    "Raum 4",
    "Organisiert von",
    "Olaf Organisator · olaf@example.test",
    "Erika: Antwort ausstehend",
    "max@example.test: Zugesagt",
    "Termindetails",
    "Erste Zeile",
    "Zweite Zeile",
    "Quelle: Mailinhalt › einladung.ics",
    "Termin-ID: evt-1@example.test",
    "Version: 0",
    "Erkannt · noch nicht in den Kalender übernommen",
  ]);
  assert.match(markup, /<details class="invitation-details"><summary>Termindetails<\/summary>/);
});

test("every kind and status has its label, an unknown one its fallback", () => {
  const kinds = {
    request: "Termineinladung",
    update: "Terminaktualisierung",
    cancel: "Terminabsage",
    reply: "Antwort auf eine Einladung",
    publish: "Kalendertermin",
    counter: "Neuer Terminvorschlag",
    declineCounter: "Terminvorschlag abgelehnt",
    refresh: "Aktuellen Terminstand angefragt",
    unknown: "Terminnachricht",
    constructor: "Terminnachricht",
    "": "Terminnachricht",
  };
  for (const [kind, label] of Object.entries(kinds)) {
    const markup = invitationCards({ items: [{ ...request, kind }] });
    assert.equal(shown(markup)[1], label, kind);
    assert.equal(markup.includes('class="invitation-card cancelled"'), kind === "cancel", kind);
  }
  assert.equal(shown(invitationCards({ items: [{ ...request, kind: 5 }] }))[1], "Terminnachricht");

  const statuses = {
    ACCEPTED: "Zugesagt",
    DECLINED: "Abgesagt",
    TENTATIVE: "Vorläufig zugesagt",
    "NEEDS-ACTION": "Antwort ausstehend",
    DELEGATED: "DELEGATED",
    accepted: "accepted",
    toString: "toString",
  };
  for (const [status, label] of Object.entries(statuses)) {
    const markup = invitationCards({ items: [{ ...request, attendees: [{ name: "Erika", address: "e@x", status }] }] });
    assert.ok(shown(markup).includes(`Erika: ${label}`), status);
  }
});

test("the optional lines follow what the item holds", () => {
  const lines = (item) => shown(invitationCards({ items: [{ ...request, ...item }] }));
  // An all-day end is exclusive; without an end the duration stands in.
  assert.ok(lines({ end: { value: "2024-03-16", timezone: "", allDay: true } }).includes("Ende (exklusiv)"));
  const withoutEnd = lines({ end: null });
  assert.ok(withoutEnd.includes("Dauer") && withoutEnd.includes("PT1H"));
  assert.ok(!withoutEnd.includes("Ende"));
  const bare = lines({ end: null, duration: "", location: "", organizer: null, sequence: null, uid: "", description: "", title: "" });
  assert.deepEqual(bare.slice(2, 7), ["ICS", "Termin ohne Titel", "Beginn", "15.03.2024 · 10:00 · Europe/Berlin", "Erika: Antwort ausstehend"]);
  for (const gone of ["Dauer", "Ort", "Organisiert von"]) assert.ok(!bare.includes(gone), gone);
  assert.ok(!bare.some((entry) => /^(Termin-ID|Version):/.test(entry)));
  // The organiser: the address alone, or the name alone.
  assert.ok(lines({ organizer: { name: "", address: "olaf@example.test" } }).includes("olaf@example.test"));
  assert.ok(lines({ organizer: { name: "Olaf", address: "" } }).includes("Olaf"));

  const series = lines({
    recurrence: {
      recurring: true,
      instance: null,
      rule: "FREQ=WEEKLY;COUNT=4",
      excluded: [{ value: "20240322T100000", timezone: "Europe/Berlin" }, { value: "20240329", timezone: "" }],
    },
  });
  assert.ok(series.includes("Terminserie"));
  assert.ok(series.includes("Wiederholung: FREQ=WEEKLY;COUNT=4"));
  assert.ok(series.includes("Ausnahme: 20240322T100000 Europe/Berlin"));
  assert.ok(series.includes("Ausnahme: 20240329"));
  const occurrence = lines({
    recurrence: { recurring: true, instance: { value: "2024-03-22T10:00:00", timezone: "Europe/Berlin" }, rule: "", excluded: [] },
  });
  assert.ok(occurrence.includes("Einzeltermin einer Serie · ursprünglicher Termin: 22.03.2024 · 10:00 · Europe/Berlin"));
  assert.ok(!lines({}).some((entry) => entry.startsWith("Einzeltermin") || entry === "Terminserie"));

  const warned = invitationCards({ items: [{ ...request, warnings: ["Der Beginn fehlt oder ist nicht lesbar.", 3, null, ""] }] });
  assert.deepEqual(warned.match(/<p class="invitation-warning">[^<]*<\/p>/g), [
    '<p class="invitation-warning">Der Beginn fehlt oder ist nicht lesbar.</p>',
    '<p class="invitation-warning">3</p>',
  ]);
});

test("issues show as status boxes, alone when there are no items", () => {
  const issues = [
    { format: "ICS/VCS", source: "Mailinhalt › kaputt.ics", message: "Keine Kalenderdaten lesbar." },
    { format: "Datei", source: "Mailinhalt", message: "Der Mailteil konnte nicht dekodiert werden." },
  ];
  const markup = invitationCards({ items: [], issues });
  assert.ok(!markup.includes("invitation-card"));
  assert.equal((markup.match(/class="invitation-issue"/g) ?? []).length, 2);
  assert.deepEqual(shown(markup), [
    "Erkannte Termine",
    "ICS/VCS · Mailinhalt › kaputt.ics",
    "Keine Kalenderdaten lesbar.",
    "Datei · Mailinhalt",
    "Der Mailteil konnte nicht dekodiert werden.",
  ]);
  assert.match(markup, /<strong class="invitation-value">ICS\/VCS · Mailinhalt › kaputt\.ics<\/strong>/);
  // Issues follow the cards.
  const both = invitationCards({ items: [request], issues });
  assert.ok(both.indexOf("invitation-issue") > both.indexOf("invitation-card"));
});

test("nothing found gives no section, and broken values never throw", () => {
  for (const calendar of [undefined, null, "x", [], {}, { items: [], issues: [] }, { items: "x", issues: 4 }, { items: [null, 3, "x"] }]) {
    assert.equal(invitationCards(calendar), "", JSON.stringify(calendar));
  }
  const broken = {
    kind: {},
    format: ["ICS"],
    uid: 17,
    sequence: { n: 1 },
    title: 42,
    location: null,
    description: {},
    start: "2024-03-15",
    end: [],
    duration: 5,
    organizer: "olaf@example.test",
    attendees: [null, "x", { status: 3 }, { name: {}, address: [], status: "ACCEPTED" }],
    recurrence: { recurring: "true", instance: 1, rule: {}, excluded: [null, "x", { value: 1 }] },
    warnings: "kaputt",
    source: undefined,
  };
  const markup = invitationCards({ items: [null, broken], issues: [null, { format: 1 }, "x"] });
  // The card keeps its item's position.
  assert.match(markup, /data-index="1"/);
  assert.ok(shown(markup).includes("42"));
  assert.ok(shown(markup).includes("Dauer"));
  assert.ok(!markup.includes("[object Object]"));
});

test("every sender value is inserted as text", () => {
  const bad = (name) => `<img src=x onerror="alert('${name}')">&amp;`;
  const hostile = {
    ...request,
    kind: "request",
    format: bad("format"),
    uid: bad("uid"),
    sequence: bad("sequence"),
    title: bad("title"),
    location: bad("location"),
    description: bad("description"),
    start: { value: "2024-03-15T10:00:00", timezone: bad("zone") },
    end: null,
    duration: bad("duration"),
    organizer: { name: bad("organizer"), address: bad("address") },
    attendees: [{ name: bad("attendee"), address: "", status: bad("status") }],
    recurrence: { recurring: true, instance: { value: bad("instance"), timezone: "" }, rule: bad("rule"), excluded: [{ value: bad("excluded"), timezone: bad("exzone") }] },
    warnings: [bad("warning")],
    source: bad("source"),
  };
  const issue = { format: bad("issueformat"), source: bad("issuesource"), message: bad("issuemessage") };
  const markup = invitationCards({ items: [hostile], issues: [issue] });
  assert.ok(!/<img|<script/i.test(markup));
  assert.ok(!/="alert|onerror="/.test(markup));
  const texts = shown(markup).join("\n");
  for (const name of ["format", "uid", "sequence", "title", "location", "description", "zone", "duration", "organizer", "address", "attendee", "status", "instance", "rule", "excluded", "exzone", "warning", "source", "issueformat", "issuesource", "issuemessage"]) {
    assert.ok(texts.includes(bad(name)), name);
  }

  // Long text, control characters and a right-to-left override stay text of their own box.
  const long = "W".repeat(10000);
  const odd = "a\u0000b\u0007c\u202Ed\u001Be";
  const markup2 = invitationCards({ items: [{ ...request, title: long, location: odd }] });
  assert.ok(markup2.includes(`<h3 class="invitation-title invitation-value">${long}</h3>`));
  assert.ok(markup2.includes(`<dd class="invitation-value">${odd}</dd>`));
});

test("an item gets the buttons its kind and its members allow", () => {
  const rows = [
    [{ ...request }, ["import", "respond"]],
    [{ ...request, kind: "update" }, ["import", "respond"]],
    [{ ...request, organizer: null }, ["import"]],
    [{ ...request, organizer: { name: "Olaf", address: "" } }, ["import"]],
    [{ ...request, kind: "reply" }, ["import"]],
    [{ ...request, kind: "publish" }, ["import"]],
    [{ ...request, kind: "counter" }, ["import"]],
    [{ ...request, kind: "cancel" }, ["cancel"]],
    [{ ...request, uid: "" }, []],
    [{ ...request, uid: undefined }, []],
    [{ ...request, uid: 17 }, []],
    [{ ...request, kind: "cancel", uid: "" }, []],
    [null, []],
  ];
  for (const [item, buttons] of rows) assert.deepEqual(invitationButtons(item), buttons, JSON.stringify(item?.kind));
});

test("the action request and its confirmation", () => {
  const key = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const message = { id: '["mailbox-a","INBOX","5:9"]', sourceId: "5:9", folder: "INBOX" };
  assert.deepEqual(actionPayload("respond", message, 2, request, "local", key, "TENTATIVE"), {
    operation: "respond",
    calendarId: "local",
    index: 2,
    uid: "evt-1@example.test",
    folder: "INBOX",
    id: "5:9",
    idempotencyKey: key,
    response: "TENTATIVE",
  });
  const own = actionPayload("import", { id: "5:9", folder: "Archiv" }, 0, request, "cal-1", key, "ACCEPTED");
  assert.equal(own.id, "5:9");
  assert.equal(own.folder, "Archiv");
  assert.ok(!Object.hasOwn(own, "response"));

  const rows = [
    [{ responded: true, calendarName: "Quiravelle-Kalender (ohne CalDAV)" }, "Antwort gesendet · Kalender „Quiravelle-Kalender (ohne CalDAV)“ aktualisiert"],
    [{ saved: true, responded: false, calendarName: "Kalender" }, "Kalender „Kalender“ aktualisiert"],
    [{ saved: true }, "Kalender „Quiravelle“ aktualisiert"],
    [{ cancelled: true, calendarName: "" }, "Kalender „Quiravelle“ aktualisiert"],
    [{ responded: "true", calendarName: 4 }, "Kalender „Quiravelle“ aktualisiert"],
    [null, "Kalender „Quiravelle“ aktualisiert"],
  ];
  for (const [answer, expected] of rows) assert.equal(invitationConfirmation(answer), expected, JSON.stringify(answer));
});
