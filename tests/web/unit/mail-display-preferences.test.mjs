// The mail display settings: validation, the device cache and the change event.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

class MemoryStorage {
  constructor() {
    this.items = new Map();
  }
  getItem(key) {
    return this.items.has(key) ? this.items.get(key) : null;
  }
  setItem(key, value) {
    this.items.set(key, String(value));
  }
  removeItem(key) {
    this.items.delete(key);
  }
}

let events = [];
beforeEach(() => {
  globalThis.localStorage = new MemoryStorage();
  globalThis.window = new EventTarget();
  events = [];
  window.addEventListener("mail-display-changed", (event) => events.push(event.detail));
});

// A fresh module instance: the "loaded since start" flag lives in the module.
let generation = 0;
const fresh = () => import(`../../../dist/mail-display-preferences.js?fresh=${(generation += 1)}`);

const defaults = {
  mailDisplay: "text",
  mailUnknownDisplay: "text",
  mailRemoteImages: "never",
  mailHtmlLinks: true,
  mailSenderDetails: false,
  mailKnownContacts: true,
  mailKnownOwn: true,
  mailKnownSenders: [],
};

test("the device cache overlays the defaults key by key; invalid values fall back", async () => {
  const cases = [
    { name: "nothing cached", cache: null, expect: {} },
    { name: "unreadable JSON", cache: "{not json", expect: {} },
    { name: "not an object", cache: '["html"]', expect: {} },
    {
      name: "valid values",
      cache: JSON.stringify({ mailDisplay: "html", mailRemoteImages: "known", mailHtmlLinks: false, mailKnownOwn: false }),
      expect: { mailDisplay: "html", mailRemoteImages: "known", mailHtmlLinks: false, mailKnownOwn: false },
    },
    {
      name: "one bad value leaves the others",
      cache: JSON.stringify({ mailDisplay: "HTML", mailUnknownDisplay: "html", mailRemoteImages: "sometimes", mailSenderDetails: "true" }),
      expect: { mailUnknownDisplay: "html" },
    },
    {
      name: "a cached sender list never counts",
      cache: JSON.stringify({ mailKnownSenders: ["a@b.example"] }),
      expect: {},
    },
  ];
  for (const { name, cache, expect } of cases) {
    localStorage.items.clear();
    if (cache !== null) localStorage.setItem("quiravelle-mail-view-options", cache);
    const module = await fresh();
    assert.deepEqual(module.readMailDisplayPreferences(), { ...defaults, ...expect }, name);
    assert.deepEqual(module.readMailDisplayPreferences({ defaults: false }), expect, name);
  }
});

test("the legacy display key overrides mailDisplay only with a valid value", async () => {
  const module = await fresh();
  for (const [legacy, expected] of [
    ["html", "html"],
    ["text", "text"],
    ["HTML", "html"],
    ["rendered", "html"],
  ]) {
    localStorage.setItem("quiravelle-mail-view-options", JSON.stringify({ mailDisplay: "html" }));
    localStorage.setItem("quiravelle-mail-display", legacy);
    assert.equal(module.readMailDisplayPreferences().mailDisplay, expected, legacy);
  }
  localStorage.setItem("quiravelle-mail-view-options", JSON.stringify({ mailDisplay: "text" }));
  localStorage.setItem("quiravelle-mail-display", "html");
  assert.equal(module.readMailDisplayPreferences().mailDisplay, "html");
});

test("an unusable local storage counts as empty", async () => {
  globalThis.localStorage = {
    getItem() {
      throw new Error("denied");
    },
    setItem() {
      throw new Error("denied");
    },
  };
  const module = await fresh();
  assert.deepEqual(module.readMailDisplayPreferences(), defaults);
  const cached = module.cacheMailDisplayPreferences({ mailDisplay: "html" });
  assert.equal(cached.mailDisplay, "html");
  assert.equal(module.mailDisplayPreferencesReady(), true);
});

