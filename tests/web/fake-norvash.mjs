// The scripted knowledge service of tests/peers/fake_norvash.py for the page tests: HTTPS for
// the service's own host name, reached by the headless host through its host override.
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const sourceDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const serviceHost = "api.norvash.de";

export class FakeNorvash {
  // `ca`: the TestCa of tests/web/peers.mjs.
  static async start(ca) {
    const dir = await mkdtemp(path.join(tmpdir(), "qvw-nv-"));
    const cert = await ca.issue(`norvash-${path.basename(dir)}`, [], [serviceHost]);
    const child = spawn(
      "/usr/bin/python3",
      [
        path.join(sourceDir, "tests", "peers", "fake_norvash.py"),
        "--cert", cert.certPath, "--key", cert.keyPath,
        "--record", path.join(dir, "record.jsonl"),
      ],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    const fake = new FakeNorvash(dir, child);
    const ready = await fake.#line();
    if (!ready.startsWith("ready ")) {
      await fake.stop();
      throw new Error("fake knowledge service did not start: " + ready);
    }
    fake.port = Number(ready.slice(6));
    return fake;
  }

  constructor(dir, child) {
    this.dir = dir;
    this.child = child;
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
    child.once("exit", () => {
      for (const waiter of this.waiters.splice(0)) waiter("");
    });
  }

  #line() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  // The headless host's flags that send the service's host here.
  get hostFlags() {
    return ["--override-host", `${serviceHost}=127.0.0.1:${this.port}`];
  }

  async #command(command) {
    this.child.stdin.write(JSON.stringify(command) + "\n");
    const answer = await this.#line();
    if (answer !== "ok") throw new Error("fake knowledge service did not acknowledge: " + answer);
  }

  service(settings = {}) {
    return this.#command({ op: "service", settings });
  }

  push(pathName, answer) {
    return this.#command({ op: "push", path: pathName, answer });
  }

  reset() {
    return this.#command({ op: "reset" });
  }

  // [{method, path, headers, body (text), json (parsed body or null), time}]
  async requests() {
    const text = await readFile(path.join(this.dir, "record.jsonl"), "utf8").catch(() => "");
    const out = [];
    for (const line of text.split("\n")) {
      if (!line) continue;
      let entry;
      try {
        entry = JSON.parse(line);
      } catch {
        continue; // still being written
      }
      const body = Buffer.from(entry.body_base64, "base64").toString("utf8");
      let parsed = null;
      try {
        parsed = JSON.parse(body);
      } catch {
        parsed = null;
      }
      out.push({ ...entry, body, json: parsed });
    }
    return out;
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
