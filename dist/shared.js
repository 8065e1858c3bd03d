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

// Modal dialogs open through showModal. The control that opened one gets the focus back when it
// closes, also where the browser's own return found it inert (a question on top of the dialog,
// closed in the same step) or the opener sat in a dialog closed meanwhile; and Tab goes round
// the dialog's own controls instead of stopping on the dialog itself between its last and its
// first control.
const openers = new WeakMap();
const unsettled = new WeakSet();
const watched = new WeakSet();
let tabbing = false;

const stopKinds = "a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable]";

function reachable(node) {
  return (
    node instanceof HTMLElement &&
    node.isConnected &&
    !node.closest("dialog:not([open]), [inert]") &&
    !node.matches(":disabled") &&
    node.getClientRects().length > 0 &&
    getComputedStyle(node).visibility !== "hidden"
  );
}

function tabStops(dialog) {
  return [...dialog.querySelectorAll(stopKinds)].filter(
    (node) =>
      node.tabIndex >= 0 &&
      !(node instanceof HTMLInputElement && node.type === "hidden") &&
      (node.localName !== "summary" || node.parentElement?.querySelector(":scope > summary") === node) &&
      reachable(node),
  );
}

function cycleTab(event) {
  if (event.key !== "Tab" || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  const active = document.activeElement;
  const dialog = active?.closest?.("dialog");
  if (!dialog?.open || !dialog.matches(":modal")) return;
  const stops = tabStops(dialog);
  if (!stops.length) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  let next = null;
  if (active === dialog) next = event.shiftKey ? last : first;
  else if (active === last && !event.shiftKey) next = first;
  else if (active === first && event.shiftKey) next = last;
  if (!next) return;
  event.preventDefault();
  next.focus();
}

function giveFocusBack(dialog) {
  // Opened again before its close event came: that opening keeps the opener.
  if (dialog.open) return;
  unsettled.delete(dialog);
  const active = document.activeElement;
  if (active && active !== document.body && !dialog.contains(active) && reachable(active)) return;
  if (document.querySelector("dialog:modal")) return;
  let opener = openers.get(dialog);
  const walked = new Set();
  while (opener && !reachable(opener) && !walked.has(opener)) {
    walked.add(opener);
    const holder = opener.closest?.("dialog");
    opener = holder && !holder.open ? openers.get(holder) : null;
  }
  if (opener && reachable(opener)) opener.focus({ preventScroll: true });
}

export function showModal(dialog) {
  if (dialog.open) return;
  if (!watched.has(dialog)) {
    watched.add(dialog);
    dialog.addEventListener("close", () => giveFocusBack(dialog));
  }
  if (!tabbing) {
    tabbing = true;
    document.addEventListener("keydown", cycleTab);
  }
  const active = document.activeElement;
  const opener = active && active !== document.body && !dialog.contains(active) ? active : null;
  // Shown again while its close is still on the way (a dialog that refuses to close now).
  openers.set(dialog, opener ?? (unsettled.has(dialog) ? openers.get(dialog) : null));
  unsettled.add(dialog);
  dialog.showModal();
}
