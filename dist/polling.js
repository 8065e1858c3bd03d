// Inbox polling: re-reading the head of the shown folder at the chosen interval, at once when
// the window comes back into use, and merging the answer into the shown rows. The status
// line it reports to is drawn with the list.
import { dialogOpen, isObject, mailRefresh, provider, render, state, summaries, text, toast } from "./page-state.js";
import {
  acceptList,
  folderLoading,
  listState,
  pendingReadReceipts,
  recordMailRefresh,
  refreshFolders,
  rememberNavigation,
  renderMailRefresh,
  retainList,
  unreadView,
} from "./mail-list.js";
import { invoke } from "./native.js";

const pollChoices = new Set([0, 30, 60, 300, 900, 1800, 3600]);
let pollSeconds = 30;
let nextInboxCheck = Date.now() + 30000;
let checkingInbox = false;
let lastResume = 0;

export function setPolling(prefs) {
  const given = isObject(prefs) ? prefs : {};
  if (pollChoices.has(given.pollSeconds)) pollSeconds = given.pollSeconds;
  nextInboxCheck = Date.now() + pollSeconds * 1000;
  mailRefresh.pollSeconds = pollSeconds;
  mailRefresh.backgroundEnabled = given.backgroundEnabled === true;
  mailRefresh.backgroundMinutes = Number.isFinite(given.backgroundMinutes) ? given.backgroundMinutes : 15;
  mailRefresh.androidPush = given.androidPush === true;
  renderMailRefresh();
}

function receiptsInFlight(asked) {
  return [...pendingReadReceipts].some((receipt) => receipt.provider === asked);
}

export async function checkInbox() {
  if (
    provider.demo ||
    pollSeconds === 0 ||
    Date.now() < nextInboxCheck ||
    checkingInbox ||
    folderLoading() ||
    state.nativeGate ||
    state.busy ||
    receiptsInFlight(provider) ||
    document.hidden
  ) {
    return;
  }
  checkingInbox = true;
  mailRefresh.checking = true;
  renderMailRefresh();
  nextInboxCheck = Date.now() + pollSeconds * 1000;
  const kept = { provider, folder: state.folder, unread: state.unreadInbox, revision: listState.messageRevision, loadId: state.loadId };
  const unchanged = () =>
    provider === kept.provider &&
    state.folder === kept.folder &&
    state.loadId === kept.loadId &&
    listState.messageRevision === kept.revision;
  try {
    const answer = await kept.provider.list(kept.folder, null, {
      unreadOnly: kept.unread,
      query: state.query,
      loadedIds: state.messages.slice(0, 1000).map((row) => row.id),
    });
    if (!unchanged() || state.unreadInbox !== kept.unread) return;
    if (!state.selected.size) {
      acceptList(answer, false, !unreadView());
      retainList();
      if (typeof answer?.warning === "string" && answer.warning) toast(answer.warning, true);
      if (!state.open && !dialogOpen()) render();
      else mailRefresh.pendingRender = true;
    } else {
      summaries.refresh();
    }
    await refreshFolders();
    if (unchanged()) recordMailRefresh();
  } catch (failure) {
    if (unchanged()) recordMailRefresh(text(failure?.message) || "Bitte Verbindung prüfen.");
  } finally {
    checkingInbox = false;
    mailRefresh.checking = false;
    renderMailRefresh();
  }
}

export function resumeMail() {
  const now = Date.now();
  if (pollSeconds === 0 || now - lastResume < 1000) return;
  lastResume = now;
  nextInboxCheck = 0;
  checkInbox();
}

export function startPolling() {
  invoke("app_request", { operation: "preferences_load", payload: {} }).then(
    (prefs) => setPolling(prefs),
    () => {},
  );
  invoke("background_status").then(
    (status) => {
      mailRefresh.platform = status ?? null;
      renderMailRefresh();
    },
    () => {},
  );
  setInterval(checkInbox, 1000);
  window.addEventListener(
    "scroll",
    () => {
      if (state.view === "mail" && !state.open && !state.nativeGate) rememberNavigation();
    },
    { passive: true },
  );
}
