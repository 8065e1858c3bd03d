// List summaries and mail kinds: the stored short summaries of the messages on screen, fetched
// through nv_summaries every 5 seconds and painted into the list rows.
import { invoke } from "./native.js";
import { kindLabel } from "./mail-kind.js";
import { setAttribute, setFlag, setText, isObject } from "./shared.js";

const refreshMs = 5000;
const maxIds = 100;
const label = "KI-Kurzfassung";

function excerpt(message) {
  return String(message?.body ?? "").replace(/\s+/g, " ").trim().slice(0, 150);
}

function messageId(row) {
  return String(row?.sourceId || row?.id || "");
}

export function summaryPreview(message, item) {
  const status = isObject(item) ? item.status : undefined;
  if (isObject(item) && typeof item.summary === "string" && item.summary && status === "completed")
    return { text: item.summary, label, state: "completed" };
  if (status === "queued" || status === "running")
    return { text: "Wird automatisch zusammengefasst …", label, state: "pending" };
  if (status === "failed")
    return { text: "Zusammenfassung fehlgeschlagen · Mail öffnen zum Wiederholen", label, state: "failed" };
  return { text: excerpt(message) || "Noch keine Kurzfassung", label: "", state: "empty" };
}

// One entry per row: its id, its kind and the kind's status, to tell whether kinds changed.
function kindList(rows, items) {
  return rows.map((row) => {
    const kind = items[row.id]?.mailKind;
    return [row.id, isObject(kind) ? kind.kind ?? null : null, isObject(kind) ? kind.status ?? null : null];
  });
}

// What a row's summary line shows: its text, its tooltip and its state. The list draws a row
// with it and `paint` brings a drawn row to it, so a row drawn fresh is already painted.
export function summaryLine(message, item, enabled) {
  const preview = enabled ? summaryPreview(message, item) : { text: excerpt(message), label: "", state: "empty" };
  return { text: preview.label ? `${preview.label}: ${preview.text}` : preview.text, title: preview.text, state: preview.state };
}

// What a row's kind badge shows for its kind (none while AI features are off).
export function kindBadge(kind) {
  const known = isObject(kind) && kindLabel(kind.kind) ? kindLabel(kind.kind) : "";
  const name = known || "Nicht eindeutig";
  const tip = `${name} · KI-Einstufung${isObject(kind) && kind.corrected === true ? " · korrigiert" : ""}`;
  return { hidden: !(isObject(kind) && kind.status === "completed"), text: name, kind: known ? kind.kind : "unknown", title: tip };
}

export class SummaryIndex {
  constructor(isEnabled = () => true) {
    this.isEnabled = isEnabled;
    this.items = {};
    this.generation = 0;
    this.provider = null;
    this.folder = null;
    this.rows = [];
    this.loading = false;
    this.timer = null;
  }

  context(provider, folder, rows) {
    if (provider !== this.provider || folder !== this.folder) {
      this.items = {};
      this.generation += 1;
    }
    this.provider = provider;
    this.folder = folder;
    this.rows = Array.isArray(rows) ? rows : [];
    this.cancel();
    if (!provider?.demo && this.rows.length) this.refresh();
  }

  cancel() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  preview(message) {
    return summaryPreview(message, this.items[message?.id]);
  }

  kind(message) {
    return this.isEnabled() ? (this.items[message?.id]?.mailKind ?? null) : null;
  }

  line(message) {
    return summaryLine(message, this.items[message?.id], this.isEnabled());
  }

  badge(message) {
    return kindBadge(this.kind(message));
  }

  async refresh() {
    if (!this.isEnabled() || this.loading || !this.provider || this.provider.demo || !this.rows.length) return;
    this.loading = true;
    const generation = this.generation;
    try {
      const groups = new Map();
      for (const row of this.rows) {
        const accountId = row.accountId || this.provider.account?.id || "";
        const folder = row.folder || this.folder || "";
        const key = JSON.stringify([accountId, folder]);
        if (!groups.has(key)) groups.set(key, { accountId, folder, rows: [] });
        const group = groups.get(key);
        if (group.rows.length < maxIds) group.rows.push(row);
      }
      const items = {};
      await Promise.all(
        [...groups.values()].map(async (group) => {
          const ids = group.rows.map(messageId);
          const args = { folder: group.folder, ids };
          if (group.accountId) args.accountId = group.accountId;
          try {
            const answer = await invoke("nv_summaries", args);
            const messages = isObject(answer?.messages) ? answer.messages : {};
            group.rows.forEach((row, i) => {
              const item = messages[ids[i]];
              if (isObject(item)) items[row.id] = item;
            });
          } catch {
            // The rows keep their excerpts; the next refresh asks again.
          }
        }),
      );
      if (generation === this.generation) {
        const before = JSON.stringify(kindList(this.rows, this.items));
        this.items = items;
        this.paint();
        if (JSON.stringify(kindList(this.rows, this.items)) !== before)
          window.dispatchEvent(new CustomEvent("mail-kinds-changed"));
      }
    } catch {
      // Mail stays usable without the service.
    } finally {
      this.loading = false;
      this.cancel();
      if (this.provider && !this.provider.demo) this.timer = setTimeout(() => this.refresh(), refreshMs);
    }
  }

  // Writes only what differs: an unchanged row is left as it is.
  paint() {
    const rows = new Map();
    for (const row of this.rows) if (!rows.has(String(row?.id))) rows.set(String(row?.id), row);
    for (const element of document.querySelectorAll("[data-summary-id]")) {
      const message = rows.get(element.dataset.summaryId);
      if (!message) continue;
      const line = this.line(message);
      setText(element, line.text);
      setAttribute(element, "title", line.title);
      setAttribute(element, "data-state", line.state);
      const badge = element.closest(".message-link")?.querySelector("[data-kind-id]");
      if (!badge) continue;
      const shown = this.badge(message);
      setFlag(badge, "hidden", shown.hidden);
      setText(badge, shown.text);
      setAttribute(badge, "data-kind", shown.kind);
      setAttribute(badge, "title", shown.title);
      setAttribute(badge, "aria-label", shown.title);
    }
  }
}
