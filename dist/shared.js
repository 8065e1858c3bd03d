// Text helpers shared by the mail screens. Every value that goes into markup passes escapeHtml.
const entities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(value = "") {
  return String(value ?? "").replace(/[&<>"']/g, (c) => entities[c]);
}

function list(value) {
  return Array.isArray(value) ? value.filter((entry) => entry && typeof entry === "object") : [];
}

function addressOf(entry) {
  return String(entry?.address ?? "").trim().toLowerCase();
}

export function addressText(entries = []) {
  return list(entries)
    .map((entry) => String(entry.address ?? ""))
    .join(", ");
}

// To and cc of a reply. The own address never gets the reply; with `all` the original
// recipients follow, each address once.
export function replyRecipients(message, own = "", all = false) {
  const self = String(own ?? "").trim().toLowerCase();
  const external = (entries) => list(entries).filter((entry) => addressOf(entry) && addressOf(entry) !== self);
  const from = message?.from && typeof message.from === "object" ? message.from : null;
  let base = external(message?.replyTo);
  if (!base.length) {
    base = from && addressOf(from) && addressOf(from) !== self ? [from] : external(message?.to);
  }
  const taken = new Set([self]);
  const keep = (entries) => {
    const kept = [];
    for (const entry of list(entries)) {
      const address = addressOf(entry);
      if (!address || taken.has(address)) continue;
      taken.add(address);
      kept.push({ ...entry });
    }
    return kept;
  };
  const to = keep(base);
  if (all) to.push(...keep(message?.to));
  const cc = all ? keep(message?.cc) : [];
  return { to, cc };
}

export function initials(name = "") {
  const pieces = String(name ?? "")
    .trim()
    .split(/[\s@.]+/)
    .filter(Boolean)
    .slice(0, 2);
  const letters = pieces.map((piece) => Array.from(piece)[0]).join("").toUpperCase();
  return letters || "?";
}

export function subjectFor(subject, mode) {
  const text = String(subject ?? "");
  if (mode === "forward") return /^(fwd?|wg):/i.test(text) ? text : "Fwd: " + text;
  return /^(re|aw):/i.test(text) ? text : "Re: " + text;
}
