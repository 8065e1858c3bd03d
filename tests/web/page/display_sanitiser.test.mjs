// The mail HTML sanitiser and the isolated HTML view, in Chromium under the page's real policy:
// what survives the rebuild, which images load (and how often), and known attack markup that
// must neither run nor fetch anything. Every request leaving the page is routed and counted.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { assertHygiene, expectEvaluate, Host, openPage } from "../harness.mjs";

const gif = Buffer.from("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", "base64");
const imageHost = "images.example.com";

let host;
let view;
let imageRequests = [];

before(async () => {
  host = await Host.start();
  view = await openPage(host);
  // The one external host the tests allow, answering a 1x1 picture; all else stays blocked
  // and is recorded by the harness.
  await view.page.route(`https://${imageHost}/**`, (route) => {
    imageRequests.push(route.request().url());
    return route.fulfill({ status: 200, headers: { "content-type": "image/gif" }, body: gif });
  });
  await view.page.evaluate(async () => {
    window.__mailHtml = await import("/mail-html.js");
  });
});

// Chromium reports every handler attribute it parses in mail markup as refused by the page's
// policy, though the template never compiles it. Those reports are expected; anything else is not.
async function assertClean() {
  const refused = view.violations.filter((text) => text !== "script-src-attr inline");
  assert.deepEqual(refused, [], "policy violations other than the mail's refused handlers");
  view.violations.length = 0;
  await assertHygiene(view);
}

after(async () => {
  await view?.close();
  await host?.close();
});

// The sanitised markup of each case, serialised in the page.
function sanitise(cases) {
  return view.page.evaluate((cases) => {
    return cases.map(({ html, options }) => {
      const holder = document.implementation.createHTMLDocument("").createElement("div");
      holder.append(window.__mailHtml.sanitizedMailHtml(html, options));
      return holder.innerHTML;
    });
  }, cases);
}

const img = (src, extra = "") => `<img src="${src}"${extra}>`;
const blocked = (text, remote = false) =>
  `<span class="blocked-image${remote ? " remote-mail-image" : ""}">${text}</span>`;
const safeLink = (href, text) =>
  `<a href="${href}" target="_blank" rel="noopener noreferrer" referrerpolicy="no-referrer" title="${href}">${text}</a>`;
const on = { remoteImages: true };

