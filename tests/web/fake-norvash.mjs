// The scripted knowledge service of tests/peers/fake_norvash.py for the page tests: HTTPS for
// the service's own host name, reached by the headless host through its host override.
import { spawn } from "node:child_process";
import { mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { LinePeer } from "./line-peer.mjs";

const sourceDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const serviceHost = "api.norvash.de";

export class FakeNorvash extends LinePeer {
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
    const ready = await fake.nextLine();
    if (!ready.startsWith("ready ")) {
      await fake.stop();
      throw new Error("fake knowledge service did not start: " + ready);
    }
    fake.port = Number(ready.slice(6));
    return fake;
  }

  // The headless host's flags that send the service's host here.
  get hostFlags() {
    return ["--override-host", `${serviceHost}=127.0.0.1:${this.port}`];
  }

  service(settings = {}) {
    return this.acknowledged({ op: "service", settings }, "fake knowledge service");
  }

  push(pathName, answer) {
    return this.acknowledged({ op: "push", path: pathName, answer }, "fake knowledge service");
  }

  // The next answer on `pathName` in service mode travels with these delivery members
  // ("delay", "hold", "cut", ...); the service's state changes as usual.
  deliver(pathName, answer) {
    return this.acknowledged({ op: "deliver", path: pathName, answer }, "fake knowledge service");
  }

  reset() {
    return this.acknowledged({ op: "reset" }, "fake knowledge service");
  }

  // [{method, path, headers, body (text), json (parsed body or null), ...}]
  requests() {
    return this.recorded();
  }
}
