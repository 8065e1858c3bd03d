// "Alle Postfächer": one provider over every account entry. Each operation is spread over the
// accounts' own providers; rows carry a unified id [account id, folder, own id] as JSON text.
import { MailProvider } from "./native.js";
import { isObject } from "./shared.js";

const specialTypes = ["inbox", "sent", "drafts", "archive", "trash", "junk"];
const detached = "Das ursprüngliche Postfach ist nicht mehr verbunden.";
const partlyFailed = "Einige Aktionen sind fehlgeschlagen. Bitte die Ansicht aktualisieren. ";
const noTarget = ": Zielordner fehlt.";
const fallbackFailure = "Die Aktion konnte nicht abgeschlossen werden.";

function failureText(failure) {
  const message = typeof failure === "string" ? failure : failure?.message;
  return typeof message === "string" && message ? message : fallbackFailure;
}

const defaultFolders = () => [{ path: "INBOX", type: "inbox", name: "Posteingang", unread: 0 }];

const typeOf = (path) => (path === "INBOX" ? "inbox" : path);

export function unifiedId(accountId, folder, id) {
  return JSON.stringify([accountId, folder, id]);
}

// [account id, folder, own id], or null for anything that is not such a unified id.
export function parseUnifiedId(id) {
  if (typeof id !== "string") return null;
  let parsed;
  try {
    parsed = JSON.parse(id);
  } catch {
    return null;
  }
  if (!Array.isArray(parsed) || parsed.length !== 3 || !parsed.every((part) => typeof part === "string")) return null;
  return parsed;
}

export class UnifiedProvider {
  // `providerFor` makes one account's provider; the page always uses MailProvider.
  constructor(accounts, active, providerFor = (account) => new MailProvider(account)) {
    this.demo = false;
    this.unified = true;
    this.account = active;
    this.providers = (Array.isArray(accounts) ? accounts : []).filter(isObject).map((account) => providerFor(account));
    this.folderMap = new Map();
    this.failures = [];
  }

  providerOf(accountId) {
    return this.providers.find((inner) => inner.account?.id === accountId) ?? null;
  }

  foldersOf(inner) {
    return this.folderMap.get(inner.account?.id) ?? defaultFolders();
  }

  // The account's first folder of a type, or null.
  accountFolder(inner, type) {
    return this.foldersOf(inner).find((folder) => folder.type === type) ?? null;
  }

  combinedFolders() {
    const folders = [];
    for (const type of specialTypes) {
      let present = false;
      let unread = 0;
      for (const inner of this.providers) {
        for (const folder of this.foldersOf(inner)) {
          if (folder.type !== type) continue;
          present = true;
          if (Number.isInteger(folder.unread) && folder.unread > 0) unread += folder.unread;
        }
      }
      if (present) folders.push({ path: type === "inbox" ? "INBOX" : type, type, name: type, unread });
    }
    return folders;
  }

  wrap(inner, folder, row) {
    const account = inner.account ?? {};
    const own = typeof row?.sourceId === "string" ? row.sourceId : row?.id;
    return {
      ...(isObject(row) ? row : {}),
      sourceId: own,
      folder,
      accountId: account.id,
      accountEmail: account.email,
      readOnly: account.role === "read",
      id: unifiedId(account.id, folder, own),
    };
  }

  async cachedFolders() {
    if (!this.providers.length) return null;
    await Promise.all(
      this.providers.map(async (inner) => {
        let stored = null;
        try {
          stored = await inner.cachedFolders();
        } catch {
          stored = null;
        }
        const list = Array.isArray(stored) ? stored.filter((folder) => isObject(folder) && typeof folder.path === "string") : [];
        this.folderMap.set(inner.account?.id, list.length ? list : defaultFolders());
      }),
    );
    return this.folderMap.size ? this.combinedFolders() : null;
  }

  async folders() {
    this.failures = [];
    const outcomes = await Promise.allSettled(this.providers.map((inner) => inner.folders()));
    outcomes.forEach((outcome, index) => {
      const inner = this.providers[index];
      if (outcome.status === "fulfilled") {
        const list = Array.isArray(outcome.value) ? outcome.value.filter((folder) => isObject(folder) && typeof folder.path === "string") : [];
        this.folderMap.set(inner.account?.id, list);
      } else {
        this.failures.push(`${inner.account?.email ?? ""}: ${failureText(outcome.reason)}`);
      }
    });
    if (this.providers.length && this.failures.length === this.providers.length) throw new Error(this.failures.join("\n"));
    return this.combinedFolders();
  }

