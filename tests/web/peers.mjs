// Mail servers of the page tests' own, on loopback: a test CA minted with the openssl CLI,
// Dovecot (IMAP over implicit TLS) and the aiosmtpd submission peer of tests/peers.
import { execFile, spawn } from "node:child_process";
import { chmod, chown, mkdir, mkdtemp, readFile, rename, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import readline from "node:readline";
import { promisify } from "node:util";

import { LinePeer } from "./line-peer.mjs";

const run = promisify(execFile);
const sourceDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const mailId = 65534; // nobody / nogroup: the mail user Dovecot switches to
const startLimit = 20000;

const caConfig = `[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
`;

async function openssl(dir, args) {
  await run("openssl", args, { env: { ...process.env, OPENSSL_CONF: path.join(dir, "openssl.cnf") } });
}

export class TestCa {
  static async create(dir) {
    await mkdir(dir, { recursive: true });
    await writeFile(path.join(dir, "openssl.cnf"), caConfig);
    const ca = new TestCa(dir);
    await openssl(dir, ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ca.keyPath]);
    await openssl(dir, [
      "req", "-x509", "-new", "-config", path.join(dir, "openssl.cnf"), "-extensions", "ca_ext",
      "-key", ca.keyPath, "-sha256", "-days", "2", "-subj", "/CN=Quiravelle Page Test CA", "-out", ca.certPath,
    ]);
    return ca;
  }

  constructor(dir) {
    this.dir = dir;
    this.certPath = path.join(dir, "ca.pem");
    this.keyPath = path.join(dir, "ca.key");
  }

  // A server certificate for the given IP addresses and, optionally, host names.
  async issue(name, ips, dnsNames = []) {
    const base = path.join(this.dir, name);
    const ext = [
      "basicConstraints = critical, CA:FALSE",
      "keyUsage = critical, digitalSignature, keyEncipherment",
      "extendedKeyUsage = serverAuth",
      "subjectAltName = " + [...ips.map((ip) => "IP:" + ip), ...dnsNames.map((dns) => "DNS:" + dns)].join(", "),
      "",
    ].join("\n");
    await writeFile(base + ".ext", ext);
    await openssl(this.dir, ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", base + ".key"]);
    await openssl(this.dir, ["req", "-new", "-config", path.join(this.dir, "openssl.cnf"), "-key", base + ".key",
      "-subj", "/CN=" + name, "-out", base + ".csr"]);
    await openssl(this.dir, ["x509", "-req", "-in", base + ".csr", "-CA", this.certPath, "-CAkey", this.keyPath,
      "-CAcreateserial", "-sha256", "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem"]);
    return { certPath: base + ".pem", keyPath: base + ".key" };
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The header lines every test message starts with, up to its content type.
export function mailHead({ from, to, subject, date, id }) {
  return [
    `From: ${from}`,
    `To: ${to}`,
    `Subject: ${subject}`,
    `Date: ${date.toUTCString().replace("GMT", "+0000")}`,
    `Message-ID: <${id}@example.test>`,
    "MIME-Version: 1.0",
  ];
}

// One message in Internet format, CRLF line ends; with `attachment` ({filename, bytes}) a
// multipart/mixed message of the text and that file.
export function mailText({ from, to, subject, date, body, id, attachment }) {
  const head = mailHead({ from, to, subject, date, id });
  if (!attachment) {
    return [...head, "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit", "", body, ""].join("\r\n");
  }
  const { filename, bytes } = attachment;
  return [
    ...head,
    'Content-Type: multipart/mixed; boundary="qv-part"',
    "",
    "--qv-part",
    "Content-Type: text/plain; charset=utf-8",
    "",
    body,
    "--qv-part",
    `Content-Type: application/octet-stream; name="${filename}"`,
    `Content-Disposition: attachment; filename="${filename}"`,
    "Content-Transfer-Encoding: base64",
    "",
    bytes.toString("base64").replace(/.{1,76}/g, "$&\r\n"),
    "--qv-part--",
    "",
  ].join("\r\n");
}

export class Dovecot {
  // users: [{name, password, messages: [mail text], folders: {name: [mail text]}}]; messages
  // land in the inbox (or the named folder), unread.
  static async start({ cert, users }) {
    // Dovecot's sockets live under base_dir: keep the path short.
    const dir = await mkdtemp("/tmp/qvw-");
    const server = new Dovecot(dir);
    // Dovecot's unprivileged processes read the user list and enter the mail directory.
    await chmod(dir, 0o755);
    await mkdir(path.join(dir, "run"));
    await mkdir(path.join(dir, "state"));
    await mkdir(path.join(dir, "mail"));
    let passwd = "";
    for (const user of users) {
      passwd += `${user.name}:{PLAIN}${user.password}::::::\n`;
      const box = path.join(dir, "mail", user.name);
      for (const sub of ["cur", "new", "tmp"]) await mkdir(path.join(box, sub), { recursive: true });
      let n = 0;
      for (const message of user.messages ?? []) {
        n += 1;
        await writeFile(path.join(box, "new", `${1700000000 + n}.M${n}P1.qv`), message);
      }
      // Further folders: {name: [mail text]}, kept as Maildir++ subfolders.
      for (const [folder, messages] of Object.entries(user.folders ?? {})) {
        const sub = path.join(box, "." + folder);
        for (const part of ["cur", "new", "tmp"]) await mkdir(path.join(sub, part), { recursive: true });
        for (const message of messages) {
          n += 1;
          await writeFile(path.join(sub, "new", `${1700000000 + n}.M${n}P1.qv`), message);
        }
      }
      await run("chown", ["-R", `${mailId}:${mailId}`, box]);
    }
    await chown(path.join(dir, "mail"), mailId, mailId);
    await writeFile(path.join(dir, "users"), passwd, { mode: 0o644 });
    server.tlsPort = await freePort();
    const plainPort = await freePort();
    const config = `protocols = imap
listen = 127.0.0.1
base_dir = ${dir}/run
state_dir = ${dir}/state
instance_name = qvw-${path.basename(dir)}
log_path = ${dir}/dovecot.log
mail_location = maildir:${dir}/mail/%u
mail_uid = ${mailId}
mail_gid = ${mailId}
disable_plaintext_auth = yes
auth_mechanisms = plain login
auth_failure_delay = 0
ssl = yes
ssl_cert = <${cert.certPath}
ssl_key = <${cert.keyPath}
ssl_min_protocol = TLSv1.2
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u ${dir}/users
}
userdb {
  driver = static
  args = uid=${mailId} gid=${mailId} home=${dir}/mail/%u
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = ${plainPort}
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = ${server.tlsPort}
    ssl = yes
  }
}
protocol imap {
  mail_max_userip_connections = 100
}
`;
    await writeFile(path.join(dir, "dovecot.conf"), config);
    // A group of its own, ended as a whole (halt).
    server.child = spawn("/usr/sbin/dovecot", ["-F", "-c", path.join(dir, "dovecot.conf")], {
      stdio: "ignore",
      detached: true,
    });
    const deadline = Date.now() + startLimit;
    while (Date.now() < deadline && server.child.exitCode === null) {
      if (await accepts(server.tlsPort)) return server;
      await sleep(50);
    }
    const log = await readFile(path.join(dir, "dovecot.log"), "utf8").catch(() => "");
    await server.stop();
    throw new Error("dovecot did not start: " + log);
  }

  constructor(dir) {
    this.dir = dir;
    this.host = "127.0.0.1";
  }

  // Puts one message into a user's inbox while the server runs (unread, like new mail).
  async deliver(user, message) {
    this.delivered = (this.delivered ?? 0) + 1;
    const box = path.join(this.dir, "mail", user);
    const name = `${1800000000 + this.delivered}.M${this.delivered}P2.qv`;
    await writeFile(path.join(box, "tmp", name), message);
    await chown(path.join(box, "tmp", name), mailId, mailId);
    await rename(path.join(box, "tmp", name), path.join(box, "new", name));
  }

  // Stops the server but keeps its mail, so a test can go on offline. Dovecot's master waits a
  // second for its children after SIGTERM (six while they start), so the whole group is killed;
  // the listeners close with the last process holding them.
  async halt() {
    // A process ended by a signal keeps exitCode null: only signalCode tells it is gone.
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((resolve) => this.child.once("exit", resolve));
      try {
        process.kill(-this.child.pid, "SIGKILL");
      } catch {
        this.child.kill("SIGKILL");
      }
      await ended;
      const deadline = Date.now() + startLimit;
      while (Date.now() < deadline && (await accepts(this.tlsPort))) await sleep(5);
    }
  }

  async stop() {
    await this.halt();
    await rm(this.dir, { recursive: true, force: true });
  }
}

// The submission peer on its own loopback address with ports 465 and 587.
export class SmtpPeer {
  // `extraArgs`: further flags of smtp_server.py, such as "--drop-after-data"; `dnsNames`:
  // host names its certificate names besides its addresses.
  static async start({ ca, user, password, extraArgs = [], dnsNames = [] }) {
    const dir = await mkdtemp(path.join(tmpdir(), "qvw-smtp-"));
    const addresses = Array.from({ length: 250 }, (_, i) => `127.0.0.${i + 2}`);
    const cert = await ca.issue(`smtp-${path.basename(dir)}`, addresses, dnsNames);
    const child = spawn(
      "/usr/bin/python3",
      [
        path.join(sourceDir, "tests", "peers", "smtp_server.py"),
        "--address-from", "127.0.0.2", "--address-count", "250",
        "--cert", cert.certPath, "--key", cert.keyPath,
        "--user", user, "--password", password,
        "--store", path.join(dir, "store"),
        ...extraArgs,
      ],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    const line = await new Promise((resolve) => {
      const lines = readline.createInterface({ input: child.stdout });
      const timer = setTimeout(() => resolve(""), 60000);
      lines.once("line", (l) => {
        clearTimeout(timer);
        resolve(l);
      });
      child.once("exit", () => resolve(""));
    });
    const peer = new SmtpPeer(dir, child);
    if (!line.startsWith("ready ")) {
      await peer.stop();
      throw new Error("smtp peer did not start: " + line);
    }
    peer.address = line.slice(6);
    return peer;
  }

  constructor(dir, child) {
    this.dir = dir;
    this.child = child;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.stdin.end();
      this.child.kill("SIGTERM");
      await ended;
    }
    await rm(this.dir, { recursive: true, force: true });
  }
}

// A Radicale CalDAV server over TLS on 127.0.0.1, configured as the C++ tests' starter does:
// htpasswd users with plain passwords, each user owning their collections and bob reading
// alice/work, storage under its own directory, standard error in radicale.log, the
// collections made with MKCALENDAR (display name "Kalender").
const radicaleRights = `[root]
user: .+
collection:
permissions: R

[principal]
user: .+
collection: {user}
permissions: RW

[calendars]
user: .+
collection: {user}/[^/]+
permissions: rw

[bob-reads-alice-work]
user: bob
collection: alice/work
permissions: r
`;

export class Radicale {
  // users: [{name, password}]; collections: ["owner/name", ...], each made by its owner.
  static async start({ cert, caPath, users = [{ name: "alice", password: "Kalender-Alice-1" },
    { name: "bob", password: "Kalender-Bob-2" }], collections = ["alice/work", "alice/other"] }) {
    const dir = await mkdtemp("/tmp/qvw-radicale-");
    const server = new Radicale(dir);
    await writeFile(path.join(dir, "users"), users.map((u) => `${u.name}:${u.password}\n`).join(""));
    await writeFile(path.join(dir, "rights"), radicaleRights);
    server.port = await freePort();
    await writeFile(path.join(dir, "radicale.conf"), `[server]
hosts = 127.0.0.1:${server.port}
ssl = True
certificate = ${cert.certPath}
key = ${cert.keyPath}

[auth]
type = htpasswd
htpasswd_filename = ${dir}/users
htpasswd_encryption = plain
delay = 0

[rights]
type = from_file
file = ${dir}/rights

[storage]
filesystem_folder = ${dir}/collections

[logging]
level = info

[web]
type = none
`);
    const { openSync } = await import("node:fs");
    const log = openSync(path.join(dir, "radicale.log"), "a");
    server.child = spawn("/usr/bin/python3", ["-m", "radicale", "--config", path.join(dir, "radicale.conf")],
      { stdio: ["ignore", "ignore", log] });
    const deadline = Date.now() + startLimit;
    let up = false;
    while (Date.now() < deadline && server.child.exitCode === null) {
      if (await accepts(server.port)) {
        up = true;
        break;
      }
      await sleep(50);
    }
    if (!up) {
      const text = await server.log();
      await server.stop();
      throw new Error("radicale did not start: " + text);
    }
    for (const collection of collections) {
      const owner = collection.split("/")[0];
      const user = users.find((u) => u.name === owner);
      const body = '<?xml version="1.0" encoding="utf-8"?><C:mkcalendar xmlns:D="DAV:" ' +
        'xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop><D:displayname>Kalender</D:displayname>' +
        "</D:prop></D:set></C:mkcalendar>";
      const { stdout } = await run("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", caPath,
        "-X", "MKCALENDAR", "-u", `${user.name}:${user.password}`, "-H", "Content-Type: application/xml; charset=utf-8",
        "--data-binary", body, server.url(collection)]);
      if (stdout.trim() !== "201") {
        const text = await server.log();
        await server.stop();
        throw new Error(`radicale: MKCALENDAR ${collection} answered ${stdout}: ${text}`);
      }
    }
    return server;
  }

  constructor(dir) {
    this.dir = dir;
  }

  url(collection) {
    return `https://127.0.0.1:${this.port}/${collection}/`;
  }

  log() {
    return readFile(path.join(this.dir, "radicale.log"), "utf8").catch(() => "");
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((resolve) => this.child.once("exit", resolve));
      process.kill(this.child.pid, "SIGTERM");
      await ended;
    }
    await rm(this.dir, { recursive: true, force: true });
  }
}

