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

import { assertHygiene } from "../harness.mjs";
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

async function openEvent(page, day, title) {
  await page.click(`.calendar-day[data-day="${day}"]`);
  await page.locator(".agenda-event", { hasText: title }).click();
  await page.waitForFunction(() => document.getElementById("event-dialog").open);
}

test("a new all-day event is stored with its exclusive end; the repetition choice writes the rule", async (t) => {
  const { host, view, page } = await setUp(t);
  await page.click("#new-event");
  assert.equal(await page.locator("#event-title").innerText(), "Neuer Termin");
  assert.equal(await field(page, "sourceId").inputValue(), "local");
  assert.equal(
    await page.locator("#calendar-target-hint").innerText(),
    "Dieser Termin wird nur in Quiravelle gespeichert und nicht an einen Kalenderanbieter übertragen.",
  );
  assert.equal(await field(page, "start").inputValue(), "2026-06-15T10:00");

  // The page's own check first.
  await save(page).click();
  assert.equal(await page.locator("#event-error").innerText(), "Bitte gib deinem Termin einen Titel.");

  await field(page, "title").fill("Urlaubstag");
  await field(page, "allDay").check();
  assert.equal(await field(page, "start").getAttribute("type"), "date");
  await field(page, "start").fill("2026-05-04");
  await field(page, "end").fill("2026-05-04");
  await save(page).click();
  await toastShown(view, "Termin im Quiravelle-Kalender gespeichert (ohne CalDAV).");
  assert.equal(await dialog(page).evaluate((d) => d.open), false);
  const saved = (await stored(host)).find((event) => event.title === "Urlaubstag");
  assert.equal(saved.start, "2026-05-04T00:00");
  assert.equal(saved.end, "2026-05-05T00:00");
  assert.equal(saved.allDay, true);
  assert.equal(saved.sourceId, "");
  for (const key of ["useAsDefault", "repeat", "editScope"]) assert.ok(!(key in saved), key);
  assert.equal(await page.locator(".calendar-toolbar h2").innerText(), "Mai 2026");
  assert.deepEqual(await dayTitles(page, "2026-05-04"), ["Ganztägig Urlaubstag"]);
  assert.equal(await page.locator('.calendar-day[data-day="2026-05-05"] .day-event').count(), 0);

  // Reopened, both fields show the one day.
  await openEvent(page, "2026-05-04", "Urlaubstag");
  assert.equal(await page.locator("#event-title").innerText(), "Termin bearbeiten");
  assert.equal(await field(page, "start").inputValue(), "2026-05-04");
  assert.equal(await field(page, "end").inputValue(), "2026-05-04");
  assert.equal(await field(page, "useAsDefault").isChecked(), false);

  await page.click("#event-form .event-rule summary");
  await field(page, "repeat").selectOption("custom");
  await field(page, "rrule").fill("FREQ=WEEKLY;BYDAY=MO,FR");
  await field(page, "repeat").selectOption("FREQ=DAILY");
  assert.equal(await field(page, "rrule").inputValue(), "FREQ=DAILY");
  await field(page, "repeat").selectOption("");
  assert.equal(await field(page, "rrule").inputValue(), "");
  await page.click("#event-close");
  await assertHygiene(view);
});

test("one occurrence of a series is changed and another deleted through overrides", async (t) => {
  const series = localEvent({ id: "jour", title: "Jour fixe", start: "2026-06-01T09:00", end: "2026-06-01T10:00", rrule: "FREQ=WEEKLY" });
  const { host, view, page } = await setUp(t, [series]);
  await page.waitForFunction(() => document.querySelector('.calendar-day[data-day="2026-06-08"] .day-event'));

  await openEvent(page, "2026-06-08", "Jour fixe");
  assert.equal(await field(page, "start").inputValue(), "2026-06-01T09:00");
  await field(page, "editScope").selectOption("one");
  assert.equal(await field(page, "start").inputValue(), "2026-06-08T09:00");
  assert.equal(await field(page, "rrule").isDisabled(), true);
  assert.equal(await field(page, "repeat").isDisabled(), true);
  await field(page, "editScope").selectOption("series");
  assert.equal(await field(page, "start").inputValue(), "2026-06-01T09:00");
  assert.equal(await field(page, "rrule").isDisabled(), false);
  await field(page, "editScope").selectOption("one");
  await field(page, "title").fill("Jour fixe verschoben");
  await field(page, "start").fill("2026-06-08T11:00");
  await field(page, "end").fill("2026-06-08T12:00");
  await save(page).click();
  await toastShown(view, "Termin im Quiravelle-Kalender gespeichert (ohne CalDAV).");
  let [saved] = await stored(host);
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
  await page.waitForFunction(() => document.querySelector('.calendar-day[data-day="2026-06-08"]')?.textContent.includes("verschoben"));
  assert.deepEqual(await dayTitles(page, "2026-06-08"), ["11:00 Jour fixe verschoben"]);

  await openEvent(page, "2026-06-15", "Jour fixe");
  await field(page, "editScope").selectOption("one");
  await page.click("#event-delete");
  await toastShown(view, "Termin gelöscht.");
  [saved] = await stored(host);
  assert.equal(Object.keys(saved.overrides).length, 2);
  assert.equal(Object.values(saved.overrides).filter((value) => value === null).length, 1);
  assert.equal(saved.rrule, "FREQ=WEEKLY");
  await page.waitForFunction(() => !document.querySelector('.calendar-day[data-day="2026-06-15"] .day-event'));
  assert.deepEqual(await dayTitles(page, "2026-06-22"), ["09:00 Jour fixe"]);
  await assertHygiene(view);
});

