// The golden net: the fixed corpus of tests/golden/corpus/*.jsonl sent through the headless
// host (--golden) against the real local peers and the fakes, one command at a time, and
// everything each command left behind (its answer, the data directory's changed files with
// sealed ones opened, every IMAP, SMTP and HTTP byte) held against tests/golden/expected/.
// Whatever differs fails with the first differing command, file or exchange.
//
//   node golden/run.mjs [corpus name...]       (from tests/; QV_HEADLESS_BIN names the host,
//                                              build/dev's by default)
//   QV_GOLDEN_UPDATE=1 node golden/run.mjs     writes the expected files instead; only for a
//                                              change that is meant to change bytes
//   QV_GOLDEN_OUT=DIR                          also writes each run's text there
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { hostname, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Host } from "../web/host.mjs";
import { FakeAi } from "../web/fake-ai.mjs";
import { FakeIdentity } from "../web/fake-identity.mjs";
import { FakeNorvash } from "../web/fake-norvash.mjs";
import { Dovecot, FakeAccount, mailHead, mailText, Radicale, SmtpPeer, TestCa } from "../web/peers.mjs";
import { missing } from "./coverage.mjs";
import { mask } from "./mask.mjs";
import { render } from "./render.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.QV_HEADLESS_BIN ??= path.join(here, "..", "..", "build", "dev", "quiravelle-headless");
const corpusDir = path.join(here, "corpus");
const expectedDir = path.join(here, "expected");

export const mailPassword = "Sesam-Postfach-7";
const smtpUser = "submit@example.test";

// The seeded mail: fixed dates and ids, so that only what the core and the servers make up
// in the run needs masking.
function seed() {
  const at = (day, hour) => new Date(Date.UTC(2026, 0, day, hour, 15, 0));
  const message = (n, extra = {}) =>
    mailText({
      from: `Absender ${n} <absender${n}@example.test>`,
      to: "alice@example.test",
      subject: `Golden ${n}`,
      date: at(n, 9),
      body: `Text der Nachricht ${n}.\r\nZweite Zeile.`,
      id: `golden-${n}`,
      ...extra,
    });
  return [
    {
      name: "alice@example.test",
      password: mailPassword,
      messages: [
        message(1),
        message(2, { attachment: { filename: "notiz.txt", bytes: Buffer.from("Anhang der Nachricht 2\n") } }),
        message(3, { from: "Bernd Beispiel <bernd@example.test>", subject: "Treffen am Freitag" }),
        message(4),
      ],
      folders: { Archiv: [message(5, { subject: "Archivierte Nachricht" })], Drafts: [], Sent: [] },
    },
  ];
}

async function startWorld() {
  const dir = await mkdtemp(path.join(tmpdir(), "qv-golden-"));
  const ca = await TestCa.create(path.join(dir, "ca"));
  const world = { dir, ca, stops: [] };
  try {
    world.dovecot = await Dovecot.start({ cert: await ca.issue("imap", ["127.0.0.1"]), users: seed() });
    world.stops.push(() => world.dovecot.stop());
    world.smtp = await SmtpPeer.start({ ca, user: smtpUser, password: mailPassword });
    world.stops.push(() => world.smtp.stop());
    world.radicale = await Radicale.start({ cert: await ca.issue("radicale", ["127.0.0.1"]), caPath: ca.certPath });
    world.stops.push(() => world.radicale.stop());
    world.account = await FakeAccount.start({ ca });
    world.stops.push(() => world.account.stop());
    world.norvash = await FakeNorvash.start(ca);
    world.stops.push(() => world.norvash.stop());
    world.ai = await FakeAi.start(ca);
    world.stops.push(() => world.ai.stop());
    world.identity = await FakeIdentity.start(ca);
    world.stops.push(() => world.identity.stop());
  } catch (error) {
    await stopWorld(world);
    throw error;
  }
  return world;
}

async function stopWorld(world) {
  for (const stop of world.stops.reverse()) await stop().catch(() => {});
  await rm(world.dir, { recursive: true, force: true });
}

// A message delivered during the run: plain, or with `calendar` (iCalendar text, CRLF line
// ends) an invitation whose calendar part carries `method`.
function deliveredMail({ user, n, subject, calendar, method = "REQUEST" }) {
  const head = {
    from: `Absender ${n} <absender${n}@example.test>`,
    to: user,
    subject: subject ?? `Neu ${n}`,
    date: new Date(Date.UTC(2026, 1, n, 8, 0, 0)),
    id: `golden-new-${n}`,
  };
  const body = `Neue Nachricht ${n}.`;
  if (calendar === undefined) return mailText({ ...head, body });
  return [
    ...mailHead(head),
    'Content-Type: multipart/mixed; boundary="qv-invite"',
    "",
    "--qv-invite",
    "Content-Type: text/plain; charset=utf-8",
    "",
    body,
    "--qv-invite",
    `Content-Type: text/calendar; charset=utf-8; method=${method}`,
    "",
    calendar.replace(/\r\n$/, ""),
    "--qv-invite--",
    "",
  ].join("\r\n");
}

