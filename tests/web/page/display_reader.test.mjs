// The reader's HTML display in Chromium against the real core: text or HTML by sender and
// settings, external images on request, links through the core's open_external, the sender
// disclosure and the display settings form. The address book and the profile save are faked
// so the test decides when they answer.
import assert from "node:assert/strict";
import { chmod, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  assertHygiene,
  eventually,
  expectChecked,
  expectCount,
  expectEvaluate,
  expectInputValue,
  expectText,
  expectValue,
  expectVisible,
  Host,
  openPage,
  until,
} from "../harness.mjs";

const gif = Buffer.from("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", "base64");
const bodyHtml =
  '<div onclick="parent.__xss=1"><p>Hallo <b>Welt</b></p>' +
  '<img src="https://images.example.com/logo.gif" alt="Logo">' +
  '<p><a href="https://example.com/sicher">Sicher</a> <a href="http://example.com/alt">Alt</a></p></div>';

let dir;
let openerLog;
let host;
let view;
let imageRequests = [];
let contactsAsked = 0;
let pendingContacts = null; // resolves the next address-book answer when set
let savedPatches = [];
let profile = {};

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "qv-web-display-"));
  openerLog = path.join(dir, "opened.txt");
  const opener = path.join(dir, "opener.sh");
  await writeFile(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openerLog}'\n`);
  await chmod(opener, 0o755);
  host = await Host.start({ extraArgs: ["--opener", opener] });
  view = await openPage(host, "/", {
    fake(cmd, args) {
      if (cmd !== "app_request") return null;
      if (args.operation === "addressbook" && args.payload?.operation === "list") {
        contactsAsked += 1;
        if (!pendingContacts) return { ok: [] };
        return new Promise((resolve) => {
          pendingContacts.resolve = (list) => resolve({ ok: list });
        });
      }
      if (args.operation === "profile_preferences" && args.payload?.patch) {
        savedPatches.push(args.payload.patch);
        profile = { ...profile, ...args.payload.patch };
        return { ok: profile };
      }
      return null;
    },
  });
  await view.page.route("https://images.example.com/**", (route) => {
    imageRequests.push(route.request().url());
    return route.fulfill({ status: 200, headers: { "content-type": "image/gif" }, body: gif });
  });
  await view.page.evaluate(async () => {
    window.__display = await import("/mail-display.js");
    window.__prefs = await import("/mail-display-preferences.js");
    window.__messages = {};
    // One reader card per call, as the reader builds it.
    window.__show = (key, message, options = {}) => {
      document.querySelector(".test-card")?.remove();
      const card = document.createElement("article");
      card.className = "reader-card test-card";
      card.innerHTML = '<div class="reader-disclosure"></div><div class="reader-body"></div>';
      document.body.append(card);
      window.__messages[key] ??= message;
      window.__display.renderMessageBody(card.querySelector(".reader-body"), window.__messages[key], options);
    };
  });
});

