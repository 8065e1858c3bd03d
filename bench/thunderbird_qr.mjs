// Reading a Thunderbird export code from a 6000 × 4000 photo in Chromium (decoded at
// 2400 × 1600), through the page's own readQRImage. Not a test.
// Run: QV_HEADLESS_BIN=build/<dir>/quiravelle-headless node bench/thunderbird_qr.mjs [rounds]
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Host, openPage } from "../tests/web/harness.mjs";

const rounds = Number(process.argv[2] ?? 9);
// The goal the photo is held against: read in under a second.
const goalMs = 1000;
const code = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "tests", "fixtures", "thunderbird", "export-1.png");

const host = await Host.start();
const view = await openPage(host);
try {
  const times = await view.page.evaluate(
    async ({ pngBase64, rounds }) => {
      const { readQRImage } = await import("/thunderbird-import.js");
      const bytes = Uint8Array.from(atob(pngBase64), (c) => c.charCodeAt(0));
      const image = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = document.createElement("canvas");
      canvas.width = 6000;
      canvas.height = 4000;
      const context = canvas.getContext("2d");
      context.fillStyle = "#f6f1e7";
      context.fillRect(0, 0, 6000, 4000);
      // A little noise, as a photo has, so the file is not trivially small.
      for (let i = 0; i < 20000; i += 1) {
        context.fillStyle = `rgb(${200 + (i % 50)},${190 + (i % 40)},${180 + (i % 30)})`;
        context.fillRect((i * 7919) % 6000, (i * 104729) % 4000, 3, 3);
      }
      context.drawImage(image, 2100, 1100, 1800, 1800);
      const photo = new File([await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.9))], "foto.jpg", { type: "image/jpeg" });
      const times = [];
      for (let round = 0; round < rounds; round += 1) {
        const start = performance.now();
        const text = await readQRImage(photo);
        times.push(performance.now() - start);
        if (!text.startsWith("[1,[1,2],")) throw new Error("wrong code: " + text.slice(0, 20));
      }
      return { times, size: photo.size };
    },
    { pngBase64: (await readFile(code)).toString("base64"), rounds },
  );
  const sorted = [...times.times].sort((a, b) => a - b);
  const middle = sorted[Math.floor(sorted.length / 2)];
  console.log(
    `readQRImage, 6000 × 4000 JPEG of ${(times.size / 1e6).toFixed(1)} MB: median ${middle.toFixed(1)} ms over ${rounds} rounds | goal ${goalMs} ms, ratio ${(middle / goalMs).toFixed(2)}`,
  );
} finally {
  await view.close();
  await host.close();
}
