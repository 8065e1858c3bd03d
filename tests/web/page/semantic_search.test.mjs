// The search by meaning through the headless host with Dovecot: the mailbox, its folders and
// messages are real; the semantic search's answers are the test's own, so their timing and
// counts are chosen here.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { expectText, expectValue, openPage, until } from "../harness.mjs";
import { mailText } from "../peers.mjs";
import { closeHost, connect, startWorld } from "../mail-fixture.mjs";

const alice = "alice@example.test";
const bob = "bob@example.test";
const now = Date.now();

let world;

before(async () => {
  const mail = (to, subject, minutes) =>
    mailText({ from: "Carol <carol@example.test>", to, subject, date: new Date(now - minutes * 60000), body: subject, id: subject.replace(/\W/g, "") });
  world = await startWorld([
    {
      name: alice,
      messages: [mail(alice, "Eingang 1", 1), mail(alice, "Eingang 2", 2), mail(alice, "Eingang 3", 3)],
      folders: { Archive: [mail(alice, "Alte Rechnung", 30)] },
    },
    { name: bob, messages: [mail(bob, "Für Bob", 4)] },
  ]);
});

after(async () => {
  await world?.stop();
});

// Knowledge settings count as present; every semantic_request goes to `answer`.
function fakes(host, answer) {
  return async (cmd, args) => {
    if (cmd === "ai_preferences") {
      const real = await host.invoke("ai_preferences");
      return { ok: { ...(real.ok ?? {}), enabled: true, norvash: true } };
    }
    if (cmd === "semantic_request") return answer(args);
    return null;
  };
}

const semanticCalls = (view, operation) =>
  view.calls.filter((call) => call.cmd === "semantic_request" && (!operation || call.args.operation === operation));

async function openDialog(page) {
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length > 0);
  await page.waitForSelector("#semantic-search:not([hidden])");
  await page.click("#semantic-search");
  await page.waitForSelector("#semantic-dialog[open] #semantic-status");
}

test("the status line counts and is read again every 5 s while mail waits", async (t) => {
  const host = await world.startHost();
  t.after(() => closeHost(host));
  await connect(host, world, alice, "Alice");
  const pending = [3, 3, 0];
  let failed = 0;
  const view = await openPage(host, "/", {
    clock: true,
    fake: fakes(host, ({ operation }) => {
      if (operation !== "status") return { err: "unerwartet" };
      return { ok: { enabled: true, indexed: 0, pending: pending.shift() ?? 0, failed, error: null } };
    }),
  });
  t.after(() => view.close());
  const { page } = view;
  await page.clock.runFor(1000);
  await openDialog(page);
  await page.waitForFunction(() => document.getElementById("semantic-status").textContent === "0 Mails indexiert · 3 warten");
  assert.equal(semanticCalls(view, "status").length, 1);
  await page.clock.runFor(5000);
  await until(() => semanticCalls(view, "status").length === 2, "the first re-read");
  await page.clock.runFor(5000);
  await until(() => semanticCalls(view, "status").length === 3, "the second re-read");
  await page.waitForFunction(() => document.getElementById("semantic-status").textContent === "0 Mails indexiert · 0 warten");
  await page.clock.runFor(15000);
  await view.settled();
  assert.equal(semanticCalls(view, "status").length, 3);

  // Two failures: the unreadable part; a failed read goes to the error line.
  failed = 2;
  await page.selectOption("#semantic-account", await page.locator("#semantic-account option").first().getAttribute("value"));
  await page.waitForFunction(() => document.getElementById("semantic-status").textContent === "0 Mails indexiert · 0 warten · 2 nicht lesbar");
});

