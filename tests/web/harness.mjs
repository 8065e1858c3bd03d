// Page tests: the page runs in Chromium on a fixed https origin, its files come from the
// headless host's asset answers and every core.invoke goes to that host, so the page talks
// to the real core as it does in the desktop window.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after } from "node:test";
import { isDeepStrictEqual } from "node:util";
import { chromium } from "playwright-core";

import { Host } from "./host.mjs";

export { Host };

export const ORIGIN = "https://quiravelle.test";
// Chromium's headless shell: the same engine without the browser's own layers, about a third
// less CPU per page file than the full browser in headless mode. QV_CHROMIUM picks another.
const CHROMIUM = process.env.QV_CHROMIUM || "/usr/bin/chromium-headless-shell";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Under the test runner one browser serves every page of a test file, each page in a context of
// its own (as separate as a fresh profile): starting Chromium was the largest part of opening a
// page. Scripts outside the runner start a browser per page, which their close ends.
const underRunner = Boolean(process.env.NODE_TEST_CONTEXT);
let sharedBrowser = null;
if (underRunner) after(async () => (await sharedBrowser?.catch(() => null))?.close());

async function newBrowserContext(contextOptions) {
  const launchOptions = { executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS };
  if (!underRunner) {
    const profile = await mkdtemp(path.join(tmpdir(), "qv-chromium-"));
    const context = await chromium.launchPersistentContext(profile, { ...launchOptions, ...contextOptions });
    return {
      context,
      dispose: async () => {
        await context.close().catch(() => undefined);
        await rm(profile, { recursive: true, force: true });
      },
    };
  }
  const current = sharedBrowser;
  let browser = await current?.catch(() => null);
  if (!browser?.isConnected()) {
    // Pages opened at once start one browser between them.
    if (sharedBrowser === current) sharedBrowser = chromium.launch(launchOptions);
    browser = await sharedBrowser;
  }
  const context = await browser.newContext(contextOptions);
  return { context, dispose: () => context.close().catch(() => undefined) };
}