// The account server of tests/peers/fake_account.py on HTTPS with a certificate of `ca`; its
// control lines (see that file) go through `control`, one at a time.
export class FakeAccount extends LinePeer {
  static async start({ ca }) {
    const dir = await mkdtemp(path.join(tmpdir(), "qvw-account-"));
    const cert = await ca.issue(`account-${path.basename(dir)}`, ["127.0.0.1"]);
    const child = spawn(
      "/usr/bin/python3",
      [path.join(sourceDir, "tests", "peers", "fake_account.py"), "--cert", cert.certPath, "--key", cert.keyPath],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    const peer = new FakeAccount(dir, child);
    const line = await peer.nextLine();
    if (!line.startsWith("ready ")) {
      await peer.stop();
      throw new Error("fake account server did not start: " + line);
    }
    peer.baseUrl = "https://127.0.0.1:" + line.slice(6);
    return peer;
  }

  async control(request) {
    const reply = JSON.parse((await this.send(request)) || '{"error":"fake account server ended"}');
    if (reply.error) throw new Error(reply.error);
    return reply;
  }

  async requests(pathName) {
    const { requests } = await this.control({ op: "requests" });
    return pathName ? requests.filter((request) => request.path === pathName) : requests;
  }
}

// The scripted calendar server of tests/peers/calendar_server.py (iCalendar feeds and odd
// CalDAV answers) on HTTPS with a certificate of `ca`; routes are set through `route`.
export class CalendarServer extends LinePeer {
  static async start({ ca }) {
    const dir = await mkdtemp(path.join(tmpdir(), "qvw-calendar-"));
    const cert = await ca.issue(`calendar-${path.basename(dir)}`, ["127.0.0.1"]);
    const child = spawn(
      "/usr/bin/python3",
      [path.join(sourceDir, "tests", "peers", "calendar_server.py"), "--cert", cert.certPath, "--key", cert.keyPath,
        "--record", path.join(dir, "record.jsonl")],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    const peer = new CalendarServer(dir, child);
    const line = await peer.nextLine();
    if (!line.startsWith("ready ")) {
      await peer.stop();
      throw new Error("calendar server did not start: " + line);
    }
    peer.baseUrl = "https://127.0.0.1:" + line.slice(6);
    return peer;
  }

  // Every `method` request for `pathName` gets `answer` ({status, body, content_type, ...}).
  route(method, pathName, answer) {
    return this.acknowledged({ op: "route", method, path: pathName, answer }, "calendar server");
  }
}
