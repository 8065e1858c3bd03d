// The sidebar and top bar: the folder list, the account switcher, the area buttons, the
// connection label and the avatar, and switching between the mail and calendar areas.
import { $, calendar, isObject, provider, render, state, text, toast } from "./page-state.js";
import { icon } from "./icons.js";
import { drawInPlace, escapeHtml, initials, setAttribute, setFlag, setText } from "./shared.js";

const folderTypes = {
  inbox: ["Posteingang", "inbox"],
  sent: ["Gesendet", "send"],
  drafts: ["Entwürfe", "edit"],
  archive: ["Archiv", "archive"],
  trash: ["Papierkorb", "trash"],
  junk: ["Spam", "shield"],
};

// Name and icon of a folder role, or null for an ordinary folder.
export function folderRole(type) {
  return typeof type === "string" && Object.hasOwn(folderTypes, type) ? folderTypes[type] : null;
}

function renderFolders() {
  const nav = $("folders");
  const inbox = state.folders.find((folder) => folder.type === "inbox");
  const count = (value) => (Number.isInteger(value) && value > 0 ? `<span class="counter">${value}</span>` : "");
  const unreadActive = state.unreadInbox;
  const buttons = [
    `<span class="section-caption">DEINE E-MAILS</span>`,
    `<button type="button" class="folder-button${unreadActive ? " active" : ""}" data-unread="true"${unreadActive ? ' aria-current="page"' : ""}${state.busy || !inbox ? " disabled" : ""}>${icon("mail")}<span class="folder-name">Ungelesen</span><span class="counter">${Number.isInteger(inbox?.unread) ? inbox.unread : 0}</span></button>`,
  ];
  // While a message action runs a folder switch is refused, so the buttons say so.
  for (const folder of state.folders) {
    const [name, iconName] = folderRole(folder.type) ?? [text(folder.name) || text(folder.path), "folder"];
    const active = !unreadActive && folder.path === state.folder;
    buttons.push(
      `<button type="button" class="folder-button${active ? " active" : ""}" data-path="${escapeHtml(folder.path)}"${active ? ' aria-current="page"' : ""}${state.busy ? " disabled" : ""} title="${escapeHtml(name)}">${icon(iconName)}<span class="folder-name">${escapeHtml(name)}</span>${count(folder.unread)}</button>`,
    );
  }
  drawInPlace(nav, buttons.join(""));
}

// Drawn with every check of the inbox; each write is skipped when the value is already there.
export function renderSidebar() {
  const gated = Boolean(state.nativeGate);
  const inCalendar = state.view === "calendar";
  document.body.classList.toggle("login-required", gated);
  setFlag($("compose"), "disabled", gated);
  setFlag($("area-mail"), "disabled", gated);
  setFlag($("area-calendar"), "disabled", gated);
  setFlag($("folders"), "hidden", gated || state.webEmpty || inCalendar);
  setFlag($("calendar-navigation"), "hidden", gated || !inCalendar);
  setFlag(document.querySelector(".sidebar-note"), "hidden", inCalendar);
  setAttribute($("sidebar"), "aria-label", inCalendar ? "Kalendernavigation" : "Mailordner");
  setAttribute($("menu-toggle"), "aria-label", inCalendar ? "Kalendernavigation öffnen" : "Ordner öffnen");
  setAttribute($("sidebar-backdrop"), "aria-label", inCalendar ? "Kalendernavigation schließen" : "Ordner schließen");
  setFlag($("search"), "disabled", gated || state.webEmpty || inCalendar || state.busy);
  setText($("cloud-account"), gated ? "Bei Quiravelle anmelden" : "Quiravelle-Konto & Sync");
  $("area-mail").classList.toggle("active", !inCalendar);
  $("area-calendar").classList.toggle("active", inCalendar);
  setText($("compose-label"), inCalendar ? "Neuer Termin" : "Neue Nachricht");
  const ai = state.aiPreferences;
  setFlag($("semantic-search"), "hidden", inCalendar || provider.demo || !(ai.enabled === true && ai.norvash === true));
  renderAccountBox(inCalendar);
  if (!gated && !state.webEmpty && !inCalendar) renderFolders();
  let label;
  if (gated) label = "Nicht angemeldet";
  else if (state.webEmpty) label = "Noch kein Postfach verbunden";
  else if (provider.unified) label = "Alle verbundenen Postfächer";
  else label = text(provider.account?.email);
  setText($("connection-label"), label);
  const account = provider.account ?? {};
  setText($("profile"), initials(text(account.name).trim() || text(account.email)));
}

function renderAccountBox(inCalendar) {
  const box = $("mail-accounts");
  setFlag(box, "hidden", provider.demo || inCalendar);
  if (box.hidden) return;
  const currentId = provider.unified ? "all" : text(provider.account?.id);
  const options = [`<option value="all"${currentId === "all" ? " selected" : ""}>Alle Postfächer</option>`];
  for (const account of state.accounts) {
    if (!isObject(account) || account.role === "read") continue;
    const id = text(account.id);
    const label = text(account.name) ? `${text(account.name)} · ${text(account.email)}` : text(account.email);
    options.push(`<option value="${escapeHtml(id)}"${id === currentId ? " selected" : ""}>${escapeHtml(label)}</option>`);
  }
  const disabled = state.busy || state.loading ? " disabled" : "";
  drawInPlace(
    box,
    `
    <label for="account-switch">Postfächer</label>
    <select id="account-switch"${disabled}>${options.join("")}</select>
    <button type="button" id="add-mailbox" class="button quiet small">${icon("plus")}Postfach hinzufügen</button>`,
  );
}

export function closeSidebar() {
  $("sidebar").classList.remove("open");
  $("sidebar-backdrop").hidden = true;
  $("menu-toggle").setAttribute("aria-expanded", "false");
}

export function showArea(view) {
  if (state.nativeGate) return;
  state.view = view === "calendar" ? "calendar" : "mail";
  const inCalendar = state.view === "calendar";
  calendar.active = inCalendar;
  $("search").disabled = inCalendar;
  $("search").placeholder = inCalendar ? "Dein Kalender" : "Absender oder Betreff suchen";
  closeSidebar();
  render();
  if (inCalendar) Promise.resolve(calendar.reload()).catch((failure) => toast(failure.message, true));
}

// The area buttons, the menu button and its backdrop.
export function bindSidebar() {
  $("area-mail").addEventListener("click", () => showArea("mail"));
  $("area-calendar").addEventListener("click", () => showArea("calendar"));
  $("menu-toggle").addEventListener("click", () => {
    const open = $("sidebar").classList.toggle("open");
    $("sidebar-backdrop").hidden = !open;
    $("menu-toggle").setAttribute("aria-expanded", open ? "true" : "false");
  });
  $("sidebar-backdrop").addEventListener("click", closeSidebar);
}