// The same global API object the desktop window injects, relayed to the host.
function installApi() {
  if (window.top !== window) return;
  const relay = window.__qvRelay;
  // Counted on the page's side: the test's record of a call can arrive after the answer to an
  // evaluate sent later, so only the page knows that no answer it got started a next call.
  let asked = 0;
  let taken = 0;
  Object.defineProperty(window, "__qvCallsOpen", { value: () => asked - taken });
  const invoke = (cmd, args = {}) => {
    let text;
    try {
      text = JSON.stringify(args);
    } catch {
      return Promise.reject("invalid args for command " + String(cmd) + ": not serialisable");
    }
    asked += 1;
    return relay(String(cmd), text === undefined ? "null" : text).then(
      (reply) => {
        taken += 1;
        if (reply.ok) return JSON.parse(reply.json);
        throw reply.error;
      },
      (error) => {
        taken += 1;
        throw error;
      },
    );
  };
  Object.defineProperty(window, "__QUIRAVELLE__", {
    value: Object.freeze({ core: Object.freeze({ invoke }) }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}

// A fresh Chromium context showing `pagePath` of the page, served and relayed by `host`.
// Options: `viewport` {width, height}; `clock` installs Playwright's clock before the page
// loads and pauses it once the page is there; `fake(cmd, args)` may answer a command itself
// with {ok: value} or {err: sentence} (or a promise of one) instead of the core, for answers
// the real core cannot give in a test (a failing status, Microsoft's sign-in, team
// mailboxes). What the page did is recorded for the hygiene checks: core calls (each
// `answered` once its answer is on the way back to the page), requests that tried to leave
// the origin, policy violations and page errors. `clock` may be {time} to start the page's
// clock there; `timezoneId` sets the browser's zone. The returned view can hold back or fail
// the next calls of a name (`hold`, `failNext`) before the fake and the core see them; the
// names in `hold` are held from the start, as `held` in the same order.
export async function openPage(host, pagePath = "/", options = {}) {
  const { context, dispose } = await newBrowserContext({
    viewport: options.viewport ?? { width: 1380, height: 900 },
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
  });
  const failures = [];
  const outside = [];
  const calls = [];
  const rules = [];
  const hold = (name, { where, times = 1 } = {}) => {
    let release;
    let caught;
    const reached = new Promise((resolve) => (caught = resolve));
    const gate = new Promise((resolve) => (release = resolve));
    const rule = { name, where, left: times, calls: [], gate, caught };
    rules.push(rule);
    return { reached, release, calls: rule.calls };
  };
  // Holds set before the page loads, for calls the page makes by itself soon after its start.
  const held = (options.hold ?? []).map((name) => hold(name));
  // Nothing but our origin is reachable.
  await context.route("**/*", (route) => {
    outside.push(route.request().url());
    return route.abort("blockedbyclient");
  });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    try {
      const answer = await host.asset(url.pathname + url.search);
      await route.fulfill({ status: answer.status, headers: answer.headers, body: answer.body });
    } catch (error) {
      failures.push(String(error));
      await route.abort("failed");
    }
  });
  await context.exposeBinding("__qvRelay", async ({ frame }, cmd, argsText) => {
    if (frame.parentFrame() !== null || new URL(frame.url()).origin !== ORIGIN) {
      return { ok: false, error: "message refused" };
    }
    const args = JSON.parse(argsText);
    // `at` and `answeredAt` (ms) and the core's `answer` let a test check the pace of the page's requests.
    const call = { cmd, args, answered: false, at: Date.now() };
    calls.push(call);
    try {
      const rule = rules.find((entry) => entry.left > 0 && ruleMatches(entry, cmd, args));
      if (rule) {
        rule.left -= 1;
        rule.calls.push(call);
        if (rule.sentence !== undefined) return { ok: false, error: rule.sentence };
        rule.caught();
        await rule.gate;
      }
      const faked = await options.fake?.(cmd, args);
      if (faked) return faked.err !== undefined ? { ok: false, error: faked.err } : { ok: true, json: JSON.stringify(faked.ok) };
      const answer = await host.invokeText(cmd, argsText);
      if (answer.err !== undefined) return { ok: false, error: answer.err };
      call.answer = answer.ok;
      return { ok: true, json: JSON.stringify(answer.ok) };
    } finally {
      call.answeredAt = Date.now();
      call.answered = true;
    }
  });
  const violations = [];
  await context.exposeBinding("__qvViolation", (_source, text) => violations.push(text));
  await context.addInitScript(installApi);
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) =>
      window.__qvViolation(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });
  const errors = [];
  let page;
  try {
    // Playwright's own waits (navigation, clicks) get the same room as ours on a slow machine.
    context.setDefaultTimeout(scaled(60000));
    context.setDefaultNavigationTimeout(scaled(90000));
    page = context.pages()[0] ?? (await context.newPage());
    if (options.clock) await page.clock.install(options.clock === true ? {} : { time: options.clock.time });
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(ORIGIN + pagePath);
    // From here on the page's time moves only when the test moves it.
    if (options.clock) await pauseSoon(page);
  } catch (error) {
    // A browser left open keeps the test process alive until the runner's time-out.
    await dispose();
    throw error;
  }
  return {
    page,
    errors,
    failures,
    outside,
    calls,
    violations,
    // Holds back the next `times` calls of `name` until `release()`; `reached` resolves once
    // the first of them arrived. `calls` lists the calls caught.
    hold,
    held,
    // The next `times` calls of `name` fail with `sentence`.
    failNext(name, sentence, { where, times = 1 } = {}) {
      const rule = { name, where, left: times, calls: [], sentence };
      rules.push(rule);
      return { calls: rule.calls };
    },
    // Everything the page keeps in local storage.
    storage: () => page.evaluate(() => Object.fromEntries(Object.entries(localStorage))),
    // Waits until every core call the page made so far has its answer and the page has taken
    // each in: a call an answer starts at once (a chain such as preferences, folders, badge)
    // counts as open from the moment the answer arrives. A document on its way out is asked
    // again, once its successor is there.
    async settled() {
      const open = () => page.evaluate(() => window.__qvCallsOpen?.() ?? 0).catch(() => -1);
      await until(async () => calls.every((call) => call.answered) && (await open()) === 0, "the core calls in flight");
    },
    async close() {
      await dispose();
    },
  };
}

