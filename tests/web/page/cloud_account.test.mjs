// The cloud account form and the periodic profile sync, in Chromium against the real core and
// the fake account server.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  eventually,
  expectCount,
  expectEnabled,
  expectEvaluate,
  expectInputValue,
  expectText,
  expectTextContent,
  expectValue,
  Host,
  mutations,
  openPage,
  recordMutations,
  until,
} from "../harness.mjs";
import { FakeAccount, TestCa } from "../peers.mjs";

const email = "max@example.de";
const password = "Konto-Passwort-1";
const signedOut = "Nur auf diesem Gerät · Für den Abgleich bei Quiravelle anmelden";

let dir;
let ca;
let server;

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "qv-web-cloud-"));
  ca = await TestCa.create(path.join(dir, "ca"));
  server = await FakeAccount.start({ ca });
  await server.control({ op: "account", email, password });
});

after(async () => {
  await server?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const startHost = () => Host.start({ extraArgs: ["--extra-root", ca.certPath] });
const statusLine = (page) => page.locator("#cloud-sync-status");
const commands = (view, cmd) => view.calls.filter((call) => call.cmd === cmd);

async function signedInHost() {
  const host = await startHost();
  const answer = await host.invoke("cloud_login", { url: server.baseUrl, email, password, register: false });
  assert.ok(answer.ok, JSON.stringify(answer));
  return host;
}

// Counts every notice the page shows from now on, by its text.
async function countToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const element = document.getElementById("toast");
    new MutationObserver(() => window.__toasts.push(element.textContent)).observe(element, { childList: true });
  });
  return () => page.evaluate(() => window.__toasts);
}

test("signing in from the welcome view: the form's checks, the reworded refusal, the reload", async (t) => {
  const host = await startHost();
  t.after(() => host.close());
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  // Past the introduction, to the welcome view with its sign-in form.
  await page.waitForSelector(".introduction-card");
  await page.evaluate(() => localStorage.setItem("quiravelle-introduction-v1", '{"done":true}'));
  await page.reload();

  await page.locator("#cloud-sync-status").waitFor({ state: "attached" });
  await expectTextContent(statusLine(page), signedOut);
  const form = page.locator("#login-container #cloud-form");
  await form.waitFor();
  // No close button in a container.
  await expectCount(form.locator("#cloud-close"), 0);
  await expectInputValue(form.locator('input[name="url"]'), "https://konto.quiravelle.de");
  await form.locator('input[name="url"]').fill(server.baseUrl);
  await form.locator('input[name="email"]').fill(email);
  await form.locator('input[name="password"]').fill(password);

  // A code of five digits: the form refuses and nothing is sent.
  await form.locator('input[name="otp"]').fill("12345");
  await form.locator('button[type="submit"]').click();
  await view.settled();
  assert.equal(commands(view, "cloud_login").length, 0);
  await form.locator('input[name="otp"]').fill("");

  await server.control({ op: "push", path: "/api/auth/login", answer: { status: 401, json: { error: "Das Passwort stimmt nicht." } } });
  await form.locator('button[type="submit"]').click();
  await until(() => commands(view, "cloud_login").length === 1, "the sign-in");
  await view.settled();
  await expectText(
    form.locator("#cloud-error"),
    "E-Mail-Adresse oder Quiravelle-Passwort stimmt nicht. Das Passwort deines Mailpostfachs ist ein anderes.",
  );
  await expectEnabled(form.locator('button[type="submit"]'), true);
  assert.equal(commands(view, "cloud_sync").length, 0, "no sync while signed out");

  await Promise.all([page.waitForEvent("load"), form.locator('button[type="submit"]').click()]);
  assert.deepEqual(commands(view, "cloud_login")[1].args, { url: server.baseUrl, email, password, register: false, otp: "" });
  await page.locator("#cloud-sync-status").waitFor({ state: "attached" });
  await page.waitForFunction(
    (who) => /^Mit .+ abgeglichen · \d\d:\d\d$/.test(document.getElementById("cloud-sync-status")?.textContent ?? "") &&
      document.getElementById("cloud-sync-status").textContent.includes(who),
    email,
  );
  assert.ok(commands(view, "cloud_sync").length >= 1);
  await assertHygiene(view, [password]);
});

