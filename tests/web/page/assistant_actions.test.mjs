// The writing assistant in the reader and the composer, against the real core and the scripted
// AI server: summaries (and one that arrives too late), revisions and replies through the
// suggestion box with its take-over and undo, sent replies as writing examples, dictation's
// placeholder answer and the cloud account's AI without a sign-in.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  eventually,
  expectAttribute,
  expectCount,
  expectEnabled,
  expectEvaluate,
  expectInputValue,
  expectText,
  expectValue,
  expectVisible,
  openPage,
  until,
} from "../harness.mjs";
import { FakeAi, responsesAnswer } from "../fake-ai.mjs";
import { mailText } from "../peers.mjs";
import { closeHost, connect, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";
const now = Date.now();
const key = "sk-actions-key";

let world;
let ai;

before(async () => {
  const mail = (subject, minutes, body, from = "Bob Beispiel <bob@example.test>", to = user) =>
    mailText({ from, to, subject, date: new Date(now - minutes * 60000), body, id: subject.replace(/\W/g, "") });
  world = await startWorld([
    {
      name: user,
      messages: [
        mail("Erste", 1, "Können wir Montag um 10 Uhr telefonieren?"),
        mail("Zweite", 2, "Die Unterlagen kommen morgen."),
      ],
      folders: {
        Sent: [
          mail("AW: Termin", 3, "Danke, Montag passt mir gut.\nViele Grüße\nAlice\n\nAm 1. März schrieb Bob:\n> Passt Montag?", `Alice <${user}>`, "bob@example.test"),
        ],
      },
    },
  ]);
  ai = await FakeAi.start(world.ca);
});

after(async () => {
  await ai?.stop();
  await world?.stop();
});

// A host with the account and the assistant set up; `answered` lists the commands the host
// has answered, in order.
async function start(t, options = {}) {
  const host = await world.startHost(`data-${Math.random().toString(16).slice(2)}`);
  t.after(() => closeHost(host));
  await connect(host, world, user);
  const configured = await host.invoke("ai_configure", {
    config: { baseUrl: ai.baseUrl, protocol: "responses", anonymous: false, apiKey: key, model: "gpt-test", examples: ["Beispiel eins"] },
    masterPassword: "",
  });
  assert.equal(configured.err, undefined, configured.err);
  const answered = [];
  const relay = host.invokeText.bind(host);
  host.invokeText = async (cmd, argsText) => {
    const answer = await relay(cmd, argsText);
    answered.push(cmd);
    return answer;
  };
  const view = await openPage(host, "/", options);
  t.after(() => view.close());
  await view.page.waitForFunction(() => document.querySelectorAll(".message-row").length === 2);
  return { host, view, page: view.page, answered };
}

async function openRow(page, subject) {
  await page.locator(".message-row", { hasText: subject }).first().locator("a.message-link").click();
  await page.waitForFunction((text) => document.querySelector(".reader-subject")?.textContent.startsWith(text), subject);
  await page.waitForSelector(".reader-card .ai-strip");
}

async function toastText(page, expected, error = false) {
  await page.waitForFunction(
    ([text, isError]) => {
      const toast = document.getElementById("toast");
      return !toast.hidden && toast.textContent === text && toast.classList.contains("error") === isError;
    },
    [expected, error],
  );
}

// Waits for a condition on the fake server's log; a guard, not a timing.
const serverSaw = (count, what) => until(async () => (await ai.requests()).length >= count, what);

// The page has taken every answer the host gave so far (the relay's replies arrive in order).
const settled = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));

const userContent = (request) => JSON.parse(request.json.input);

