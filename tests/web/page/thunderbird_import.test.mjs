// The Thunderbird import against the real core: the two QR images Thunderbird rendered for
// the fixture profile are read in the page, the account is connected against Dovecot and the
// submission peer under the host names the codes name, an address already connected is never
// sent, and hostile images get their sentences.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  assertHygiene,
  eventually,
  expectChecked,
  expectCount,
  expectEnabled,
  expectInputValue,
  expectText,
  expectValue,
  expectVisible,
  Host,
  openPage,
} from "../harness.mjs";
import { Dovecot, SmtpPeer, TestCa } from "../peers.mjs";
import { closeHost, seedMessages } from "../mail-fixture.mjs";

const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "fixtures", "thunderbird");
const codeImage = (number) => path.join(fixtures, `export-${number}.png`);

// What the fixture's codes carry.
const login = "max@example.test";
const imapPassword = "Imap-Passwort-1";
const smtpPassword = "Smtp-Passwort-2";
const appPassword = "Tresor-Passwort-1";

let world;

before(async () => {
  const dir = await mkdtemp(path.join(tmpdir(), "qv-web-thunderbird-"));
  const ca = await TestCa.create(path.join(dir, "ca"));
  const dovecot = await Dovecot.start({
    cert: await ca.issue("imap", ["127.0.0.1"], ["imap.example.test"]),
    users: [{ name: login, password: imapPassword, messages: seedMessages(2, { to: login }) }],
  });
  const smtp = await SmtpPeer.start({ ca, user: login, password: smtpPassword, dnsNames: ["smtp.example.test"] });
  world = { dir, ca, dovecot, smtp };
});

after(async () => {
  await world?.smtp.stop().catch(() => {});
  await world?.dovecot.stop().catch(() => {});
  if (world) await rm(world.dir, { recursive: true, force: true });
});

// The core reaches the codes' host names on loopback.
const startHost = (name) =>
  Host.start({
    dataDir: path.join(world.dir, name),
    extraArgs: [
      "--extra-root", world.ca.certPath,
      "--override-host", `imap.example.test=127.0.0.1:${world.dovecot.tlsPort}`,
      "--override-host", `smtp.example.test=${world.smtp.address}:465`,
    ],
  });

const identityConfig = (email, name) => ({
  name,
  email,
  username: login,
  password: imapPassword,
  imapHost: "imap.example.test",
  imapPort: 993,
  smtpHost: "smtp.example.test",
  smtpPort: 465,
  smtpUsername: login,
  smtpPassword,
});

const text = (page, selector, expected) => expectText(page.locator(selector), expected);
const dialog = (page) => page.locator("#thunderbird-import");

async function readBoth(page) {
  await page.setInputFiles("#tb-file", codeImage(1));
  await page.waitForFunction(() => document.getElementById("tb-progress").textContent.startsWith("1 von"));
  await text(page, "#tb-progress", "1 von 2 QR-Codes eingelesen. Bitte den nächsten Code scannen.");
  // Read once the first code is taken in.
  assert.equal(await page.locator("#tb-accounts .tb-account").count(), 0, "no accounts before the export is complete");
  await expectEnabled(page.locator("#tb-import"), false);
  await page.setInputFiles("#tb-file", codeImage(2));
  await page.waitForFunction(() => document.getElementById("tb-progress").textContent.startsWith("2 von"));
  await text(page, "#tb-progress", "2 von 2 QR-Codes eingelesen. Bitte die Konten prüfen.");
}