test("with one CalDAV calendar: preselection, a failing default, moving a local event and a changed etag", async (t) => {
  const local = localEvent({ id: randomUUID(), title: "Umzug", start: "2026-06-20T10:00", end: "2026-06-20T11:00" });
  const { host, view, page, extra: id } = await setUp(t, [local], (host) => connectRadicale(host, world));

  // No default stored: the one CalDAV calendar is chosen once the answer is there.
  await page.click("#new-event");
  await page.waitForFunction((expected) => document.querySelector('#event-form [name="sourceId"]').value === expected, id);
  assert.equal(await page.locator("#calendar-target-hint").innerText(), "Speichern überträgt diesen Termin direkt in den gewählten CalDAV-Kalender.");
  assert.deepEqual(
    await field(page, "sourceId").locator("option").allInnerTexts(),
    ["Bitte Kalender auswählen", "Quiravelle-Kalender (ohne CalDAV)", "Kalender · CalDAV"],
  );
  assert.equal(await field(page, "useAsDefault").isChecked(), true);
  const refusal = "Kalendereinstellungen sind beschäftigt.";
  view.failNext("calendar_preferences", refusal, { where: (args) => args.payload?.id !== undefined });
  await field(page, "title").fill("Neu bei Radicale");
  await save(page).click();
  const shown = await toastShown(view, "Termin gespeichert; der Standardkalender konnte nicht gespeichert werden: " + refusal);
  assert.equal(shown[0].error, true);
  assert.ok((await radicaleResources(world)).some((text) => text.includes("SUMMARY:Neu bei Radicale")));

  // Moving the local event sends its id along; afterwards the file holds only the mirror.
  await openEvent(page, "2026-06-20", "Umzug");
  assert.equal(await field(page, "sourceId").inputValue(), "local");
  assert.equal(await field(page, "useAsDefault").isChecked(), false);
  await field(page, "sourceId").selectOption(id);
  await save(page).click();
  await toastShown(view, "Termin in Kalender beim Kalenderanbieter gespeichert.");
  const sent = calendarCalls(view, "calendar_remote", "save").at(-1).args.payload.payload;
  assert.equal(sent.localId, local.id);
  assert.equal(sent.id, id);
  assert.ok((await radicaleResources(world)).some((text) => text.includes("SUMMARY:Umzug")));
  const after = (await stored(host)).filter((event) => event.title === "Umzug");
  assert.equal(after.length, 1);
  assert.equal(after[0].sourceId, id);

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
  assert.match(await page.locator(".calendar-target").innerText(), /Kalender: Kalender/);
  assert.match(await page.locator(".calendar-target").innerText(), /Änderungen werden direkt beim Kalenderanbieter gespeichert\./);
  await field(page, "title").fill("Umzug später");
  await save(page).click();
  await page.waitForFunction(() => document.getElementById("event-error").textContent !== "");
  assert.equal(await page.locator("#event-error").innerText(), "Der Termin wurde auf dem Server geändert. Bitte synchronisieren und erneut öffnen.");
  assert.equal(await dialog(page).evaluate((d) => d.open), true);
  assert.equal(await field(page, "title").inputValue(), "Umzug später");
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
  assert.match(await page.locator(".calendar-target").innerText(), /Kalender: Abo\s+Kalenderabonnement · schreibgeschützt/);
  assert.equal(
    await page.locator("#event-form .info-box").innerText(),
    "Dieser abonnierte Kalender ist schreibgeschützt. Änderungen erfolgen beim Kalenderanbieter.",
  );
  const enabled = await page.$$eval("#event-form input, #event-form select, #event-form textarea, #event-form button", (elements) =>
    elements.filter((element) => !element.disabled).map((element) => element.id || element.name),
  );
  assert.deepEqual(enabled, ["event-close"]);
  await page.click("#event-close");
  assert.equal(await dialog(page).evaluate((d) => d.open), false);
  await assertHygiene(view);
});
