// The window's shell: the top bar over the sidebar and the workspace at each width, the lower
// line filling the window under a short list, and the start page's centred column.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { eventually, Host, openPage } from "../harness.mjs";
import { closeHost, connect, seedMessages, startWorld } from "../mail-fixture.mjs";

const long = "alice@example.test";
const short = "bea@example.test";

let world;

before(async () => {
  world = await startWorld([
    { name: long, messages: seedMessages(40, { to: long }) },
    { name: short, messages: seedMessages(1, { to: short }) },
  ]);
});

after(async () => {
  await world?.stop();
});

// The boxes of the shell, rounded to whole pixels.
function shellBoxes() {
  const box = (selector) => {
    const rect = document.querySelector(selector).getBoundingClientRect();
    return { x: Math.round(rect.x), y: Math.round(rect.y + scrollY), width: Math.round(rect.width), height: Math.round(rect.height) };
  };
  const sidebar = getComputedStyle(document.getElementById("sidebar")).position === "fixed" ? null : box("#sidebar");
  return {
    display: getComputedStyle(document.querySelector(".app-shell")).display,
    topbar: box(".topbar"),
    sidebar,
    workspace: box("#main"),
    page: document.documentElement.scrollHeight,
  };
}

// Each window with the boxes it gives: `long` lists 30 rows, taller than the window, `short` one
// row, shorter than the window and the sidebar; a narrow window's sidebar is a drawer.
const cases = [
  { mailbox: long, width: 1380, height: 900, topbar: 92, sidebar: 236 },
  { mailbox: long, width: 1100, height: 900, topbar: 92, sidebar: 214 },
  { mailbox: long, width: 700, height: 900, topbar: 126, sidebar: null },
  { mailbox: short, width: 1380, height: 1400, topbar: 92, sidebar: 236 },
  { mailbox: short, width: 700, height: 900, topbar: 126, sidebar: null },
];

test("the shell's boxes at each width, the lower line reaching the page's end or the window's", async (t) => {
  const views = new Map();
  for (const mailbox of [long, short]) {
    const host = await world.startHost(`data-${mailbox}`);
    t.after(() => closeHost(host));
    await connect(host, world, mailbox);
    const view = await openPage(host);
    t.after(() => view.close());
    await view.page.waitForFunction((rows) => document.querySelectorAll(".message-row").length === rows, mailbox === long ? 30 : 1);
    views.set(mailbox, view.page);
  }
  for (const entry of cases) {
    const page = views.get(entry.mailbox);
    await page.setViewportSize({ width: entry.width, height: entry.height });
    await eventually(async () => {
      const shell = await page.evaluate(shellBoxes);
      const what = JSON.stringify({ entry, shell });
      // Flex lines, not a grid: the window's engine lays a grid's items out anew and paints them
      // whole on every change inside them, the status line's clock included.
      assert.equal(shell.display, "flex", what);
      assert.deepEqual(shell.topbar, { x: 0, y: 0, width: entry.width, height: entry.topbar }, what);
      const left = entry.sidebar ?? 0;
      assert.equal(shell.workspace.x, left, what);
      assert.equal(shell.workspace.y, entry.topbar, what);
      assert.equal(shell.workspace.width, entry.width - left, what);
      // The lower line ends with the page, and never above the window's bottom.
      assert.equal(shell.workspace.y + shell.workspace.height, Math.max(shell.page, entry.height), what);
      if (entry.mailbox === short) assert.equal(shell.page, entry.height, what);
      if (entry.sidebar !== null) {
        assert.deepEqual(shell.sidebar, { x: 0, y: entry.topbar, width: entry.sidebar, height: shell.workspace.height }, what);
      }
    }, { what: `${entry.mailbox} at ${entry.width} px` });
  }
});

test("the start page's column is centred under the top bar", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".introduction-card");
  await eventually(async () => {
    const shell = await page.evaluate(shellBoxes);
    assert.equal(await page.evaluate(() => document.body.classList.contains("login-required")), true);
    assert.equal(shell.display, "flex");
    assert.deepEqual(shell.topbar, { x: 0, y: 0, width: 1380, height: 92 });
    assert.deepEqual({ x: shell.workspace.x, y: shell.workspace.y, width: shell.workspace.width }, { x: 320, y: 92, width: 740 });
    assert.equal(shell.workspace.y + shell.workspace.height, Math.max(shell.page, 900));
  }, { what: "the start page's column" });
});
