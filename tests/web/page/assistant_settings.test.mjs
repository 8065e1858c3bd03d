// The writing assistant's settings dialog against the real core: saving, the examples text
// and its separators, the kept key, the key-free mode, the key that must not travel in the
// clear, the cloud account's AI switch and the action that needs a configured server.
import assert from "node:assert/strict";
import { mkdir, rmdir } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  eventually,
  expectAttribute,
  expectChecked,
  expectCount,
  expectEnabled,
  expectInputValue,
  expectText,
  openPage,
  until,
} from "../harness.mjs";
import { FakeAi } from "../fake-ai.mjs";
import { closeHost, connect, seedMessages, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";
const keyNeedsTls =
  "Ein API-Schlüssel wird nur über HTTPS oder an localhost gesendet. Bitte HTTPS verwenden oder „Ohne API-Schlüssel“ auswählen.";

let world;
let ai;

before(async () => {
  world = await startWorld([{ name: user, messages: seedMessages(2, { to: user }) }]);
  ai = await FakeAi.start(world.ca);
});

after(async () => {
  await ai?.stop();
  await world?.stop();
});

async function start(t) {
  const host = await world.startHost(`data-${Math.random().toString(16).slice(2)}`);
  t.after(() => closeHost(host));
  await connect(host, world, user);
  const view = await openPage(host);
  t.after(() => view.close());
  await view.page.waitForFunction(() => document.querySelectorAll(".message-row").length === 2);
  return { host, view, page: view.page };
}

async function openDialog(page) {
  if (!(await page.locator("#settings-dialog[open]").count())) await page.click("#settings");
  // The settings show one category at a time; the assistant's button is under "KI & Schreibstil".
  if (!(await page.locator("#assistant-settings").isVisible())) await page.click('[data-settings-open="ai"]');
  await page.click("#assistant-settings");
  await page.waitForSelector("#ai-dialog[open] #ai-form");
}

const field = (page, name) => page.locator(`#ai-form [name="${name}"]`);

async function toastText(page, expected, error = false) {
  await page.waitForFunction(
    ([text, isError]) => {
      const toast = document.getElementById("toast");
      return !toast.hidden && toast.textContent === text && toast.classList.contains("error") === isError;
    },
    [expected, error],
  );
}

async function ownStatus(host) {
  const answer = await host.invoke("ai_status");
  assert.equal(answer.err, undefined, answer.err);
  return answer.ok;
}

test("saving, the examples text and the kept key", async (t) => {
  const { host, view, page } = await start(t);
  await openDialog(page);
  await expectText(page.locator("#ai-title"), "Dein Schreibassistent");
  await expectAttribute(field(page, "apiKey"), "placeholder", "API-Schlüssel eingeben");
  // The app password field while nothing is configured.
  await expectCount(field(page, "masterPassword"), 1);
  await expectInputValue(field(page, "baseUrl"), "https://api.openai.com/v1");
  await expectInputValue(field(page, "model"), "gpt-5-mini");

  await field(page, "baseUrl").fill(ai.baseUrl + "/");
  await field(page, "model").fill("gpt-test");
  await field(page, "apiKey").fill("sk-page-key");
  // A separator line with blanks around its hyphens splits; hyphens at the very start do not.
  await field(page, "examples").fill("---\nHallo Bob,\nbis bald.\n\n---\n\nLiebe Grüße\nAlice\n   ---   \nDrittes\n");
  await page.click('#ai-form button[type="submit"]');
  await toastText(page, "Schreibassistent eingerichtet.");
  await expectCount(page.locator("#ai-dialog[open]"), 0);
  const examples = ["---\nHallo Bob,\nbis bald.", "Liebe Grüße\nAlice", "Drittes"];
  const sent = view.calls.filter((call) => call.cmd === "ai_configure");
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].args, {
    config: { apiKey: "sk-page-key", model: "gpt-test", examples, baseUrl: ai.baseUrl + "/", protocol: "responses", anonymous: false },
    masterPassword: "",
  });
  await eventually(async () =>
    assert.deepEqual(await ownStatus(host), {
      anonymous: false, baseUrl: ai.baseUrl, configured: true, examples, model: "gpt-test", protocol: "responses",
    }), { what: "the assistant's status" });

  // Reopened: no key shown, the keep-key hint, no app password; the examples as one text that
  // splits back into the same list.
  await openDialog(page);
  await expectAttribute(field(page, "apiKey"), "placeholder", "Beim gleichen Server: Schlüssel behalten");
  await expectInputValue(field(page, "apiKey"), "");
  await expectCount(field(page, "masterPassword"), 0);
  await expectInputValue(field(page, "examples"), examples.join("\n\n---\n\n"));
  await page.click('#ai-form button[type="submit"]');
  await toastText(page, "Schreibassistent eingerichtet.");
  const second = view.calls.filter((call) => call.cmd === "ai_configure")[1].args;
  assert.equal(second.config.apiKey, "");
  assert.deepEqual(second.config.examples, examples);
  await eventually(async () => assert.deepEqual((await ownStatus(host)).examples, examples), { what: "the examples" });

  // The key still reaches the server: it was kept, not dropped.
  await ai.push({ body: JSON.stringify({ status: "completed", output: [{ content: [{ type: "output_text", text: "ok" }] }] }) });
  const answer = await host.invoke("ai_request", { mode: "summary", message: {}, draft: "", instruction: "" });
  assert.equal(answer.ok, "ok");
  await eventually(async () => {
    const requests = await ai.requests();
    assert.equal(requests.at(-1).headers.find(([name]) => name.toLowerCase() === "authorization")?.[1], "Bearer sk-page-key");
  }, { what: "the key at the server" });
  await assertHygiene(view, ["sk-page-key"]);
});

