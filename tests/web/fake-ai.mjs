// The scripted AI server of tests/peers/fake_ai.py for the page tests: plain HTTP on loopback
// (where the assistant may send a key), answers in queue order, every request recorded.
import { spawn } from "node:child_process";
import { mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { LinePeer } from "./line-peer.mjs";

const sourceDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

export function responsesAnswer(...texts) {
  return JSON.stringify({
    status: "completed",
    output: texts.map((text) => ({ type: "message", content: [{ type: "output_text", text }] })),
  });
}

export class FakeAi extends LinePeer {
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
    const ready = await fake.nextLine();
    const http = await fake.nextLine();
    if (!ready.startsWith("ready ") || !http.startsWith("http ")) {
      await fake.stop();
      throw new Error("fake AI server did not start: " + ready + " " + http);
    }
    fake.httpPort = Number(http.slice(5));
    return fake;
  }

  get baseUrl() {
    return `http://127.0.0.1:${this.httpPort}/v1`;
  }

  // answer: {status, body, hold, ...} as tests/peers/fake_ai.py takes it.
  push(answer) {
    return this.acknowledged({ op: "push", answer }, "fake AI server");
  }

  setDefault(answer) {
    return this.acknowledged({ op: "default", answer }, "fake AI server");
  }

  release() {
    return this.acknowledged({ op: "release" }, "fake AI server");
  }

  // [{method, path, headers, body (text), json (parsed body or null), ...}]
  requests() {
    return this.recorded();
  }
}
