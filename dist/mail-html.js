// The HTML of a mail comes from anyone. It is parsed inert, rebuilt node by node from a short
// list of passive elements and attributes, and shown in a frame that runs no script, cannot
// reach the bridge and carries a policy of its own that allows no request but the images the
// settings let through. A link never navigates: it becomes a control whose activation the
// page sees and hands to `onLink`.
//
// sanitizedMailHtml(html, { remoteImages = false, links = true, report })
//   -> DocumentFragment of an inert document; `report` (an object), when given, receives
//      `remoteImages` (an external image was found, loaded or blocked), `visited`, `truncated`
//      and `refused` (markup too deeply nested or too large to parse: the fragment is its text).
// renderMailHtml(host, html, { remoteImages, links, onLink(url) })
//   -> the host's open shadow root, holding a style element and the sandboxed frame.
// clearMailHtml(host): empties the shadow root, so nothing of the HTML view stays loaded.

const maxNodes = 50000;
const maxDepth = 100;
const htmlNamespace = "http://www.w3.org/1999/xhtml";

const dropped = new Set(
  `script style link meta base title head iframe frame frameset object embed applet svg math template
   noscript form input button select textarea audio video source track canvas`.split(/\s+/),
);

const rebuilt = new Set(
  `a abbr b bdi bdo blockquote br caption center code col colgroup dd del div dl dt em figcaption figure
   font h1 h2 h3 h4 h5 h6 hr i ins li ol p pre s small span strong sub sup table tbody td tfoot th thead
   tr u ul`.split(/\s+/),
);

const colour = (value) =>
  /^#[0-9a-f]{3,8}$/i.test(value) || /^[a-z]+$/i.test(value) || /^rgba?\([0-9 .,%]*\)$/i.test(value);

const styleRules = {
  color: colour,
  "background-color": colour,
  "font-weight": (value) => /^(normal|bold|[1-9]00)$/.test(value),
  "font-style": (value) => /^(normal|italic|oblique)$/.test(value),
  "font-size": (value) => /^([0-9]{1,2}(\.[0-9]+)?(px|pt)|[0-2](\.[0-9]+)?em)$/.test(value),
  "text-align": (value) => /^(left|right|center|justify|start|end)$/.test(value),
  "text-decoration": (value) => /^(none|underline|line-through)$/.test(value),
  "white-space": (value) => /^(normal|pre-wrap|pre-line)$/.test(value),
};

// An absolute http or https address without user name or password, normalised; else null.
export function safeMailAddress(value) {
  if (typeof value !== "string") return null;
  let url;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (url.username !== "" || url.password !== "") return null;
  return url;
}

const localLabels = ["localhost", "local", "internal", "lan", "localdomain", "home.arpa"];

// Lower case without the trailing dots of a fully qualified name ("printer.local.." is
// printer.local). Cut by hand: a pattern for the dots retried each dot of a long inner run.
function normalHost(name) {
  const host = String(name ?? "").toLowerCase();
  let end = host.length;
  while (end > 0 && host[end - 1] === ".") end -= 1;
  return host.slice(0, end);
}

// Only https from a public-looking name that is not the page's own host: never an IP
// literal or a name of the local network, whatever the settings say.
export function isRemoteImageSource(value) {
  const url = safeMailAddress(value);
  if (!url || url.protocol !== "https:") return false;
  const host = normalHost(url.hostname);
  if (!host || host === normalHost(location.hostname)) return false;
  if (host.split(".").some((label) => label === "")) return false;
  if (!host.includes(".") || /^[0-9.]+$/.test(host) || host.includes(":")) return false;
  return !localLabels.some((label) => host === label || host.endsWith("." + label));
}

