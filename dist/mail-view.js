// Keys of mailboxes and list views, and the cache of list states. Saving the view of this
// device comes with the mail list; until then nothing is stored or restored.
function accountsBehind(provider) {
  if (provider?.unified && Array.isArray(provider.providers)) return provider.providers.map((inner) => inner.account);
  return [provider?.account];
}

export function providerKey(provider) {
  return JSON.stringify(
    accountsBehind(provider).map((account) => [
      account?.id ?? null,
      account?.email ?? null,
      account?.imapHost ?? null,
      account?.imapPort ?? null,
      account?.username ?? null,
      account?.shared ?? null,
    ]),
  );
}

export function viewKey(provider, folder, unreadOnly, query) {
  return JSON.stringify([providerKey(provider), folder, Boolean(unreadOnly), String(query ?? "").trim()]);
}

const cacheSize = 24;

export class MailViews {
  constructor() {
    this.entries = new Map();
  }

  get(key) {
    return this.entries.has(key) ? structuredClone(this.entries.get(key)) : null;
  }

  set(key, value) {
    this.entries.delete(key);
    this.entries.set(key, structuredClone(value));
    while (this.entries.size > cacheSize) this.entries.delete(this.entries.keys().next().value);
  }

  clear() {
    this.entries.clear();
  }
}

export async function restoreMailView() {
  return null;
}

export function rememberMailView() {}

export function clearMailViewMemory() {}

export function captureListAnchor() {
  return "";
}

export function restoreListAnchor() {
  return false;
}
