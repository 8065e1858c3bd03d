// The scripted Microsoft identity platform of tests/peers/fake_identity.py: HTTPS for the
// sign-in's fixed host name, reached by the headless host through its host override.
import { spawn } from "node:child_process";
import { mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { LinePeer } from "./line-peer.mjs";

const sourceDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const signInHost = "login.microsoftonline.com";

export class FakeIdentity extends LinePeer {
  // `ca`: the TestCa of tests/web/peers.mjs.
  static async start(ca) {
    const dir = await mkdtemp(path.join(tmpdir(), "qvw-identity-"));
    const cert = await ca.issue(`identity-${path.basename(dir)}`, [], [signInHost]);
    const child = spawn(
      "/usr/bin/python3",
      [
        path.join(sourceDir, "tests", "peers", "fake_identity.py"),
        "--cert", cert.certPath, "--key", cert.keyPath,
        "--record", path.join(dir, "record.jsonl"),
      ],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    const fake = new FakeIdentity(dir, child);
    const ready = await fake.nextLine();
    if (!ready.startsWith("ready ")) {
      await fake.stop();
      throw new Error("fake identity platform did not start: " + ready);
    }
    fake.port = Number(ready.slice(6));
    return fake;
  }

  // The headless host's flags that send the sign-in host here.
  get hostFlags() {
    return ["--override-host", `${signInHost}=127.0.0.1:${this.port}`];
  }

  // The next request on `endpoint` (the path's last segment: "devicecode", "token") gets
  // `answer` ({status, body, ...} as tests/peers/fake_identity.py takes it).
  push(endpoint, answer) {
    return this.acknowledged({ op: "push", endpoint, answer }, "fake identity platform");
  }
}
