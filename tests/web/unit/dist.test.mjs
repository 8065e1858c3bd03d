// The front-end directory as the build embeds it: module names, imports, vendor files, icons.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const dist = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "dist");

// The script modules the page may consist of.
const moduleNames = new Set(
  `native shared icons app page-state sidebar mail-list polling reader composer account-form settings
   start-gate multi settings-navigation settings-extra unlock updates profile-preferences
   mail-view swipes mail-display mail-display-preferences mail-html conversation formatting recipients
   attachments addressbook contact-import onboarding providers outlook thunderbird-format thunderbird-import
   calendar calendar-name calendar-connections calendar-target calendar-maintenance invitations assistant
   reply-suggestion norvash summaries swipe-summary mail-kind semantic-search cloud profile-sync security
   team managed-ai validation`.split(/\s+/),
);

async function scripts() {
  return (await readdir(dist)).filter((name) => name.endsWith(".js"));
}

// The static imports of one module, as file names in dist/.
async function importsOf(name) {
  const source = await readFile(path.join(dist, name), "utf8");
  return [...source.matchAll(/^\s*(?:import|export)\s[^;]*?from\s+"\.\/([^"]+)"/gms)].map((m) => m[1]);
}

test("every script is a module of the asset table and its imports name existing files", async () => {
  const names = await scripts();
  for (const name of ["app.js", "native.js", "shared.js", "icons.js", "onboarding.js", "providers.js", "outlook.js"]) {
    assert.ok(names.includes(name), name);
  }
  for (const name of names) {
    assert.ok(moduleNames.has(name.slice(0, -3)), `${name} is not a module of the page`);
    const source = await readFile(path.join(dist, name), "utf8");
    for (const [, target] of source.matchAll(/^\s*(?:import|export)\s[^;]*?from\s+"([^"]+)"/gms)) {
      assert.match(target, /^\.\/[a-z-]+\.js$|^\.\/vendor\/jsqr\.js$/, `${name} imports ${target}`);
      assert.ok(names.includes(target.slice(2)) || target === "./vendor/jsqr.js", `${name} imports missing ${target}`);
    }
  }
});

// A module that reaches itself through its imports would run before the module it needs has
// set up its values; the screens call back into the controller through page-state instead.
test("the static imports of the page's modules form no cycle", async () => {
  const graph = new Map();
  for (const name of await scripts()) graph.set(name, await importsOf(name));
  const done = new Set();
  const visit = (name, trail) => {
    if (trail.includes(name)) assert.fail("import cycle: " + [...trail.slice(trail.indexOf(name)), name].join(" -> "));
    if (done.has(name)) return;
    for (const target of graph.get(name) ?? []) visit(target, [...trail, name]);
    done.add(name);
  };
  for (const name of graph.keys()) visit(name, []);
  // The controller sits on top: no screen imports it.
  for (const [name, targets] of graph) assert.ok(!targets.includes("app.js"), `${name} imports app.js`);
});

// A dialog shown past shared.js's showModal would leave the focus on the page's body when it
// closes, and stop Tab on the dialog itself.
test("every module shows its modal dialogs through shared.js", async () => {
  for (const name of await scripts()) {
    if (name === "shared.js") continue;
    const source = await readFile(path.join(dist, name), "utf8");
    assert.doesNotMatch(source, /\.showModal\(/, `${name} shows a dialog itself`);
  }
});

test("the page document loads only the controller and holds no inline script or style", async () => {
  const html = await readFile(path.join(dist, "index.html"), "utf8");
  const scriptsIn = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(scriptsIn, ['<script type="module" src="/app.js">']);
  assert.doesNotMatch(html, /<style\b|\sstyle=|\son[a-z]+=/i);
  const dialogs = [...html.matchAll(/<dialog id="([a-z-]+)"/g)].map((m) => m[1]);
  assert.deepEqual(dialogs, [
    "semantic-dialog", "composer", "settings-dialog", "confirm-dialog",
    "event-dialog", "ai-dialog", "outlook-dialog", "cloud-dialog",
  ]);
  assert.match(html, /<body class="login-required">/);
});

test("jsQR is the pinned library as a default export, with its licence", async () => {
  const wrapped = await readFile(path.join(dist, "vendor", "jsqr.js"), "utf8");
  const [, digest] = wrapped.match(/^\/\/ sha256 ([0-9a-f]{64}),/m);
  const start = wrapped.indexOf("(function (module, exports, define) {\n") + "(function (module, exports, define) {\n".length;
  const end = wrapped.lastIndexOf("\n}).call(undefined");
  assert.equal(createHash("sha256").update(wrapped.slice(start, end)).digest("hex"), digest);
  assert.match(wrapped, /^\/\/ jsQR 1\.4\.0 \(Apache-2\.0/);

  const { default: jsQR } = await import(path.join(dist, "vendor", "jsqr.js"));
  assert.equal(typeof jsQR, "function");
  const blank = new Uint8ClampedArray(40 * 40 * 4).fill(255);
  assert.equal(jsQR(blank, 40, 40), null);

  const licence = await readFile(path.join(dist, "vendor", "jsqr-LICENSE.txt"), "utf8");
  assert.match(licence, /Apache License\s+Version 2\.0, January 2004/);
});

test("static files: the icons at their sizes, the crawler rules and the update key", async () => {
  for (const size of [192, 512]) {
    const png = await readFile(path.join(dist, "icons", `icon-${size}.png`));
    assert.equal(png.subarray(1, 4).toString(), "PNG");
    assert.equal(png.readUInt32BE(16), size);
    assert.equal(png.readUInt32BE(20), size);
    assert.equal(png[25], 6, "RGBA");
  }
  const svg = await readFile(path.join(dist, "icons", "icon.svg"), "utf8");
  assert.match(svg, /viewBox="0 0 96 96"/);
  assert.match(svg, /rx="27" fill="#5269d5"/);

  const robots = await readFile(path.join(dist, "robots.txt"), "utf8");
  for (const rule of ["Disallow: /app", "Disallow: /api/", "Disallow: /index.html", "Disallow: /site/"]) {
    assert.ok(robots.split("\n").includes(rule), rule);
  }
  const key = await readFile(path.join(dist, "update-public-key.txt"));
  assert.equal(key.length, 45);
  assert.match(key.toString(), /^[A-Za-z0-9+/]{43}=\n$/);
  assert.equal(Buffer.from(key.toString().trim(), "base64").length, 32);
});