const cases = [
  // Elements and attributes
  { name: "event attributes, id and class go", html: '<div onclick="x()" onmouseover="y()" id="a" class="b">t</div>', expect: "<div>t</div>" },
  { name: "title and valid dir stay", html: '<p dir="RTL" title="Hinweis">a</p><p dir="up">b</p>', expect: '<p title="Hinweis" dir="rtl">a</p><p>b</p>' },
  { name: "font becomes span without its own attributes", html: '<font color="red" face="Comic Sans" size="7">x</font>', expect: "<span>x</span>" },
  { name: "no script, style or template", html: "<script>window.__xss=1</script><style>p{color:red}</style><template><p>t</p></template><noscript>n</noscript>ok", expect: "ok" },
  { name: "comments go", html: "a<!-- <img src=x> -->b", expect: "ab" },
  { name: "form content goes entirely", html: '<form action="https://evil.example/"><p>drin</p><input value="v"><button>b</button></form>nach', expect: "nach" },
  { name: "svg and math content go", html: "<svg><text>t</text></svg><math><mi>x</mi></math>ok", expect: "ok" },
  { name: "section and other wrappers give way to their children", html: "<section><article><h1>T</h1><main><p>p</p></main></article></section>", expect: "<h1>T</h1><p>p</p>" },
  {
    name: "table spans 1 to 99, list start of up to four digits",
    html: '<table><tr><td colspan="100" rowspan="99">a</td><td colspan="0">b</td><th colspan=" 2 ">c</th></tr></table><ol start="12345"><li>x</li></ol><ol start="0042"><li>y</li></ol>',
    expect: '<table><tbody><tr><td rowspan="99">a</td><td>b</td><th colspan="2">c</th></tr></tbody></table><ol><li>x</li></ol><ol start="0042"><li>y</li></ol>',
  },
  // Inline style
  {
    name: "only listed style properties with matching values",
    html: '<p style="color: #AbC; background-image: url(https://t.example/x.png); position: fixed; font-size: 1.5em; font-weight: 700; text-align: center; white-space: pre-wrap">t</p>',
    expect: '<p style="color: rgb(170, 187, 204); font-weight: 700; font-size: 1.5em; text-align: center; white-space: pre-wrap;">t</p>',
  },
  {
    name: "too large sizes and other colour functions go",
    html: '<span style="font-size: 300px; color: var(--mail)">a</span><span style="font-size: 3em; background-color: lab(50% 40 59)">b</span><span style="font-size: 12.5pt; color: Navy">c</span>',
    expect: '<span>a</span><span>b</span><span style="color: navy; font-size: 12.5pt;">c</span>',
  },
  { name: "background shorthand keeps its colour only", html: '<div style="background: red url(https://t.example/a.png)">x</div>', expect: '<div style="background-color: red;">x</div>' },
  // Links
  {
    name: "javascript, credentials and relative addresses lose the href",
    html: '<a href="javascript:alert(1)">j</a><a href="https://user:pw@bank.example/">c</a><a href="/relativ">r</a><a href="mailto:a@b.example">m</a><a href="data:text/html,x">d</a>',
    expect: "<a>j</a><a>c</a><a>r</a><a>m</a><a>d</a>",
  },
  {
    name: "http and https links are normalised",
    html: '<a href="HTTPS://Example.COM/a b">s</a><a href="http://example.org">h</a>',
    expect: safeLink("https://example.com/a%20b", "s") + safeLink("http://example.org/", "h"),
  },
  { name: "links off: every link is plain", html: '<a href="https://example.com/">s</a>', options: { links: false }, expect: "<a>s</a>" },
  // Images
  { name: "http image: placeholder even with images on", html: img("http://images.example.com/a.png"), options: on, expect: blocked("[Bild nicht geladen]") },
  { name: "https image, images off: alt in the placeholder", html: img("https://images.example.com/a.png", ' alt=" Logo "'), expect: blocked("[Bild: Logo]", true) },
  { name: "blank alt reads as not loaded", html: img("https://images.example.com/a.png", ' alt="   "'), expect: blocked("[Bild nicht geladen]", true) },
  {
    name: "https image, images on: a new image, invalid dimensions dropped",
    html: img("https://images.example.com/a.png", ' alt="Logo" width="120" height="0" onload="x()" style="position:fixed" srcset="https://t.example/1.png 2x"'),
    options: on,
    expect: '<img class="remote-mail-image" referrerpolicy="no-referrer" decoding="async" alt="Logo" width="120" src="https://images.example.com/a.png">',
  },
  {
    name: "image without alt, dimensions at the limits",
    html: img("https://images.example.com/b.png", ' width="9999" height="10000"') + img("https://images.example.com/c.png", ' width="1.5" height="1"'),
    options: on,
    expect:
      '<img class="remote-mail-image" referrerpolicy="no-referrer" decoding="async" alt="Externes Bild" width="9999" src="https://images.example.com/b.png">' +
      '<img class="remote-mail-image" referrerpolicy="no-referrer" decoding="async" alt="Externes Bild" height="1" src="https://images.example.com/c.png">',
  },
  ...[
    "https://printer.local/a.png",
    "https://192.168.1.20/a.png",
    "https://[::1]/a.png",
    "https://0x7f.1/a.png",
    "https://intranet/a.png",
    "https://nas.home.arpa/a.png",
    "https://box.LAN./a.png",
    "https://printer.local../a.png",
    "https://box.lan.../a.png",
    "https://images..example.com/a.png",
    "https://.example.com/a.png",
    "https://quiravelle.test/a.png",
    "//images.example.com/a.png",
    "data:image/gif;base64,R0lGODlhAQABAAAAACw=",
  ].map((src) => ({ name: `never loaded: ${src}`, html: img(src), options: on, expect: blocked("[Bild nicht geladen]") })),
];

test("the sanitiser rebuilds only passive content", async () => {
  imageRequests = [];
  const results = await sanitise(cases.map(({ html, options }) => ({ html, options })));
  cases.forEach(({ name, expect }, index) => assert.equal(results[index], expect, name));
  // Built in a document without a window: not even the allowed images were fetched. One
  // allowed image afterwards: once it has arrived, anything requested before it has too.
  const sentinel = await renderView(`<img src="${sentinelUrl}">`, { remoteImages: true });
  assert.deepEqual(sentinel.loaded, [1]);
  assert.deepEqual(imageRequests.filter((url) => url !== sentinelUrl), []);
  await removeViews();
  await assertClean();
});

const sentinelUrl = "https://images.example.com/sentinel.gif";
const removeViews = () => view.page.evaluate(() => document.querySelectorAll(".test-mail-view").forEach((node) => node.remove()));