function portOf(url) {
  return Number(new URL(url).port);
}

// The values the corpus names as {{name}} (a string's content) or "{{name:n}}" (a number).
function placeholders(world, dataDir) {
  return {
    imapHost: world.dovecot.host,
    imapPort: world.dovecot.tlsPort,
    smtpHost: world.smtp.address,
    smtpUser,
    mailPassword,
    radicaleUrl: world.radicale.url("alice/work"),
    accountUrl: world.account.baseUrl,
    aiUrl: world.ai.baseUrl,
    dataDir,
    dir: world.dir,
  };
}

function fill(text, values) {
  return text
    .replace(/"\{\{(\w+):n\}\}"/g, (_, name) => {
      if (!(name in values)) throw new Error(`unknown placeholder ${name}`);
      return String(Number(values[name]));
    })
    .replace(/\{\{(\w+)\}\}/g, (_, name) => {
      if (!(name in values)) throw new Error(`unknown placeholder ${name}`);
      return JSON.stringify(String(values[name])).slice(1, -1);
    });
}

// Corpus lines: JSON objects, one a line; lines starting with "//" are notes. Each is
//   {"cmd": name, "args": {...}}         a command (args left out: none sent)
//   {"raw": "<members after the id>"}    a request line as written, for odd shapes
//   {"write": {"path", "text"}}           a file put into the data directory by hand
//   {"peer": "norvash"|"ai"|"account"|"identity", "control": {...}}   a control line to a fake
//   {"deliver": {"user", "n"[, "subject", "calendar", "method"]}}
//                                         a new message delivered to Dovecot (an invitation
//                                         with "calendar")
//   {"restart": true}                     the host ends and a new one starts on the same data
//                                         directory, its vault locked again
// and may name values of earlier answers ("capture").
async function readCorpus(name) {
  const text = await readFile(path.join(corpusDir, name + ".jsonl"), "utf8");
  const entries = [];
  text.split("\n").forEach((line, index) => {
    if (line.trim() && !line.trimStart().startsWith("//")) entries.push({ line: index + 1, text: line });
  });
  return entries;
}

const ANSWER_LIMIT = 120000;