test("indexing asks for the models first and queues the loaded rows per folder", async (t) => {
  const host = await world.startHost("indexing");
  t.after(() => closeHost(host));
  const account = await connect(host, world, alice, "Alice");
  let models = { err: "Bitte Norvash für die optionale semantische Suche einrichten." };
  let waiting = 0;
  const view = await openPage(host, "/", {
    fake: fakes(host, ({ operation, payload }) => {
      if (operation === "models") return models;
      if (operation === "enqueue") waiting += payload.ids.length;
      return { ok: { enabled: true, indexed: 0, pending: waiting, failed: 0, error: null } };
    }),
  });
  t.after(() => view.close());
  const { page } = view;
  await openDialog(page);
  await page.click("#semantic-dialog details summary");
  await page.click("#semantic-index");
  await page.waitForFunction(() => document.getElementById("semantic-error").textContent !== "");
  await expectText(
    page.locator("#semantic-error"),
    "Suchindex konnte nicht gestartet werden: Bitte Norvash für die optionale semantische Suche einrichten.",
  );
  // The sentence is the page's answer to the press, so an enqueue would be asked by now.
  assert.equal(semanticCalls(view, "enqueue").length, 0);

  models = { ok: { data: [] } };
  await page.click("#semantic-index");
  await until(() => semanticCalls(view, "enqueue").length === 1, "the enqueue");
  const [enqueue] = semanticCalls(view, "enqueue");
  assert.equal(enqueue.args.accountId, account.id);
  assert.equal(enqueue.args.payload.folder, "INBOX");
  assert.equal(enqueue.args.payload.ids.length, 3);
  await page.waitForFunction(() => document.getElementById("semantic-status").textContent === "0 Mails indexiert · 3 warten");
  await expectText(page.locator("#semantic-error"), "");
});

test("a late search answer is dropped and a hit opens in its mailbox and folder", async (t) => {
  const host = await world.startHost("hits");
  t.after(() => closeHost(host));
  const first = await connect(host, world, alice, "Alice");
  await connect(host, world, bob, "Bob");
  const archived = await host.invoke("mail_request", { accountId: first.id, operation: "list", payload: { folder: "Archive", cursor: null } });
  const target = archived.ok.messages[0];
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const hit = { folder: "Archive", id: target.id, messageId: "m", score: 0.5, subject: "Alte Rechnung", summary: "" };
  let searches = 0;
  const view = await openPage(host, "/", {
    fake: fakes(host, async ({ operation }) => {
      if (operation === "search") {
        searches += 1;
        if (searches === 1) {
          await held;
          return { ok: { hits: [hit] } };
        }
        return { ok: { hits: [hit] } };
      }
      return { ok: { enabled: true, indexed: 1, pending: 0, failed: 0, error: null } };
    }),
  });
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector("#account-switch");
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length > 0);
  await page.selectOption("#account-switch", "all");
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 4);
  await openDialog(page);
  const options = await expectValue(
    () => page.locator("#semantic-account option").evaluateAll((nodes) => nodes.map((node) => node.value)),
    (values) => values.length === 2,
    "both mailboxes to choose from",
  );
  await page.selectOption("#semantic-account", first.id);

  // The combined view's rows of the other mailbox are not queued for this one.
  await page.click("#semantic-dialog details summary");
  await page.click("#semantic-index");
  await until(() => semanticCalls(view, "enqueue").length === 1, "the enqueue");
  const [enqueue] = semanticCalls(view, "enqueue");
  assert.equal(enqueue.args.accountId, first.id);
  assert.deepEqual(enqueue.args.payload.folder, "INBOX");
  assert.equal(enqueue.args.payload.ids.length, 3);
  assert.ok(enqueue.args.payload.ids.every((id) => /^\d+:\d+$/.test(id)), enqueue.args.payload.ids.join(" "));
  await page.fill("#semantic-form input[name=query]", "Rechnung");
  await page.click("#semantic-form button[type=submit]");
  await until(() => searches === 1, "the first search");
  assert.equal(options.length, 2);
  await page.selectOption("#semantic-account", options.find((id) => id !== first.id));
  release();
  await view.settled();
  assert.equal(await page.locator(".semantic-hit").count(), 0);
  await page.selectOption("#semantic-account", first.id);

  await page.click("#semantic-form button[type=submit]");
  await page.waitForSelector(".semantic-hit");
  await expectText(page.locator(".semantic-hit strong"), "Alte Rechnung");
  await expectText(page.locator(".semantic-hit span"), "Archive");
  await page.click(".semantic-hit");
  await page.waitForFunction(() => !document.getElementById("semantic-dialog").open);
  await page.waitForFunction(() => document.body.innerText.includes("Alte Rechnung"));
  await until(
    () => view.calls.some((call) => call.cmd === "mail_request" && call.args.accountId === first.id && call.args.payload?.folder === "Archive" && call.args.operation !== "list"),
    "the message opened in its folder",
  );
});
