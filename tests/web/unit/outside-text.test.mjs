// Texts from outside the page (mail bodies and their quotes, image addresses in mail, pasted
// writing examples) that patterns once read in time quadratic in a run of blanks, line ends or
// dots: each is read as before, and a long run is read at once. The long runs go through a
// worker under a guard, so a reading that takes minutes again fails the test instead of
// holding it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Worker } from "node:worker_threads";

// The bridge module registers activity listeners on the window when it loads; image sources
// are compared with the page's own host.
globalThis.window ??= new EventTarget();
globalThis.location ??= { hostname: "quiravelle.localhost" };
const { splitExamples } = await import("../../../dist/assistant.js");
const { splitQuotedText } = await import("../../../dist/conversation.js");
const { quotedLines } = await import("../../../dist/formatting.js");
const { isRemoteImageSource } = await import("../../../dist/mail-html.js");

const guardSeconds = 10;

// One export of a page module applied to `args` in a worker; the worker is ended when the
// guard passes.
function guarded(file, name, ...args) {
  const url = new URL(`../../../dist/${file}`, import.meta.url).href;
  const source = `
    const { parentPort, workerData } = require("node:worker_threads");
    globalThis.window ??= new EventTarget();
    globalThis.location ??= { hostname: "quiravelle.localhost" };
    import(workerData.url).then((m) => parentPort.postMessage(m[workerData.name](...workerData.args)));`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { url, name, args } });
    const guard = setTimeout(() => {
      worker.terminate();
      reject(new Error(`${name} gave no answer within ${guardSeconds} s`));
    }, guardSeconds * 1000);
    worker.once("message", (value) => {
      clearTimeout(guard);
      worker.terminate();
      resolve(value);
    });
    worker.once("error", (error) => {
      clearTimeout(guard);
      reject(error);
    });
  });
}

// Every text of up to `length` pieces.
function* texts(pieces, length) {
  let layer = [""];
  for (let i = 0; i <= length; i += 1) {
    yield* layer;
    layer = layer.flatMap((text) => pieces.map((piece) => text + piece));
  }
}

test("writing examples split at the lines of three hyphens as before", () => {
  const earlier = (text) =>
    String(text ?? "")
      .split(/\n\s*---\s*\n/)
      .map((piece) => piece.trim())
      .filter((piece) => piece !== "");
  const cases = [
    ["Erstes\n---\nZweites", ["Erstes", "Zweites"]],
    ["Erstes\n\n  ---  \n\nZweites\n---\n", ["Erstes", "Zweites"]],
    ["a\n----\nb", ["a\n----\nb"]],
    ["a\n---b\nc", ["a\n---b\nc"]],
    ["a\n\u2028---\u00a0\nb", ["a", "b"]],
    ["a\n--- \n---\nb", ["a", "---\nb"]],
    [undefined, []],
  ];
  for (const [text, pieces] of cases) {
    assert.deepEqual(splitExamples(text), pieces, JSON.stringify(text));
    assert.deepEqual(splitExamples(text), earlier(text), JSON.stringify(text));
  }
  for (const text of texts(["\n", " ", "-", "---", "a", "\u2028"], 6)) {
    assert.deepEqual(splitExamples(text), earlier(text), JSON.stringify(text));
  }
});

test("an answered body is quoted line by line as before", () => {
  const earlier = (body) =>
    String(body ?? "")
      .replace(/\r\n?/g, "\n")
      .replace(/\n+$/, "")
      .split("\n")
      .map((line) => "> " + line)
      .join("\n");
  assert.equal(quotedLines("Hallo\r\n\r\nGruß\n\n\n"), "> Hallo\n> \n> Gruß");
  assert.equal(quotedLines(undefined), "> ");
  for (const body of texts(["\n", "\r", "\r\n", "a", " "], 6)) {
    assert.equal(quotedLines(body), earlier(body), JSON.stringify(body));
  }
});

test("quoted history: German reply headers and trailing white space as before", () => {
  // A header line S before a quoted line is the history's start exactly when the pattern the
  // reader used took the header's joined lines.
  const earlierHeader = /^am .*schrieb.*:/is;
  const pieces = ["am ", "Am ", "schrieb", "SCHRIEB", "\u017Fchrieb", "schr\u0131eb", ":", "x", " ", "\u2028"];
  for (const header of texts(pieces, 4)) {
    const body = `Hallo\n\n${header}\n> zitat\n`;
    const split = splitQuotedText(body);
    const expected = earlierHeader.test(`${header.trim()} zitat `)
      ? { text: "Hallo", quoted: `${header}\n> zitat\n` }
      : { text: body, quoted: "" };
    assert.deepEqual(split, expected, JSON.stringify(header));
  }
  // The own text loses at its end exactly what \s stands for.
  for (let unit = 0; unit <= 0xffff; unit += 1) {
    if (unit === 0x0d) continue;  // a carriage return ends the line first
    const c = String.fromCharCode(unit);
    const own = `Danke${c}gut${c}${c}`;
    const split = splitQuotedText(`${own}\nAm Montag schrieb Bob:\n> alt`);
    assert.equal(split.text, own.replace(/\s+$/, ""), `U+${unit.toString(16)}`);
  }
});

test("image sources lose their trailing dots as before", () => {
  const cases = [
    ["https://bilder.example.org/a.png", true],
    ["https://bilder.example.org../a.png", true],
    ["https://printer.local../a.png", false],
    ["https://quiravelle.localhost./a.png", false],
    ["https://bilder..example.org/a.png", false],
    ["https://.../a.png", false],
    ["http://bilder.example.org/a.png", false],
  ];
  for (const [src, remote] of cases) assert.equal(isRemoteImageSource(src), remote, src);
});

test("a writing example with a long blank run is split at once", async () => {
  const run = "\n".repeat(400000);
  assert.deepEqual(await guarded("assistant.js", "splitExamples", `Erstes${run}Zweites`), [`Erstes${run}Zweites`]);
  assert.deepEqual(await guarded("assistant.js", "splitExamples", `Erstes${run}---\nZweites`), ["Erstes", "Zweites"]);
});

test("an answered body with a long blank run is quoted at once", async () => {
  const body = `Hallo${"\n".repeat(400000)}Gruß\n`;
  assert.equal(await guarded("formatting.js", "quotedLines", body), `> Hallo${"\n> ".repeat(400000)}Gruß`);
});

test("a body with many reply verbs or a long blank run is split at once", async () => {
  const noColon = `Hallo\nam ${"schrieb ".repeat(100000)}\n> zitat`;
  assert.deepEqual(await guarded("conversation.js", "splitQuotedText", noColon), { text: noColon, quoted: "" });
  const blanks = `Hallo${" ".repeat(400000)}Gruß`;
  assert.deepEqual(await guarded("conversation.js", "splitQuotedText", `${blanks}\n\nAm Montag schrieb Bob:\n> alt`), {
    text: blanks,
    quoted: "Am Montag schrieb Bob:\n> alt",
  });
});

test("an image host with a long run of dots is judged at once", async () => {
  const dots = ".".repeat(400000);
  assert.equal(await guarded("mail-html.js", "isRemoteImageSource", `https://a${dots}b.example.org/x.png`), false);
  assert.equal(await guarded("mail-html.js", "isRemoteImageSource", `https://bilder.example.org${dots}/x.png`), true);
});