test("both codes read from Thunderbird's images connect Max Arbeit on a new device", async (t) => {
  const host = await startHost("data-new");
  t.after(() => closeHost(host));
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".introduction-card");
  for (let step = 0; step < 3; step += 1) await page.click('[data-intro="next"]');
  await page.click("#native-setup");
  await page.click("#thunderbird-import-open");
  await dialog(page).waitFor();
  await expectValue(() => page.locator("#settings-dialog").evaluate((d) => d.open), (open) => open === false, "the settings hand over");
  await text(page, "#tb-title", "Postfächer aus Thunderbird");
  await text(page, "#tb-progress", "Noch kein Code eingelesen.");

  await readBoth(page);
  await eventually(async () => {
    assert.deepEqual(await page.locator("#tb-warnings p").allInnerTexts(), [
      "Das IMAP-Konto benötigt eine direkte TLS-Verbindung",
      "POP3 wird von Quiravelle nicht unterstützt",
      "OAuth-Konto: bitte über die Anmeldung des Mailanbieters verbinden",
    ]);
  }, { what: "the warnings" });
  const group = page.locator(".tb-account");
  await expectCount(group, 1);
  await expectText(group.locator("legend"), "Max Arbeit");
  await eventually(async () => {
    assert.deepEqual(await group.locator("select option").allInnerTexts(), ["Max Müller · max@example.test", "info@example.test"]);
  }, { what: "the senders" });
  await expectText(group.locator(".tb-server"), "IMAP: imap.example.test:993 · SMTP: smtp.example.test:465");
  const secrets = group.locator('input[type="password"]');
  await eventually(async () => {
    assert.deepEqual([await secrets.nth(0).inputValue(), await secrets.nth(1).inputValue()], [imapPassword, smtpPassword]);
  }, { what: "the passwords from the code" });
  await expectVisible(group.locator(".tb-known"), false);

  // The same image again changes nothing.
  await page.setInputFiles("#tb-file", codeImage(2));
  await page.waitForFunction(() => document.getElementById("tb-progress").textContent === "Dieser Code wurde bereits eingelesen.");
  // Counted once the page has answered the image.
  assert.equal(await group.count(), 1);

  // The page's own checks, before anything is sent.
  await page.click("#tb-import");
  await text(page, "#tb-error", "Bitte ein App-Passwort mit mindestens 8 Zeichen wählen.");
  await page.fill('#tb-form [name="masterPassword"]', appPassword);
  await secrets.nth(0).fill("");
  await page.click("#tb-import");
  await text(page, "#tb-error", "Bitte die fehlenden Mail-Passwörter ergänzen.");
  // Choosing the sender again fills the passwords from the code.
  await group.locator("select").selectOption("1");
  await group.locator("select").selectOption("0");
  await expectInputValue(secrets.nth(0), imapPassword);
  // Both refusals were drawn before this, so a connect they had let through would be listed.
  assert.ok(!view.calls.some((call) => call.cmd === "account_connect"));

  await page.click("#tb-import");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "1 Postfach aus Thunderbird verbunden.");
  await dialog(page).waitFor({ state: "detached" });
  const connects = view.calls.filter((call) => call.cmd === "account_connect");
  assert.equal(connects.length, 1);
  assert.deepEqual(connects[0].args, { config: identityConfig("max@example.test", "Max Müller"), masterPassword: appPassword });
  await page.waitForFunction(() => document.getElementById("connection-label").textContent === "max@example.test");
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 2);
  await eventually(async () => {
    const list = await host.invoke("account_list");
    assert.deepEqual(list.ok.accounts.map((account) => [account.email, account.imapHost, account.smtpPort]), [["max@example.test", "imap.example.test", 465]]);
  }, { what: "the connected account" });
  await assertHygiene(view, [imapPassword, smtpPassword, appPassword]);
});

test("an address already connected shows the note and is not sent; another sender of the account is", async (t) => {
  const host = await startHost("data-known");
  t.after(() => closeHost(host));
  const connected = await host.invoke("account_connect", { config: identityConfig("max@example.test", "Max"), masterPassword: appPassword });
  assert.equal(connected.err, undefined, connected.err);
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 2);
  await page.click("#settings");
  await page.click('[data-settings-open="accounts"]');
  await page.click("#thunderbird-import-open");
  await dialog(page).waitFor();
  // The dialog comes with its whole form, so the field would be there by now.
  assert.equal(await page.locator('#tb-form [name="masterPassword"]').count(), 0, "the vault exists");

  await readBoth(page);
  const group = page.locator(".tb-account");
  const take = group.locator('input[type="checkbox"]');
  await page.waitForFunction(() => !document.querySelector(".tb-known").hidden);
  await expectText(group.locator(".tb-known"), "Dieses Postfach ist bereits verbunden und wird nicht überschrieben.");
  await expectChecked(take, false);
  await expectEnabled(take, false);
  await page.click("#tb-import");
  await text(page, "#tb-error", "Bitte mindestens ein neues Postfach auswählen.");
  assert.ok(!view.calls.some((call) => call.cmd === "account_connect"));

  await group.locator("select").selectOption("1");
  await expectChecked(take, true);
  await expectEnabled(take, true);
  await expectVisible(group.locator(".tb-known"), false);
  await page.click("#tb-import");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "1 Postfach aus Thunderbird verbunden.");
  const connects = view.calls.filter((call) => call.cmd === "account_connect");
  assert.deepEqual(connects.map((call) => [call.args.config.email, call.args.masterPassword]), [["info@example.test", ""]]);
  await eventually(async () => {
    const list = await host.invoke("account_list");
    assert.deepEqual(list.ok.accounts.map((account) => account.email).sort(), ["info@example.test", "max@example.test"]);
  }, { what: "both accounts" });
  await assertHygiene(view, [imapPassword, smtpPassword]);
});

