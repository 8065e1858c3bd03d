// The generic request to the core's operation router, and the extra settings sections (mail
// poll interval, app password change), which arrive with the settings screens.
import { invoke } from "./native.js";

export function appRequest(operation, payload = {}) {
  return invoke("app_request", { operation, payload });
}

export async function extraSettings() {}
