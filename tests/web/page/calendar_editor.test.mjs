// The event dialog against the real core and Radicale: all-day storage, the repetition
// choice, changing and deleting one occurrence, moving a local event to CalDAV, a server-side
// change, a read-only subscription, the preselected calendar and a failing default.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomUUID } from "node:crypto";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import {
  assertHygiene,
  eventually,
  expectAttribute,
  expectChecked,
  expectCount,
  expectEnabled,
  expectInputValue,
  expectText,
  expectValue,
} from "../harness.mjs";
import {
  calendarCalls,
  connectRadicale,
  core,
  dayTitles,
  hostFor,
  icsText,
  localEvent,
  radicaleResources,
  radicaleUser,
  remote,
  showCalendar,
  startCalendarWorld,
  stored,
  toastShown,
  viewFor,
} from "../calendar-fixture.mjs";

const run = promisify(execFile);
const june15 = new Date("2026-06-15T10:00:00+02:00");
let world;

before(async () => {
  world = await startCalendarWorld();
});

after(async () => {
  await world?.stop();
});

async function setUp(t, events = [], prepare = async () => {}) {
  const host = await hostFor(t, world);
  if (events.length) await core(host, "calendar_save", { events });
  const extra = await prepare(host);
  const view = await viewFor(t, host, june15);
  await showCalendar(view);
  return { host, view, page: view.page, extra };
}

const dialog = (page) => page.locator("#event-dialog");
const field = (page, name) => page.locator(`#event-form [name="${name}"]`);
const save = (page) => page.locator('#event-form button[type="submit"]');
const expectOpen = (page, open) =>
  expectValue(() => dialog(page).evaluate((d) => d.open), (value) => value === open, `the dialog open ${open}`);

async function openEvent(page, day, title) {
  await page.click(`.calendar-day[data-day="${day}"]`);
  await page.locator(".agenda-event", { hasText: title }).click();
  await page.waitForFunction(() => document.getElementById("event-dialog").open);
}

test("a new all-day event is stored with its exclusive end; the repetition choice writes the rule", async (t) => {
  const { host, view, page } = await setUp(t);
  await page.click("#new-event");
  await expectText(page.locator("#event-title"), "Neuer Termin");
  await expectInputValue(field(page, "sourceId"), "local");
  await expectText(
    page.locator("#calendar-target-hint"),
    "Dieser Termin wird nur in Quiravelle gespeichert und nicht an einen Kalenderanbieter übertragen.",
  );
  await expectInputValue(field(page, "start"), "2026-06-15T10:00");

  // The page's own check first.
  await save(page).click();
  await expectText(page.locator("#event-error"), "Bitte gib deinem Termin einen Titel.");

  await field(page, "title").fill("Urlaubstag");
  await field(page, "allDay").check();
  await expectAttribute(field(page, "start"), "type", "date");
  await field(page, "start").fill("2026-05-04");
  await field(page, "end").fill("2026-05-04");
  await save(page).click();
  await toastShown(view, "Termin im Quiravelle-Kalender gespeichert (ohne CalDAV).");
  await expectOpen(page, false);
  await eventually(async () => {
    const saved = (await stored(host)).find((event) => event.title === "Urlaubstag");
    assert.equal(saved.start, "2026-05-04T00:00");
    assert.equal(saved.end, "2026-05-05T00:00");
    assert.equal(saved.allDay, true);
    assert.equal(saved.sourceId, "");
    for (const key of ["useAsDefault", "repeat", "editScope"]) assert.ok(!(key in saved), key);
  }, { what: "the stored event" });
  await expectText(page.locator(".calendar-toolbar h2"), "Mai 2026");
  await eventually(async () => assert.deepEqual(await dayTitles(page, "2026-05-04"), ["Ganztägig Urlaubstag"]), { what: "the day" });
  await expectCount(page.locator('.calendar-day[data-day="2026-05-05"] .day-event'), 0);

  // Reopened, both fields show the one day.
  await openEvent(page, "2026-05-04", "Urlaubstag");
  await expectText(page.locator("#event-title"), "Termin bearbeiten");
  await expectInputValue(field(page, "start"), "2026-05-04");
  await expectInputValue(field(page, "end"), "2026-05-04");
  await expectChecked(field(page, "useAsDefault"), false);

  await page.click("#event-form .event-rule summary");
  await field(page, "repeat").selectOption("custom");
  await field(page, "rrule").fill("FREQ=WEEKLY;BYDAY=MO,FR");
  await field(page, "repeat").selectOption("FREQ=DAILY");
  await expectInputValue(field(page, "rrule"), "FREQ=DAILY");
  await field(page, "repeat").selectOption("");
  await expectInputValue(field(page, "rrule"), "");
  await page.click("#event-close");
  await assertHygiene(view);
});

