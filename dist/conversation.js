// The reader's conversation section and the split of a body into its own text and the quoted
// history. Everything from a mail is inserted as text.
import { escapeHtml } from "./shared.js";

// ---------------------------------------------------------------------------------------
// Quoted history

const quoteMarkers = /^(?:\s*>)+\s*/;
const forwardHeader = /^-{2,}\s*(?:original message|ursprüngliche nachricht|weitergeleitete nachricht|forwarded message)\s*-{2,}$/i;
const clientFrom = /^(?:von|from):\s*\S/i;
const clientDate = /^(?:gesendet|sent|datum|date):\s*\S/i;
const clientTo = /^(?:an|to):\s*\S/i;
const clientSubject = /^(?:betreff|subject):\s*\S/i;
const separator = /^\s*[_=-]{5,}\s*$/;

function headerView(line) {
  return line.replace(quoteMarkers, "").replaceAll("**", "").replaceAll("__", "").trim();
}

const isQuoted = (line) => /^\s*>/.test(line);
const isBlank = (line) => line.trim() === "";

// "Am ... schrieb ...:" in the joined lines. The first "schrieb" decides, as any later one has
// less text after it; one pattern for all of it tried every "schrieb" against the rest.
const germanStart = /^am /i;
const germanVerb = /schrieb/gi;

function isGermanReplyHeader(joined) {
  if (!germanStart.test(joined)) return false;
  germanVerb.lastIndex = 3;
  const verb = germanVerb.exec(joined);
  return verb !== null && joined.includes(":", verb.index + verb[0].length);
}

export function splitQuotedText(body) {
  const source = String(body ?? "").replace(/\r\n?/g, "\n");
  const lines = source.split("\n");
  const views = lines.map(headerView);
  const count = lines.length;
  // inTail[i]: line i and every line after it are blank or quoted.
  const inTail = new Array(count + 1).fill(true);
  for (let i = count - 1; i >= 0; i -= 1) inTail[i] = inTail[i + 1] && (isBlank(lines[i]) || isQuoted(lines[i]));

  const replyHeader = (i) => {
    const joined = views.slice(i, i + 4).join(" ");
    if (!isGermanReplyHeader(joined) && !/^on .*wrote:/is.test(joined)) return false;
    return lines.slice(i + 1, i + 8).some((line) => line.trimStart().startsWith(">"));
  };
  const clientHeader = (i) => {
    if (!clientFrom.test(views[i])) return false;
    const next = views.slice(i + 1, i + 17);
    return next.some((v) => clientDate.test(v)) && next.some((v) => clientTo.test(v)) && next.some((v) => clientSubject.test(v));
  };

  for (let i = 1; i < count; i += 1) {
    const reply = replyHeader(i);
    if (!reply && !forwardHeader.test(views[i]) && !clientHeader(i)) continue;
    if (isQuoted(lines[i]) && !inTail[i]) continue;
    if (reply) {
      let quoted = i + 1;
      while (quoted < count && !isQuoted(lines[quoted])) quoted += 1;
      if (quoted < count && !inTail[quoted]) continue;
    }
    const start = separator.test(lines[i - 1]) ? i - 1 : i;
    const before = lines.slice(0, start);
    if (!before.some((line) => !isBlank(line))) continue;
    // trimEnd drops exactly what \s matches, without retrying each blank of a long run.
    return { text: before.join("\n").trimEnd(), quoted: lines.slice(start).join("\n") };
  }
  return { text: source, quoted: "" };
}

export function quotedHistory(quoted) {
  const text = String(quoted ?? "");
  if (text.trim() === "") return "";
  return `<details class="quoted-history"><summary>Zitierten Verlauf anzeigen</summary><pre class="quoted-text">${escapeHtml(text)}</pre></details>`;
}

// ---------------------------------------------------------------------------------------
// Conversation section

const states = new WeakMap();

function freshState(open = false) {
  return { rows: null, loading: false, error: "", partial: false, open, bodies: new Map(), expanded: new Set(), draw: null };
}

function stateOf(message) {
  if (!states.has(message)) states.set(message, freshState());
  return states.get(message);
}

