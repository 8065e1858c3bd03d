// The unified inbox over fake account providers: merging, per-account cursors, folders,
// grouped actions and the failure sentences.
import assert from "node:assert/strict";
import { test } from "node:test";

// The bridge module registers activity listeners on the window when it loads.
globalThis.window ??= new EventTarget();
const { UnifiedProvider, parseUnifiedId, unifiedId } = await import("../../../dist/multi.js");

const inbox = (unread = 0) => ({ path: "INBOX", type: "inbox", name: "INBOX", unread });

// One account's provider: `rows` per folder path, paged `page` rows at a time.
class FakeProvider {
  constructor(account, { folders = [inbox()], rows = {}, page = 30, stored = null, fail = null } = {}) {
    this.account = account;
    this.folderList = folders;
    this.rows = rows;
    this.page = page;
    this.stored = stored;
    this.fail = fail;
    this.calls = [];
  }

  async folders() {
    this.calls.push(["folders"]);
    if (this.fail) throw new Error(this.fail);
    return this.folderList;
  }

  async cachedFolders() {
    return this.stored?.folders ?? null;
  }

  async list(folder, cursor, options) {
    this.calls.push(["list", folder, cursor, options]);
    if (this.fail) throw new Error(this.fail);
    const all = this.rows[folder] ?? [];
    const start = cursor === null ? 0 : Number(cursor);
    const slice = all.slice(start, start + this.page);
    const next = start + this.page < all.length ? String(start + this.page) : null;
    return { messages: slice, total: all.length, next, completeLoaded: true };
  }

  async cachedList(folder, options) {
    this.calls.push(["cachedList", folder, options]);
    return this.stored?.lists?.[folder] ?? null;
  }

  async update(folder, ids, changes) {
    this.calls.push(["update", folder, ids, changes]);
    if (this.fail) throw new Error(this.fail);
    return {};
  }

  async move(folder, ids, target) {
    this.calls.push(["move", folder, ids, target]);
    if (this.fail) throw new Error(this.fail);
    return {};
  }

  async get(folder, id) {
    this.calls.push(["get", folder, id]);
    return { id, folder, subject: "full", sourceId: id };
  }

  async cachedMessage() {
    return null;
  }
}

const rowsOf = (count, prefix = "1") => Array.from({ length: count }, (_, i) => ({ id: `${prefix}:${count - i}`, read: false }));

function unified(specs) {
  const accounts = specs.map((spec) => spec.account);
  const fakes = new Map(specs.map((spec) => [spec.account.id, new FakeProvider(spec.account, spec)]));
  const provider = new UnifiedProvider(accounts, accounts[0], (account) => fakes.get(account.id));
  return { provider, fakes };
}

const alice = { id: "a", email: "alice@example.test" };
const bob = { id: "b", email: "bob@example.test" };

test("unified ids are JSON triples; anything else is not one", () => {
  assert.equal(unifiedId("a", "INBOX", "7:1"), '["a","INBOX","7:1"]');
  assert.deepEqual(parseUnifiedId('["a","INBOX","7:1"]'), ["a", "INBOX", "7:1"]);
  for (const bad of ["7:1", "[1,2,3]", '["a","b"]', "{", null, 5, '["a","b","c","d"]']) {
    assert.equal(parseUnifiedId(bad), null, String(bad));
  }
});

test("40 and 5 inbox rows: 35 rows merged, total 45, and further rows come only from the first account", async () => {
  const { provider, fakes } = unified([
    { account: alice, rows: { INBOX: rowsOf(40, "1") } },
    { account: bob, rows: { INBOX: rowsOf(5, "2") } },
  ]);
  const first = await provider.list("INBOX", null, {});
  assert.equal(first.messages.length, 35);
  assert.equal(first.total, 45);
  assert.deepEqual(first.next, { a: "30" });
  assert.equal(first.completeLoaded, true);
  assert.equal(first.warning, "");
  const row = first.messages.find((entry) => entry.sourceId === "2:5");
  assert.deepEqual(
    { id: row.id, folder: row.folder, accountId: row.accountId, accountEmail: row.accountEmail },
    { id: '["b","INBOX","2:5"]', folder: "INBOX", accountId: "b", accountEmail: "bob@example.test" },
  );

  fakes.get("a").calls.length = 0;
  fakes.get("b").calls.length = 0;
  const more = await provider.list("INBOX", first.next, {});
  assert.equal(more.messages.length, 10);
  assert.equal(more.next, null);
  assert.deepEqual(fakes.get("a").calls.map((call) => call.slice(0, 3)), [["list", "INBOX", "30"]]);
  assert.deepEqual(fakes.get("b").calls, []);
});

