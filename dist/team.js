// Team mailboxes and account security. The list of team mailboxes is read here; the dialogs
// arrive with their screens.
import { invoke } from "./native.js";

export function teamRequest(payload) {
  return invoke("cloud_team", { payload });
}

export async function openSecurity() {}

export async function openRecovery() {}

export async function openTeam() {}
