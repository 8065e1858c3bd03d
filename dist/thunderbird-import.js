// The import of mailboxes from Thunderbird export codes; it arrives with its screen.
import { showUnavailable } from "./unavailable.js";

export async function importThunderbird() {
  showUnavailable();
}