export function refreshConversation(message) {
  if (message && typeof message === "object") states.set(message, freshState(true));
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(label, onClick) {
  const node = element("button", "button quiet small", label);
  node.type = "button";
  node.addEventListener("click", onClick);
  return node;
}

function failureText(failure) {
  const message = typeof failure === "string" ? failure : failure?.message;
  return typeof message === "string" && message ? message : "Die Aktion konnte nicht abgeschlossen werden.";
}

function addresses(list) {
  return (Array.isArray(list) ? list : [])
    .filter((entry) => entry && typeof entry === "object")
    .map((entry) => String(entry.address ?? ""))
    .filter(Boolean)
    .join(", ");
}

function dateTime(value) {
  const date = new Date(String(value ?? ""));
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleString("de-DE", { dateStyle: "medium", timeStyle: "short" });
}

export function conversationHeading(state) {
  if (state.loading) return "Verlauf wird verknüpft …";
  if (!Array.isArray(state.rows) || !state.rows.length) return "Verlauf anzeigen";
  const count = state.rows.length;
  return `Verlauf (${count}${state.partial ? "+" : ""} weitere ${count === 1 ? "Mail" : "Mails"})`;
}

function senderLabel(row, ownAddress) {
  const from = row?.from && typeof row.from === "object" ? row.from : {};
  const address = String(from.address ?? "").trim();
  if (address && ownAddress && address.toLowerCase() === ownAddress.toLowerCase()) return "Du";
  return String(from.name ?? "").trim() || address || "Unbekannter Absender";
}

async function search(state, message, provider) {
  state.loading = true;
  state.error = "";
  state.draw?.();
  try {
    const folder = typeof message.folder === "string" && message.folder ? message.folder : "INBOX";
    const id = typeof message.sourceId === "string" && message.sourceId ? message.sourceId : message.id;
    const answer = await provider.thread(folder, id);
    if (states.get(message) !== state) return;
    state.rows = Array.isArray(answer?.messages) ? answer.messages.filter((row) => row && typeof row === "object") : [];
    state.partial = answer?.partial === true;
  } catch (failure) {
    if (states.get(message) !== state) return;
    state.rows = null;
    state.error = failureText(failure);
  } finally {
    if (states.get(message) === state) {
      state.loading = false;
      state.draw?.();
    }
  }
}

function entryBody(state, row, provider, open) {
  const body = element("div", "conversation-body");
  const folder = String(row.folder ?? "INBOX");
  const key = JSON.stringify([folder, row.id]);
  const show = () => {
    body.replaceChildren(element("p", "conversation-status", "Nachricht wird geladen …"));
    if (!state.bodies.has(key)) state.bodies.set(key, Promise.resolve().then(() => provider.get(folder, row.id)));
    const promise = state.bodies.get(key);
    promise.then(
      (full) => {
        if (!body.isConnected) return;
        const { text, quoted } = splitQuotedText(full?.body);
        const from = full?.from && typeof full.from === "object" ? [full.from] : [];
        const opener = button("Als Mail öffnen", async () => {
          opener.disabled = true;
          try {
            await open(row);
          } catch (failure) {
            body.append(element("p", "form-error", failureText(failure)));
          } finally {
            opener.disabled = false;
          }
        });
        const history = quotedHistory(quoted);
        const parts = [
          element("p", "conversation-meta", "Von: " + addresses(from)),
          element("p", "conversation-meta", "An: " + addresses(full?.to)),
          element("div", "conversation-text", text.trim() ? text : "Kein darstellbarer Mailtext."),
        ];
        body.replaceChildren(...parts);
        if (history) body.insertAdjacentHTML("beforeend", history);
        body.append(opener);
      },
      (failure) => {
        if (state.bodies.get(key) === promise) state.bodies.delete(key);
        if (!body.isConnected) return;
        body.replaceChildren(element("p", "form-error", failureText(failure)), button("Erneut versuchen", show));
      },
    );
  };
  return { body, show };
}

// Searches again when the last search of this message's conversation failed (the server is
// back): the section drawn for it then shows the answer instead of the stale failure.
export function retryFailedConversation(message) {
  const current = message && typeof message === "object" ? states.get(message) : null;
  if (current?.error && typeof current.retry === "function") current.retry();
}

export function bindConversation({ host, message, provider, open = async () => {} }) {
  if (!host || !message || typeof message !== "object") return;
  const state = stateOf(message);
  const section = element("details", "conversation");
  section.open = state.open;
  const summary = element("summary", "conversation-heading");
  const content = element("div", "conversation-content");
  section.append(summary, content);
  section.addEventListener("toggle", () => {
    state.open = section.open;
  });
  host.append(section);
  const ownAddress = String(provider?.account?.email ?? "");

  const retry = () => {
    const fresh = freshState(section.open);
    fresh.draw = draw;
    fresh.retry = retry;
    states.set(message, fresh);
    search(fresh, message, provider);
  };
  // Only the section drawn last for this message's current state draws.
  const draw = () => {
    const s = states.get(message);
    if (!s || s.draw !== draw) return;
    summary.textContent = conversationHeading(s);
    if (s.loading) {
      content.replaceChildren(element("p", "conversation-status", "Zugehörige Nachrichten werden gesucht …"));
      return;
    }
    if (s.error) {
      content.replaceChildren(element("p", "form-error", s.error), button("Erneut versuchen", retry));
      return;
    }
    if (!Array.isArray(s.rows)) {
      content.replaceChildren();
      return;
    }
    const parts = [];
    if (s.partial) {
      parts.push(
        element("p", "conversation-note", "Ein Teil des Verlaufs konnte nicht geladen werden. Einige Nachrichten können fehlen."),
        button("Erneut laden", retry),
      );
    }
    if (!s.rows.length) parts.push(element("p", "conversation-status", "Keine weiteren zugehörigen Mails gefunden."));
    s.rows.forEach((row, index) => {
      const entry = element("details", "conversation-entry");
      const head = element("summary", "conversation-entry-head");
      head.append(element("strong", "conversation-sender", senderLabel(row, ownAddress)));
      if (row.read !== true) head.append(element("span", "badge", "Ungelesen"));
      head.append(
        element("span", "conversation-date", dateTime(row.date)),
        element("span", "conversation-subject", String(row.subject ?? "") || "(Ohne Betreff)"),
        element("span", "conversation-folder", String(row.folder ?? "")),
      );
      const { body, show } = entryBody(s, row, provider, open);
      entry.append(head, body);
      entry.open = s.expanded.has(index);
      entry.addEventListener("toggle", () => {
        if (entry.open) {
          s.expanded.add(index);
          show();
        } else {
          s.expanded.delete(index);
        }
      });
      parts.push(entry);
      if (entry.open) queueMicrotask(show);
    });
    content.replaceChildren(...parts);
  };
  state.draw = draw;
  state.retry = retry;
  draw();
  if (state.rows === null && !state.error && !state.loading) search(state, message, provider);
}
