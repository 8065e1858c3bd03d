// The calendar page tests' world: the mail world (a mailbox opens the page's areas), Radicale
// and the scripted calendar server on loopback, and a host per test that may reach them.
import { readdir, readFile } from "node:fs/promises";
import { randomUUID } from "node:crypto";
import path from "node:path";

import { Host, openPage, until } from "./harness.mjs";
import { CalendarServer, Radicale } from "./peers.mjs";
import { closeHost, connect, startWorld } from "./mail-fixture.mjs";

export const user = "alice@example.test";
export const radicaleUser = { name: "alice", password: "Kalender-Alice-1" };

export async function startCalendarWorld() {
  const world = await startWorld([{ name: user, messages: [] }]);
  try {
    world.radicale = await Radicale.start({ cert: await world.ca.issue("radicale", ["127.0.0.1"]), caPath: world.ca.certPath });
    world.feeds = await CalendarServer.start({ ca: world.ca });
  } catch (error) {
    await world.stop();
    throw error;
  }
  let hosts = 0;
  const stopMail = world.stop.bind(world);
  world.stop = async () => {
    await world.feeds?.stop().catch(() => {});
    await world.radicale?.stop().catch(() => {});
    await stopMail();
  };
  // A host with its own data and the mailbox connected, so the page opens at the inbox.
  world.calendarHost = async () => {
    hosts += 1;
    const host = await Host.start({
      dataDir: path.join(world.dir, `host-${hosts}`),
      extraArgs: ["--extra-root", world.ca.certPath, "--calendar-loopback"],
    });
    try {
      await connect(host, world, user);
    } catch (error) {
      await closeHost(host);
      throw error;
    }
    return host;
  };
  return world;
}

export async function core(host, operation, payload = {}) {
  const answer = await host.invoke("app_request", { operation, payload });
  if (answer.err !== undefined) throw new Error(`${operation}: ${answer.err}`);
  return answer.ok;
}

export const remote = (host, operation, payload = {}) =>
  core(host, "calendar_remote", { operation, payload: { timezone: "Europe/Berlin", ...payload } });

export const stored = (host) => core(host, "calendar_load");

export async function connectRadicale(host, world, { id = randomUUID(), name = "Kalender", collection = "alice/work" } = {}) {
  await remote(host, "connect", {
    source: { id, name, kind: "caldav", url: world.radicale.url(collection), username: radicaleUser.name, password: radicaleUser.password },
  });
  return id;
}

// The text of an iCalendar file with the given events ({uid, title, start, end} as UTC
// date-times like "20260610T080000Z").
export function icsText(events) {
  const lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quiravelle Test//DE"];
  for (const e of events) {
    lines.push("BEGIN:VEVENT", `UID:${e.uid}`, "DTSTAMP:20260101T000000Z", `DTSTART:${e.start}`, `DTEND:${e.end}`, `SUMMARY:${e.title}`, "END:VEVENT");
  }
  lines.push("END:VCALENDAR", "");
  return lines.join("\r\n");
}

// The resources Radicale holds in a collection, as texts.
export async function radicaleResources(world, collection = "alice/work") {
  const dir = path.join(world.radicale.dir, "collections", "collection-root", ...collection.split("/"));
  const names = (await readdir(dir).catch(() => [])).filter((name) => name.endsWith(".ics"));
  return Promise.all(names.map((name) => readFile(path.join(dir, name), "utf8")));
}

export function localEvent(fields) {
  return {
    id: fields.id ?? `ev-${Math.random().toString(16).slice(2)}`,
    title: "",
    location: "",
    notes: "",
    color: "blue",
    allDay: false,
    timezone: "Europe/Berlin",
    rrule: "",
    reminderMinutes: null,
    sourceId: "",
    ...fields,
  };
}

// The page in Europe/Berlin with its clock at `time` (null: the real clock), at the inbox.
export async function openAt(host, time, options = {}) {
  const view = await openPage(host, "/", { timezoneId: "Europe/Berlin", ...(time ? { clock: { time } } : {}), ...options });
  try {
    await view.page.waitForFunction(() => document.getElementById("area-calendar")?.disabled === false && !document.body.classList.contains("login-required"));
    await view.page.evaluate(() => {
      // Every notice the page shows, with the page's time.
      window.__toasts = [];
      const toast = document.getElementById("toast");
      // Notices shown in one turn arrive in one batch: each added text is its own notice.
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            window.__toasts.push({ text: node.textContent, error: toast.classList.contains("error"), at: Date.now() });
          }
        }
      }).observe(toast, { childList: true });
    });
  } catch (error) {
    await view.close();
    throw error;
  }
  return view;
}

// A host of `world` for the test `t`, closed after it.
export async function hostFor(t, world) {
  const host = await world.calendarHost();
  t.after(() => closeHost(host));
  return host;
}

// The page on `host` at `time` as openAt opens it, closed after the test `t`.
export async function viewFor(t, host, time, options) {
  const view = await openAt(host, time, options);
  t.after(() => view.close());
  return view;
}

export async function showCalendar(view) {
  await view.page.click("#area-calendar");
  await view.page.waitForSelector("#calendar-navigation .calendar-sidebar");
  await view.settled();
}

export const toasts = (view) => view.page.evaluate(() => window.__toasts);

export async function toastShown(view, text) {
  await view.page.waitForFunction((expected) => window.__toasts.some((entry) => entry.text === expected), text);
  return (await toasts(view)).filter((entry) => entry.text === text);
}

// The titles shown in a grid cell.
export const dayTitles = (page, key) =>
  page.$$eval(`.calendar-day[data-day="${key}"] .day-event`, (items) => items.map((item) => item.textContent));

export const calendarCalls = (view, operation, inner) =>
  view.calls.filter(
    (call) => call.cmd === "app_request" && call.args.operation === operation && (inner === undefined || call.args.payload?.operation === inner),
  );

export { closeHost, until };
