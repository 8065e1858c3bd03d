// The page's controller: opening and switching mailboxes, applying a synchronised profile,
// drawing the page, and wiring the fixed buttons, window events and shortcuts at start. The
// screens live in modules of their own; this module sits above them all and starts the page.
import {
  $,
  calendar,
  cloud,
  connectController,
  dialogOpen,
  isObject,
  mailRefresh,
  previewMailbox,
  provider,
  setProvider,
  state,
  summaries,
  text,
  toast,
} from "./page-state.js";
import { bindSidebar, closeSidebar, renderSidebar, showArea } from "./sidebar.js";
import {
  bindMailList,
  clearReadView,
  currentListKey,
  defaultFolder,
  folderTitle,
  listState,
  loadFolder,
  mailboxViews,
  mailViews,
  navigationState,
  recordMailRefresh,
  refreshFolders,
  rememberNavigation,
  renderList,
  renderMailHeading,
  renderMailRefresh,
  retainList,
} from "./mail-list.js";
import { openMessage, readerRecovered, renderMessage, runAction, updateMessages } from "./reader.js";
import { assistant, composerDirty, openComposer } from "./composer.js";
import { openSettings } from "./settings.js";
import { forgetIntroduction, renderNativeStart, startNative, teamList } from "./start-gate.js";
import { resumeMail, setPolling, startPolling } from "./polling.js";
import { startCalendarMaintenance } from "./calendar-maintenance.js";
import { setProfileRefresh } from "./profile-sync.js";
import { installMailSwipes, swipeLabel } from "./swipes.js";
import { showSwipeSummary } from "./swipe-summary.js";
import { teamRequest } from "./team.js";
import { openAddressbook } from "./addressbook.js";
import { openSemanticSearch } from "./semantic-search.js";
import { startUpdateChecks } from "./updates.js";
import { loadProfilePreferences } from "./profile-preferences.js";
import { captureListAnchor, providerKey, restoreListAnchor, restoreMailView } from "./mail-view.js";
import { UnifiedProvider } from "./multi.js";
import { hydrateIcons } from "./icons.js";
import { installValidationSentences } from "./validation.js";
import { invoke, MailProvider } from "./native.js";
import { finishIntroduction } from "./onboarding.js";

// The names the other screens and the page's tests reach through this module.
export { state, toast } from "./page-state.js";
export { closeSidebar, renderSidebar, showArea } from "./sidebar.js";
export {
  acceptList,
  clearReadView,
  closeReader,
  currentReadView,
  loadFolder,
  mergeReadView,
  navigationState,
  recordMailRefresh,
  refreshFolders,
  refreshMailView,
  rememberNavigation,
  renderMailRefresh,
  restoreListScroll,
  retainList,
  openMailView,
  visibleMessages,
} from "./mail-list.js";
export {
  applyMessageChanges,
  attachmentCaption,
  bindActions,
  openMessage,
  renderMessage,
  runAction,
  updateMessages,
} from "./reader.js";
export { closeComposer, openComposer } from "./composer.js";
export { accountConfig } from "./account-form.js";
export { openSettings } from "./settings.js";
export { startNative } from "./start-gate.js";
export { checkInbox, resumeMail, setPolling } from "./polling.js";

const dialogIds = [
  "semantic-dialog",
  "composer",
  "settings-dialog",
  "confirm-dialog",
  "event-dialog",
  "ai-dialog",
  "outlook-dialog",
  "cloud-dialog",
];

let mailboxGeneration = 0;
let mailSessionStarted = false;
let profileMailboxRefreshPending = false;
let profileActiveId = null;

// ---------------------------------------------------------------------------------------
// Drawing

function renderContent() {
  rememberNavigation();
  mailRefresh.pendingRender = false;
  renderSidebar();
  renderMailRefresh();
  if (state.nativeGate) {
    calendar.active = false;
    renderNativeStart();
    return;
  }
  forgetIntroduction();
  calendar.active = state.view === "calendar";
  if (calendar.active) {
    calendar.render();
    return;
  }
  const title = "Quiravelle – " + (state.open ? text(state.open.subject) || "(Ohne Betreff)" : folderTitle());
  if (document.title !== title) document.title = title;
  renderMailHeading();
  if (state.open) renderMessage();
  else renderList();
}