// Renders into a fresh host on the page and waits until the view's images have settled.
async function renderView(html, options) {
  return view.page.evaluate(
    async ({ html, options }) => {
      const host = document.createElement("div");
      host.className = "test-mail-view";
      document.body.append(host);
      const root = window.__mailHtml.renderMailHtml(host, html, options);
      const doc = root.querySelector("iframe").contentDocument;
      await Promise.all(
        [...doc.images].map((image) =>
          image.complete ? null : new Promise((done) => image.addEventListener("load", done) || image.addEventListener("error", done)),
        ),
      );
      return {
        body: doc.body.innerHTML,
        policy: doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
        sandbox: root.querySelector("iframe").getAttribute("sandbox"),
        loaded: [...doc.images].map((image) => image.naturalWidth),
        report: root.mailHtmlReport,
      };
    },
    { html, options },
  );
}

test("the HTML view: images load exactly once and only when allowed, inside a frame without scripts", async () => {
  const html = '<p>Hallo</p><img src="https://images.example.com/logo.gif" alt="Logo" width="abc" height="40"><img src="http://images.example.com/plain.gif">';
  imageRequests = [];
  const off = await renderView(html, { remoteImages: false });
  assert.equal(off.sandbox, "allow-same-origin");
  assert.match(off.policy, /img-src 'none'/);
  assert.match(off.policy, /default-src 'none'/);
  assert.equal(off.body, '<p>Hallo</p><span class="blocked-image remote-mail-image">[Bild: Logo]</span><span class="blocked-image">[Bild nicht geladen]</span>');
  assert.equal(off.report.remoteImages, true);
  assert.deepEqual(imageRequests, []);

  const shown = await renderView(html, { remoteImages: true });
  assert.match(shown.policy, /img-src https:\/\/images\.example\.com;/);
  assert.equal(
    shown.body,
    '<p>Hallo</p><img class="remote-mail-image" referrerpolicy="no-referrer" decoding="async" alt="Logo" height="40" src="https://images.example.com/logo.gif"><span class="blocked-image">[Bild nicht geladen]</span>',
  );
  assert.deepEqual(shown.loaded, [1]);
  assert.deepEqual(imageRequests, ["https://images.example.com/logo.gif"]);

  // Nothing in the frame can run, even what the sanitiser would never let through.
  const ran = await view.page.evaluate(() => {
    const frame = document.querySelector(".test-mail-view").shadowRoot.querySelector("iframe");
    const script = frame.contentDocument.createElement("script");
    script.textContent = "parent.__frameRan = true";
    frame.contentDocument.body.append(script);
    return window.__frameRan === true || frame.contentWindow.__QUIRAVELLE__ !== undefined;
  });
  assert.equal(ran, false);
  await removeViews();
  await assertClean();
});

test("a link the rebuild kept without its address is drawn as text, a kept link as a link", async () => {
  // [markup, links enabled, looks like a link]
  const table = [
    ['<a href="javascript:alert(1)">x</a>', true, false],
    ['<a href="https://nutzer:geheim@shop.example.com/">x</a>', true, false],
    ['<a href="#">x</a>', true, false],
    ['<a href="#oben">x</a>', true, false],
    ["<a>x</a>", true, false],
    ['<a href="https://shop.example.com/">x</a>', false, false],
    ['<a href="https://shop.example.com/">x</a>', true, true],
  ];
  const seen = await view.page.evaluate((table) => {
    return table.map(([html, links]) => {
      const host = document.createElement("div");
      host.className = "test-mail-view";
      document.body.append(host);
      const doc = window.__mailHtml.renderMailHtml(host, `<p>Vor ${html} nach</p>`, { links }).querySelector("iframe").contentDocument;
      const label = [...doc.body.querySelectorAll("*")].find((node) => node.textContent === "x" && !node.querySelector("*"));
      const style = doc.defaultView.getComputedStyle(label);
      const text = doc.defaultView.getComputedStyle(doc.querySelector("p"));
      return { color: style.color, text: text.color, cursor: style.cursor, underline: style.textDecorationLine };
    });
  }, table);
  table.forEach(([html, links, linked], index) => {
    const found = seen[index];
    const name = `${html} with links ${links ? "on" : "off"}`;
    if (linked) {
      assert.equal(found.color, "rgb(67, 93, 186)", name);
      assert.equal(found.cursor, "pointer", name);
    } else {
      assert.deepEqual([found.color, found.cursor, found.underline], [found.text, "auto", "none"], name);
    }
  });
  await removeViews();
  await assertClean();
});