function copyStyle(source, target) {
  const style = source.style;
  if (!style || style.length === 0) return;
  for (const [property, accepts] of Object.entries(styleRules)) {
    const value = style.getPropertyValue(property).trim();
    if (value && !/url\s*\(/i.test(value) && accepts(value)) target.style.setProperty(property, value);
  }
}

function copyAttributes(source, target, name) {
  copyStyle(source, target);
  const title = source.getAttribute("title");
  if (title !== null) target.setAttribute("title", title);
  const dir = (source.getAttribute("dir") ?? "").trim().toLowerCase();
  if (dir === "ltr" || dir === "rtl" || dir === "auto") target.setAttribute("dir", dir);
  if (name === "td" || name === "th") {
    for (const span of ["colspan", "rowspan"]) {
      const value = (source.getAttribute(span) ?? "").trim();
      if (/^[0-9]{1,2}$/.test(value) && Number(value) >= 1) target.setAttribute(span, String(Number(value)));
    }
  }
  if (name === "ol") {
    const start = (source.getAttribute("start") ?? "").trim();
    if (/^[0-9]{1,4}$/.test(start)) target.setAttribute("start", start);
  }
}

function linkTarget(source, target, links) {
  if (!links) return;
  const url = safeMailAddress(source.getAttribute("href"));
  if (!url) return;
  target.setAttribute("href", url.href);
  target.setAttribute("target", "_blank");
  target.setAttribute("rel", "noopener noreferrer");
  target.setAttribute("referrerpolicy", "no-referrer");
  target.setAttribute("title", url.href);
}

const dimension = (value) => {
  const text = (value ?? "").trim();
  return /^[1-9][0-9]{0,3}$/.test(text) ? text : null;
};

function image(source, out, remoteImages, report) {
  const src = source.getAttribute("src");
  const external = isRemoteImageSource(src);
  if (external) report.remoteImages = true;
  const alt = source.getAttribute("alt");
  if (external && remoteImages) {
    const img = out.createElement("img");
    img.className = "remote-mail-image";
    img.referrerPolicy = "no-referrer";
    img.decoding = "async";
    img.alt = alt || "Externes Bild";
    const width = dimension(source.getAttribute("width"));
    const height = dimension(source.getAttribute("height"));
    if (width) img.setAttribute("width", width);
    if (height) img.setAttribute("height", height);
    img.src = safeMailAddress(src).href;
    return img;
  }
  const span = out.createElement("span");
  span.className = external ? "blocked-image remote-mail-image" : "blocked-image";
  const label = (alt ?? "").trim();
  span.textContent = label ? `[Bild: ${label}]` : "[Bild nicht geladen]";
  return span;
}

// Markup the window's own parser cannot take in about a second is never handed to it. Measured
// in the window (bench/window/html_parse.py): its list of open formatting elements is searched
// on every new one, so 20,000 of them left open take close to a second and 30,000 nearly two;
// other elements it nests cheaply (400,000 in about a second), except tables: 40,000 left open
// take about 0.2 s and 80,000 about 0.4 s, but from 90,000 the page is lost, so tables keep half
// that; 16 MB of flat markup take about a second. The estimate counts open tags minus close
// tags, leaving out void elements and those the parser closes itself.
const maxMarkup = 16_000_000;
const maxOpenNesting = 100_000;
const maxOpenFormatting = 20_000;
const maxOpenTables = 40_000;
const selfClosing = new Set(
  "area base br col embed hr img input link meta param source track wbr keygen p li dt dd option tr td th".split(" "),
);
const formatting = new Set("b big code em font i s small strike strong tt u".split(" "));

export function markupTooComplex(html) {
  if (html.length > maxMarkup) return true;
  let depth = 0;
  let open = 0;
  let tables = 0;
  for (const [, close, name] of html.matchAll(/<(\/?)([a-zA-Z][a-zA-Z0-9-]*)/g)) {
    const tag = name.toLowerCase();
    if (close) {
      depth = Math.max(0, depth - 1);
      if (formatting.has(tag)) open = Math.max(0, open - 1);
      if (tag === "table") tables = Math.max(0, tables - 1);
    } else if (!selfClosing.has(tag)) {
      if (++depth > maxOpenNesting) return true;
      if (formatting.has(tag) && ++open > maxOpenFormatting) return true;
      if (tag === "table" && ++tables > maxOpenTables) return true;
    }
  }
  return false;
}

export function sanitizedMailHtml(html, { remoteImages = false, links = true, report } = {}) {
  const result = report && typeof report === "object" ? report : {};
  result.remoteImages = false;
  result.visited = 0;
  result.truncated = false;
  result.refused = false;
  if (typeof html === "string" && markupTooComplex(html)) {
    // Shown as what it is: text.
    result.refused = true;
    const out = document.implementation.createHTMLDocument("");
    const fragment = out.createDocumentFragment();
    fragment.append(out.createTextNode(html.slice(0, 100_000)));
    return fragment;
  }
  // Parsed into a template's content: never connected, so nothing in it loads or runs.
  // (Chromium reports each handler attribute met while parsing as refused by the page's
  // policy; none of them is ever compiled.)
  const template = document.createElement("template");
  template.innerHTML = typeof html === "string" ? html : "";
  // Built in a document without a window, so an image loads only once it is shown.
  const out = document.implementation.createHTMLDocument("");
  const fragment = out.createDocumentFragment();
  const stack = [];
  const pushChildren = (node, parent, depth) => {
    if (depth > maxDepth) {
      if (node.firstChild) result.truncated = true;
      return;
    }
    for (let child = node.lastChild; child; child = child.previousSibling) stack.push([child, parent, depth]);
  };
  pushChildren(template.content, fragment, 1);
  while (stack.length) {
    if (result.visited >= maxNodes) {
      result.truncated = true;
      break;
    }
    const [node, parent, depth] = stack.pop();
    result.visited += 1;
    if (node.nodeType === Node.TEXT_NODE) {
      parent.append(out.createTextNode(node.data));
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE || node.namespaceURI !== htmlNamespace) continue;
    const name = node.localName;
    if (dropped.has(name)) continue;
    if (name === "img") {
      parent.append(image(node, out, remoteImages, result));
      continue;
    }
    if (!rebuilt.has(name)) {
      pushChildren(node, parent, depth + 1);
      continue;
    }
    const element = out.createElement(name === "font" ? "span" : name);
    copyAttributes(node, element, name);
    if (name === "a") linkTarget(node, element, links);
    parent.append(element);
    pushChildren(node, element, depth + 1);
  }
  return fragment;
}

// Keeps the mail's typography apart from the page. The frame's blank document is in quirks
// mode, where html and body stretch to the frame's height: a frame first laid out narrow (still
// hidden) then never shrank to its text. A height other than auto keeps them to their content.
const frameStyle = `
html, body { margin: 0; padding: 0; background: transparent; height: fit-content; }
html { overflow: hidden; }
body { color: #35415a; font: 14px/1.7 system-ui, -apple-system, "Segoe UI", sans-serif; overflow-wrap: anywhere; word-break: break-word; }
*, *::before, *::after { box-sizing: border-box; max-width: 100%; }
p { margin: 0 0 1em; }
h1, h2, h3, h4, h5, h6 { line-height: 1.35; }
table { border-collapse: collapse; display: block; overflow-x: auto; }
td, th { padding: 4px 8px; vertical-align: top; }
pre { display: block; overflow-x: auto; white-space: pre-wrap; }
blockquote { margin: 1em 0 1em 1em; padding-left: 1em; border-left: 2px solid #ccd4e3; }
/* Only what still leads somewhere looks like a link: an a the rebuild left without its address is text. */
a:any-link, .mail-link > summary { color: #435dba; }
.mail-link, .mail-link > summary { display: inline; }
.mail-link::details-content { display: none; }
.mail-link > summary { cursor: pointer; text-decoration: underline; list-style: none; }
.mail-link > summary::-webkit-details-marker { display: none; }
.mail-link > summary::marker { content: ""; }
.blocked-image { color: #748099; font-size: 12px; }
ul, ol { padding-left: 1.8em; }
img { height: auto; }
`;

const hostStyle = `
:host { display: block; }
iframe { display: block; width: 100%; height: 0; border: 0; background: transparent; }
`;

function framePolicy(fragment) {
  const origins = new Set();
  for (const img of fragment.querySelectorAll("img[src]")) origins.add(new URL(img.getAttribute("src")).origin);
  const images = origins.size ? [...origins].join(" ") : "'none'";
  return `default-src 'none'; img-src ${images}; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'`;
}

// Scripts are off inside the frame, and in some engines so are the page's listeners there; a
// folded section is the one passive control whose activation shows up as an attribute change.
// Its content box stays out of the layout (WebKit lays it out as an empty block even while the
// section is closed, which put whatever followed the link on a line of its own).
function linkControls(fragment, out) {
  for (const link of fragment.querySelectorAll("a[href]")) {
    const section = out.createElement("details");
    section.className = "mail-link";
    section.dataset.href = link.getAttribute("href");
    const label = out.createElement("summary");
    label.title = link.getAttribute("href");
    label.append(...link.childNodes);
    section.append(label);
    link.replaceWith(section);
  }
}

export function clearMailHtml(host) {
  host.shadowRoot?.replaceChildren();
}

export function renderMailHtml(host, html, options = {}) {
  const root = host.shadowRoot ?? host.attachShadow({ mode: "open" });
  const report = {};
  const links = options.links !== false;
  const fragment = sanitizedMailHtml(html, { remoteImages: options.remoteImages === true, links, report });
  const out = fragment.ownerDocument;
  if (links) linkControls(fragment, out);
  const style = document.createElement("style");
  style.textContent = hostStyle;
  const frame = document.createElement("iframe");
  // Same origin so the page can fill and measure it; no scripts, popups, forms or navigation.
  frame.setAttribute("sandbox", "allow-same-origin");
  frame.setAttribute("referrerpolicy", "no-referrer");
  frame.title = "Mailinhalt";
  root.replaceChildren(style, frame);
  root.mailHtmlReport = report;
  const doc = frame.contentDocument;
  if (!doc) return root; // the host is not in the document
  const policy = doc.createElement("meta");
  policy.httpEquiv = "Content-Security-Policy";
  policy.content = framePolicy(fragment);
  const typography = doc.createElement("style");
  typography.textContent = frameStyle;
  doc.head.replaceChildren(policy, typography);
  doc.body.replaceChildren(fragment);
  const fit = () => {
    if (frame.contentDocument !== doc) return;
    frame.style.height = `${Math.ceil(doc.documentElement.getBoundingClientRect().height)}px`;
  };
  fit();
  new ResizeObserver(fit).observe(doc.documentElement);
  new MutationObserver((records) => {
    for (const record of records) {
      const section = record.target;
      if (!section.open || !section.classList.contains("mail-link")) continue;
      section.open = false;
      options.onLink?.(section.dataset.href);
    }
  }).observe(doc.body, { subtree: true, attributes: true, attributeFilter: ["open"] });
  return root;
}
