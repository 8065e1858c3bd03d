// The address book dialog; it arrives with its screen.
import { showUnavailable } from "./unavailable.js";

export async function openAddressbook() {
  showUnavailable();
}
