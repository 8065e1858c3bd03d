// The cloud account dialog and the periodic profile synchronisation. Their screens arrive
// with the cloud account; until then nothing opens and nothing is synchronised.
import { invoke } from "./native.js";

export class CloudAccount {
  constructor(toast) {
    this.toast = toast;
  }

  status() {
    return invoke("cloud_status");
  }

  async open() {}

  paint() {}

  async synchronize() {}

  start() {}
}