test("summaries in the reader, and one that comes too late", async (t) => {
  const { view, page, answered } = await start(t);
  await openRow(page, "Erste");
  await expectEvaluate(page, () => document.querySelector(".reader-toolbar").nextElementSibling.className, "ai-strip");
  // Only in the sent folder.
  await expectCount(page.locator('[data-ai="learn-style"]'), 0);

  const before = (await ai.requests()).length;
  await ai.push({ body: responsesAnswer("- Telefonat **Montag 10 Uhr**") });
  await page.click('[data-ai="summarize"]');
  await page.waitForSelector(".ai-summary strong");
  const summary = page.locator(".ai-summary");
  await expectAttribute(summary, "aria-label", "KI-Zusammenfassung");
  await expectValue(
    () => summary.evaluate((node) => node.nextElementSibling.classList.contains("message-body")),
    (value) => value === true,
    "the summary before the body",
  );
  await expectText(summary.locator("strong"), "Montag 10 Uhr");
  await expectText(page.locator('[data-ai="summarize"]'), "Kurz zusammenfassen");
  await eventually(async () => {
    const request = (await ai.requests())[before];
    assert.equal(request.path, "/v1/responses");
    assert.match(request.json.instructions, /Fasse die Mail in höchstens drei kurzen Stichpunkten/);
    assert.deepEqual(userContent(request).mail.subject, "Erste");
    assert.deepEqual(userContent(request).writingExamples, []);
  }, { what: "the summary request" });

  // A second click replaces the text in the same section.
  await ai.push({ body: responsesAnswer("Nur ein Punkt.") });
  await page.click('[data-ai="summarize"]');
  await page.waitForFunction(() => document.querySelector(".ai-summary")?.textContent.includes("Nur ein Punkt."));
  await expectCount(page.locator(".ai-summary"), 1);
  // A redraw of the reader card keeps the summary of the message on screen.
  await page.evaluate(async () => {
    document.querySelector(".reader-card").dataset.drawn = "before";
    (await import("/page-state.js")).render();
  });
  // A new card.
  await expectCount(page.locator('.reader-card[data-drawn="before"]'), 0);
  await expectText(page.locator(".ai-summary"), "Nur ein Punkt.");

  // Held by the server until another message is open: its summary is dropped.
  await ai.push({ body: responsesAnswer("Zu spät"), hold: true });
  await page.click('[data-ai="summarize"]');
  await expectText(page.locator('[data-ai="summarize"]'), "Wird zusammengefasst …");
  await serverSaw(before + 3, "the held request");
  await page.click('[data-reader="back"]');
  await openRow(page, "Zweite");
  const summaries = answered.filter((cmd) => cmd === "ai_request").length;
  await ai.release();
  await until(() => answered.filter((cmd) => cmd === "ai_request").length === summaries + 1, "the late answer");
  await view.settled();
  await settled(page);
  await expectCount(page.locator(".ai-summary"), 0);
  await expectCount(page.locator("#toast.error:not([hidden])"), 0);
  await assertHygiene(view, [key]);
});

test("a summary the AI server refuses shows its sentence as an error toast", async (t) => {
  const { page } = await start(t);
  for (const [status, sentence] of [
    [500, "Die KI-Anfrage ist fehlgeschlagen. Bitte Modell und API-Zugang prüfen."],
    [429, "Das API-Limit wurde erreicht. Bitte Guthaben und Limits beim Anbieter prüfen."],
  ]) {
    await openRow(page, status === 500 ? "Erste" : "Zweite");
    await ai.push({ status, body: '{"error":{"message":"kaputt"}}' });
    await page.click('[data-ai="summarize"]');
    await toastText(page, sentence, true);
    await expectText(page.locator('[data-ai="summarize"]'), "Kurz zusammenfassen");
    await expectEnabled(page.locator('[data-ai="summarize"]'), true);
    await expectCount(page.locator(".ai-summary"), 0);
    await page.click('[data-reader="back"]');
    await page.waitForSelector(".message-row");
  }
});