// A rule's name is a command, an operation of app_request, or "operation:inner" for the
// inner operation of one (e.g. "calendar_remote:sync_all"); `where` narrows it by the arguments.
function ruleMatches(rule, cmd, args) {
  const names = [cmd];
  if (cmd === "app_request" && typeof args?.operation === "string") {
    names.push(args.operation);
    const inner = args.payload?.operation;
    if (typeof inner === "string") names.push(`${args.operation}:${inner}`);
  }
  return names.includes(rule.name) && (!rule.where || rule.where(args));
}

// The page clock still runs until it is paused, so on a loaded machine the moment read can
// already be past when the pause arrives; read it again then.
async function pauseSoon(page) {
  for (let attempt = 0; ; attempt += 1) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 200);
      return;
    } catch (error) {
      if (attempt >= 50 || !/to the past/.test(String(error))) throw error;
    }
  }
}

// How long a test waits stretches on a slow machine (QV_WAIT_SCALE, 1 by default); the
// product's own time-outs never do.
const WAIT_SCALE = Math.max(1, Number(process.env.QV_WAIT_SCALE) || 1);
export const WAIT_LIMIT = 30000;
const scaled = (limit) => limit * WAIT_SCALE;

// The limit of a wait that runs inside the page (a loop in `page.evaluate` that must not give
// the page a turn between its check and what follows), stretched as the test's own waits are.
export const pageWaitLimit = (limit = WAIT_LIMIT) => scaled(limit);

