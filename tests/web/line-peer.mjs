// A scripted peer process under /usr/bin/python3 that talks in lines on its standard input and
// output (its "ready" announcement, then one answer per control line), writes what it received
// to a record file, and is ended with its directory.
import { readFile, rm } from "node:fs/promises";
import path from "node:path";
import readline from "node:readline";

export class LinePeer {
  constructor(dir, child) {
    this.dir = dir;
    this.child = child;
    this.lines = [];
    this.waiting = [];
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      const next = this.waiting.shift();
      if (next) next(line);
      else this.lines.push(line);
    });
    // A peer that ended answers every waiting line with "".
    child.once("exit", () => {
      for (const next of this.waiting.splice(0)) next("");
    });
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  // One control line; answers the peer's reply line.
  async send(command) {
    this.child.stdin.write(JSON.stringify(command) + "\n");
    return this.nextLine();
  }

  // A control line the peer acknowledges with "ok"; `who` names it in the error.
  async acknowledged(command, who) {
    const answer = await this.send(command);
    if (answer !== "ok") throw new Error(`${who} did not acknowledge: ${answer}`);
  }

  // The record file's requests: [{method, path, headers, body (text), json (parsed body or
  // null), ...}]; a line still being written is left out.
  async recorded(file = "record.jsonl") {
    const text = await readFile(path.join(this.dir, file), "utf8").catch(() => "");
    const out = [];
    for (const line of text.split("\n")) {
      if (!line) continue;
      let entry;
      try {
        entry = JSON.parse(line);
      } catch {
        continue;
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
