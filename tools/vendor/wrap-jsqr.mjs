// Turns the pinned jsQR package into the page's vendor module: the library's own UMD build,
// run with a local CommonJS `module`, re-exported as the default export; the licence beside it.
// Run after `npm ci` in this directory: node wrap-jsqr.mjs
import { createHash } from "node:crypto";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const pkgDir = path.join(here, "node_modules", "jsqr");
const outDir = path.join(here, "..", "..", "dist", "vendor");

const pkg = JSON.parse(await readFile(path.join(pkgDir, "package.json"), "utf8"));
if (pkg.version !== "1.4.0") throw new Error(`jsqr ${pkg.version} found, 1.4.0 expected: run npm ci here`);
const source = await readFile(path.join(pkgDir, "dist", "jsQR.js"), "utf8");
const digest = createHash("sha256").update(source).digest("hex");

const wrapped = `// jsQR ${pkg.version} (${pkg.license}, see jsqr-LICENSE.txt), npm package "jsqr", dist/jsQR.js
// sha256 ${digest}, wrapped unchanged as an ES module whose default export is jsQR.
const jsQRModule = { exports: {} };
(function (module, exports, define) {
${source}
}).call(undefined, jsQRModule, jsQRModule.exports, undefined);
export default jsQRModule.exports;
`;

await mkdir(outDir, { recursive: true });
await writeFile(path.join(outDir, "jsqr.js"), wrapped);
await writeFile(path.join(outDir, "jsqr-LICENSE.txt"), await readFile(path.join(pkgDir, "LICENSE")));
console.log(`dist/vendor/jsqr.js from jsqr ${pkg.version} (sha256 ${digest})`);
