// Account security (password, authenticator, recovery key, devices) and the account recovery
// dialog.
import { invoke } from "./native.js";

export function securityRequest(payload) {
  return invoke("cloud_security", { payload });
}

export async function openSecurity() {}

export async function openRecovery() {}