// While the pointer is pressed on the list or the reader, the page is not redrawn: a redraw
// would take away what was pressed, and with it the click or the swipe. It is drawn once the
// pointer is let go, after the click has arrived.
const press = { down: false, drawAfter: false };

function watchPresses() {
  $("mail-content").addEventListener(
    "pointerdown",
    (event) => {
      if (event.isPrimary && event.button === 0) press.down = true;
    },
    true,
  );
  const release = () => {
    if (!press.down) return;
    press.down = false;
    if (!press.drawAfter) return;
    press.drawAfter = false;
    setTimeout(render, 0);
  };
  window.addEventListener("pointerup", release, true);
  window.addEventListener("pointercancel", release, true);
  window.addEventListener("blur", release);
  // A release the page never heard of (let go outside the window) ends the press as well.
  window.addEventListener(
    "pointermove",
    (event) => {
      if (event.buttons === 0) release();
    },
    true,
  );
}

export function render() {
  if (press.down) {
    press.drawAfter = true;
    return;
  }
  if (reconcileProfileMailboxes()) return;
  const sameList = !state.nativeGate && state.view === "mail" && !state.open && listState.renderedListKey === currentListKey();
  const anchor = sameList ? captureListAnchor() : "";
  renderContent();
  const listDrawn = !state.nativeGate && state.view === "mail" && !state.open;
  listState.renderedListKey = listDrawn ? currentListKey() : null;
  if (anchor) restoreListAnchor(anchor);
}

// ---------------------------------------------------------------------------------------
// Mailboxes

function sortedIds(list) {
  return list
    .map((account) => text(account?.id))
    .sort()
    .join("\n");
}

async function refreshAccounts(includeTeams = true) {
  if (provider.demo) return;
  try {
    const answer = await invoke("account_list");
    const own = Array.isArray(answer?.accounts) ? answer.accounts.filter((entry) => isObject(entry)) : [];
    state.accounts = includeTeams ? [...own, ...(await teamList())] : own;
  } catch {
    state.accounts = provider.unified ? state.accounts : [provider.account];
  }
}

function unifiedOver(active) {
  return new UnifiedProvider(state.accounts, active);
}

export async function useAccount(account) {
  finishIntroduction();
  const generation = ++mailboxGeneration;
  let restored = null;
  if (!mailSessionStarted) {
    restored = await restoreMailView().catch(() => null);
    if (generation !== mailboxGeneration) return;
  }
  mailSessionStarted = true;
  retainList();
  setProvider(new MailProvider(account));
  state.accounts = [account];
  await refreshAccounts(false);
  if (generation !== mailboxGeneration) return;
  if (!state.accounts.some((entry) => entry?.id === account.id)) state.accounts.push(account);
  if (isObject(restored) && restored.accountId === "all") {
    setProvider(unifiedOver(account));
  } else if (isObject(restored) && typeof restored.accountId === "string") {
    if (restored.accountId.startsWith("team:")) {
      await refreshAccounts(true);
      if (generation !== mailboxGeneration) return;
    }
    const entry = state.accounts.find((item) => item?.id === restored.accountId);
    if (entry) setProvider(new MailProvider(entry));
  }
  state.nativeGate = null;
  state.webEmpty = false;
  forgetIntroduction();
  const ownId = provider.unified ? "all" : text(provider.account?.id);
  const reset = resetMailbox(isObject(restored) && restored.accountId === ownId ? restored : null);

  Promise.allSettled([loadProfilePreferences(), invoke("ai_preferences")]).then(([prefs, ai]) => {
    if (generation !== mailboxGeneration) return;
    if (prefs.status === "fulfilled" && isObject(prefs.value)) applyProfilePreferences(prefs.value);
    if (ai.status === "fulfilled" && isObject(ai.value)) state.aiPreferences = ai.value;
    summaries.refresh();
    if (!state.loading && !state.open) render();
  });

  await reset;
  if (generation !== mailboxGeneration) return;
  Promise.resolve()
    .then(() => calendar.init())
    .catch((failure) => toast(failure.message, true));
  invoke("background_configure").catch((failure) => toast(failure.message, true));

  const before = sortedIds(state.accounts);
  await refreshAccounts(true);
  if (generation !== mailboxGeneration) return;
  if (provider.unified && sortedIds(state.accounts) !== before) {
    setProvider(unifiedOver(provider.account));
    await resetMailbox(navigationState());
  } else {
    renderSidebar();
  }
}