test("one occurrence of a series is changed and another deleted through overrides", async (t) => {
  const series = localEvent({ id: "jour", title: "Jour fixe", start: "2026-06-01T09:00", end: "2026-06-01T10:00", rrule: "FREQ=WEEKLY" });
  const { host, view, page } = await setUp(t, [series]);
  await page.waitForFunction(() => document.querySelector('.calendar-day[data-day="2026-06-08"] .day-event'));

  await openEvent(page, "2026-06-08", "Jour fixe");
  await expectInputValue(field(page, "start"), "2026-06-01T09:00");
  await field(page, "editScope").selectOption("one");
  await expectInputValue(field(page, "start"), "2026-06-08T09:00");
  await expectEnabled(field(page, "rrule"), false);
  await expectEnabled(field(page, "repeat"), false);
  await field(page, "editScope").selectOption("series");
  await expectInputValue(field(page, "start"), "2026-06-01T09:00");
  await expectEnabled(field(page, "rrule"), true);
  await field(page, "editScope").selectOption("one");
  await field(page, "title").fill("Jour fixe verschoben");
  await field(page, "start").fill("2026-06-08T11:00");
  await field(page, "end").fill("2026-06-08T12:00");
  await save(page).click();
  await toastShown(view, "Termin im Quiravelle-Kalender gespeichert (ohne CalDAV).");
  await eventually(async () => {
    const [saved] = await stored(host);
    assert.equal(saved.rrule, "FREQ=WEEKLY");
    assert.equal(saved.title, "Jour fixe");
    assert.equal(saved.start, "2026-06-01T09:00");
    const keys = Object.keys(saved.overrides);
    assert.equal(keys.length, 1);
    assert.deepEqual(saved.overrides[keys[0]], {
      start: "2026-06-08T11:00",
      end: "2026-06-08T12:00",
      title: "Jour fixe verschoben",
      location: "",
      notes: "",
      reminderMinutes: null,
    });
  }, { what: "the changed occurrence" });
  await page.waitForFunction(() => document.querySelector('.calendar-day[data-day="2026-06-08"]')?.textContent.includes("verschoben"));
  await eventually(async () => assert.deepEqual(await dayTitles(page, "2026-06-08"), ["11:00 Jour fixe verschoben"]), { what: "the day" });

  await openEvent(page, "2026-06-15", "Jour fixe");
  await field(page, "editScope").selectOption("one");
  await page.click("#event-delete");
  await toastShown(view, "Termin gelöscht.");
  await eventually(async () => {
    const [saved] = await stored(host);
    assert.equal(Object.keys(saved.overrides).length, 2);
    assert.equal(Object.values(saved.overrides).filter((value) => value === null).length, 1);
    assert.equal(saved.rrule, "FREQ=WEEKLY");
  }, { what: "the deleted occurrence" });
  await page.waitForFunction(() => !document.querySelector('.calendar-day[data-day="2026-06-15"] .day-event'));
  await eventually(async () => assert.deepEqual(await dayTitles(page, "2026-06-22"), ["09:00 Jour fixe"]), { what: "the next occurrence" });
  await assertHygiene(view);
});