test("a periodic sync with nothing new to say leaves the status line alone; a failure is written into it", async (t) => {
  const host = await startHost();
  t.after(() => host.close());
  const view = await openPage(host, "/", { clock: true });
  t.after(() => view.close());
  const { page } = view;
  await expectTextContent(statusLine(page), signedOut);
  await view.settled();
  await recordMutations(page, "line", "#cloud-sync-status");

  const statuses = commands(view, "cloud_status").length;
  await page.clock.runFor(30500);
  await until(() => commands(view, "cloud_status").length > statuses, "the periodic sync");
  // Behind the sync's status answer: the line has been painted again by now.
  await view.settled();
  await expectEvaluate(page, mutations, [], undefined, "line");

  const sentence = "Der Quiravelle-Server ist nicht erreichbar.";
  view.failNext("cloud_status", sentence);
  await page.clock.runFor(30000);
  await expectTextContent(statusLine(page), `Abgleich ausstehend: ${sentence}`);
  await expectValue(() => statusLine(page).evaluate((line) => line.classList.contains("has-error")), (marked) => marked === true, "the error mark");
  await page.clock.runFor(30000);
  await expectTextContent(statusLine(page), signedOut);
  await expectValue(() => statusLine(page).evaluate((line) => line.classList.contains("has-error")), (marked) => marked === false, "no error mark");
  assert.equal(commands(view, "cloud_sync").length, 0, "no sync while signed out");
  await assertHygiene(view);
});

test("change events during a held sync give one more sync; a failure is toasted once until a success", async (t) => {
  const host = await signedInHost();
  t.after(() => host.close());
  let release = null;
  let failWith = "";
  const fake = async (cmd, args) => {
    if (cmd !== "cloud_sync") return null;
    if (release === null) await new Promise((resolve) => (release = resolve));
    if (failWith) return { err: failWith };
    return host.invoke(cmd, args);
  };
  const view = await openPage(host, "/", { fake, clock: true });
  t.after(() => view.close());
  const { page } = view;

  await until(() => commands(view, "cloud_sync").length === 1 && release !== null, "the first sync");
  await page.evaluate(() => {
    for (let i = 0; i < 5; i += 1) window.dispatchEvent(new Event("profile-changed"));
  });
  release();
  await view.settled();
  // The follow-up waits for a timer of no delay.
  await page.clock.runFor(10);
  await until(() => commands(view, "cloud_sync").length === 2, "the follow-up");
  await view.settled();
  await page.clock.runFor(1000);
  await view.settled();
  assert.equal(commands(view, "cloud_sync").length, 2);

  const toasts = await countToasts(page);
  const change = async () => {
    const before = commands(view, "cloud_sync").length;
    await page.evaluate(() => window.dispatchEvent(new Event("profile-changed")));
    await until(() => commands(view, "cloud_sync").length === before + 1, "a sync");
    await view.settled();
    await page.clock.runFor(10);
    await view.settled();
  };
  failWith = "Der Quiravelle-Server ist nicht erreichbar.";
  await change();
  await change();
  await expectTextContent(statusLine(page), "Abgleich ausstehend: Der Quiravelle-Server ist nicht erreichbar.");
  await expectValue(
    () => statusLine(page).evaluate((line) => line.classList.contains("has-error")),
    (marked) => marked === true,
    "the error mark",
  );
  await eventually(async () => assert.deepEqual(await toasts(), ["Synchronisierung: Der Quiravelle-Server ist nicht erreichbar."]), {
    what: "one failure notice",
  });
  failWith = "";
  await change();
  failWith = "Der Quiravelle-Server ist nicht erreichbar.";
  await change();
  await expectValue(toasts, (shown) => shown.length === 2, "a second failure notice");
  await assertHygiene(view, [password]);
});

