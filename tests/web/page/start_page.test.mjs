import assert from "node:assert/strict";
import { test } from "node:test";

import { expectCount, Host, openPage } from "../harness.mjs";

test("the page loads its modules under the served policy and asks the core for the account status", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const view = await openPage(host);
  t.after(() => view.close());

  await view.page.waitForSelector(".introduction-card");
  // Polling asks for its preferences and the platform status at start too; the gate asks first
  // among its own questions.
  const polling = (call) =>
    call.cmd === "background_status" || (call.cmd === "app_request" && call.args?.operation === "preferences_load");
  assert.equal(view.calls.filter((call) => !polling(call))[0].cmd, "account_status");
  const direct = await host.invoke("account_status");
  assert.deepEqual(direct.ok, { account: null, aiConfigured: false, configured: false, locked: false });
  // Every icon slot of the document got its drawing.
  await expectCount(view.page.locator("[data-icon]:not(:has(svg.icon))"), 0);
  assert.deepEqual(view.errors, []);
  assert.deepEqual(view.failures, []);
  assert.deepEqual(view.violations, []);
});

test("the page's policy blocks inline scripts and a core error reaches the page as its text", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const view = await openPage(host, "/index.html?from=test#top");
  t.after(() => view.close());
  await view.page.waitForSelector(".introduction-card");

  // An inline script runs at once when appended, unless the policy blocks it.
  const ran = await view.page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.inlineRan = true;";
    document.head.append(script);
    return window.inlineRan === true;
  });
  assert.equal(ran, false);

  const refusal = await view.page.evaluate(() =>
    window.__QUIRAVELLE__.core.invoke("no_such_command").then(
      () => null,
      (error) => error,
    ),
  );
  assert.equal(typeof refusal, "string");
  assert.match(refusal, /no_such_command/);

  // The bridge turns it into an Error carrying that text.
  const bridged = await view.page.evaluate(async () => {
    const { invoke } = await import("/native.js");
    return invoke("no_such_command").then(
      () => null,
      (error) => (error instanceof Error ? error.message : "no Error"),
    );
  });
  assert.equal(bridged, refusal);
});