// Waits for the host's answer; a guard against a host that hangs, not a timing.
function answered(promise, what) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer to ${what}`)), ANSWER_LIMIT);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

async function runCorpus(name) {
  const world = await startWorld();
  const started = Date.now();
  let host;
  const sections = [];
  try {
    const dataDir = path.join(world.dir, "data");
    const startHost = () =>
      Host.start({
        dataDir,
        extraArgs: [
          "--extra-root", world.ca.certPath, "--golden", "--calendar-loopback", ...world.norvash.hostFlags,
          ...world.identity.hostFlags,
          // Links go to a program that does nothing; a saved attachment lands in the data
          // directory under its suggested name, so that its bytes are recorded.
          "--opener", "/usr/bin/true", "--save-dialog", dataDir + path.sep,
        ],
      });
    host = await startHost();
    const values = placeholders(world, dataDir);
    const passwords = new Set();
    const settle = async () => {
      const answer = await answered(
        host.requestText(`"golden":"settle","passwords":${JSON.stringify([...passwords])}`),
        "the settle request",
      );
      if (answer.golden === undefined) throw new Error("the host answered no recording: " + JSON.stringify(answer));
      return answer.golden;
    };
    sections.push(render({ title: "start" }, await settle()));
    const entries = await readCorpus(name);
    let number = 0;
    for (const entry of entries) {
      number += 1;
      const filled = fill(entry.text, values);
      const step = JSON.parse(filled);
      // Every password the corpus hands the core may be the vault's now.
      for (const member of ["masterPassword", "newPassword", "currentPassword", "password"]) {
        const value = step.args?.[member];
        if (typeof value === "string") passwords.add(value);
      }
      const title = `${String(number).padStart(3, "0")} ${entry.text.length > 100 ? entry.text.slice(0, 100) + "…" : entry.text}`;
      let sent;
      let answer;
      if (step.cmd !== undefined) {
        const argsText = step.args === undefined ? null : JSON.stringify(step.args);
        sent = argsText === null ? `"cmd":${JSON.stringify(step.cmd)}` : `"cmd":${JSON.stringify(step.cmd)},"args":${argsText}`;
        answer = await answered(host.requestText(sent), title);
      } else if (step.raw !== undefined) {
        sent = step.raw;
        for (const found of step.raw.matchAll(/"(?:masterPassword|newPassword|password)"\s*:\s*"([^"]*)"/g)) passwords.add(found[1]);
        answer = await answered(host.requestText(sent), title);
      } else if (step.write !== undefined) {
        const target = path.join(dataDir, step.write.path);
        await mkdir(path.dirname(target), { recursive: true });
        await writeFile(target, step.write.text, { mode: 0o600 });
        sent = `write ${step.write.path}`;
      } else if (step.peer !== undefined) {
        const peer = { norvash: world.norvash, ai: world.ai, account: world.account, identity: world.identity }[step.peer];
        if (!peer) throw new Error(`${name}.jsonl:${entry.line}: unknown peer ${step.peer}`);
        answer = { peer: await peer.send(step.control) };
        sent = `peer ${step.peer} ${JSON.stringify(step.control)}`;
      } else if (step.deliver !== undefined) {
        await world.dovecot.deliver(step.deliver.user, deliveredMail(step.deliver));
        sent = `deliver ${step.deliver.user} ${step.deliver.n}`;
      } else if (step.restart !== undefined) {
        await host.close();
        host = undefined;
        host = await startHost();
        // The new host's recorder learns the files as the old one left them; a start that
        // talked to a server would be lost here, so it fails instead.
        const primed = await settle();
        if (primed.exchanges.length) throw new Error(`${name}.jsonl:${entry.line}: the new host talked at its start`);
        sent = "restart";
      } else {
        throw new Error(`${name}.jsonl:${entry.line}: no cmd, raw, write, peer, deliver or restart`);
      }
      // Values later lines name, taken from this answer: {name: "regular expression with one group"}.
      for (const [key, pattern] of Object.entries(step.capture ?? {})) {
        const found = answer?.line?.match(new RegExp(pattern));
        if (!found) throw new Error(`${name}.jsonl:${entry.line}: the answer holds no ${key}: ${answer?.line}`);
        values[key] = found[1];
      }
      sections.push(render({ title, sent, answer }, await settle()));
    }
  } finally {
    if (host) await host.close().catch(() => {});
    await stopWorld(world);
  }
  return mask(sections, {
    started,
    known: [
      [world.dir, "<dir>"],
      [world.dovecot.dir, "<dovecot-dir>"],
      [world.radicale.dir, "<radicale-dir>"],
    ],
    words: [
      // libcurl greets the SMTP server with the machine's name.
      [hostname(), "<hostname>"],
      [world.smtp.address, "<smtp-address>"],
      [world.dovecot.tlsPort, "<port-imap>"],
      [world.radicale.port, "<port-radicale>"],
      [portOf(world.account.baseUrl), "<port-account>"],
      [world.norvash.port, "<port-norvash>"],
      [world.ai.httpPort, "<port-ai>"],
      [world.identity.port, "<port-identity>"],
    ],
  });
}

// The first place two texts differ, as lines around it with the section and part it is in.
function firstDifference(expected, actual) {
  const a = expected.split("\n");
  const b = actual.split("\n");
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i += 1;
  if (i === a.length && i === b.length) return null;
  let section = "(before the first command)";
  let part = "(the answer)";
  for (let j = i; j >= 0; j -= 1) {
    const line = a[j] ?? b[j] ?? "";
    if (part === "(the answer)" && line.startsWith("--- ")) part = line;
    if (line.startsWith("=== ")) {
      section = line;
      break;
    }
  }
  const show = (lines) => lines.slice(Math.max(0, i - 2), i + 3).map((line, k) => `${Math.max(0, i - 2) + k + 1}: ${line}`);
  return [
    `first difference at line ${i + 1}`,
    `in ${section}`,
    `part ${part}`,
    "expected:",
    ...show(a),
    "actual:",
    ...show(b),
  ].join("\n");
}

async function main() {
  // A saved attachment's mode is the creation mask's: the same one on every machine.
  process.umask(0o022);
  const names = process.argv.slice(2);
  const corpora = names.length
    ? names
    : (await readdir(corpusDir)).filter((file) => file.endsWith(".jsonl")).map((file) => file.slice(0, -6)).sort();
  const update = process.env.QV_GOLDEN_UPDATE === "1";
  // Before any server starts: a command or router operation that no corpus line sends.
  const { lines: uncovered } = await missing();
  if (uncovered.length) {
    for (const line of uncovered) console.error(line);
    process.exitCode = 1;
    return;
  }
  let failed = false;
  for (const name of corpora) {
    const text = await runCorpus(name);
    if (process.env.QV_GOLDEN_OUT) {
      await mkdir(process.env.QV_GOLDEN_OUT, { recursive: true });
      await writeFile(path.join(process.env.QV_GOLDEN_OUT, name + ".txt"), text);
    }
    const expectedPath = path.join(expectedDir, name + ".txt");
    if (update) {
      await mkdir(expectedDir, { recursive: true });
      await writeFile(expectedPath, text);
      console.log(`golden: wrote ${path.relative(process.cwd(), expectedPath)}`);
      continue;
    }
    if (!existsSync(expectedPath)) {
      console.error(`golden: ${name}: no expected file ${expectedPath} (QV_GOLDEN_UPDATE=1 writes it)`);
      failed = true;
      continue;
    }
    const difference = firstDifference(await readFile(expectedPath, "utf8"), text);
    if (difference) {
      console.error(`golden: ${name} differs from tests/golden/expected/${name}.txt\n${difference}`);
      console.error("(a change meant to change these bytes regenerates the file with QV_GOLDEN_UPDATE=1)");
      failed = true;
    } else {
      console.log(`golden: ${name}: same bytes`);
    }
  }
  process.exitCode = failed ? 1 : 0;
}

await main();