test("two devices: a contact saved on one is in the other's address book after its next periodic sync", async (t) => {
  const hostA = await signedInHost();
  t.after(() => hostA.close());
  const hostB = await signedInHost();
  t.after(() => hostB.close());
  const viewA = await openPage(hostA, "/", { clock: true });
  t.after(() => viewA.close());
  const viewB = await openPage(hostB, "/", { clock: true });
  t.after(() => viewB.close());
  await until(() => commands(viewA, "cloud_sync").length === 1 && commands(viewB, "cloud_sync").length === 1, "the first syncs");
  await viewA.settled();
  await viewB.settled();

  // Saved through A's bridge: the change event makes A upload it.
  const contact = { id: "00000000-0000-4000-8000-00000000000a", name: "Anna Beispiel", email: "anna@example.de" };
  await viewA.page.evaluate(async (entry) => {
    const { invoke } = await import("/native.js");
    await invoke("app_request", { operation: "addressbook", payload: { operation: "save", payload: { contact: entry } } });
  }, contact);
  await until(() => commands(viewA, "cloud_sync").length === 2, "A's sync after the change");
  await viewA.settled();
  await eventually(
    async () => assert.equal((await server.requests("/api/profile")).filter((request) => request.method === "PUT").length >= 1, true),
    { what: "A's upload" },
  );

  const list = async () =>
    (await hostB.invoke("app_request", { operation: "addressbook", payload: { operation: "list" } })).ok.map((c) => c.name);
  assert.deepEqual(await list(), []);
  await viewB.page.clock.runFor(30000);
  await until(() => commands(viewB, "cloud_sync").length === 2, "B's periodic sync");
  await viewB.settled();
  await eventually(async () => assert.deepEqual(await list(), ["Anna Beispiel"]), { what: "B's address book" });
  await viewB.page.waitForFunction(() => /^Mit .+ abgeglichen · \d\d:\d\d$/.test(document.getElementById("cloud-sync-status")?.textContent ?? ""));
  await assertHygiene(viewA, [password]);
  await assertHygiene(viewB, [password]);
});

test("a sync button's success ends the status line's failure, and the same failure is toasted again afterwards", async (t) => {
  const host = await signedInHost();
  t.after(() => host.close());
  let failWith = "";
  const fake = async (cmd, args) => {
    if (cmd !== "cloud_sync" || !failWith) return null;
    return { err: failWith };
  };
  const view = await openPage(host, "/", { fake, clock: true });
  t.after(() => view.close());
  const { page } = view;
  await until(() => commands(view, "cloud_sync").length === 1, "the first sync");
  await view.settled();
  const toasts = await countToasts(page);
  const sentence = "Der Quiravelle-Server ist nicht erreichbar.";
  const failures = async () => (await toasts()).filter((text) => text === `Synchronisierung: ${sentence}`).length;

  for (const [direction, label] of [
    ["auto", "Jetzt synchronisieren"],
    ["connections", "Postfächer & Kalender ergänzen"],
    ["download", "Serverstand laden"],
    ["upload", "Gerätestand hochladen"],
  ]) {
    // A failed sync: the line says so and the failure is toasted, also after an earlier success.
    failWith = sentence;
    const before = commands(view, "cloud_sync").length;
    const toasted = await failures();
    await page.evaluate(() => window.dispatchEvent(new Event("profile-changed")));
    await until(() => commands(view, "cloud_sync").length === before + 1, `the failing sync before ${direction}`);
    await expectTextContent(statusLine(page), `Abgleich ausstehend: ${sentence}`);
    await expectValue(failures, (count) => count === toasted + 1, `the failure notice before ${direction}`);

    // Clicked as events: with the page's clock held, nothing on it ever counts as done moving.
    failWith = "";
    await statusLine(page).dispatchEvent("click");
    const button = page.locator(`#cloud-dialog[open] [data-sync="${direction}"]`);
    await expectText(button, label);
    await button.dispatchEvent("click");
    await until(() => commands(view, "cloud_sync").some((call) => call.args.direction === direction && call.answered), direction);
    await expectText(page.locator("#toast"), "Profil abgeglichen.");
    await expectTextContent(statusLine(page), new RegExp(`^Mit ${email.replace(".", "\\.")} abgeglichen · \\d\\d:\\d\\d$`));
    await expectValue(() => statusLine(page).evaluate((line) => line.classList.contains("has-error")), (marked) => marked === false, "no error mark");
  }
  await assertHygiene(view, [password]);
});
