// The swipe rules that need no pointer: threshold and shift bounds, and reading the choice
// kept on this device.
import assert from "node:assert/strict";
import { test } from "node:test";

// The bridge module registers activity listeners on the window when it loads.
globalThis.window ??= new EventTarget();
const { readSwipeChoice, swipeActions, swipeLabel, swipePreferences, swipeShift, swipeThreshold } = await import(
  "../../../dist/swipes.js"
);

test("the threshold is 24 % of the row's width within 72 and 112 px", () => {
  const cases = [
    [300, 72],
    [200, 72],
    [400, 96],
    [450, 108],
    [600, 112],
    [2000, 112],
    [0, 72],
    [Number.NaN, 72],
  ];
  for (const [width, threshold] of cases) assert.ok(Math.abs(swipeThreshold(width) - threshold) < 1e-9, String(width));
  assert.ok(100 >= swipeThreshold(300), "100 px on a 300-px row is ready");
  assert.ok(100 < swipeThreshold(600), "100 px on a 600-px row is not");
});

test("the row follows the pointer by at most 160 px either way", () => {
  for (const [movement, shift] of [
    [100, 100],
    [-100, -100],
    [160, 160],
    [161, 160],
    [-500, -160],
    [0, 0],
  ]) {
    assert.equal(swipeShift(movement), shift, String(movement));
  }
});

test("the device copy reads per direction; anything missing, unreadable or unknown is the default", () => {
  const cases = [
    [null, "archive", "toggleRead"],
    ["", "archive", "toggleRead"],
    ["{kaputt", "archive", "toggleRead"],
    ["[]", "archive", "toggleRead"],
    ["null", "archive", "toggleRead"],
    ['"trash"', "archive", "toggleRead"],
    ['{"left":"trash","right":"none"}', "trash", "none"],
    ['{"left":"summary"}', "summary", "toggleRead"],
    ['{"left":"wegwerfen","right":"archive"}', "archive", "archive"],
    ['{"left":5,"right":["trash"]}', "archive", "toggleRead"],
    ['{"left":"TRASH","right":"toggleread"}', "archive", "toggleRead"],
    ['{"left":"toString","right":"__proto__"}', "archive", "toggleRead"],
  ];
  for (const [stored, left, right] of cases) assert.deepEqual(readSwipeChoice(stored), { left, right }, String(stored));
});

test("the preferences come from local storage and survive a storage that throws", () => {
  const items = new Map([["quiravelle-swipes-v1", '{"left":"none","right":"trash"}']]);
  globalThis.localStorage = { getItem: (key) => items.get(key) ?? null };
  try {
    assert.deepEqual(swipePreferences(), { left: "none", right: "trash" });
    globalThis.localStorage = {
      getItem() {
        throw new Error("storage off");
      },
    };
    assert.deepEqual(swipePreferences(), { left: "archive", right: "toggleRead" });
  } finally {
    delete globalThis.localStorage;
  }
  assert.deepEqual(swipePreferences(), { left: "archive", right: "toggleRead" }, "no storage at all");
});

test("the actions in their order, and their labels", () => {
  assert.deepEqual(swipeActions, [
    ["none", "Keine Aktion"],
    ["trash", "Löschen (Papierkorb)"],
    ["toggleRead", "Gelesen / ungelesen"],
    ["archive", "Archivieren"],
    ["summary", "Zusammenfassung einblenden"],
  ]);
  assert.equal(swipeLabel("archive"), "Archivieren");
  assert.equal(swipeLabel("wegwerfen"), "Keine Aktion");
  assert.equal(swipeLabel(undefined), "Keine Aktion");
});
