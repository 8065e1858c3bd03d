// The scripted AI server of tests/peers/fake_ai.py for the page tests: plain HTTP on loopback
// (where the assistant may send a key), answers in queue order, every request recorded.
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const sourceDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

export function responsesAnswer(...texts) {
  return JSON.stringify({
    status: "completed",
    output: texts.map((text) => ({ type: "message", content: [{ type: "output_text", text }] })),
  });
}

export class FakeAi {
  // `ca`: the TestCa of tests/web/peers.mjs, for the server's HTTPS side.
  static async start(ca) {
    const dir = await mkdtemp(path.join(tmpdir(), "qvw-ai-"));
    const cert = await ca.issue(`ai-${path.basename(dir)}`, ["127.0.0.1"]);
    const child = spawn(
      "/usr/bin/python3",
      [
        path.join(sourceDir, "tests", "peers", "fake_ai.py"),
        "--cert", cert.certPath, "--key", cert.keyPath,
        "--record", path.join(dir, "record.jsonl"),
      ],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    const fake = new FakeAi(dir, child);
    const ready = await fake.#line();
    const http = await fake.#line();
    if (!ready.startsWith("ready ") || !http.startsWith("http ")) {
      await fake.stop();
      throw new Error("fake AI server did not start: " + ready + " " + http);
    }
    fake.httpPort = Number(http.slice(5));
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

  get baseUrl() {
    return `http://127.0.0.1:${this.httpPort}/v1`;
  }

  async #command(command) {
    this.child.stdin.write(JSON.stringify(command) + "\n");
    const answer = await this.#line();
    if (answer !== "ok") throw new Error("fake AI server did not acknowledge: " + answer);
  }

  // answer: {status, body, hold, ...} as tests/peers/fake_ai.py takes it.
  push(answer) {
    return this.#command({ op: "push", answer });
  }

  setDefault(answer) {
    return this.#command({ op: "default", answer });
  }

  release() {
    return this.#command({ op: "release" });
  }

  // [{method, path, headers, body (text), json (parsed body or null)}]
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
