// Text and value helpers shared by the screens. Every value that goes into markup passes escapeHtml.
const entities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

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

// Brings an element's children to `markup`, keeping the nodes whose place, kind and `data-path`
// are unchanged. A part drawn anew between a press and its release would lose the click: the
// release lands on a new node, and the click goes to their common parent.
export function drawInPlace(target, markup) {
  const fresh = document.createElement("template");
  fresh.innerHTML = markup;
  morphChildren(target, fresh.content);
}

function morphChildren(into, from) {
  const old = [...into.childNodes];
  const next = [...from.childNodes];
  const alike = (node, i) =>
    node.nodeType === next[i].nodeType &&
    node.nodeName === next[i].nodeName &&
    (node.nodeType !== 1 || node.getAttribute("data-path") === next[i].getAttribute("data-path"));
  if (old.length !== next.length || !old.every(alike)) {
    into.replaceChildren(...next);
    return;
  }
  old.forEach((node, i) => {
    const wanted = next[i];
    if (node.nodeType !== 1) {
      if (node.nodeValue !== wanted.nodeValue) node.nodeValue = wanted.nodeValue;
      return;
    }
    for (const name of node.getAttributeNames()) if (!wanted.hasAttribute(name)) node.removeAttribute(name);
    for (const name of wanted.getAttributeNames()) {
      const value = wanted.getAttribute(name);
      if (node.getAttribute(name) !== value) node.setAttribute(name, value);
    }
    // A box the user ticked no longer follows its attribute: it shows what the markup says,
    // as a box drawn anew would.
    if (node instanceof HTMLInputElement && (node.type === "checkbox" || node.type === "radio")) {
      if (node.checked !== wanted.hasAttribute("checked")) node.checked = wanted.hasAttribute("checked");
    }
    // The same for a choice the user made in a list box.
    if (node instanceof HTMLOptionElement && node.selected !== wanted.hasAttribute("selected")) {
      node.selected = wanted.hasAttribute("selected");
    }
    morphChildren(node, wanted);
  });
}

// Writes that leave a node alone when it already shows the value: writing the same text or
// attribute again still counts as a change, and the page is styled and laid out anew for it.
export function setText(node, value) {
  const wanted = String(value ?? "");
  if (node.textContent !== wanted) node.textContent = wanted;
}

// `value` null removes the attribute.
export function setAttribute(node, name, value) {
  if (value === null || value === undefined) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== String(value)) {
    node.setAttribute(name, String(value));
  }
}

// A boolean property that mirrors an attribute (`hidden`, `disabled`).
export function setFlag(node, name, value) {
  const wanted = Boolean(value);
  if (node[name] !== wanted) node[name] = wanted;
}