after(async () => {
  await view?.close();
  await host?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

// What the shown card looks like.
function shown() {
  return view.page.evaluate(() => {
    const card = document.querySelector(".test-card");
    const controls = card.querySelector(".mail-display-controls");
    const htmlView = card.querySelector(".mail-html-view");
    const frame = htmlView?.shadowRoot?.querySelector("iframe");
    const images = card.querySelector(".mail-display-images");
    return {
      controls: Boolean(controls),
      mode: controls?.querySelector("[data-mail-mode].active")?.dataset.mailMode ?? null,
      note: controls?.querySelector(".mail-display-note").textContent ?? null,
      text: card.querySelector(".reader-text-body").hidden ? null : card.querySelector(".reader-text-body").innerText,
      html: htmlView && !htmlView.hidden ? frame?.contentDocument.body.innerHTML ?? "" : null,
      frames: htmlView?.shadowRoot?.querySelectorAll("iframe").length ?? 0,
      imageButton: images && !images.hidden ? images.textContent : null,
      disclosure: [...card.querySelectorAll(".sender-disclosure dt")].map((dt) => `${dt.textContent}: ${dt.nextElementSibling.textContent}`),
      disclosureOpen: card.querySelector(".sender-disclosure")?.open ?? null,
    };
  });
}

// What the shown card looks like once `check(state)` passes; the state it passed with.
const shownOnce = (check, what) =>
  eventually(
    async () => {
      const state = await shown();
      check(state);
      return state;
    },
    { what },
  );

// The addresses the opener was started with, once it has written them.
async function opened() {
  const text = await expectValue(() => readFile(openerLog, "utf8").catch(() => ""), (value) => value.endsWith("\n"), "the opener's log");
  return text.trim();
}

// A core call of the page's own: the page sends it after whatever it had started before, so
// once it is answered, a call the page made earlier is recorded too.
const barrier = () =>
  view.page.evaluate(() =>
    window.__QUIRAVELLE__.core.invoke("app_request", { operation: "preferences_load", payload: {} }).then(
      () => null,
      () => null,
    ),
  );

const click = (selector) => view.page.locator(`.test-card ${selector}`).click();
const frame = () => view.page.locator(".test-card .mail-html-view iframe").contentFrame();
const imagesLoaded = () =>
  view.page.waitForFunction(() => {
    const doc = document.querySelector(".test-card .mail-html-view").shadowRoot.querySelector("iframe").contentDocument;
    return [...doc.images].every((image) => image.complete && image.naturalWidth === 1);
  });
const cache = (values) => view.page.evaluate((values) => window.__prefs.cacheMailDisplayPreferences(values), values);

const notes = {
  pending: "HTML-Version vorhanden. Links sind in der Textansicht nicht aktiv.",
  unknown: "Unbekannter Absender · Textansicht. HTML kannst du für diese Mail einschalten.",
  blocked: "Externe Bilder und Tracking-Pixel werden nicht geladen.",
  allowed: "Externe Bilder sind freigegeben; dadurch können auch Tracking-Pixel geladen werden.",
};
const blockedHtml =
  '<div><p>Hallo <b>Welt</b></p><span class="blocked-image remote-mail-image">[Bild: Logo]</span>' +
  '<p><details class="mail-link" data-href="https://example.com/sicher"><summary title="https://example.com/sicher">Sicher</summary></details> ' +
  '<details class="mail-link" data-href="http://example.com/alt"><summary title="http://example.com/alt">Alt</summary></details></p></div>';

function message(from, extra = {}) {
  return {
    id: "1:1",
    from,
    to: [{ name: "Alice", address: "alice@example.test" }],
    cc: [],
    replyTo: [],
    subject: "Newsletter",
    body: "Hallo Welt\n\nAm 1. Mai schrieb Bob:\n> alt\n> alt",
    bodyHtml,
    accountEmail: "alice@example.test",
    ...extra,
  };
}

test("a saved contact's mail: text until the profile and the address book are there, then HTML", async () => {
  // The device copy says HTML, but nothing counts before the profile was loaded.
  await view.page.evaluate(() => localStorage.setItem("quiravelle-mail-display", "html"));
  pendingContacts = {};
  await view.page.evaluate((m) => window.__show("contact", m), message({ name: "Carol", address: " Carol@Example.COM " }));
  await shownOnce((state) => {
    assert.equal(state.mode, "text");
    assert.equal(state.note, notes.pending);
    assert.match(state.text, /^Hallo Welt/);
    assert.equal(state.html, null);
    assert.deepEqual(state.disclosure, ["Von: Carol <Carol@Example.COM>", "An: Alice <alice@example.test>", "Postfach: alice@example.test"]);
    assert.equal(state.disclosureOpen, false);
  }, "the card before the profile");

  // The profile arrives (its first load): still waiting for the address book. The cache call
  // draws the card again before it returns; the address book's request is held.
  await cache({ mailDisplay: "html", mailUnknownDisplay: "text", mailRemoteImages: "known" });
  await until(() => typeof pendingContacts.resolve === "function", "the address-book request");
  await shownOnce((state) => {
    assert.equal(state.mode, "text");
    assert.equal(state.note, notes.pending);
  }, "the card waiting for the address book");
  assert.equal(contactsAsked, 1);

  pendingContacts.resolve([{ name: "Carol", email: "carol@example.com" }]);
  pendingContacts = null;
  await view.page.waitForFunction(() => document.querySelector(".test-card [data-mail-mode].active")?.dataset.mailMode === "html");
  await imagesLoaded();
  await shownOnce((state) => {
    assert.equal(state.note, notes.allowed);
    assert.equal(state.text, null);
    assert.match(state.html, /^<div><p>Hallo <b>Welt<\/b><\/p><img class="remote-mail-image" referrerpolicy="no-referrer" decoding="async" alt="Logo" src="https:\/\/images.example.com\/logo.gif">/);
    assert.equal(state.imageButton, "Externe Bilder blockieren");
  }, "the card in HTML");
  assert.deepEqual(imageRequests, ["https://images.example.com/logo.gif"]);
  await barrier();
  assert.equal(contactsAsked, 1, "the address book is asked once per shown message");
  // The reader draws its card again: the message keeps its address-book answer.
  await view.page.evaluate(() => window.__show("contact"));
  await shownOnce((state) => assert.equal(state.mode, "html"), "the card drawn again");
  await barrier();
  assert.equal(contactsAsked, 1);

  // The same mail without an HTML body has no controls at all.
  await view.page.evaluate((m) => window.__show("plain", m), message({ address: "carol@example.com" }, { bodyHtml: "  \n " }));
  await shownOnce((state) => assert.equal(state.controls, false), "the card without HTML");
  await expectEvaluate(view.page, () => window.__xss, undefined);
  imageRequests = [];
});

test("an unknown sender: text; HTML on request without images until the button loads them", async () => {
  await view.page.evaluate((m) => window.__show("stranger", m), message({ name: "", address: "news@shop.example" }, { replyTo: [{ address: "reply@shop.example" }], cc: [{ name: "Dora" }] }));
  await view.page.waitForFunction(() => document.querySelector(".test-card .mail-display-note")?.textContent.startsWith("Unbekannter"));
  await shownOnce((state) => {
    assert.equal(state.mode, "text");
    assert.equal(state.note, notes.unknown);
    assert.deepEqual(state.disclosure, [
      "Von: news@shop.example",
      "An: Alice <alice@example.test>",
      "Cc: Dora",
      "Antwort an: reply@shop.example",
      "Postfach: alice@example.test",
    ]);
  }, "the unknown sender's card");

  await click('[data-mail-mode="html"]');
  await shownOnce((state) => {
    assert.equal(state.mode, "html");
    assert.equal(state.note, notes.blocked);
    assert.equal(state.html, blockedHtml);
    assert.equal(state.imageButton, "Externe Bilder für diese Mail laden");
  }, "the HTML view without images");

  await click(".mail-display-images");
  await imagesLoaded();
  await shownOnce((state) => {
    assert.equal(state.note, notes.allowed);
    assert.equal(state.imageButton, "Externe Bilder blockieren");
  }, "the HTML view with images");
  assert.deepEqual(imageRequests, ["https://images.example.com/logo.gif"]);

  // A text view holds nothing of the HTML view.
  await click('[data-mail-mode="text"]');
  await shownOnce((state) => {
    assert.equal(state.frames, 0);
    assert.equal(state.html, null);
    assert.match(state.text, /^Hallo Welt/);
    assert.equal(state.imageButton, null);
  }, "the text view");
  imageRequests = [];
});

// Deep nesting the window's parser cannot take: plain elements, and tables, which take its page
// down long before other elements slow it.
for (const [what, bodyHtml] of [
  ["200,000 open divs", "<div>".repeat(200000) + "tief"],
  ["50,000 open tables", "<table><tr><td>".repeat(50000) + "tief"],
]) {
  test(`an HTML body too deeply nested to parse stays in the text view: ${what}`, async () => {
    const deep = message({ address: "news@shop.example" }, { bodyHtml });
    await view.page.evaluate((m) => window.__show("deep", m), deep);
    await click('[data-mail-mode="html"]');
    await shownOnce((state) => {
      assert.equal(state.mode, "html");
      assert.equal(state.note, "Die HTML-Version dieser Mail ist zu umfangreich und wird deshalb nur als Text angezeigt.");
      assert.match(state.text, /^Hallo Welt/);
      assert.equal(state.html, null);
      assert.equal(state.frames, 0);
      assert.equal(state.imageButton, null);
    }, "the refused HTML view");
  });
}

test("links open through open_external; the core's refusal is an error toast; links can be switched off", async () => {
  await cache({ mailDisplay: "html", mailUnknownDisplay: "text", mailKnownSenders: ["boss@example.test"] });
  await view.page.evaluate((m) => window.__show("boss", m), message({ name: "Boss", address: "BOSS@example.test" }));
  await shownOnce((state) => {
    assert.equal(state.mode, "html");
    assert.equal(state.note, notes.blocked);
  }, "the known sender's card");

  await frame().locator("summary", { hasText: "Sicher" }).click();
  await until(() => view.calls.some((call) => call.cmd === "open_external"), "open_external");
  assert.deepEqual(view.calls.filter((call) => call.cmd === "open_external").map((call) => call.args), [{ url: "https://example.com/sicher" }]);
  assert.equal(await opened(), "https://example.com/sicher");

  await frame().locator("summary", { hasText: "Alt" }).click();
  await view.page.waitForFunction(() => !document.getElementById("toast").hidden && document.getElementById("toast").textContent.includes("HTTPS"));
  await expectText(view.page.locator("#toast"), "Nur HTTPS-Webadressen ohne Zugangsdaten sind erlaubt.");
  await expectEvaluate(view.page, () => document.getElementById("toast").classList.contains("error"), true);
  // The refusal is drawn: the page has not left its address.
  await expectValue(() => view.page.url(), (url) => url === "https://quiravelle.test/", "the page's address");

  // A change of the settings re-renders the shown mail: links are plain text now.
  await cache({ mailDisplay: "html", mailUnknownDisplay: "text", mailKnownSenders: ["boss@example.test"], mailHtmlLinks: false });
  await shownOnce((state) => {
    assert.equal(state.note, notes.blocked + " Links sind deaktiviert.");
    assert.match(state.html, /<a>Sicher<\/a> <a>Alt<\/a>/);
  }, "the card without links");
  await expectCount(frame().locator("summary, a[href]"), 0);
});

test("the settings form: checked, saved as one patch; a changed save resets the mail's choice, an unchanged one keeps it", async () => {
  await cache({ mailDisplay: "text", mailUnknownDisplay: "text" });
  profile = { mailDisplay: "text", mailUnknownDisplay: "text" };
  await view.page.evaluate((m) => window.__show("choice", m), message({ address: "news@shop.example" }));
  await click('[data-mail-mode="html"]');
  await shownOnce((state) => assert.equal(state.mode, "html"), "the mail's own choice");

  await view.page.evaluate(() => {
    document.querySelector(".test-settings")?.remove();
    const box = document.createElement("div");
    box.className = "test-settings";
    document.body.append(box);
    window.__display.mailDisplaySettings(box);
  });
  const form = view.page.locator(".test-settings form");
  await expectInputValue(form.locator('[name="mailDisplay"]'), "text");
  await expectChecked(form.locator('[name="mailHtmlLinks"]'), true);
  const save = () => form.locator('button[type="submit"]').click();

  // Invalid senders fail before anything is sent.
  await form.locator("summary").click();
  for (const senders of ["kein-name", "<a@b.example>", Array.from({ length: 201 }, (_, i) => `s${i}@example.test`).join("\n")]) {
    await form.locator('[name="mailKnownSenders"]').fill(senders);
    await save();
    await expectText(form.locator(".form-error"), "Bitte höchstens 200 gültige E-Mail-Adressen eintragen.");
  }
  await barrier();
  assert.deepEqual(savedPatches, []);

  // Unchanged settings: the mail keeps its choice.
  await form.locator('[name="mailKnownSenders"]').fill("");
  await save();
  await view.page.waitForFunction(() => document.getElementById("toast").textContent === "Mailanzeige gespeichert.");
  assert.equal(savedPatches.length, 1);
  assert.deepEqual(Object.keys(savedPatches[0]).sort(), [
    "mailDisplay",
    "mailHtmlLinks",
    "mailKnownContacts",
    "mailKnownOwn",
    "mailKnownSenders",
    "mailRemoteImages",
    "mailSenderDetails",
    "mailUnknownDisplay",
  ]);
  await expectVisible(form.locator(".form-error"), false);
  await shownOnce((state) => assert.equal(state.mode, "html"), "the mail's choice kept");

  // Changed settings: the choice is forgotten; the senders are cleaned up.
  await form.locator('[name="mailSenderDetails"]').check();
  await form.locator('[name="mailKnownSenders"]').fill("Eva@Example.test; eva@example.test,\n\nfritz@example.test");
  await save();
  await until(() => savedPatches.length === 2, "the second save");
  assert.deepEqual(savedPatches[1].mailKnownSenders, ["eva@example.test", "fritz@example.test"]);
  assert.equal(savedPatches[1].mailSenderDetails, true);
  await view.page.waitForFunction(() => document.querySelector(".test-card [data-mail-mode].active")?.dataset.mailMode === "text");
  await shownOnce((state) => assert.equal(state.frames, 0), "the choice forgotten");
  // The addresses stay out of the device copy.
  await eventually(
    async () => {
      const storage = await view.storage();
      assert.ok(!JSON.stringify(storage).includes("fritz@"), "sender list in local storage");
      assert.equal(JSON.parse(storage["quiravelle-mail-view-options"]).mailSenderDetails, true);
    },
    { what: "the device copy" },
  );
  // The next card starts with the disclosure unfolded.
  await view.page.evaluate((m) => window.__show("unfolded", m), message({ address: "news@shop.example" }));
  await shownOnce((state) => assert.equal(state.disclosureOpen, true), "the unfolded disclosure");

  await expectEvaluate(view.page, () => window.__xss, undefined);
  const refused = view.violations.filter((text) => text !== "script-src-attr inline");
  assert.deepEqual(refused, []);
  view.violations.length = 0;
  await assertHygiene(view);
});
