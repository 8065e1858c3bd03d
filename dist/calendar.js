// The calendar area. Its screen arrives with the calendar; until then the area stays empty
// and the controller's calls do nothing.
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

  async reload() {}

  async persist() {}

  onDay() {
    return [];
  }

  render() {
    document.title = "Quiravelle – Kalender";
    document.getElementById("mail-heading")?.replaceChildren();
    document.getElementById("mail-content")?.replaceChildren();
  }

  renderOverview() {}

  async edit() {}
}
