// The core for tests: quiravelle-headless with a data directory of its own, JSON lines both
// ways. Apart from the page harness so that tests without a browser (tests/golden) need no npm
// package.
import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";

export class Host {
  static async start({ dataDir, extraArgs = [] } = {}) {
    const bin = process.env.QV_HEADLESS_BIN;
    if (!bin) throw new Error("QV_HEADLESS_BIN is not set");
    const ownDir = dataDir ? null : await mkdtemp(path.join(tmpdir(), "qv-web-"));
    return new Host(bin, dataDir ?? path.join(ownDir, "data"), ownDir, extraArgs);
  }

  constructor(bin, dataDir, ownDir, extraArgs) {
    this.dataDir = dataDir;
    this.ownDir = ownDir;
    this.nextId = 1;
    this.waiting = new Map();
    this.stderr = "";
    this.child = spawn(bin, ["--data-dir", dataDir, ...extraArgs], { stdio: ["pipe", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    this.child.stderr.on("data", (chunk) => (this.stderr += chunk));
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => this.#answer(line));
    // A write to a host that has gone fails on the pipe; the request is refused below.
    this.child.stdin.on("error", () => {});
    this.ended = false;
    this.exited.then(() => {
      this.ended = true;
      for (const { reject } of this.waiting.values()) reject(new Error("headless host ended: " + this.stderr));
      this.waiting.clear();
    });
  }

  #answer(line) {
    const answer = JSON.parse(line);
    const entry = this.waiting.get(answer.id);
    if (!entry) return;
    this.waiting.delete(answer.id);
    // The line as the host wrote it, for tests that hold its bytes (tests/golden).
    Object.defineProperty(answer, "line", { value: line });
    entry.resolve(answer);
  }

  // Sends one request; `fields` is JSON text of the members after the id.
  #request(fields) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      // A page still calling while its host is being closed gets a refusal, not a crash.
      if (this.ended) {
        reject(new Error("headless host ended: " + this.stderr));
        return;
      }
      if (this.child.stdin.writableEnded || this.child.stdin.destroyed) {
        reject(new Error("host closed"));
        return;
      }
      this.waiting.set(id, { resolve, reject });
      // QV_HOST_RECORD names a file that collects every request line, as a source of command
      // shapes for the golden net's corpus (tests/golden).
      if (process.env.QV_HOST_RECORD) appendFileSync(process.env.QV_HOST_RECORD, `{${fields}}\n`);
      this.child.stdin.write(`{"id":${id},${fields}}\n`);
    });
  }

  // One request of any shape; `fields` is the JSON text of the members after the id.
  requestText(fields) {
    return this.#request(fields);
  }

  // {ok: value} or {err: text}; `argsText` is the argument object's JSON text.
  invokeText(cmd, argsText) {
    return this.#request(`"cmd":${JSON.stringify(cmd)},"args":${argsText}`);
  }

  invoke(cmd, args = {}) {
    return this.invokeText(cmd, JSON.stringify(args));
  }

  // {status, headers, body: Buffer} for a request path of the application's scheme.
  async asset(requestPath) {
    const answer = await this.#request(`"asset":${JSON.stringify(requestPath)}`);
    if (answer.err !== undefined) throw new Error(answer.err);
    return { status: answer.status, headers: answer.headers, body: Buffer.from(answer.body_base64, "base64") };
  }

  async close() {
    this.child.stdin.end();
    const ended = await this.exited;
    if (this.ownDir) await rm(this.ownDir, { recursive: true, force: true });
    return ended;
  }
}
