// The invitation cards' page tests: mails that carry calendar text, and the few steps on the
// peers that the cards' tests take besides the shared mail world.
import { execFile } from "node:child_process";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

import { mailHead } from "./peers.mjs";

const run = promisify(execFile);

// One VEVENT in a VCALENDAR with CRLF line ends. Fields: method, uid (null leaves the line
// out), sequence, start and end (local times of Europe/Berlin, "YYYYMMDDTHHMMSS"), summary,
// organizer (a whole ORGANIZER line or ""), attendees (whole ATTENDEE lines), extra lines.
export function calendarText({
  method = "REQUEST",
  uid = "evt@example.test",
  sequence = 0,
  start = "20240315T100000",
  end = "20240315T110000",
  summary = "Projektstart",
  organizer = "ORGANIZER;CN=Olaf Organisator:mailto:olaf@example.test",
  attendees = [],
  extra = [],
} = {}) {
  return [
    "BEGIN:VCALENDAR",
    "VERSION:2.0",
    "PRODID:-//Quiravelle Test//DE",
    `METHOD:${method}`,
    "BEGIN:VEVENT",
    ...(uid === null ? [] : [`UID:${uid}`]),
    "DTSTAMP:20240301T090000Z",
    `SEQUENCE:${sequence}`,
    `DTSTART;TZID=Europe/Berlin:${start}`,
    `DTEND;TZID=Europe/Berlin:${end}`,
    `SUMMARY:${summary}`,
    ...(organizer ? [organizer] : []),
    ...attendees,
    ...extra,
    "END:VEVENT",
    "END:VCALENDAR",
    "",
  ].join("\r\n");
}

// A mail of a text part and a calendar part (`calendar`: its text, sent base64-encoded so any
// bytes pass; `method`: the part's method parameter, or null for none).
export function invitationMail({ from = "Olaf Organisator <olaf@example.test>", to, subject, date = new Date(), id, calendar, method = "REQUEST", filename = "einladung.ics" }) {
  const type = `text/calendar; charset=utf-8${method ? `; method=${method}` : ""}; name="${filename}"`;
  return [
    ...mailHead({ from, to, subject, date, id }),
    'Content-Type: multipart/mixed; boundary="qv-invite"',
    "",
    "--qv-invite",
    "Content-Type: text/plain; charset=utf-8",
    "",
    `Hallo, anbei ${subject}.`,
    "--qv-invite",
    `Content-Type: ${type}`,
    `Content-Disposition: attachment; filename="${filename}"`,
    "Content-Transfer-Encoding: base64",
    "",
    Buffer.from(calendar, "utf8").toString("base64").replace(/.{1,76}/g, "$&\r\n"),
    "--qv-invite--",
    "",
  ].join("\r\n");
}

// The messages the submission peer took, as their text.
export async function delivered(smtp) {
  const dir = path.join(smtp.dir, "store");
  const names = (await readdir(dir).catch(() => [])).filter((name) => /^msg-\d+\.eml$/.test(name)).sort();
  return Promise.all(names.map((name) => readFile(path.join(dir, name), "utf8")));
}

// The server's own display name of a Radicale collection, set with PROPPATCH as its owner.
export async function setServerName(radicale, caPath, collection, user, password, name) {
  const body = '<?xml version="1.0" encoding="utf-8"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>' +
    `<D:displayname>${name}</D:displayname></D:prop></D:set></D:propertyupdate>`;
  const { stdout } = await run("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", caPath,
    "-X", "PROPPATCH", "-u", `${user}:${password}`, "-H", "Content-Type: application/xml; charset=utf-8",
    "--data-binary", body, radicale.url(collection)]);
  if (stdout.trim() !== "207") throw new Error(`radicale: PROPPATCH ${collection} answered ${stdout}`);
}

// One app_request operation of the core, its value or a thrown sentence.
export async function operation(host, name, payload) {
  const answer = await host.invoke("app_request", { operation: name, payload });
  if (answer.err !== undefined) throw new Error(answer.err);
  return answer.ok;
}

// The text of the first text/calendar part of a delivered message (base64, quoted-printable or
// plain), or null without one.
export function calendarPart(message) {
  const lines = message.split(/\r?\n/);
  const start = lines.findIndex((line) => /^content-type:\s*text\/calendar/i.test(line));
  if (start < 0) return null;
  let blank = start;
  while (blank < lines.length && lines[blank] !== "") blank += 1;
  const headers = lines.slice(start, blank).join("\n");
  const body = [];
  for (let i = blank + 1; i < lines.length && !lines[i].startsWith("--"); i += 1) body.push(lines[i]);
  if (/content-transfer-encoding:\s*base64/i.test(headers)) return Buffer.from(body.join(""), "base64").toString("utf8");
  if (/content-transfer-encoding:\s*quoted-printable/i.test(headers)) {
    const joined = body.join("\n").replace(/=\n/g, "");
    return Buffer.from(joined.replace(/=([0-9A-F]{2})/gi, (_, hex) => String.fromCharCode(parseInt(hex, 16))), "latin1").toString("utf8");
  }
  return body.join("\n");
}
