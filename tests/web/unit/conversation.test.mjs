// Splitting a body into its own text and the quoted history, and the conversation heading.
import assert from "node:assert/strict";
import { test } from "node:test";

import { conversationHeading, quotedHistory, splitQuotedText } from "../../../dist/conversation.js";

const lines = (...parts) => parts.join("\n");

test("splitQuotedText finds reply, forwarding and mail-client headers and leaves the rest alone", () => {
  const cases = [
    {
      name: "German reply header after own text",
      body: lines("Danke, passt.", "", "Am 3. März 2025 um 10:00 schrieb Bob <bob@example.test>:", "> Hallo", "> Termin?"),
      text: "Danke, passt.",
      quoted: lines("Am 3. März 2025 um 10:00 schrieb Bob <bob@example.test>:", "> Hallo", "> Termin?"),
    },
    {
      name: "English reply header wrapped over two lines",
      body: lines("Sure.", "On Mon, 3 Mar 2025 at 10:00, Bob", "<bob@example.test> wrote:", "", "> Hi"),
      text: "Sure.",
      quoted: lines("On Mon, 3 Mar 2025 at 10:00, Bob", "<bob@example.test> wrote:", "", "> Hi"),
    },
    {
      name: "the very first line never starts the history",
      body: lines("Am Montag schrieb Bob:", "> Hallo"),
      text: lines("Am Montag schrieb Bob:", "> Hallo"),
      quoted: "",
    },
    {
      name: "a reply header without quoted lines after it is text",
      body: lines("Hier", "Am Montag schrieb Bob:", "kein Zitat", "", "", "", "", "", "", ""),
      text: lines("Hier", "Am Montag schrieb Bob:", "kein Zitat", "", "", "", "", "", "", ""),
      quoted: "",
    },
    {
      name: "a quoted reply header answered below is not the history",
      body: lines("Oben", "> Am Montag schrieb Bob:", "> > alt", "Meine Antwort darunter"),
      text: lines("Oben", "> Am Montag schrieb Bob:", "> > alt", "Meine Antwort darunter"),
      quoted: "",
    },
    {
      name: "a reply header whose quote is answered inline is skipped",
      body: lines("Oben", "Am Montag schrieb Bob:", "> Frage?", "Antwort.", "> Noch eine?"),
      text: lines("Oben", "Am Montag schrieb Bob:", "> Frage?", "Antwort.", "> Noch eine?"),
      quoted: "",
    },
    {
      name: "forwarding header framed by hyphens, CR LF line ends",
      body: "Zur Info\r\n\r\n---------- Forwarded message ---------\r\nFrom: x\r\n",
      text: "Zur Info",
      quoted: lines("---------- Forwarded message ---------", "From: x", ""),
    },
    {
      name: "German forwarding header with one hyphen is no header",
      body: lines("Zur Info", "- Weitergeleitete Nachricht -", "Text"),
      text: lines("Zur Info", "- Weitergeleitete Nachricht -", "Text"),
      quoted: "",
    },
    {
      name: "a separator of five hyphens goes with a mail-client header",
      body: lines("Gruß Alice", "-----", "Von: Bob <bob@example.test>", "Gesendet: Montag", "An: Alice", "Betreff: Plan", "", "alt"),
      text: "Gruß Alice",
      quoted: lines("-----", "Von: Bob <bob@example.test>", "Gesendet: Montag", "An: Alice", "Betreff: Plan", "", "alt"),
    },
    {
      name: "bold Outlook header lines",
      body: lines("Ok", "**From:** Bob", "**Sent:** Monday", "**To:** Alice", "**Subject:** Plan", "alt"),
      text: "Ok",
      quoted: lines("**From:** Bob", "**Sent:** Monday", "**To:** Alice", "**Subject:** Plan", "alt"),
    },
    {
      name: "a From line without subject line is text",
      body: lines("Ok", "From: Bob", "Sent: Monday", "To: Alice", "weiter"),
      text: lines("Ok", "From: Bob", "Sent: Monday", "To: Alice", "weiter"),
      quoted: "",
    },
    {
      name: "only blank lines before a header: the next candidate decides",
      body: lines("", "-----Original Message-----", "Von: Bob", "x"),
      text: lines("", "-----Original Message-----", "Von: Bob", "x"),
      quoted: "",
    },
    { name: "empty body", body: "", text: "", quoted: "" },
    { name: "no body at all", body: undefined, text: "", quoted: "" },
  ];
  for (const { name, body, text, quoted } of cases) {
    assert.deepEqual(splitQuotedText(body), { text, quoted }, name);
  }
});

test("the quoted history is folded and escaped; nothing for blank history", () => {
  assert.equal(quotedHistory(""), "");
  assert.equal(quotedHistory("  \n "), "");
  const markup = quotedHistory('> <img src=x onerror="alert(1)">');
  assert.match(markup, /<summary>Zitierten Verlauf anzeigen<\/summary>/);
  assert.ok(markup.includes("&gt; &lt;img src=x onerror=&quot;alert(1)&quot;&gt;"));
  assert.ok(!markup.includes("<img"));
});

test("the conversation heading counts further mails", () => {
  const cases = [
    [{ loading: true, rows: null }, "Verlauf wird verknüpft …"],
    [{ loading: false, rows: null }, "Verlauf anzeigen"],
    [{ loading: false, rows: [] }, "Verlauf anzeigen"],
    [{ loading: false, rows: [{}], partial: false }, "Verlauf (1 weitere Mail)"],
    [{ loading: false, rows: [{}, {}], partial: false }, "Verlauf (2 weitere Mails)"],
    [{ loading: false, rows: [{}], partial: true }, "Verlauf (1+ weitere Mail)"],
  ];
  for (const [state, expected] of cases) assert.equal(conversationHeading(state), expected);
});
