// What differs from run to run, replaced by stable placeholders: temporary paths, ports and
// the machine's name by fixed names; UUIDs, MIME boundaries, made-up message ids, digests and
// every time stamp near the run's start by numbered ones. One value gets one number within a
// run (first seen, first numbered), so equal values stay equal and different ones different.

const DAY = 86400000;
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const month = `(?:${MONTHS.join("|")})`;
const weekday = "(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun)";

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Each rule: a pattern whose match is a value of `kind`, masked where `when` holds (always
// without one). Time stamps are masked without a number: whether two of them fall in the same
// millisecond or second is the run's timing, not the program's.
function rules(started) {
  const near = (ms) => Number.isFinite(ms) && Math.abs(ms - started) < 3 * DAY;
  const iso = (text) => near(Date.parse(text.replace(" ", "T")));
  return [
    // Dovecot's guess whether a folder got mail since it was last selected goes by file times.
    {
      kind: null,
      pattern: /^(S: \* (?:LIST|LSUB) \()([^)]*)\)/gm,
      fixed: (_, head, flags) => head + flags.split(" ").filter((flag) => !/^\\\\(?:Un)?Marked$/.test(flag)).join(" ") + ")",
    },
    // Dovecot reports how long each command took.
    { kind: null, pattern: /\(\d+\.\d+ \+ \d+\.\d+(?: \+ \d+\.\d+)* secs\)/g, fixed: "(<secs>)" },
    {
      kind: "uuid",
      pattern: /(?<![0-9a-f])[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(?![0-9a-f])/gi,
    },
    { kind: "digest", pattern: /(?<![0-9a-f])[0-9a-f]{64}(?![0-9a-f])/g },
    // The knowledge service's analysis ids.
    { kind: "analysis", pattern: /\bma_[0-9a-f]{32}\b/g },
    {
      kind: "time", unnumbered: true,
      pattern: /\b\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?(?:Z|[+-]\d{2}:?\d{2})?/g,
      when: iso,
    },
    {
      kind: "time", unnumbered: true,
      pattern: new RegExp(`\\b(?:${weekday}, )?\\d{1,2} ${month} \\d{4} \\d{2}:\\d{2}(?::\\d{2})? (?:[+-]\\d{4}|GMT|UTC)(?: \\([A-Z]+\\))?`, "g"),
      when: (text) => near(Date.parse(text)),
    },
    {
      kind: "time", unnumbered: true,
      pattern: new RegExp(`\\b\\d{1,2}-${month}-\\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4}`, "g"),
      when: (text) => near(Date.parse(text.replace(/-/g, " ").replace(/ ([+-])(\d{4})$/, " $1$2").replace(/^(\d+) (\w+) (\d+)/, "$1 $2 $3"))),
    },
    {
      kind: "time", unnumbered: true,
      pattern: /\b\d{8}T\d{6}Z?\b/g,
      when: (text) =>
        near(Date.parse(`${text.slice(0, 4)}-${text.slice(4, 6)}-${text.slice(6, 8)}T${text.slice(9, 11)}:${text.slice(11, 13)}:${text.slice(13, 15)}Z`)),
    },
    { kind: "date", unnumbered: true, pattern: /\b\d{4}-\d{2}-\d{2}\b/g, when: (text) => near(Date.parse(text + "T12:00:00Z")) },
    {
      kind: "date", unnumbered: true,
      pattern: /\b\d{1,2}\.\d{1,2}\.\d{4}\b/g,
      when: (text) => {
        const [d, m, y] = text.split(".").map(Number);
        return near(Date.UTC(y, m - 1, d, 12));
      },
    },
    { kind: "ms", unnumbered: true, pattern: /(?<![\d.])1\d{12}(?![\d])/g, when: (text) => near(Number(text)) },
    { kind: "s", pattern: /(?<![\d.])1\d{9}(?![\d])/g, when: (text) => near(Number(text) * 1000) },
  ];
}

// Values found by context and then masked wherever they occur.
function tokens(text) {
  const found = [];
  // The SMTP peer greets with the machine's name.
  for (const match of text.matchAll(/^S: 220 ([A-Za-z0-9.-]+) Python SMTP/gm)) found.push(["server-name", match[1]]);
  for (const match of text.matchAll(/boundary=(?:\\"|")?([A-Za-z0-9'()+_,.\/:=?-]{8,})/gi)) found.push(["boundary", match[1]]);
  for (const match of text.matchAll(new RegExp(`"(?:${SECRET_MEMBERS.join("|")})":"([^"]+)"`, "g"))) found.push(["key", match[1]]);
  // The account server's session cookie.
  for (const match of text.matchAll(/tavolind_session=([^;\s"\\]+)/g)) found.push(["session", match[1]]);
  // Message ids the core or a server made up (the seeded ones start with "golden").
  for (const match of text.matchAll(/<([A-Za-z0-9._%+=-]{12,})@([A-Za-z0-9.-]+)>/g)) {
    if (!match[1].startsWith("golden")) found.push(["message-id", match[1]]);
  }
  return found;
}

class Numbering {
  constructor() {
    this.kinds = new Map();
  }

  name(kind, value) {
    if (!this.kinds.has(kind)) this.kinds.set(kind, new Map());
    const values = this.kinds.get(kind);
    if (!values.has(value)) values.set(value, values.size + 1);
    return `<${kind}-${values.get(value)}>`;
  }
}

// A MIME part in base64 (a calendar reply, say) hides its time stamps from the rules: the part
// is decoded, its time stamps masked and the result encoded again in lines of the same width.
// A part without such a stamp, or one that is no UTF-8 text, stays as it was.
const BASE64_PART =
  /(Content-Transfer-Encoding: base64\\r\n(?:[CS]: [^\n]*\n)*?([CS]: )\\r\n)((?:[CS]: [A-Za-z0-9+/=]+\\r\n)+)/g;

function maskEncoded(text, context) {
  return text.replace(BASE64_PART, (whole, head, prefix, body) => {
    const lines = body.split("\n").filter(Boolean).map((line) => line.slice(prefix.length, -2));
    const bytes = Buffer.from(lines.join(""), "base64");
    const decoded = bytes.toString("utf8");
    if (!Buffer.from(decoded, "utf8").equals(bytes)) return whole;
    let masked = decoded;
    for (const rule of context.rules) {
      if (!rule.unnumbered) continue;
      masked = masked.replace(rule.pattern, (match) => (rule.when && !rule.when(match) ? match : `<${rule.kind}>`));
    }
    if (masked === decoded) return whole;
    const width = lines[0].length;
    const encoded = Buffer.from(masked, "utf8").toString("base64");
    let out = head;
    for (let i = 0; i < encoded.length; i += width) out += `${prefix}${encoded.slice(i, i + width)}\\r\n`;
    return out;
  });
}

// `numbering` null: every value of a kind gets the same name (for ordering only).
function maskText(text, context, numbering) {
  let out = maskEncoded(text, context);
  for (const [value, name] of context.fixed) out = out.split(value).join(name);
  for (const [kind, value] of tokens(out)) {
    out = out.replace(alone(value), numbering ? numbering.name(kind, value) : `<${kind}>`);
  }
  for (const rule of context.rules) {
    out = out.replace(rule.pattern, (match, ...groups) => {
      if (typeof rule.fixed === "function") return rule.fixed(match, ...groups);
      if (rule.fixed) return rule.fixed;
      if (rule.when && !rule.when(match)) return match;
      return numbering && !rule.unnumbered ? numbering.name(rule.kind, match) : `<${rule.kind}>`;
    });
  }
  for (const [pattern, name] of context.words) out = out.replace(pattern, name);
  return out;
}

// Secrets the core makes up, by the member that holds them.
const SECRET_MEMBERS = ["mail_cache_key", "search_key"];

// sections: [{head, exchanges, files}] of render.mjs. Exchanges of one command are ordered by
// their masked text: the order connections opened in may depend on timing, their bytes do not.
const alone = (text) => new RegExp(`(?<![\\w.])${escapeRegExp(String(text))}(?![\\w])`, "g");

// `known`: [text, name] replaced wherever they occur (paths); `words`: [text, name] replaced
// where they stand alone (ports, addresses).
export function mask(sections, { started, known, words }) {
  const context = {
    fixed: known.filter(([value]) => value).sort((a, b) => b[0].length - a[0].length),
    rules: rules(started),
    words: words.map(([text, name]) => [alone(text), name]),
  };
  const lines = [];
  for (const section of sections) {
    lines.push(...section.head);
    const exchanges = section.exchanges
      .map((exchange) => ({ exchange, key: maskText(exchange.join("\n"), context, null) }))
      .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
    for (const { exchange } of exchanges) lines.push(...exchange);
    const files = section.files
      .map((file) => ({ file, key: maskText(file[0], context, null) }))
      .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
    for (const { file } of files) lines.push(...file);
    lines.push("");
  }
  return maskText(lines.join("\n"), context, new Numbering());
}
