// The team mailbox dialog, in Chromium against the real core and the fake account server.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { assertHygiene, eventually, expectCount, expectEvaluate, expectTextContent, Host, openPage } from "../harness.mjs";
import { FakeAccount, TestCa } from "../peers.mjs";

const email = "max@example.de";
const password = "Konto-Passwort-1";

let dir;
let ca;
let server;

// The account's profile holds one mailbox (its servers on this machine, where nothing answers).
function profileWithMailbox() {
  const key = "mailbox-" + createHash("sha256").update(email).digest("hex");
  const mailbox = {
    name: "Max", email, username: email, password: "geheim123",
    imapHost: "127.0.0.1", imapPort: 993, smtpHost: "127.0.0.1", smtpPort: 465,
    smtpUsername: "", smtpPassword: "", oauth: null,
  };
  return {
    version: 1,
    calendar: [],
    credentials: {
      accounts: { [key]: mailbox }, address_book: [], calendars: [], managed_ai_examples: [], norvash_jobs: [],
      knowledge_exclusions: [], auto_summary_suppressed: [],
    },
  };
}

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "qv-web-team-"));
  ca = await TestCa.create(path.join(dir, "ca"));
  server = await FakeAccount.start({ ca });
  await server.control({ op: "account", email, password, snapshot: profileWithMailbox() });
  await server.control({ op: "account", email: "eva@example.de", password });
  await server.control({ op: "team", name: "Lager", email: "lager@example.de", owner: "eva@example.de", members: { [email]: "write" } });
});

after(async () => {
  await server?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("own mailboxes offered after a sync, a member's role without owner buttons, an awaited confirmation", async (t) => {
  const host = await Host.start({ extraArgs: ["--extra-root", ca.certPath] });
  t.after(() => host.close());
  const login = await host.invoke("cloud_login", { url: server.baseUrl, email, password, register: false });
  assert.ok(login.ok, JSON.stringify(login));
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.locator("#cloud-sync-status").waitFor({ state: "attached" });
  await view.settled();

  await page.evaluate(() => {
    window.__teamChanged = 0;
    window.addEventListener("team-changed", () => (window.__teamChanged += 1));
    window.__toasts = [];
    const element = document.getElementById("toast");
    new MutationObserver(() => window.__toasts.push(element.textContent)).observe(element, { childList: true });
  });
  await page.evaluate(async () => {
    const [{ openTeam }, { toast }] = await Promise.all([import("/team.js"), import("/page-state.js")]);
    openTeam(toast);
  });
  const dialog = page.locator("dialog.security-dialog");
  const create = dialog.locator("#team-create");
  await create.waitFor();
  await eventually(async () => assert.deepEqual(await create.locator("option").allTextContents(), [email], "own mailboxes only"));
  const shared = dialog.locator('[data-team="team:1"]');
  await expectTextContent(shared.locator("p"), "lager@example.de · Lesen und Schreiben");
  // No owner buttons for a member.
  await expectCount(shared.locator("button"), 0);

  const calls = (cmd) => view.calls.filter((call) => call.cmd === cmd);
  const before = view.calls.length;
  await create.locator('input[name="name"]').fill("Büro");
  await create.getByRole("button", { name: "Postfach bereitstellen" }).click();
  const own = dialog.locator('[data-team="team:2"]');
  await own.waitFor();
  const order = view.calls.slice(before).map((call) => (call.cmd === "cloud_team" ? call.args.payload.operation : call.cmd));
  assert.ok(order.indexOf("cloud_sync") >= 0 && order.indexOf("cloud_sync") < order.indexOf("create"), order.join(" "));
  assert.equal(calls("cloud_sync").at(-1).args.direction, "auto");
  await expectTextContent(own.locator("p"), "max@example.de · Eigentümer");
  await expectEvaluate(page, () => window.__teamChanged, 1);
  await expectEvaluate(page, () => window.__toasts, (shown) => shown.includes("Gemeinsames Postfach angelegt."));

  const deletes = () => calls("cloud_team").filter((call) => call.args.payload.operation === "delete");
  page.once("dialog", (question) => question.dismiss());
  await own.getByRole("button", { name: "Freigabe beenden" }).click();
  await view.settled();
  assert.equal(deletes().length, 0, "answered no: nothing sent");
  page.once("dialog", (question) => question.accept());
  await own.getByRole("button", { name: "Freigabe beenden" }).click();
  await own.waitFor({ state: "detached" });
  assert.equal(deletes().length, 1);
  assert.deepEqual(deletes()[0].args.payload, { operation: "delete", id: "team:2" });
  await assertHygiene(view, [password]);
});
