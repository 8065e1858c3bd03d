// Update status checks: 15 seconds after start and every 6 hours from then on. This system
// reports updates as unsupported, so a check never goes further than the status.
import { invoke } from "./native.js";

const firstCheck = 15 * 1000;
const everyCheck = 6 * 60 * 60 * 1000;

export function startUpdateChecks() {
  let running = false;
  const check = async () => {
    if (running) return;
    running = true;
    try {
      await invoke("update_request", { operation: "status", payload: {} });
    } catch {
      // The next check asks again.
    } finally {
      running = false;
    }
  };
  setTimeout(check, firstCheck);
  setInterval(check, everyCheck);
}