test("revisions and replies through the suggestion box", async (t) => {
  let emptyNext = false;
  const { view, page, answered } = await start(t, {
    fake: (cmd) => {
      if (cmd !== "ai_request" || !emptyNext) return undefined;
      emptyNext = false;
      return { ok: "   " };
    },
  });
  await openRow(page, "Erste");
  await page.locator('.reader-actions [data-action="reply"]').click();
  await page.waitForSelector("#composer[open] .ai-revise");
  const body = page.locator("#composer .compose-body");
  const original = await body.inputValue();
  await expectEvaluate(page, () => document.querySelector(".compose-body").nextElementSibling.className, "ai-revise");
  await expectText(page.locator('[data-ai="ai-reply"]'), "Antwort in meinem Stil vorschlagen");

  // A blank instruction sends nothing and puts the cursor into the field.
  const revision = page.locator('#composer [name="revision"]');
  await revision.fill("   ");
  await page.locator('[data-ai="ai-reply"]').focus();
  await page.click('[data-ai="revise-draft"]');
  await expectEvaluate(page, () => document.activeElement?.name, "revision");
  assert.equal(view.calls.filter((call) => call.cmd === "ai_request").length, 0);

  // Two quick clicks: one request.
  const before = (await ai.requests()).length;
  await ai.push({ body: responsesAnswer("Hallo Bob,\n\nMontag passt."), hold: true });
  await revision.fill("Kürzer");
  await page.evaluate(() => {
    const button = document.querySelector('[data-ai="revise-draft"]');
    button.click();
    button.click();
  });
  await page.waitForFunction(() => document.querySelector(".reply-suggestion .suggestion-status")?.textContent === "Vorschlag wird erstellt …");
  await expectEvaluate(page, () => document.querySelector(".compose-body").previousElementSibling.className, "reply-suggestion");
  await serverSaw(before + 1, "the revision request");
  await ai.release();
  await page.waitForSelector("#ai-draft-preview:not([hidden])");
  assert.equal(view.calls.filter((call) => call.cmd === "ai_request").length, 1);
  await eventually(async () => {
    const requests = await ai.requests();
    assert.equal(requests.length, before + 1);
    const revised = requests[before];
    assert.match(revised.json.instructions, /Überarbeite ausschließlich den vorliegenden Antwortentwurf/);
    assert.equal(userContent(revised).instruction, "Kürzer");
    assert.equal(userContent(revised).draft, original);
    assert.deepEqual(userContent(revised).writingExamples, ["Beispiel eins"]);
  }, { what: "the revision request" });
  await expectVisible(page.locator(".reply-suggestion .suggestion-status"), false);
  // Nothing is written before the take-over.
  await expectInputValue(body, original);

  // Take-over and undo.
  const undo = page.locator(".suggestion-undo");
  await page.click("#ai-use-draft");
  await expectInputValue(body, "Hallo Bob,\n\nMontag passt.");
  await expectVisible(undo, true);
  await body.press("Control+End");
  await page.keyboard.type("!");
  // Editing the taken-over text ends the undo.
  await expectVisible(undo, false);
  await page.keyboard.press("Backspace");
  // Typing it back brings it back.
  await expectVisible(undo, true);
  await undo.click();
  await expectInputValue(body, original);
  await expectVisible(undo, false);

  // A reply in the user's style; an empty suggestion says so and offers nothing to take over.
  await ai.push({ body: responsesAnswer("Lieber Bob, gern.") });
  await page.click('[data-ai="ai-reply"]');
  await page.waitForFunction(() => document.querySelector("#ai-draft-preview")?.textContent.includes("Lieber Bob, gern."));
  await eventually(async () => {
    const reply = (await ai.requests()).at(-1);
    assert.match(reply.json.instructions, /Formuliere ausschließlich einen Antwortentwurf/);
    assert.equal(userContent(reply).instruction, "");
  }, { what: "the reply request" });
  emptyNext = true;
  await page.click('[data-ai="ai-reply"]');
  await page.waitForFunction(
    () => document.querySelector(".reply-suggestion .suggestion-status")?.textContent === "Kein Antwortvorschlag vorhanden. Du kannst selbst antworten.",
  );
  await expectVisible(page.locator(".suggestion-actions"), false);
  await expectVisible(page.locator("#ai-draft-preview"), false);

  // Dictation answers its platform sentence.
  await page.click('[data-ai="dictate"]');
  await toastText(page, "Nutze die Spracheingabe deiner Bildschirmtastatur.", true);
  await expectEnabled(page.locator('[data-ai="dictate"]'), true);

  // Closing the composer while a suggestion is made leaves nothing behind.
  await page.evaluate(() => {
    document.getElementById("toast").hidden = true;
  });
  await page.locator('#composer [data-composer="close"]').click();
  await page.locator('#confirm-dialog[open] button[value="discard"]').click();
  await page.waitForFunction(() => !document.getElementById("composer").open);
  await page.locator('.reader-actions [data-action="reply"]').click();
  await page.waitForSelector("#composer[open] .ai-revise");
  const requests = (await ai.requests()).length;
  await ai.push({ body: responsesAnswer("Zu spät"), hold: true });
  await page.click('[data-ai="ai-reply"]');
  await serverSaw(requests + 1, "the held reply");
  const replies = answered.filter((cmd) => cmd === "ai_request").length;
  await page.locator('#composer [data-composer="close"]').click();
  await page.waitForFunction(() => !document.getElementById("composer").open);
  await ai.release();
  await until(() => answered.filter((cmd) => cmd === "ai_request").length === replies + 1, "the late reply");
  await view.settled();
  await settled(page);
  await expectVisible(page.locator("#toast"), false);
  await expectCount(page.locator("#confirm-dialog[open]"), 0);
  await assertHygiene(view, [key]);
});

test("sent replies as writing examples and the cloud account's AI", async (t) => {
  const { host, view, page } = await start(t);
  await page.click('#folders [data-path="Sent"]');
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 1);
  await openRow(page, "AW: Termin");
  await page.click('[data-ai="learn-style"]');
  await toastText(page, "Antwort als Schreibbeispiel gespeichert.");
  const examples = await eventually(async () => {
    const { examples: kept } = (await host.invoke("ai_status")).ok;
    assert.deepEqual(kept, ["Beispiel eins", "Danke, Montag passt mir gut.\nViele Grüße\nAlice\n"]);
    return kept;
  }, { what: "the examples" });

  for (let i = examples.length; i < 10; i += 1) {
    const added = await host.invoke("ai_add_example", { text: `Gruß ${i}` });
    assert.equal(added.err, undefined, added.err);
  }
  await page.click('[data-ai="learn-style"]');
  await toastText(page, "Bereits 10 Beispiele vorhanden.", true);

  // The cloud account's road goes through its command; without a sign-in the page shows the
  // command's sentence.
  assert.equal((await host.invoke("ai_managed_set", { enabled: true })).err, undefined);
  await page.click('[data-ai="summarize"]');
  await toastText(page, "Bitte zuerst am Quiravelle-Konto anmelden.", true);
  await expectCount(page.locator(".ai-summary"), 0);
  const managedCall = view.calls.find((call) => call.cmd === "cloud_managed_ai");
  assert.equal(managedCall.args.payload.operation, "start");
  assert.equal(managedCall.args.payload.mode, "summary");
  assert.deepEqual(managedCall.args.payload.message.subject, "AW: Termin");
  await assertHygiene(view, [key]);
});