test("loaded ids go to their own account and folder, as the account's own ids", async () => {
  const { provider, fakes } = unified([
    { account: alice, rows: { INBOX: rowsOf(3, "1") } },
    { account: bob, rows: { INBOX: rowsOf(3, "2") } },
  ]);
  await provider.list("INBOX", null, {
    loadedIds: [unifiedId("a", "INBOX", "1:3"), unifiedId("b", "INBOX", "2:1"), unifiedId("a", "Archiv", "9:9"), "not json", "1:2"],
    unreadOnly: true,
  });
  const options = (id) => fakes.get(id).calls.find((call) => call[0] === "list")[3];
  assert.deepEqual(options("a"), { loadedIds: ["1:3"], unreadOnly: true });
  assert.deepEqual(options("b"), { loadedIds: ["2:1"], unreadOnly: true });
});

test("folders: special types only, unread summed over every folder of a type, rows from the first of them", async () => {
  const { provider, fakes } = unified([
    {
      account: alice,
      folders: [
        inbox(2),
        { path: "Archiv", type: "archive", name: "Archiv", unread: 1 },
        { path: "Archiv2", type: "archive", name: "Archiv2", unread: 4 },
        { path: "Projekte", type: "folder", name: "Projekte", unread: 9 },
      ],
      rows: { Archiv: rowsOf(2, "1"), Archiv2: rowsOf(7, "3") },
    },
    { account: bob, folders: [inbox(3), { path: "Spam", type: "junk", name: "Spam", unread: 0 }] },
  ]);
  assert.deepEqual(await provider.folders(), [
    { path: "INBOX", type: "inbox", name: "inbox", unread: 5 },
    { path: "archive", type: "archive", name: "archive", unread: 5 },
    { path: "junk", type: "junk", name: "junk", unread: 0 },
  ]);
  const archive = await provider.list("archive", null, {});
  assert.equal(archive.messages.length, 2);
  assert.ok(archive.messages.every((row) => row.folder === "Archiv"));
  // Bob has no archive and is not asked; Alice has no junk folder and is skipped there.
  assert.equal(fakes.get("b").calls.filter((call) => call[0] === "list").length, 0);
  await provider.list("junk", null, {});
  assert.equal(fakes.get("a").calls.filter((call) => call[0] === "list").length, 1);
  assert.deepEqual(fakes.get("b").calls.filter((call) => call[0] === "list")[0].slice(0, 3), ["list", "Spam", null]);
});

test("one account offline keeps its last folders and becomes the warning; all offline fails", async () => {
  const { provider, fakes } = unified([
    { account: alice, rows: { INBOX: rowsOf(2, "1") } },
    { account: bob, folders: [inbox(1), { path: "Trash", type: "trash", name: "Trash", unread: 0 }], rows: { INBOX: rowsOf(1, "2") } },
  ]);
  await provider.folders();
  fakes.get("b").fail = "Keine Verbindung zum Server.";
  const folders = await provider.folders();
  assert.ok(folders.some((folder) => folder.type === "trash"), "bob's last known trash stays");
  const answer = await provider.list("INBOX", null, {});
  assert.equal(answer.messages.length, 2);
  assert.equal(answer.completeLoaded, false);
  assert.equal(
    answer.warning,
    "bob@example.test: Keine Verbindung zum Server.\nbob@example.test: Keine Verbindung zum Server.",
  );

  fakes.get("a").fail = "Anmeldung fehlgeschlagen.";
  await assert.rejects(provider.folders(), {
    message: "alice@example.test: Anmeldung fehlgeschlagen.\nbob@example.test: Keine Verbindung zum Server.",
  });
  await assert.rejects(provider.list("INBOX", null, {}), {
    message: "alice@example.test: Anmeldung fehlgeschlagen.\nbob@example.test: Keine Verbindung zum Server.",
  });
});

