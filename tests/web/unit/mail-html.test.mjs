// What the reader never hands to the window's parser, judged from the markup alone.
import assert from "node:assert/strict";
import { test } from "node:test";

// The bridge module registers activity listeners on the window when it loads; image sources
// are compared with the page's own host.
globalThis.window ??= new EventTarget();
globalThis.location ??= { hostname: "quiravelle.localhost" };
const { markupTooComplex } = await import("../../../dist/mail-html.js");

test("deep nesting is refused at each kind's limit; closed elements do not count", () => {
  const cases = [
    ["100,000 open divs", "<div>".repeat(100000) + "x", false],
    ["100,001 open divs", "<div>".repeat(100001) + "x", true],
    ["20,000 open formatting elements", "<b>".repeat(20000) + "x", false],
    ["20,001 open formatting elements", "<b>".repeat(20001) + "x", true],
    ["40,000 open tables", "<table><tr><td>".repeat(40000) + "x", false],
    ["40,001 open tables", "<table><tr><td>".repeat(40001) + "x", true],
    ["50,000 closed tables", "<table><tr><td>x</td></tr></table>".repeat(50000), false],
  ];
  for (const [what, html, refused] of cases) assert.equal(markupTooComplex(html), refused, what);
});
