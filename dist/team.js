// Team mailboxes shared through the cloud account.
import { invoke } from "./native.js";

export function teamRequest(payload) {
  return invoke("cloud_team", { payload });
}

export async function openTeam() {}
