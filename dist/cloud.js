// The cloud account dialog and the periodic profile synchronisation. Their screens arrive
// with the cloud account; until then nothing opens and nothing is synchronised.
import { invoke } from "./native.js";
import { showUnavailable } from "./unavailable.js";

export class CloudAccount {
  constructor(toast) {
    this.toast = toast;
  }

  status() {
    return invoke("cloud_status");
  }

  // Opened by a button: the dialog is not there yet. The welcome view's sign-in card stays empty.
  async open(options = {}) {
    if (!options?.container) showUnavailable();
  }

  paint() {}

  async synchronize() {}

  start() {}
}
