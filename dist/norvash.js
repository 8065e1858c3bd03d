// The knowledge-service side of the page; its settings and panels arrive with their screen.
import { showUnavailable } from "./unavailable.js";

export class Norvash {
  constructor({ toast, openComposer, dirty } = {}) {
    this.toast = toast;
    this.openComposer = openComposer;
    this.dirty = dirty;
    this.reader = null;
  }

  async configure() {
    showUnavailable();
  }

  bindReader() {}

  bindComposer() {}
}
