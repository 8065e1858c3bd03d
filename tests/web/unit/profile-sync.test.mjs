// The page refresh after a synchronised profile: bursts coalesce into one run, a failed
// refresh stays owed.
import assert from "node:assert/strict";
import { test } from "node:test";

import { refreshSyncedProfile, setProfileRefresh } from "../../../dist/profile-sync.js";

test("requests during a running refresh are taken up by the same run, once", async () => {
  let runs = 0;
  let release;
  setProfileRefresh(async () => {
    runs += 1;
    if (runs === 1) await new Promise((resolve) => (release = resolve));
  });
  const first = refreshSyncedProfile(true);
  const during = [refreshSyncedProfile(true), refreshSyncedProfile(true), refreshSyncedProfile(false)];
  release();
  await Promise.all([first, ...during]);
  assert.equal(runs, 2, "the first run, then one more for the burst");
  await refreshSyncedProfile(false);
  assert.equal(runs, 2, "nothing owed: no run");
});

test("a failing refresh stays owed and runs again on the next call, even without a change", async () => {
  let calls = 0;
  setProfileRefresh(async () => {
    calls += 1;
    if (calls === 1) throw new Error("Ansicht nicht geladen.");
  });
  await assert.rejects(refreshSyncedProfile(true), /Ansicht nicht geladen/);
  await refreshSyncedProfile(false);
  assert.equal(calls, 2);
  await refreshSyncedProfile(false);
  assert.equal(calls, 2);
});
