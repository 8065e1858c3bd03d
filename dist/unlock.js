// The device-unlock status; this system unlocks with the app password only.
import { invoke } from "./native.js";

const passwordOnly = Object.freeze({ supported: false, mode: "password" });

export async function unlockStatus() {
  try {
    const answer = await invoke("device_unlock_status");
    return answer && typeof answer === "object" && !Array.isArray(answer) ? answer : { ...passwordOnly };
  } catch {
    return { ...passwordOnly };
  }
}
