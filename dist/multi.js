// "Alle Postfächer". Until the unified inbox arrives it shows the mailbox that was active
// when it was chosen.
import { MailProvider } from "./native.js";

export class UnifiedProvider {
  constructor(accounts, active) {
    this.demo = false;
    this.unified = true;
    this.account = active;
    this.providers = (Array.isArray(accounts) ? accounts : []).map((account) => new MailProvider(account));
    this.inner = new MailProvider(active);
  }

  cachedFolders() {
    return this.inner.cachedFolders();
  }

  folders() {
    return this.inner.folders();
  }

  cachedList(folder, options) {
    return this.inner.cachedList(folder, options);
  }

  list(folder, cursor, options) {
    return this.inner.list(folder, cursor, options);
  }

  cachedMessage(folder, id) {
    return this.inner.cachedMessage(folder, id);
  }

  get(folder, id) {
    return this.inner.get(folder, id);
  }

  update(folder, ids, changes) {
    return this.inner.update(folder, ids, changes);
  }

  move(folder, ids, target) {
    return this.inner.move(folder, ids, target);
  }

  attachment(folder, id, index) {
    return this.inner.attachment(folder, id, index);
  }

  origin(id) {
    return { provider: this.inner, folder: null, id };
  }
}
