// The writing assistant; its settings and strips arrive with their screen.
import { showUnavailable } from "./unavailable.js";

export class WritingAssistant {
  constructor({ toast, openComposer, dirty } = {}) {
    this.toast = toast;
    this.openComposer = openComposer;
    this.dirty = dirty;
  }

  async status() {
    return { configured: false };
  }

  async configure() {
    showUnavailable();
  }

  async generate() {
    return "";
  }

  bindReader() {}

  bindComposer() {}
}
