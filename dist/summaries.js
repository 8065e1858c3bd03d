// List summaries and mail kinds. The knowledge-service previews come with their own screen;
// until then the index holds nothing and every row previews its own text.
export function summaryPreview(message) {
  const text = String(message?.body ?? "").replace(/\s+/g, " ").trim().slice(0, 150);
  return { text: text || "Noch keine Kurzfassung", label: "", state: "empty" };
}

export function kindLabel() {
  return "";
}

export class SummaryIndex {
  constructor(enabled = () => false) {
    this.enabled = enabled;
    this.items = new Map();
    this.generation = 0;
    this.provider = null;
    this.folder = null;
    this.rows = [];
  }

  context(provider, folder, rows) {
    if (provider !== this.provider || folder !== this.folder) {
      this.items = new Map();
      this.generation += 1;
    }
    this.provider = provider;
    this.folder = folder;
    this.rows = Array.isArray(rows) ? rows : [];
  }

  preview(message) {
    return summaryPreview(message);
  }

  kind() {
    return null;
  }

  refresh() {}

  paint() {}
}

export async function showSwipeSummary() {}