  // The merged stored (`stored` true) or live list.
  async collect(folder, cursor, options = {}, stored = false) {
    const type = typeOf(folder);
    const cursors = isObject(cursor) ? cursor : null;
    const asked = this.providers
      .map((inner) => ({ inner, target: this.accountFolder(inner, type) }))
      .filter(({ inner, target }) => target && (!cursors || Object.hasOwn(cursors, inner.account?.id)));
    const loaded = Array.isArray(options.loadedIds) ? options.loadedIds.map(parseUnifiedId).filter(Boolean) : null;
    const merged = { messages: [], total: 0, next: {}, complete: true, errors: [], hits: 0, savedAt: null };
    await Promise.all(
      asked.map(async ({ inner, target }) => {
        const id = inner.account?.id;
        const own = { ...options };
        delete own.loadedIds;
        delete own.cursor;
        if (loaded) own.loadedIds = loaded.filter(([account, path]) => account === id && path === target.path).map((entry) => entry[2]);
        const ownCursor = cursors ? cursors[id] : null;
        try {
          let answer;
          if (stored) {
            const hit = await inner.cachedList(target.path, { ...own, cursor: ownCursor ?? null });
            if (!isObject(hit) || !isObject(hit.value)) {
              merged.complete = false;
              return;
            }
            merged.hits += 1;
            const savedAt = Number.isFinite(hit.savedAt) ? hit.savedAt : 0;
            merged.savedAt = merged.savedAt === null ? savedAt : Math.min(merged.savedAt, savedAt);
            answer = hit.value;
          } else {
            answer = await inner.list(target.path, ownCursor ?? null, own);
          }
          const rows = Array.isArray(answer?.messages) ? answer.messages.filter((row) => isObject(row) && typeof row.id === "string") : [];
          merged.total += Number.isFinite(answer?.total) ? answer.total : rows.length;
          for (const row of rows) merged.messages.push(this.wrap(inner, target.path, row));
          if (answer?.next !== null && answer?.next !== undefined) merged.next[id] = answer.next;
          if (answer?.completeLoaded !== true) merged.complete = false;
          if (typeof answer?.warning === "string" && answer.warning) merged.errors.push(`${inner.account?.email ?? ""}: ${answer.warning}`);
        } catch (failure) {
          merged.errors.push(`${inner.account?.email ?? ""}: ${failureText(failure)}`);
          merged.failed = (merged.failed ?? 0) + 1;
        }
      }),
    );
    if (!stored && asked.length && merged.failed === asked.length) throw new Error(merged.errors.join("\n"));
    const answer = {
      messages: merged.messages,
      total: merged.total,
      completeLoaded: merged.complete && !merged.failed && this.failures.length === 0,
      next: Object.keys(merged.next).length ? merged.next : null,
      warning: [...this.failures, ...merged.errors].join("\n"),
    };
    if (!stored) return answer;
    return merged.hits ? { value: answer, savedAt: merged.savedAt ?? 0 } : null;
  }

  cachedList(folder, options = {}) {
    return this.collect(folder, options.cursor ?? null, options, true);
  }

  list(folder, cursor, options = {}) {
    return this.collect(folder, cursor, options, false);
  }

  origin(id) {
    const parsed = parseUnifiedId(id);
    const inner = parsed ? this.providerOf(parsed[0]) : null;
    if (!inner) throw new Error(detached);
    return { provider: inner, folder: parsed[1], id: parsed[2] };
  }

  async cachedMessage(_folder, id) {
    const { provider: inner, folder, id: own } = this.origin(id);
    const message = await inner.cachedMessage(folder, own);
    return message ? this.wrap(inner, folder, { ...message, sourceId: own }) : null;
  }

  async get(_folder, id) {
    const { provider: inner, folder, id: own } = this.origin(id);
    return this.wrap(inner, folder, { ...(await inner.get(folder, own)), sourceId: own });
  }

  // Runs `action(group)` per account and folder at once; successful groups keep their effect.
  async groups(ids, action) {
    const groups = [];
    const byKey = new Map();
    for (const id of Array.isArray(ids) ? ids : []) {
      const { provider: inner, folder, id: own } = this.origin(id);
      const key = JSON.stringify([inner.account?.id, folder]);
      if (!byKey.has(key)) {
        const group = { provider: inner, folder, ids: [] };
        byKey.set(key, group);
        groups.push(group);
      }
      byKey.get(key).ids.push(own);
    }
    const outcomes = await Promise.allSettled(groups.map((group) => action(group)));
    const failed = outcomes.filter((outcome) => outcome.status === "rejected").map((outcome) => failureText(outcome.reason));
    if (failed.length) throw new Error(partlyFailed + failed.join("\n"));
    return outcomes.map((outcome) => outcome.value);
  }

  update(_folder, ids, changes) {
    return this.groups(ids, (group) => group.provider.update(group.folder, group.ids, changes));
  }

  move(_folder, ids, target) {
    const type = typeOf(target);
    return this.groups(ids, async (group) => {
      const destination = this.accountFolder(group.provider, type);
      if (!destination) throw new Error(`${group.provider.account?.email ?? ""}${noTarget}`);
      return group.provider.move(group.folder, group.ids, destination.path);
    });
  }

  async attachment(_folder, id, index) {
    const { provider: inner, folder, id: own } = this.origin(id);
    return inner.attachment(folder, own, index);
  }
}