// Waits for a condition of the test's own bookkeeping; a guard, not a timing.
export async function until(check, what, limit = 60000) {
  const deadline = Date.now() + scaled(limit);
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error("gave up waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Runs `body` (a block of assertions that reads the page) until it passes or the limit is
// over, then fails with the block's last failure: a read of the page after an action waits
// for the page to get there instead of racing the core's answer.
export async function eventually(body, { limit = WAIT_LIMIT, what } = {}) {
  const deadline = Date.now() + scaled(limit);
  for (;;) {
    try {
      return await body();
    } catch (error) {
      if (Date.now() > deadline) {
        if (what && error instanceof Error) error.message = `${what}: ${error.message}`;
        throw error;
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Polls `read()` until `accept(value)` holds; on time-out fails with the last value seen.
export async function expectValue(read, accept, what, { limit = WAIT_LIMIT } = {}) {
  const deadline = Date.now() + scaled(limit);
  let last;
  let lastError;
  for (;;) {
    try {
      last = await read();
      lastError = undefined;
      if (accept(last)) return last;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      const seen = lastError !== undefined ? `error ${String(lastError).split("\n")[0]}` : JSON.stringify(last);
      throw new assert.AssertionError({
        message: `${what}: gave up after ${scaled(limit)} ms, last seen ${seen}`,
        actual: last,
        expected: what,
        operator: "expectValue",
      });
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// A string is matched exactly, a RegExp by search; a function decides itself.
function matcher(expected) {
  if (expected instanceof RegExp) return (value) => typeof value === "string" && expected.test(value);
  if (typeof expected === "function") return expected;
  return (value) => value === expected;
}
const describe = (expected) => (typeof expected === "function" ? "the expected value" : String(expected));

export const expectText = (locator, expected, options) =>
  expectValue(() => locator.innerText({ timeout: 1000 }), matcher(expected), `text ${describe(expected)}`, options);
export const expectTextContent = (locator, expected, options) =>
  expectValue(() => locator.textContent({ timeout: 1000 }), matcher(expected), `text content ${describe(expected)}`, options);
export const expectCount = (locator, expected, options) =>
  expectValue(() => locator.count(), matcher(expected), `count ${describe(expected)}`, options);
export const expectAttribute = (locator, name, expected, options) =>
  expectValue(() => locator.getAttribute(name, { timeout: 1000 }), matcher(expected), `attribute ${name} ${describe(expected)}`, options);
export const expectInputValue = (locator, expected, options) =>
  expectValue(() => locator.inputValue({ timeout: 1000 }), matcher(expected), `value ${describe(expected)}`, options);
export const expectChecked = (locator, expected = true, options) =>
  expectValue(() => locator.isChecked({ timeout: 1000 }), matcher(expected), `checked ${expected}`, options);
export const expectVisible = (locator, expected = true, options) =>
  expectValue(() => locator.isVisible(), matcher(expected), `visible ${expected}`, options);
export const expectEnabled = (locator, expected = true, options) =>
  expectValue(() => locator.isEnabled({ timeout: 1000 }), matcher(expected), `enabled ${expected}`, options);
// A value the page computes (`page.evaluate`), compared deeply when `expected` is no function.
export const expectEvaluate = (page, script, expected, options, arg) =>
  expectValue(
    () => page.evaluate(script, arg),
    typeof expected === "function" ? expected : (value) => isDeepStrictEqual(value, expected),
    `page value ${typeof expected === "function" ? "as expected" : JSON.stringify(expected)}`,
    options,
  );

// Starts recording, under the name `name`, every change the page makes below the elements of
// `selector` (texts, children, attributes): each as {type, attribute, id: the id of the nearest
// element that has one, summary: the nearest summary line's message id}. Read it with
// `expectEvaluate(page, mutations, expected, options, name)` behind a barrier that shows the
// page's work was done.
export async function recordMutations(page, name, selector = ":root") {
  await page.evaluate(
    ([name, selector]) => {
      const record = (window.__qvMutations ??= {});
      const observers = (window.__qvObservers ??= {});
      // Recording again under a name starts that record afresh.
      observers[name]?.disconnect();
      record[name] = [];
      const observer = (observers[name] = new MutationObserver((changes) => {
        for (const change of changes) {
          const element = change.target.nodeType === Node.ELEMENT_NODE ? change.target : change.target.parentElement;
          record[name].push({
            type: change.type,
            attribute: change.attributeName,
            id: element?.closest("[id]")?.id ?? null,
            summary: element?.closest("[data-summary-id]")?.dataset.summaryId ?? null,
          });
        }
      }));
      for (const element of document.querySelectorAll(selector)) {
        observer.observe(element, { subtree: true, childList: true, attributes: true, characterData: true });
      }
    },
    [name, selector],
  );
}

// The page function that reads a record (run it in the page: `page.evaluate(mutations, name)`).
export const mutations = (name) => window.__qvMutations[name];

const allowedKeys = new Set([
  "tavolind-unread-inbox",
  "tavolind-compact",
  "quiravelle-swipes-v1",
  "quiravelle-hidden-calendars",
  "quiravelle-mail-view-options",
  "quiravelle-mail-display",
  "quiravelle-view-device",
  "quiravelle-introduction-v1",
]);

// No page error, no policy violation, nothing fetched from elsewhere, only view choices stored.
export async function assertHygiene(view, secrets = []) {
  assert.deepEqual(view.errors, [], "page errors");
  assert.deepEqual(view.violations, [], "policy violations");
  assert.deepEqual(view.outside, [], "requests outside the origin");
  assert.deepEqual(view.failures, [], "asset failures");
  const storage = await view.storage();
  for (const [key, value] of Object.entries(storage)) {
    assert.ok(allowedKeys.has(key), `local storage key ${key}`);
    for (const secret of secrets) assert.ok(!value.includes(secret), `${key} holds ${secret}`);
  }
}

