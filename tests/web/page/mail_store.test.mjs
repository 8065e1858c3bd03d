// Store first: after one online visit the inbox and a message open from the core's store with
// the server stopped, and the status line says the live refresh failed.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { assertHygiene, expectEvaluate, expectText, expectValue, openPage, until } from "../harness.mjs";
import { closeHost, connect, seedMessages, startWorld } from "../mail-fixture.mjs";

const user = "alice@example.test";

let world;

before(async () => {
  world = await startWorld([{ name: user, messages: seedMessages(40, { to: user }) }]);
});

after(async () => {
  await world?.stop();
});

test("rows and an opened message come from the store while the server is stopped", async (t) => {
  const host = await world.startHost();
  t.after(() => closeHost(host));
  await connect(host, world, user);

  const online = await openPage(host);
  const subjects = () => [...document.querySelectorAll(".message-subject")].map((node) => node.textContent);
  await online.page.waitForFunction(() => document.querySelectorAll(".message-row").length === 30);
  const shown = await online.page.evaluate(subjects);
  await online.page.locator(".message-link").first().click();
  await online.page.waitForSelector(".reader-card");
  await until(() => online.calls.some((call) => call.args?.operation === "flags"), "the read receipt");
  // The receipt must have reached the server and the store before the server stops.
  await expectValue(
    () => host.invoke("mail_request", { accountId: null, operation: "cached", payload: { kind: "list", folder: "INBOX" } }),
    (stored) => stored.ok?.value?.messages?.some((message) => message.read === true) === true,
    "the stored read flag",
  );
  await online.close();

  await world.dovecot.halt();
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 30);
  await expectEvaluate(page, subjects, shown);
  const stored = view.calls.find((call) => call.args?.operation === "cached" && call.args.payload.kind === "list");
  assert.ok(stored, "the stored list was asked first");
  await page.waitForFunction(() => document.getElementById("mail-refresh-text").textContent.startsWith("Abruf fehlgeschlagen: "));
  await expectValue(() => page.locator(".message-row").count(), (count) => count === 30, "the rows stay");
  await expectValue(() => page.locator(".message-row.unread").count(), (count) => count === 29, "the read flag came along");

  // The message opened online opens again without the server.
  await page.locator(".message-link").first().click();
  await page.waitForSelector(".reader-card");
  await expectText(page.locator(".reader-subject"), (text) => text.startsWith(shown[0]));
  await expectText(page.locator(".reader-body"), (text) => text.includes("Text 0"));
  await assertHygiene(view, [user]);
});
