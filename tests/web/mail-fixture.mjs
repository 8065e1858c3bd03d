// The mail page tests' world: a test CA, Dovecot with seeded mailboxes, the submission peer,
// and accounts connected straight through the core so a test starts at the inbox.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { Host } from "./harness.mjs";
import { Dovecot, mailText, SmtpPeer, TestCa } from "./peers.mjs";

export const mailPassword = "Sesam-Postfach-7";
export const appPassword = "Tresor-Passwort-1";
const smtpUser = "submit@example.test";

// `count` plain messages to `to`, newest first in time, subjects from `subject(i)`.
export function seedMessages(count, { to, start = Date.now(), subject = (i) => `Nachricht ${i}`, from = (i) => `Absender ${i % 7} <s${i % 7}@example.test>`, body = (i) => `Text ${i}` } = {}) {
  return Array.from({ length: count }, (_, i) =>
    mailText({ from: from(i), to, subject: subject(i), date: new Date(start - i * 60000), body: body(i), id: `seed-${i}-${start}` }),
  );
}

// users: [{name, messages, folders}] as Dovecot takes them; every user gets the mail password.
// smtpArgs go to the submission peer (e.g. "--drop-after-data").
export async function startWorld(users, { smtpArgs = [] } = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), "qv-web-mail-"));
  const ca = await TestCa.create(path.join(dir, "ca"));
  const dovecot = await Dovecot.start({
    cert: await ca.issue("imap", ["127.0.0.1"]),
    users: users.map((user) => ({ password: mailPassword, ...user })),
  });
  const smtp = await SmtpPeer.start({ ca, user: smtpUser, password: mailPassword, extraArgs: smtpArgs });
  return {
    dir,
    ca,
    dovecot,
    smtp,
    startHost: (name = "data") => Host.start({ dataDir: path.join(dir, name), extraArgs: ["--extra-root", ca.certPath] }),
    async stop() {
      await smtp.stop().catch(() => {});
      await dovecot.stop().catch(() => {});
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// Connects one Dovecot user as an account of the host; answers the account record.
export async function connect(host, world, user, name = "Alice Beispiel") {
  const answer = await host.invoke("account_connect", {
    config: {
      name,
      email: user,
      username: user,
      password: mailPassword,
      imapHost: world.dovecot.host,
      imapPort: world.dovecot.tlsPort,
      smtpHost: world.smtp.address,
      smtpPort: 587,
      smtpUsername: smtpUser,
      smtpPassword: mailPassword,
    },
    masterPassword: appPassword,
  });
  if (answer.err !== undefined) throw new Error(answer.err);
  return answer.ok;
}

// The server's view of a folder through the core's live list (first page).
export async function serverList(host, accountId, folder = "INBOX") {
  const answer = await host.invoke("mail_request", { accountId, operation: "list", payload: { folder, cursor: null } });
  if (answer.err !== undefined) throw new Error(answer.err);
  return answer.ok;
}

export async function savePreferences(host, patch) {
  const loaded = await host.invoke("app_request", { operation: "preferences_load", payload: {} });
  if (loaded.err !== undefined) throw new Error(loaded.err);
  const saved = await host.invoke("app_request", { operation: "preferences_save", payload: { preferences: { ...loaded.ok, ...patch } } });
  if (saved.err !== undefined) throw new Error(saved.err);
  return saved.ok;
}

// The list requests the page sent to the core.
export const listCalls = (view) => view.calls.filter((call) => call.cmd === "mail_request" && call.args.operation === "list");

// Ends a host. One that has not exited 20 s after its input ended hangs on its way out (seen
// with the body prefetch still running): it is killed so the file goes on, and the test fails
// with the host's standard error.
export async function closeHost(host) {
  let timer;
  const stuck = new Promise((resolve) => {
    timer = setTimeout(() => resolve("stuck"), 20000);
  });
  const outcome = await Promise.race([host.close().then(() => "ended"), stuck]);
  clearTimeout(timer);
  if (outcome === "stuck") {
    host.child.kill("SIGKILL");
    await host.exited;
    throw new Error("the headless host did not exit within 20 s after its input ended; standard error:\n" + host.stderr);
  }
}