function hiddenCalendars(prefs) {
  const ids = Array.isArray(prefs.hiddenCalendars) ? prefs.hiddenCalendars : [];
  return new Set(ids.filter((id) => typeof id === "string"));
}

function applyProfilePreferences(prefs) {
  state.compact = prefs.compact === true;
  calendar.hiddenSources = hiddenCalendars(prefs);
}

export async function resetMailbox(restored = null) {
  clearReadView();
  state.loadId += 1;
  listState.folderRequest = null;
  state.busy = false;
  const asked = provider;
  const view = restored ?? mailboxViews.get(providerKey(provider)) ?? null;
  state.query = text(view?.query);
  state.filter = view?.filter ?? "all";
  state.kindFilter = view?.kindFilter ?? "all";
  state.page = Number.isInteger(view?.page) ? view.page : 0;
  if (view) state.unreadInbox = view.unreadOnly === true;
  $("search").value = state.query;
  state.view = "mail";
  calendar.active = false;
  state.open = null;
  state.messages = [];
  listState.activeListKey = null;
  mailRefresh.last = 0;
  mailRefresh.error = "";
  mailRefresh.pendingRender = false;
  state.loading = true;
  const stored = await provider.cachedFolders();
  if (asked !== provider) return;
  state.folders = Array.isArray(stored) ? stored.filter((folder) => isObject(folder) && typeof folder.path === "string") : [];
  if (!state.folders.length) state.folders = [defaultFolder()];
  const inbox = state.folders.find((folder) => folder.type === "inbox");
  if (!inbox && !view) state.unreadInbox = false;
  state.folder = text(view?.folder) || inbox?.path || state.folders[0]?.path || "INBOX";
  listState.pendingListScroll = Number.isFinite(view?.scroll) ? view.scroll : 0;
  listState.pendingListAnchor = text(view?.anchor);
  await loadFolder();
  if (asked !== provider) return;
  try {
    await refreshFolders();
  } catch (failure) {
    recordMailRefresh(failure.message);
    renderMailRefresh();
  }
}

export async function switchMailbox(id) {
  retainList();
  rememberNavigation();
  try {
    if (id === "all") {
      setProvider(unifiedOver(provider.account));
      await resetMailbox();
    } else {
      const account = await invoke("account_select", { id });
      if (!isObject(account)) throw new Error("Unbekanntes Postfach.");
      await useAccount(account);
    }
  } catch (failure) {
    toast(failure.message, true);
    render();
  }
  closeSidebar();
}

// ---------------------------------------------------------------------------------------
// Synchronised profile