test("stored lists: a miss leaves the merge incomplete, no hit at all answers null, savedAt is the oldest hit", async () => {
  const hit = (rows, savedAt) => ({ value: { messages: rows, total: rows.length, next: null, completeLoaded: true }, savedAt });
  const { provider } = unified([
    { account: alice, stored: { lists: { INBOX: hit(rowsOf(2, "1"), 2000) } } },
    { account: bob, stored: { lists: { INBOX: hit(rowsOf(1, "2"), 1000) } } },
  ]);
  const both = await provider.cachedList("INBOX", { limit: 100 });
  assert.equal(both.savedAt, 1000);
  assert.equal(both.value.messages.length, 3);
  assert.equal(both.value.completeLoaded, true);

  const { provider: half } = unified([
    { account: alice, stored: { lists: { INBOX: hit(rowsOf(2, "1"), 2000) } } },
    { account: bob },
  ]);
  const partial = await half.cachedList("INBOX", {});
  assert.equal(partial.value.messages.length, 2);
  assert.equal(partial.value.completeLoaded, false);

  const { provider: none } = unified([{ account: alice }, { account: bob }]);
  assert.equal(await none.cachedList("INBOX", {}), null);
});

test("moving rows of two accounts when only one has an archive moves that one and names the other", async () => {
  const { provider, fakes } = unified([
    { account: alice, folders: [inbox(), { path: "Archive", type: "archive", name: "Archive", unread: 0 }] },
    { account: bob },
  ]);
  await provider.folders();
  const ids = [unifiedId("a", "INBOX", "1:1"), unifiedId("b", "INBOX", "2:1"), unifiedId("a", "INBOX", "1:2")];
  await assert.rejects(provider.move("archive", ids, "archive"), {
    message: "Einige Aktionen sind fehlgeschlagen. Bitte die Ansicht aktualisieren. bob@example.test: Zielordner fehlt.",
  });
  assert.deepEqual(fakes.get("a").calls.filter((call) => call[0] === "move"), [["move", "INBOX", ["1:1", "1:2"], "Archive"]]);
  assert.equal(fakes.get("b").calls.filter((call) => call[0] === "move").length, 0);
});

test("flag changes are grouped per account and folder; a failing group is reported, the others stay done", async () => {
  const { provider, fakes } = unified([{ account: alice }, { account: bob }]);
  fakes.get("b").fail = "Markierung fehlgeschlagen.";
  const ids = [unifiedId("b", "INBOX", "2:1"), unifiedId("a", "INBOX", "1:1"), unifiedId("a", "Sent", "5:1")];
  await assert.rejects(provider.update("INBOX", ids, { read: true }), {
    message: "Einige Aktionen sind fehlgeschlagen. Bitte die Ansicht aktualisieren. Markierung fehlgeschlagen.",
  });
  assert.deepEqual(fakes.get("a").calls, [
    ["update", "INBOX", ["1:1"], { read: true }],
    ["update", "Sent", ["5:1"], { read: true }],
  ]);
});

test("an id of an account that is gone, or no unified id at all, is refused with the detached sentence", async () => {
  const { provider } = unified([{ account: alice }]);
  const gone = unifiedId("removed", "INBOX", "1:1");
  const sentence = { message: "Das ursprüngliche Postfach ist nicht mehr verbunden." };
  await assert.rejects(provider.get("INBOX", gone), sentence);
  await assert.rejects(provider.update("INBOX", [gone], { read: true }), sentence);
  await assert.rejects(provider.attachment("INBOX", "1:1", 0), sentence);
  assert.throws(() => provider.origin("1:1"), sentence);
  const message = await provider.get("ignored", unifiedId("a", "INBOX", "1:1"));
  assert.deepEqual([message.id, message.sourceId, message.folder], ['["a","INBOX","1:1"]', "1:1", "INBOX"]);
});

test("stored folders fall back to the inbox alone per account; no account answers null", async () => {
  const { provider } = unified([
    { account: alice, stored: { folders: [inbox(4), { path: "Gesendet", type: "sent", name: "Gesendet", unread: 0 }] } },
    { account: bob },
  ]);
  assert.deepEqual(await provider.cachedFolders(), [
    { path: "INBOX", type: "inbox", name: "inbox", unread: 4 },
    { path: "sent", type: "sent", name: "sent", unread: 0 },
  ]);
  assert.equal(await new UnifiedProvider([], null).cachedFolders(), null);
});
