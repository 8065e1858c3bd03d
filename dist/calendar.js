// The calendar area. Its screen arrives with the calendar; until then the area says so and the
// controller's other calls do nothing.
import { showUnavailable, unavailableText } from "./unavailable.js";

export function dateKey(date) {
  const d = date instanceof Date ? date : new Date(date);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export class Calendar {
  constructor(toast) {
    this.toast = toast;
    this.hidden = [];
    this.events = [];
    this.onAccount = null;
  }

  async init() {}

  // Run when the user switches to the area.
  async reload() {
    showUnavailable();
  }

  async persist() {}

  onDay() {
    return [];
  }

  render() {
    document.title = "Quiravelle – Kalender";
    const heading = document.getElementById("mail-heading");
    if (heading) {
      heading.innerHTML = `<div class="page-heading"><h1>Kalender<span class="heading-dot">.</span></h1></div>`;
    }
    const content = document.getElementById("mail-content");
    if (content) {
      const empty = document.createElement("div");
      empty.className = "empty-state";
      empty.textContent = unavailableText;
      content.replaceChildren(empty);
    }
  }

  renderOverview() {}

  async edit() {}
}