export async function applySyncedProfile() {
  const generation = mailboxGeneration;
  const [list, prefs, ai, teams] = await Promise.all([
    invoke("account_list"),
    loadProfilePreferences({ migrate: false }),
    invoke("ai_preferences"),
    teamRequest({ operation: "list" }).then(
      (answer) => (Array.isArray(answer) ? answer.filter((entry) => isObject(entry)) : null),
      () => null,
    ),
  ]);
  if (generation !== mailboxGeneration) return;
  const keptIds = provider.demo
    ? ""
    : provider.unified
      ? sortedIds(provider.providers?.map((entry) => entry.account) ?? [])
      : text(provider.account?.id);
  const own = Array.isArray(list?.accounts) ? list.accounts.filter((entry) => isObject(entry)) : [];
  const team = teams ?? state.accounts.filter((entry) => entry?.shared === true);
  state.accounts = [...own, ...team];
  profileActiveId = list?.activeId ?? null;
  const fresh = (id) => state.accounts.find((entry) => entry.id === id);
  if (provider.unified) {
    for (const inner of provider.providers ?? []) {
      const entry = fresh(inner.account?.id);
      if (entry) inner.account = entry;
    }
    const active = fresh(provider.account?.id);
    if (active) provider.account = active;
  } else if (!provider.demo) {
    const entry = fresh(provider.account?.id);
    if (entry) provider.account = entry;
  }
  if (provider.demo) profileMailboxRefreshPending = state.accounts.length > 0 || profileMailboxRefreshPending;
  else if (provider.unified) profileMailboxRefreshPending ||= sortedIds(state.accounts) !== keptIds;
  else profileMailboxRefreshPending ||= !fresh(provider.account?.id);
  const profile = isObject(prefs) ? prefs : {};
  state.compact = profile.compact === true;
  state.aiPreferences = isObject(ai) ? ai : state.aiPreferences;
  calendar.hiddenSources = hiddenCalendars(profile);
  await calendar.init();
  if (generation !== mailboxGeneration) return;
  mailViews.clear();
  renderSidebar();
  if (reconcileProfileMailboxes()) return;
  if (!state.nativeGate && state.view === "mail" && !state.open) {
    document.querySelector(".mail-card")?.classList.toggle("compact", state.compact);
  }
  summaries.paint();
  summaries.refresh();
  if (state.view === "calendar" && !state.nativeGate) calendar.render();
  window.dispatchEvent(new Event("profile-synchronized"));
}

function reconcileProfileMailboxes() {
  if (!profileMailboxRefreshPending || state.open || state.busy || state.loading || dialogOpen()) return false;
  profileMailboxRefreshPending = false;
  const target = state.accounts.find((entry) => entry?.id === profileActiveId) ?? state.accounts[0];
  const calendarShown = state.view === "calendar" && !state.nativeGate;
  let switching = null;
  if (target && provider.unified) {
    const active = state.accounts.find((entry) => entry?.id === provider.account?.id) ?? target;
    const view = navigationState();
    setProvider(unifiedOver(active));
    switching = resetMailbox(view);
  } else if (target) {
    switching = useAccount(target);
  } else {
    state.loadId += 1;
    setProvider(previewMailbox());
    state.messages = [];
    state.folders = [];
    state.selected = new Set();
    listState.activeListKey = null;
    state.webEmpty = true;
    state.nativeGate = "welcome";
    renderContent();
    return true;
  }
  switching
    .then(() => {
      if (calendarShown) showArea("calendar");
    })
    .catch((failure) => toast(failure.message, true));
  return true;
}

// A hit of the search by meaning: its mailbox and folder first, then the message.
async function openSemanticHit(hit) {
  const accountId = text(hit?.accountId);
  if (provider.unified || provider.account?.id !== accountId) {
    await switchMailbox(accountId);
    if (provider.unified || provider.account?.id !== accountId) return;
  }
  const asked = provider;
  const folder = text(hit.folder) || "INBOX";
  if (state.folder !== folder || state.view !== "mail") {
    state.view = "mail";
    calendar.active = false;
    state.folder = folder;
    state.open = null;
    state.filter = "all";
    state.page = 0;
    await loadFolder();
  }
  if (asked === provider && state.folder === folder) await openMessage(text(hit.id));
}

// ---------------------------------------------------------------------------------------
// Wiring

