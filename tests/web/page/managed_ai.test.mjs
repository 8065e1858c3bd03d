// Writing-assistant requests through the cloud account's AI: the poll rhythm and the deadline,
// on the page's own clock (the service's answers are faked).
import assert from "node:assert/strict";
import { test } from "node:test";

import { Host, openPage, until } from "../harness.mjs";

const tooSlow = "Die KI benötigt länger. Bitte später erneut versuchen.";

test("an empty completed text fails without a poll; a request that keeps running polls every 2 s until 240 s", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  let answer = { status: "completed", text: "" };
  const view = await openPage(host, "/", { clock: true, fake: (cmd) => (cmd === "cloud_managed_ai" ? { ok: answer } : null) });
  t.after(() => view.close());
  const { page } = view;
  const requests = () => view.calls.filter((call) => call.cmd === "cloud_managed_ai").map((call) => call.args.payload);
  const generate = () =>
    page.evaluate(async () => {
      const { managedGenerate } = await import("/managed-ai.js");
      window.__generated = managedGenerate("reply", { subject: "s", body: "b", from: {} }, "", "", []).then(
        (text) => ({ text }),
        (failure) => ({ error: failure.message }),
      );
    });

  await generate();
  assert.deepEqual(await page.evaluate(() => window.__generated), { error: tooSlow });
  assert.deepEqual(requests().map((payload) => payload.operation), ["start"]);

  answer = { status: "running" };
  await generate();
  await until(() => requests().length === 2, "the second start");
  const id = requests()[1].requestId;
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  for (let poll = 1; poll <= 3; poll += 1) {
    await page.clock.runFor(1999);
    await view.settled();
    assert.equal(requests().length, 1 + poll, `no poll before 2 s (${poll})`);
    await page.clock.runFor(1);
    await until(() => requests().length === 2 + poll, `poll ${poll}`);
    await view.settled();
  }
  assert.deepEqual(requests().at(-1), { operation: "poll", requestId: id });
  // Two seconds at a time, each poll answered before the clock moves on.
  let waited = 6000;
  const done = () => page.evaluate(async () => Promise.race([window.__generated, Promise.resolve(null)]));
  while ((await done()) === null && waited < 300000) {
    await page.clock.runFor(2000);
    waited += 2000;
    await view.settled();
  }
  assert.deepEqual(await done(), { error: tooSlow });
  assert.ok(waited >= 240000 && waited <= 242000, `ended after ${waited} ms`);
  assert.equal(requests().filter((payload) => payload.operation === "poll").length, 120);
});
