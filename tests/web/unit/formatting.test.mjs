// The plain-text marks of a mail and how they become its HTML part.
import assert from "node:assert/strict";
import { test } from "node:test";

import { formatMail, personalizeReply } from "../../../dist/formatting.js";

const p = (inner) => `<p style="margin:0 0 1em">${inner}</p>`;
const quote = (inner) => `<blockquote style="margin:0 0 0 1em;border-left:2px solid #ccc;padding-left:1em">${inner}</blockquote>`;

test("formatMail turns the block marks into elements", () => {
  const cases = [
    ["", ""],
    ["Hallo", p("Hallo")],
    ["eins\nzwei\r\ndrei\rvier", p("eins<br>zwei<br>drei<br>vier")],
    ["eins\n\nzwei", [p("eins"), p("zwei")].join("\n")],
    ["eins\n  \t\nzwei", [p("eins"), p("zwei")].join("\n")],
    // Lists: one list per kind, `start` from the first number unless it is 0.
    ["1) a\n2) b", '<ol start="1"><li>a</li><li>b</li></ol>'],
    ["0. a\n1. b", "<ol><li>a</li><li>b</li></ol>"],
    ["3. c\n9) d", '<ol start="3"><li>c</li><li>d</li></ol>'],
    ["007. x", '<ol start="7"><li>x</li></ol>'],
    ["12345678901234567890. x", '<ol start="12345678901234567890"><li>x</li></ol>'],
    ["- a\n+ b\n  * c\n• d", "<ul><li>a</li><li>b</li><li>c</li><li>d</li></ul>"],
    ["- a\n1. b\n- c", ["<ul><li>a</li></ul>", '<ol start="1"><li>b</li></ol>', "<ul><li>c</li></ul>"].join("\n")],
    ["- a\n\n- b", ["<ul><li>a</li></ul>", "<ul><li>b</li></ul>"].join("\n")],
    ["Text\n- a\nweiter", [p("Text"), "<ul><li>a</li></ul>", p("weiter")].join("\n")],
    // Not list items: no blank after the mark, nothing after it.
    ["-a\n1.5 Liter\n- ", p("-a<br>1.5 Liter<br>- ")],
    // Headings of one to six marks; seven marks or no blank stay text.
    ["# Titel\n###### Klein\n####### Zu tief\n#ohne", ["<h1>Titel</h1>", "<h6>Klein</h6>", p("####### Zu tief<br>#ohne")].join("\n")],
    // Every quoted line is a block of its own, with or without a blank after ">".
    ["> eins\n>zwei", [quote("eins"), quote("zwei")].join("\n")],
    ["Vorher\n> Zitat\nNachher", [p("Vorher"), quote("Zitat"), p("Nachher")].join("\n")],
    [">", quote("")],
    // Code blocks keep their lines verbatim; an open block is closed at the end.
    ["```\n**nicht fett**\n  <b>\n```\nnach", ["<pre>**nicht fett**\n  &lt;b&gt;</pre>", p("nach")].join("\n")],
    ["Text\n  ```js\n- a\n\n# b", [p("Text"), "<pre>- a\n\n# b</pre>"].join("\n")],
  ];
  for (const [input, expected] of cases) assert.equal(formatMail(input), expected, JSON.stringify(input));
});

test("formatMail marks spans inside a line and formats nothing twice", () => {
  const cases = [
    ["**fett** und __auch__", "<strong>fett</strong> und <strong>auch</strong>"],
    ["*schräg* und _auch_", "<em>schräg</em> und <em>auch</em>"],
    ["**a *b* c**", "<strong>a *b* c</strong>"],
    ["__a _b_ c__", "<strong>a _b_ c</strong>"],
    ["`a*b*c` und ``x`y``", "<code>a*b*c</code> und ``x`y``"],
    ["``code``", "<code>code</code>"],
    ["`` offen", "`` offen"],
    ["**offen", "**offen"],
    ["a * b * c", "a <em> b </em> c"],
    ["snake_case_name", "snake<em>case</em>name"],
    ["**<i>x</i>**", "<strong>&lt;i&gt;x&lt;/i&gt;</strong>"],
  ];
  for (const [input, expected] of cases) assert.equal(formatMail(input), p(expected), input);
  assert.equal(formatMail("- **a** `b`"), "<ul><li><strong>a</strong> <code>b</code></li></ul>");
  assert.equal(formatMail("## *x*"), "<h2><em>x</em></h2>");
  assert.equal(formatMail("> **x**"), quote("<strong>x</strong>"));
  // A span never reaches over a line end.
  assert.equal(formatMail("**a\nb**"), p("**a<br>b**"));
});

test("formatMail lets no markup through", () => {
  const hostile = [
    '<script>alert(1)</script>',
    '<img src=x onerror="alert(1)">',
    "[Link](javascript:alert(1)) ![Bild](https://example.test/x.png) <https://example.test>",
    '"quoted" & \'single\'',
  ].join("\n");
  const html = formatMail(hostile);
  assert.equal(
    html,
    p(
      "&lt;script&gt;alert(1)&lt;/script&gt;<br>" +
        "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;<br>" +
        "[Link](javascript:alert(1)) ![Bild](https://example.test/x.png) &lt;https://example.test&gt;<br>" +
        "&quot;quoted&quot; &amp; &#39;single&#39;",
    ),
  );
  for (const input of ["# <script>x</script>", "- <script>x</script>", "> <script>x</script>", "`<script>`", "**<script>**"]) {
    assert.ok(!formatMail(input).includes("<script"), input);
  }
});

test("personalizeReply fills a trailing name placeholder only", () => {
  const cases = [
    ["Viele Grüße\n[Ihr Name]", "Alice Beispiel", "Viele Grüße\nAlice Beispiel"],
    ["Grüße\n**[DEIN VOLLSTÄNDIGER NAME]**  \n", " Alice ", "Grüße\n**Alice**  \n"],
    ["Best\n__[your full name]__", "Alice", "Best\n__Alice__"],
    ["Gruß [Vorname Nachname]", "Alice", "Gruß Alice"],
    ["[Ihr Name] schreibt weiter", "Alice", "[Ihr Name] schreibt weiter"],
    ["Gruß [Ihr Titel]", "Alice", "Gruß [Ihr Titel]"],
    ["Gruß [Ihr Name]", "   ", "Gruß [Ihr Name]"],
    ["Gruß [Your name]", undefined, "Gruß [Your name]"],
    ["Gruß [Ihr Name]", "$& $1", "Gruß $& $1"],
  ];
  for (const [input, name, expected] of cases) assert.equal(personalizeReply(input, name), expected, input);
});
