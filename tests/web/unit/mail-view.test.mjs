// Keys of mailboxes and list views, the cache of list states and the device id of the saved view.
import assert from "node:assert/strict";
import { test } from "node:test";

// The bridge module registers activity listeners on the window when it loads.
globalThis.window ??= new EventTarget();
const { MailViews, providerKey, viewDeviceId, viewKey } = await import("../../../dist/mail-view.js");

const alice = { id: "a", email: "alice@example.test", imapHost: "imap.example.test", imapPort: 993, username: "alice", password: "geheim" };
const team = { id: "team:1", email: "team@example.test", imapHost: "imap.example.test", imapPort: 993, username: "team", shared: true };

test("a provider key lists the connection fields of every account behind it, never the password", () => {
  assert.equal(
    providerKey({ account: alice }),
    JSON.stringify([["a", "alice@example.test", "imap.example.test", 993, "alice", null]]),
  );
  const unified = { unified: true, account: alice, providers: [{ account: alice }, { account: team }] };
  assert.equal(
    providerKey(unified),
    JSON.stringify([
      "all",
      ["a", "alice@example.test", "imap.example.test", 993, "alice", null],
      ["team:1", "team@example.test", "imap.example.test", 993, "team", true],
    ]),
  );
  // "Alle Postfächer" over one account is not that account's mailbox: its folder paths and row
  // ids differ, so neither the remembered folder nor the cached rows may carry over.
  assert.notEqual(providerKey({ unified: true, account: alice, providers: [{ account: alice }] }), providerKey({ account: alice }));
  assert.ok(!providerKey({ account: alice }).includes("geheim"));
  // Another host behind the same id is another mailbox.
  assert.notEqual(providerKey({ account: alice }), providerKey({ account: { ...alice, imapHost: "other.example.test" } }));
});

test("a view key is provider, folder, unread flag and the trimmed search", () => {
  const provider = { account: alice };
  assert.equal(viewKey(provider, "INBOX", true, "  rechnung "), JSON.stringify([providerKey(provider), "INBOX", true, "rechnung"]));
  assert.equal(viewKey(provider, "INBOX", 0, undefined), viewKey(provider, "INBOX", false, ""));
  assert.notEqual(viewKey(provider, "INBOX", true, ""), viewKey(provider, "INBOX", false, ""));
  assert.notEqual(viewKey(provider, "INBOX", false, ""), viewKey(provider, "Archiv", false, ""));
});

test("MailViews copies in and out and keeps the 24 entries written last", () => {
  const views = new MailViews();
  const rows = [{ id: "1:1", read: false }];
  views.set("k", { messages: rows, total: 1, next: null, page: 0 });
  rows[0].read = true;
  const first = views.get("k");
  assert.equal(first.messages[0].read, false, "writing copies");
  first.messages[0].read = true;
  assert.equal(views.get("k").messages[0].read, false, "reading copies");
  assert.equal(views.get("missing"), null);

  for (let i = 0; i < 24; i += 1) views.set(`v${i}`, { messages: [], total: i, next: null, page: 0 });
  assert.equal(views.get("k"), null, "the oldest entry goes first");
  views.set("v0", { messages: [], total: 100, next: null, page: 0 });
  views.set("v24", { messages: [], total: 24, next: null, page: 0 });
  assert.equal(views.get("v0").total, 100, "rewriting makes an entry recent");
  assert.equal(views.get("v1"), null);
  views.clear();
  assert.equal(views.get("v0"), null);
});

test("the device id is kept when it is 1 to 80 letters, digits and hyphens, else replaced by a UUID", () => {
  const storage = (value) => {
    const map = new Map(value === undefined ? [] : [["quiravelle-view-device", value]]);
    return { map, getItem: (key) => map.get(key) ?? null, setItem: (key, v) => map.set(key, v) };
  };
  const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  for (const kept of ["a", "Geraet-1", "x".repeat(80)]) {
    assert.equal(viewDeviceId(storage(kept)), kept);
  }
  for (const replaced of [undefined, "", "mit_unterstrich", "x".repeat(81), "ü", "a b", "<script>"]) {
    const store = storage(replaced);
    const id = viewDeviceId(store);
    assert.match(id, uuid, String(replaced));
    assert.equal(store.map.get("quiravelle-view-device"), id, "the new id is stored");
    assert.equal(viewDeviceId(store), id, "and used from then on");
  }
  const broken = { getItem: () => { throw new Error("no storage"); }, setItem: () => { throw new Error("no storage"); } };
  assert.match(viewDeviceId(broken), uuid);
});
