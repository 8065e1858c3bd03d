// The few plain-text marks that become the HTML part of a mail, and the reply helpers. This is
// the only road by which typed or generated text turns into markup: everything is escaped
// first, and only the marks below produce elements, so no tag, image or link gets through.
import { escapeHtml } from "./shared.js";

const paragraphStyle = "margin:0 0 1em";
const quoteStyle = "margin:0 0 0 1em;border-left:2px solid #ccc;padding-left:1em";

const fence = /^[ \t]*```/;
const blank = /^[ \t]*$/;
const listItem = /^[ \t]*(?:([-+*•])|(\d+)[.)])[ \t]+(\S.*)$/u;
const heading = /^(#{1,6})[ \t]+(\S.*)$/u;
const quote = /^> ?(.*)$/u;

// Spans of one line, tried in this order at each position; the enclosed text is escaped as it
// is, so marks inside a span stay plain characters.
const spans = [
  [/^(`+)([^`\n]+)\1(?!`)/u, "code", 2],
  [/^\*\*([^\n]+?)\*\*/u, "strong", 1],
  [/^__([^\n]+?)__/u, "strong", 1],
  [/^\*([^*\n]+)\*/u, "em", 1],
  [/^_([^_\n]+)_/u, "em", 1],
];

function inline(line) {
  let out = "";
  let plain = "";
  let rest = line;
  while (rest !== "") {
    const first = rest[0];
    let matched = false;
    if (first === "`" || first === "*" || first === "_") {
      for (const [pattern, tag, group] of spans) {
        const found = pattern.exec(rest);
        if (!found) continue;
        out += escapeHtml(plain) + `<${tag}>${escapeHtml(found[group])}</${tag}>`;
        plain = "";
        rest = rest.slice(found[0].length);
        matched = true;
        break;
      }
      if (!matched && first === "`") {
        // A run of backticks that opens nothing stays literal as a whole.
        const run = /^`+/.exec(rest)[0];
        plain += run;
        rest = rest.slice(run.length);
        matched = true;
      }
    }
    if (!matched) {
      const char = String.fromCodePoint(rest.codePointAt(0));
      plain += char;
      rest = rest.slice(char.length);
    }
  }
  return out + escapeHtml(plain);
}

export function formatMail(text) {
  const lines = String(text ?? "").replace(/\r\n?/g, "\n").split("\n");
  const blocks = [];
  let paragraph = [];
  let list = null;
  let code = null;

  const endParagraph = () => {
    if (!paragraph.length) return;
    blocks.push(`<p style="${paragraphStyle}">${paragraph.map(inline).join("<br>")}</p>`);
    paragraph = [];
  };
  const endList = () => {
    if (!list) return;
    const start = list.kind === "ol" && list.start !== "0" ? ` start="${list.start}"` : "";
    blocks.push(`<${list.kind}${start}>${list.items.map((item) => `<li>${inline(item)}</li>`).join("")}</${list.kind}>`);
    list = null;
  };

  for (const line of lines) {
    if (code) {
      if (fence.test(line)) {
        blocks.push(`<pre>${escapeHtml(code.join("\n"))}</pre>`);
        code = null;
      } else {
        code.push(line);
      }
      continue;
    }
    if (fence.test(line)) {
      endParagraph();
      endList();
      code = [];
      continue;
    }
    if (blank.test(line)) {
      endParagraph();
      endList();
      continue;
    }
    const item = listItem.exec(line);
    if (item) {
      endParagraph();
      const kind = item[1] ? "ul" : "ol";
      if (list && list.kind !== kind) endList();
      // Digits as written, without leading zeros, so long numbers keep their value.
      if (!list) list = { kind, items: [], start: kind === "ol" ? item[2].replace(/^0+(?=\d)/, "") : null };
      list.items.push(item[3]);
      continue;
    }
    endList();
    const title = heading.exec(line);
    if (title) {
      endParagraph();
      const level = title[1].length;
      blocks.push(`<h${level}>${inline(title[2])}</h${level}>`);
      continue;
    }
    const quoted = quote.exec(line);
    if (quoted) {
      endParagraph();
      blocks.push(`<blockquote style="${quoteStyle}">${inline(quoted[1])}</blockquote>`);
      continue;
    }
    paragraph.push(line);
  }
  if (code) blocks.push(`<pre>${escapeHtml(code.join("\n"))}</pre>`);
  endParagraph();
  endList();
  return blocks.join("\n");
}

// The body of an answered message as quoted lines. The line ends that close it start no
// further quoted line; they are cut by hand, as a pattern for them retried every line end of a
// long blank run inside the body.
export function quotedLines(body) {
  const text = String(body ?? "").replace(/\r\n?/g, "\n");
  let end = text.length;
  while (end > 0 && text[end - 1] === "\n") end -= 1;
  return text
    .slice(0, end)
    .split("\n")
    .map((line) => "> " + line)
    .join("\n");
}

const namePlaceholder =
  /\[(?:ihr name|ihr vollständiger name|dein name|dein vollständiger name|your name|your full name|vorname nachname)\](?=(?:\*\*|__)?\s*$)/iu;

// Fills a trailing name placeholder of a suggested reply with the sender's name.
export function personalizeReply(text, name) {
  const value = String(text ?? "");
  const filled = String(name ?? "").trim();
  if (!filled) return value;
  return value.replace(namePlaceholder, () => filled);
}
