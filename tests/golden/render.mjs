// The golden net's text form of one command's recording: its request and answer line, each
// exchange as client (C:) and server (S:) lines, each changed file of the data directory.
// Bytes are kept exactly: CR, tab, backslash and bytes that are no UTF-8 are written as
// escapes, and a piece that ends without a line end is marked so.

// The bytes as text with the escapes above; line ends (LF) stay.
export function escapeBytes(bytes) {
  let out = "";
  let i = 0;
  while (i < bytes.length) {
    const b = bytes[i];
    if (b === 0x5c) out += "\\\\";
    else if (b === 0x0d) out += "\\r";
    else if (b === 0x09) out += "\\t";
    else if (b === 0x0a || (b >= 0x20 && b < 0x7f)) out += String.fromCharCode(b);
    else {
      const length = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xc2 && b <= 0xdf ? 2 : 0;
      const piece = length && i + length <= bytes.length ? bytes.subarray(i, i + length) : null;
      const text = piece && piece.slice(1).every((c) => (c & 0xc0) === 0x80) ? piece.toString("utf8") : null;
      if (text && !text.includes("\ufffd") && [...text].length === 1 && !/[\u0080-\u009f\u2028\u2029]/.test(text)) {
        out += text;
        i += length;
        continue;
      }
      out += "\\x" + b.toString(16).padStart(2, "0");
    }
    i += 1;
  }
  return out;
}

// Lines of a text with `prefix`; the last one is marked when the text has no line end there.
function prefixed(text, prefix) {
  const lines = text.split("\n");
  const ended = lines[lines.length - 1] === "";
  if (ended) lines.pop();
  return lines.map((line, i) => prefix + line + (!ended && i === lines.length - 1 ? " «no line end»" : ""));
}

// Compact JSON text as indented lines, without parsing it (the key order and every number's
// text stay as written); null when the text holds white space between tokens or is no JSON
// object or array, so that nothing of it is lost to the layout.
export function indentJson(text) {
  if (!/^[[{]/.test(text)) return null;
  const lines = [];
  let line = "";
  let depth = 0;
  let inString = false;
  const pad = () => "  ".repeat(depth);
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (inString) {
      line += c;
      if (c === "\\") line += text[++i] ?? "";
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') {
      inString = true;
      line += c;
    } else if (c === "{" || c === "[") {
      const close = c === "{" ? "}" : "]";
      if (text[i + 1] === close) {
        line += c + close;
        i += 1;
        continue;
      }
      line += c;
      lines.push(line);
      depth += 1;
      line = pad();
    } else if (c === "}" || c === "]") {
      lines.push(line);
      depth -= 1;
      line = pad() + c;
    } else if (c === ",") {
      line += c;
      lines.push(line);
      line = pad();
    } else if (/\s/.test(c)) {
      return null;
    } else {
      line += c;
    }
  }
  if (inString || depth !== 0) return null;
  lines.push(line);
  return lines;
}

function textLines(text, prefix) {
  const indented = indentJson(text);
  return indented ? indented.map((line) => prefix + line) : prefixed(escapeBytes(Buffer.from(text, "utf8")), prefix + "| ");
}

// A sealed envelope's random members, by size only.
function envelope(text) {
  return text.replace(/"(salt|nonce|ciphertext)":"([^"]*)"/g, (_, name, value) => `"${name}":"<${value.length} chars>"`);
}

function fileLines(file) {
  if (file.change === "removed") return [`--- file ${file.path} removed`];
  const head = `--- file ${file.path} ${file.change} ${file.mode ?? ""}`;
  if (file.rows !== undefined) {
    const lines = [head + " (store rows)"];
    for (const [table, rows] of Object.entries(file.rows)) {
      if (!Array.isArray(rows)) {
        lines.push(`  ${table} ${JSON.stringify(rows)}`);
        continue;
      }
      for (const row of rows) lines.push(`  ${table} ${JSON.stringify(row)}`);
    }
    return lines;
  }
  if (file.plain !== undefined) {
    return [head + " (vault)", "  envelope " + envelope(file.text ?? ""), ...textLines(file.plain, "  ")];
  }
  if (file.text !== undefined) {
    if (/"ciphertext":"/.test(file.text)) return [head + " (sealed)", "  envelope " + envelope(file.text)];
    return [head + ` ${file.size} bytes`, ...textLines(file.text, "  ")];
  }
  // Binary files here are sealed under keys of the vault: only their size says anything.
  return [head + ` binary ${file.size} bytes`];
}

function exchangeLines(exchange) {
  const lines = [`--- ${exchange.kind}`];
  for (const event of exchange.events) {
    lines.push(...prefixed(escapeBytes(Buffer.from(event.bytes, "base64")), event.sent ? "C: " : "S: "));
  }
  return lines;
}

// One section: {head: lines, exchanges: [lines], files: [lines]}; mask.mjs orders and joins.
export function render({ title, sent, answer }, golden) {
  const head = [`=== ${title}`];
  if (sent !== undefined) head.push(`> ${sent}`);
  if (answer !== undefined) {
    // The host's line without its id, which only counts requests.
    const line = answer.line !== undefined ? answer.line.replace(/^\{"id":\d+,/, "{") : JSON.stringify(answer);
    const indented = indentJson(line);
    if (indented) head.push(...indented.map((piece) => "< " + piece));
    else head.push(`< ${escapeBytes(Buffer.from(line, "utf8"))}`);
  }
  return {
    head,
    exchanges: golden.exchanges.map(exchangeLines),
    files: golden.files.map(fileLines),
  };
}