test("with one CalDAV calendar: preselection, a failing default, moving a local event and a changed etag", async (t) => {
  const local = localEvent({ id: randomUUID(), title: "Umzug", start: "2026-06-20T10:00", end: "2026-06-20T11:00" });
  const { host, view, page, extra: id } = await setUp(t, [local], (host) => connectRadicale(host, world));

  // No default stored: the one CalDAV calendar is chosen once the answer is there.
  await page.click("#new-event");
  await page.waitForFunction((expected) => document.querySelector('#event-form [name="sourceId"]').value === expected, id);
  await expectText(page.locator("#calendar-target-hint"), "Speichern überträgt diesen Termin direkt in den gewählten CalDAV-Kalender.");
  await eventually(
    async () =>
      assert.deepEqual(
        await field(page, "sourceId").locator("option").allInnerTexts(),
        ["Bitte Kalender auswählen", "Quiravelle-Kalender (ohne CalDAV)", "Kalender · CalDAV"],
      ),
    { what: "the calendar choice" },
  );
  await expectChecked(field(page, "useAsDefault"), true);
  const refusal = "Kalendereinstellungen sind beschäftigt.";
  view.failNext("calendar_preferences", refusal, { where: (args) => args.payload?.id !== undefined });
  await field(page, "title").fill("Neu bei Radicale");
  await save(page).click();
  const shown = await toastShown(view, "Termin gespeichert; der Standardkalender konnte nicht gespeichert werden: " + refusal);
  assert.equal(shown[0].error, true);
  await eventually(
    async () => assert.ok((await radicaleResources(world)).some((text) => text.includes("SUMMARY:Neu bei Radicale"))),
    { what: "the event at the server" },
  );

  // Moving the local event sends its id along; afterwards the file holds only the mirror.
  await openEvent(page, "2026-06-20", "Umzug");
  await expectInputValue(field(page, "sourceId"), "local");
  await expectChecked(field(page, "useAsDefault"), false);
  await field(page, "sourceId").selectOption(id);
  await save(page).click();
  await toastShown(view, "Termin in Kalender beim Kalenderanbieter gespeichert.");
  const sent = calendarCalls(view, "calendar_remote", "save").at(-1).args.payload.payload;
  assert.equal(sent.localId, local.id);
  assert.equal(sent.id, id);
  await eventually(
    async () => assert.ok((await radicaleResources(world)).some((text) => text.includes("SUMMARY:Umzug"))),
    { what: "the moved event at the server" },
  );
  await eventually(async () => {
    const after = (await stored(host)).filter((event) => event.title === "Umzug");
    assert.equal(after.length, 1);
    assert.equal(after[0].sourceId, id);
  }, { what: "the moved event" });

  // Someone else changes the event on the server meanwhile.
  const dir = path.join(world.radicale.dir, "collections", "collection-root", "alice", "work");
  let resource = "";
  let changed = "";
  for (const name of (await readdir(dir)).filter((entry) => entry.endsWith(".ics"))) {
    const text = await readFile(path.join(dir, name), "utf8");
    if (text.includes("SUMMARY:Umzug")) [resource, changed] = [name, text.replace("SUMMARY:Umzug", "SUMMARY:Umzug (geändert)")];
  }
  assert.ok(resource, "the moved event on the server");
  const { stdout: status } = await run("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", world.ca.certPath,
    "-u", `${radicaleUser.name}:${radicaleUser.password}`, "-X", "PUT", "-H", "Content-Type: text/calendar",
    "--data-binary", changed, world.radicale.url("alice/work") + resource]);
  assert.match(status, /^20[14]$/);
  await openEvent(page, "2026-06-20", "Umzug");
  await expectText(page.locator(".calendar-target"), /Kalender: Kalender/);
  await expectText(page.locator(".calendar-target"), /Änderungen werden direkt beim Kalenderanbieter gespeichert\./);
  await field(page, "title").fill("Umzug später");
  await save(page).click();
  await page.waitForFunction(() => document.getElementById("event-error").textContent !== "");
  await expectText(page.locator("#event-error"), "Der Termin wurde auf dem Server geändert. Bitte synchronisieren und erneut öffnen.");
  await expectOpen(page, true);
  await expectInputValue(field(page, "title"), "Umzug später");
  await assertHygiene(view);
});

test("an event of a subscription opens read-only", async (t) => {
  await world.feeds.route("GET", "/editor.ics", {
    status: 200,
    content_type: "text/calendar",
    body: icsText([{ uid: "feed-ro", title: "Abo-Termin", start: "20260619T080000Z", end: "20260619T090000Z" }]),
  });
  const { view, page } = await setUp(t, [], (host) =>
    remote(host, "connect", { source: { id: randomUUID(), name: "Abo", kind: "ical", url: `${world.feeds.baseUrl}/editor.ics`, username: "", password: "" } }),
  );
  await openEvent(page, "2026-06-19", "Abo-Termin");
  await expectText(page.locator(".calendar-target"), /Kalender: Abo\s+Kalenderabonnement · schreibgeschützt/);
  await expectText(
    page.locator("#event-form .info-box"),
    "Dieser abonnierte Kalender ist schreibgeschützt. Änderungen erfolgen beim Kalenderanbieter.",
  );
  await eventually(async () => {
    const enabled = await page.$$eval("#event-form input, #event-form select, #event-form textarea, #event-form button", (elements) =>
      elements.filter((element) => !element.disabled).map((element) => element.id || element.name),
    );
    assert.deepEqual(enabled, ["event-close"]);
  }, { what: "the read-only form" });
  await page.click("#event-close");
  await expectOpen(page, false);
  await assertHygiene(view);
});
