// The search by meaning; it arrives with its screen.
import { showUnavailable } from "./unavailable.js";

export async function openSemanticSearch() {
  showUnavailable();
}