test("sender addresses: the accepted form", async () => {
  const { isKnownSenderAddress, acceptedMailDisplayValues } = await fresh();
  const cases = [
    ["anna@example.test", true],
    ["a@b", true],
    ["@example.test", false],
    ["anna@", false],
    ["anna", false],
    ["an na@example.test", false],
    ["anna@exa@mple.test", false],
    ["<anna@example.test>", false],
    ["anna@example.test\n", false],
    ["a".repeat(246) + "@test.de", true],
    ["a".repeat(247) + "@test.de", false],
    [42, false],
  ];
  for (const [value, accepted] of cases) assert.equal(isKnownSenderAddress(value), accepted, String(value));
  const many = Array.from({ length: 201 }, (_, i) => `s${i}@example.test`);
  assert.equal(acceptedMailDisplayValues({ mailKnownSenders: many.slice(0, 200) }).mailKnownSenders.length, 200);
  assert.equal(acceptedMailDisplayValues({ mailKnownSenders: many }).mailKnownSenders, undefined);
  assert.equal(acceptedMailDisplayValues({ mailKnownSenders: ["ok@example.test", "bad"] }).mailKnownSenders, undefined);
});

test("the sender field: split, trimmed, lower-cased, unique, at most 200 valid addresses", async () => {
  const { parseKnownSenders } = await fresh();
  assert.deepEqual(parseKnownSenders(" Anna@Example.test,\nbob@example.test; anna@example.test  \r\n\n carl@x.de "), [
    "anna@example.test",
    "bob@example.test",
    "carl@x.de",
  ]);
  assert.deepEqual(parseKnownSenders("  \n ; , "), []);
  assert.equal(parseKnownSenders("anna@example.test, kein-name"), null);
  assert.equal(parseKnownSenders("<anna@example.test>"), null);
  const list = (n) => Array.from({ length: n }, (_, i) => `s${i}@example.test`).join("\n");
  assert.equal(parseKnownSenders(list(200)).length, 200);
  assert.equal(parseKnownSenders(list(201)), null);
  // Duplicates do not count towards the limit.
  assert.equal(parseKnownSenders(list(200) + "\n" + list(200)).length, 200);
});

test("caching: both keys written, senders kept in memory only, event on first load and on change", async () => {
  const module = await fresh();
  assert.equal(module.mailDisplayPreferencesReady(), false);
  const values = { mailDisplay: "html", mailRemoteImages: "always", mailKnownSenders: ["boss@example.test"], compact: true };
  module.cacheMailDisplayPreferences(values);
  assert.equal(module.mailDisplayPreferencesReady(), true);
  assert.deepEqual(events, [{ initial: true }]);
  const stored = JSON.parse(localStorage.getItem("quiravelle-mail-view-options"));
  const { mailKnownSenders, ...shared } = defaults;
  assert.deepEqual(stored, { ...shared, mailDisplay: "html", mailRemoteImages: "always" });
  assert.equal(localStorage.getItem("quiravelle-mail-display"), "html");
  for (const value of localStorage.items.values()) assert.ok(!value.includes("boss@"), "sender list stored");
  assert.deepEqual(module.readMailDisplayPreferences().mailKnownSenders, ["boss@example.test"]);

  // The same settings again: no event. A change: one event, not initial.
  module.cacheMailDisplayPreferences({ ...values });
  assert.equal(events.length, 1);
  module.cacheMailDisplayPreferences({ ...values, mailKnownSenders: [] });
  assert.deepEqual(events, [{ initial: true }, { initial: false }]);
  assert.deepEqual(module.readMailDisplayPreferences().mailKnownSenders, []);
  // Invalid values count as their defaults, so they are a change back to them.
  module.cacheMailDisplayPreferences({ mailDisplay: "bogus" });
  assert.equal(events.length, 3);
  assert.equal(module.readMailDisplayPreferences().mailDisplay, "text");
});
