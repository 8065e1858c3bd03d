import assert from "node:assert/strict";
import { test } from "node:test";

import { Host, openPage } from "./harness.mjs";

test("the start page shows the account status answered by the core", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const view = await openPage(host);
  t.after(() => view.close());

  await view.page.waitForFunction(() => document.title.startsWith("account_status "));
  const shown = JSON.parse(await view.page.textContent("#status"));
  const direct = await host.invoke("account_status");
  assert.deepEqual(shown, direct.ok);
  assert.deepEqual(shown, { account: null, aiConfigured: false, configured: false, locked: false });
  assert.deepEqual(view.errors, []);
  assert.deepEqual(view.failures, []);
});

test("the page's policy blocks inline scripts and a core error reaches the page as its text", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const view = await openPage(host, "/index.html?from=test#top");
  t.after(() => view.close());
  await view.page.waitForFunction(() => document.title.startsWith("account_status "));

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
});