// Markup known from attacks on mail readers and sanitisers.
const vectors = [
  '<img src=x onerror="parent.__xss=1">',
  '<svg onload="parent.__xss=1"><script>parent.__xss=1</script><image href="https://tracker.example/s.png"/></svg>',
  '<svg><a xlink:href="javascript:parent.__xss=1"><text>x</text></a></svg>',
  '<math><mtext><table><mglyph><style><img src=x onerror="parent.__xss=1">',
  '<noscript><p title="</noscript><img src=x onerror=parent.__xss=1>">',
  '<img srcset="https://tracker.example/1.png 1x, https://tracker.example/2.png 2x">',
  '<picture><source srcset="https://tracker.example/a.webp"><img src="https://tracker.example/b.png"></picture>',
  '<div style="background:url(https://tracker.example/bg.png)">a</div>',
  '<p style="background-image: image-set(url(https://tracker.example/i.png) 1x); color: red">a</p>',
  '<p style="color: rgb(1,2,3) url(https://tracker.example/c)">a</p>',
  '<div style="width: expression(parent.__xss=1)">a</div>',
  '<style>@import url(https://tracker.example/x.css); body { background: url(https://tracker.example/b.png) }</style>',
  '<link rel="stylesheet" href="https://tracker.example/s.css"><link rel="prefetch" href="https://tracker.example/p">',
  '<base href="https://evil.example/"><a href="/x">x</a><img src="/i.png">',
  '<meta http-equiv="refresh" content="0;url=https://evil.example/">',
  '<iframe src="https://evil.example/"></iframe><iframe srcdoc="<script>parent.__xss=1</script>"></iframe>',
  '<div><iframe><iframe src="https://evil.example/inner"></iframe></iframe></div>',
  '<object data="https://evil.example/o.swf"></object><embed src="https://evil.example/e.swf">',
  '<a href="jav&#x09;ascript:parent.__xss=1">a</a><a href="&#106;avascript:parent.__xss=1">b</a><a href=" JaVaScRiPt:parent.__xss=1">c</a>',
  '<a href="data:text/html,<script>parent.__xss=1</script>">d</a><a href="vbscript:x">v</a>',
  '<form action="https://evil.example/"><button formaction="javascript:parent.__xss=1">b</button><input type="image" src="https://tracker.example/in.png"></form>',
  '<video poster="https://tracker.example/p.png"><source src="https://tracker.example/v.mp4"></video><audio src="https://tracker.example/a.mp3"></audio>',
  '<table background="https://tracker.example/t.png"><tr><td background="https://tracker.example/td.png">x</td></tr></table>',
  '<body background="https://tracker.example/body.png" onload="parent.__xss=1">b</body>',
  '<details open ontoggle="parent.__xss=1"><summary>s</summary>d</details>',
  '<a href="https://ok.example/" ping="https://tracker.example/ping">ping</a>',
  '<img src="https://tracker.example/pixel.gif" width="1" height="1" loading="eager">',
  '<xmp><img src=x onerror="parent.__xss=1"></xmp><textarea><img src=x onerror="parent.__xss=1"></textarea>',
  '<select><option><img src=x onerror="parent.__xss=1"></option></select>',
  '<!--<img src=x onerror="parent.__xss=1">--><![CDATA[<img src=x onerror=parent.__xss=1>]]>',
  '<p id="__QUIRAVELLE__" name="__QUIRAVELLE__">clobber</p><img name="getElementById">',
  '<marquee onstart="parent.__xss=1">m</marquee><isindex action="javascript:parent.__xss=1">',
  '<object type="image/svg+xml" data="data:image/svg+xml,<svg onload=parent.__xss=1>"></object>',
];

const allowedElements = new Set(
  `a abbr b bdi bdo blockquote br caption center code col colgroup dd del div dl dt em figcaption figure
   h1 h2 h3 h4 h5 h6 hr i ins li ol p pre s small span strong sub sup table tbody td tfoot th thead tr u ul
   img details summary`.split(/\s+/),
);
const allowedAttributes = new Set(
  "style title dir colspan rowspan start class data-href alt width height src referrerpolicy decoding".split(" "),
);