function wire() {
  bindSidebar();
  watchPresses();
  $("compose").addEventListener("click", () => {
    if (state.view === "calendar") Promise.resolve(calendar.edit()).catch((failure) => toast(failure.message, true));
    else openComposer();
  });
  for (const id of ["settings", "profile", "connection"]) $(id).addEventListener("click", () => openSettings());
  $("semantic-search").addEventListener("click", () => {
    Promise.resolve()
      .then(() =>
        openSemanticSearch({ provider, rows: state.messages, folder: state.folder, open: (hit) => openSemanticHit(hit) }),
      )
      .catch((failure) => toast(failure.message, true));
  });
  $("cloud-account").addEventListener("click", () => {
    closeSidebar();
    Promise.resolve()
      .then(() => cloud.open())
      .catch((failure) => toast(failure.message, true));
  });
  $("addressbook").addEventListener("click", () => {
    if (state.nativeGate) {
      toast("Bitte zuerst dein Postfach einrichten.");
      return;
    }
    closeSidebar();
    Promise.resolve()
      .then(() => openAddressbook(toast))
      .catch((failure) => toast(failure.message, true));
  });
  $("mail-accounts").addEventListener("change", (event) => {
    if (event.target.id === "account-switch") switchMailbox(event.target.value);
  });
  $("mail-accounts").addEventListener("click", (event) => {
    if (event.target.closest("#add-mailbox")) openSettings({ newAccount: true });
  });
  bindMailList({ openMessage, updateMessages, runAction, recovered: readerRecovered });
  document.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
      event.preventDefault();
      if (state.view === "mail" && !state.nativeGate) $("search").focus();
    } else if (event.key === "Escape") {
      closeSidebar();
    }
  });
  window.addEventListener("beforeunload", (event) => {
    if (!composerDirty) return;
    event.preventDefault();
    event.returnValue = "";
  });
}

function registerEvents() {
  window.addEventListener("norvash-configured", () => {
    refreshAiPreferences().then(() => {
      summaries.refresh();
      if (state.open) render();
    });
  });
  window.addEventListener("assistant-configured", () => refreshAiPreferences().then(() => render()));
  window.addEventListener("summaries-changed", () => summaries.refresh());
  window.addEventListener("mail-kinds-changed", () => {
    if (state.kindFilter !== "all" && state.view === "mail" && !state.open) render();
  });
  window.addEventListener("mail-preferences-changed", (event) => setPolling(event.detail));
  window.addEventListener("team-changed", () => refreshAccounts(true).then(() => renderSidebar()));
  window.addEventListener("focus", () => resumeMail());
  window.addEventListener("online", () => resumeMail());
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") resumeMail();
  });
  for (const id of dialogIds) {
    $(id).addEventListener("close", () => {
      if (reconcileProfileMailboxes()) return;
      if (mailRefresh.pendingRender && !dialogOpen()) render();
    });
  }
}

// A swipe's hint and its action on one row of the list.
function describeSwipe(action, id) {
  if (action !== "toggleRead") return swipeLabel(action);
  const row = state.messages.find((entry) => entry.id === id);
  return row?.read === true ? "Als ungelesen markieren" : "Als gelesen markieren";
}

function runSwipe(action, id) {
  const row = state.messages.find((entry) => entry.id === id);
  if (!row) return;
  if (action === "summary") {
    // Also for a read-only mailbox: the summary reads the mail and changes nothing.
    showSwipeSummary({ message: row, provider, folder: state.folder, summaries, assistant, preferences: state.aiPreferences });
    return;
  }
  const account = state.accounts.find((entry) => entry?.id === row.accountId) ?? provider.account;
  if (row.readOnly === true || account?.role === "read") {
    toast("Du hast für dieses gemeinsame Postfach nur Leserechte.", true);
    return;
  }
  if (action === "toggleRead") runAction(row.read === true ? "unread" : "read", [id]);
  else if (action === "archive" || action === "trash") runAction(action, [id]);
}

async function refreshAiPreferences() {
  if (provider.demo) return;
  try {
    const answer = await invoke("ai_preferences");
    if (isObject(answer)) state.aiPreferences = answer;
  } catch {
    // The switches stay as they were.
  }
}

function startPage() {
  setProfileRefresh(applySyncedProfile);
  installMailSwipes($("mail-content"), {
    available: () =>
      state.view === "mail" && !state.open && !state.busy && !state.loading && !state.nativeGate && !dialogOpen(),
    describe: describeSwipe,
    run: runSwipe,
  });
  calendar.openAccount = () => cloud.open();
  installValidationSentences();
  hydrateIcons();
  wire();
  render();
  registerEvents();
  startPolling();
  startUpdateChecks(toast);
  startCalendarMaintenance(calendar, toast);
  startNative()
    .catch((failure) => toast(failure.message, true))
    .finally(() => {
      Promise.resolve()
        .then(() => cloud.start())
        .catch(() => {});
    });
}

connectController({ render, useAccount, switchMailbox });

startPage();