test("without a key, a key in the clear and the cloud account's AI", async (t) => {
  const { host, view, page } = await start(t);
  await openDialog(page);
  await field(page, "baseUrl").fill("http://192.168.1.20/v1");
  await field(page, "model").fill("gpt-test");
  await field(page, "apiKey").fill("sk-lan");
  await page.click('#ai-form button[type="submit"]');
  await page.waitForFunction((text) => document.getElementById("ai-error").textContent === text, keyNeedsTls);
  // The dialog stays open with its input.
  await expectCount(page.locator("#ai-dialog[open]"), 1);
  await expectInputValue(field(page, "apiKey"), "sk-lan");
  assert.equal((await ownStatus(host)).configured, false);

  // Without a key: the field is disabled and emptied, and "" goes to the core.
  await field(page, "anonymous").check();
  await expectEnabled(field(page, "apiKey"), false);
  await expectInputValue(field(page, "apiKey"), "");
  await page.click('#ai-form button[type="submit"]');
  await toastText(page, "Schreibassistent eingerichtet.");
  const last = view.calls.filter((call) => call.cmd === "ai_configure").at(-1).args.config;
  assert.equal(last.apiKey, "");
  assert.equal(last.anonymous, true);
  await eventually(async () => assert.equal((await ownStatus(host)).anonymous, true), { what: "the key-free mode" });

  // The cloud account's AI is switched at once; a refused change puts the box back.
  await openDialog(page);
  const managed = page.locator("#ai-managed");
  await expectChecked(managed, false);
  await managed.check();
  await toastText(page, "Die KI deines Quiravelle-Kontos ist für Schreibaktionen ausgewählt.");
  assert.deepEqual(view.calls.filter((call) => call.cmd === "ai_managed_set").at(-1).args, { enabled: true });
  await eventually(async () => assert.equal((await host.invoke("ai_preferences")).ok.managed, true), { what: "the switch" });

  const blocker = path.join(host.dataDir, "credentials.tmp");
  await mkdir(blocker);
  const refused = await host.invoke("ai_managed_set", { enabled: false });
  assert.ok(refused.err, "the core refuses while its temporary file cannot be written");
  await managed.uncheck();
  await toastText(page, refused.err, true);
  await expectChecked(managed, true);
  await rmdir(blocker);
  await managed.uncheck();
  await toastText(page, "Eigener KI-Server ausgewählt.");
  await eventually(async () => assert.equal((await host.invoke("ai_preferences")).ok.managed, false), { what: "the switch" });
  await assertHygiene(view, ["sk-lan"]);
});

test("an action without a configured server opens the settings", async (t) => {
  const { view, page } = await start(t);
  const outcome = await page.evaluate(async () => {
    const { assistant } = await import("/composer.js");
    try {
      await assistant.generate("summary", { subject: "x" });
      return "generated";
    } catch (failure) {
      return failure.message;
    }
  });
  assert.equal(outcome, "Bitte richte den Schreibassistenten ein und starte die Aktion anschließend erneut.");
  await page.waitForSelector("#ai-dialog[open] #ai-form");
  await until(() => view.calls.some((call) => call.cmd === "ai_status" && call.answered), "the status read");
  await view.settled();
  assert.equal(view.calls.filter((call) => call.cmd === "ai_request").length, 0);
  await assertHygiene(view);
});