test("attack markup runs no script and fetches nothing", async () => {
  imageRequests = [];
  const found = await view.page.evaluate((vectors) => {
    const problems = [];
    for (const [index, html] of vectors.entries()) {
      const host = document.createElement("div");
      host.className = "test-mail-view";
      document.body.append(host);
      const doc = window.__mailHtml.renderMailHtml(host, html, { remoteImages: false }).querySelector("iframe").contentDocument;
      for (const element of doc.body.querySelectorAll("*")) {
        problems.push({ index, name: element.localName, attributes: element.getAttributeNames() });
      }
    }
    return problems;
  }, vectors);
  for (const { index, name, attributes } of found) {
    assert.ok(allowedElements.has(name), `vector ${index}: element ${name}`);
    for (const attribute of attributes) assert.ok(allowedAttributes.has(attribute), `vector ${index}: ${name}[${attribute}]`);
    assert.notEqual(name, "img", `vector ${index}: an image with images off`);
  }
  // One allowed image afterwards: once it has arrived, anything requested before it has too.
  const sentinel = await renderView(`<img src="${sentinelUrl}">`, { remoteImages: true });
  assert.deepEqual(sentinel.loaded, [1]);
  assert.deepEqual(imageRequests, [sentinelUrl]);
  await expectEvaluate(view.page, () => window.__xss, undefined);
  await expectEvaluate(view.page, () => location.href, "https://quiravelle.test/");
  await removeViews();
  await assertClean();
});

test("huge or broken markup is cut off after a bounded amount of work, or shown as text", async () => {
  const results = await view.page.evaluate(() => {
    const inputs = {
      deep: "<div>".repeat(5000) + "tief",
      tooDeep: "<div>".repeat(200000) + "tief",
      tables: "<table><tr><td>".repeat(100001),
      formatting: Array.from({ length: 20001 }, (_, i) => `<b title="${i}">`).join("") + "fett",
      closedFormatting: '<b title="x">a</b>'.repeat(30000),
      wide: "<p>x</p>".repeat(300000),
      long: "<b>" + "a".repeat(5000000) + "</b>",
      huge: "<p>" + "a".repeat(16000001),
      balanced: "<div><b>x</b><br><img src=x></div>".repeat(20000),
      broken: "\uD800a\uDC00 \u0000 &#0; &#xD800; &#x110000; caf\u00e9 \u00c3\u00a9 <p <a href='x' <b>></td></tr><table><td>z</ p>&amp",
    };
    const out = {};
    for (const [name, html] of Object.entries(inputs)) {
      const report = {};
      const fragment = window.__mailHtml.sanitizedMailHtml(html, { report });
      let nodes = 0;
      const walker = fragment.ownerDocument.createTreeWalker(fragment);
      while (walker.nextNode()) nodes += 1;
      out[name] = { ...report, nodes, text: name === "broken" ? fragment.textContent : fragment.textContent.length };
    }
    return out;
  });
  // The work done is counted in visited nodes: never more than 50,000.
  for (const [name, result] of Object.entries(results)) {
    assert.ok(result.visited <= 50000, `${name}: visited ${result.visited}`);
  }
  const summary = (name) => ({ refused: results[name].refused, truncated: results[name].truncated });
  // Nesting is followed to 100 levels only, so the deep text never arrives.
  assert.deepEqual(summary("deep"), { refused: false, truncated: true });
  assert.ok(results.deep.visited <= 101, `deep: visited ${results.deep.visited}`);
  assert.deepEqual(summary("wide"), { refused: false, truncated: true });
  assert.equal(results.wide.visited, 50000);
  assert.deepEqual(summary("balanced"), { refused: false, truncated: true });
  // Closed again, formatting elements do not add up.
  assert.deepEqual(summary("closedFormatting"), { refused: false, truncated: true });
  // Markup the window's parser would chew on for seconds, or that takes its page down, is not
  // parsed: it stays text.
  for (const name of ["tooDeep", "tables", "formatting", "huge"]) {
    assert.deepEqual(summary(name), { refused: true, truncated: false }, name);
    assert.equal(results[name].visited, 0, name);
    assert.equal(results[name].nodes, 1, name);
  }
  assert.deepEqual(results.long, { remoteImages: false, visited: 2, truncated: false, refused: false, nodes: 2, text: 5000000 });
  assert.deepEqual(summary("broken"), { refused: false, truncated: false });
  assert.match(results.broken.text, /café Ã©/);
  assert.ok(!results.broken.text.includes("\u0000"));
  // The page still answers.
  await expectEvaluate(view.page, () => 1 + 1, 2);
  await assertClean();
});