test("hostile images get their sentences; a big photo is decoded at 2400 by 1600", async (t) => {
  const host = await Host.start();
  t.after(() => host.close());
  const view = await openPage(host);
  t.after(() => view.close());
  const { page } = view;
  await page.waitForSelector(".introduction-card");
  const png = await readFile(codeImage(1));
  const outcomes = await page.evaluate(
    async ({ pngBase64 }) => {
      const { readQRImage, declaredSize } = await import("/thunderbird-import.js");
      const bytes = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const code = bytes(pngBase64);
      const file = (parts, name, type) => new File(parts, name, { type });
      const u32 = (value) => [(value >>> 24) & 255, (value >>> 16) & 255, (value >>> 8) & 255, value & 255];
      const pngHeader = (width, height) =>
        new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, ...u32(width), ...u32(height), 8, 6, 0, 0, 0, 0, 0, 0, 0]);
      const riff = (chunk, body) => new Uint8Array([...new TextEncoder().encode("RIFF"), 0, 0, 0, 0, ...new TextEncoder().encode("WEBP" + chunk), 0, 0, 0, 0, ...body]);
      const jpeg = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 16, ...new Array(14).fill(0), 0xff, 0xc0, 0, 17, 8, 0xea, 0x60, 0xea, 0x60, 3, 0, 0, 0, 0]);
      const blank = () => {
        const canvas = document.createElement("canvas");
        canvas.width = 300;
        canvas.height = 200;
        canvas.getContext("2d").fillRect(0, 0, 300, 100);
        return new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
      };
      const cases = {
        kind: file([code], "code.gif", "image/gif"),
        oversized: { size: 20000001, type: "image/png" },
        empty: file([], "leer.png", "image/png"),
        gif: file([new TextEncoder().encode("GIF89a\u0001\u0000\u0001\u0000\u0000\u0000\u0000;")], "bild.png", "image/png"),
        truncated: file([code.slice(0, 200)], "kurz.png", "image/png"),
        huge: file([pngHeader(65535, 65535)], "riesig.png", "image/png"),
        hugeWebp: file([riff("VP8X", [0, 0, 0, 0, 0xff, 0xff, 0x00, 0xff, 0xff, 0x00])], "riesig.webp", "image/webp"),
        hugeJpeg: file([jpeg], "riesig.jpg", "image/jpeg"),
        noCode: file([await blank()], "weiss.png", "image/png"),
      };
      const results = {};
      for (const [name, input] of Object.entries(cases)) {
        try {
          results[name] = "ok: " + (await readQRImage(input)).slice(0, 12);
        } catch (error) {
          results[name] = error.message;
        }
      }
      results.sizes = {
        jpeg: await declaredSize(cases.hugeJpeg),
        webp: await declaredSize(cases.hugeWebp),
        png: await declaredSize(file([code], "code.png", "image/png")),
      };

      // A photo of 6000 by 4000 pixels with the code in it, read at 2400 by 1600.
      const image = await createImageBitmap(file([code], "code.png", "image/png"));
      const canvas = document.createElement("canvas");
      canvas.width = 6000;
      canvas.height = 4000;
      const context = canvas.getContext("2d");
      context.fillStyle = "#f6f1e7";
      context.fillRect(0, 0, 6000, 4000);
      context.drawImage(image, 2000, 1000, 2000, 2000);
      const photo = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
      const read = CanvasRenderingContext2D.prototype.getImageData;
      const seen = [];
      let buffer = null;
      CanvasRenderingContext2D.prototype.getImageData = function (...args) {
        seen.push(`${this.canvas.width}x${this.canvas.height}`);
        buffer = read.apply(this, args);
        return buffer;
      };
      try {
        results.photo = (await readQRImage(file([photo], "foto.png", "image/png"))).slice(0, 12);
      } finally {
        CanvasRenderingContext2D.prototype.getImageData = read;
      }
      results.decodedAt = seen;
      results.wiped = buffer.data.every((value) => value === 0);
      return results;
    },
    { pngBase64: png.toString("base64") },
  );
  const kind = "Bitte ein QR-Bild als PNG, JPG oder WebP bis 20 MB wählen.";
  const big = "Das Bild ist zu groß. Bitte auf den QR-Code zuschneiden.";
  const none = "Kein QR-Code erkannt. Bitte ein scharfes Bild mit dem vollständigen Code wählen.";
  assert.deepEqual(outcomes, {
    kind,
    oversized: kind,
    empty: kind,
    gif: kind,
    truncated: none,
    huge: big,
    hugeWebp: big,
    hugeJpeg: big,
    noCode: none,
    sizes: { jpeg: { width: 60000, height: 60000 }, webp: { width: 65536, height: 65536 }, png: { width: 744, height: 744 } },
    photo: "[1,[1,2],[0,",
    decodedAt: ["2400x1600"],
    wiped: true,
  });
  await assertHygiene(view);
});
