// The calendar area: the month grid with the selected day's agenda, the month's list, the
// calendar list in the sidebar, and the event dialog. The core stores the events and expands
// their repetitions; the page keeps copies and draws them.
import { invoke } from "./native.js";
import { appRequest } from "./settings-extra.js";
import { saveProfilePreferences } from "./profile-preferences.js";
import { drawInPlace, escapeHtml, isObject, showModal } from "./shared.js";
import { icon } from "./icons.js";
import { calendarDefault, calendarName, localCalendarName } from "./calendar-target.js";
import { renameCalendar } from "./calendar-name.js";
import { calendarConnections } from "./calendar-connections.js";

const fallbackFailure = "Die Aktion konnte nicht abgeschlossen werden.";
const unreadableCalendar = "Kalender konnte nicht gelesen werden.";
const viewKey = "quiravelle-calendar-view";
const hiddenKey = "quiravelle-hidden-calendars";
const colors = new Set(["blue", "green", "purple", "orange"]);
const dayMs = 86400000;

function text(value) {
  return typeof value === "string" ? value : value === null || value === undefined ? "" : String(value);
}

function failureText(failure) {
  if (typeof failure === "string") return failure || fallbackFailure;
  return (failure && typeof failure.message === "string" && failure.message) || fallbackFailure;
}

const pad = (n, width = 2) => String(n).padStart(width, "0");

export function deviceZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "Europe/Berlin";
  } catch {
    return "Europe/Berlin";
  }
}

export function dateKey(date) {
  const d = date instanceof Date ? date : new Date(date);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The local midnight of a date key.
export function keyDate(key) {
  const [year, month, day] = text(key).split("-").map(Number);
  return new Date(year, month - 1, day);
}

export function monthDays(year, month) {
  const first = new Date(year, month, 1);
  const back = (first.getDay() + 6) % 7;
  return Array.from({ length: 42 }, (_, i) => new Date(year, month, 1 - back + i));
}

// Decision of this app: the window covers the whole grid, from a week before the first of the
// month to the midnight after the grid's last cell.
export function occurrenceWindow(year, month) {
  const days = monthDays(year, month);
  const last = days[41];
  return {
    from: new Date(year, month, 1 - 7),
    to: new Date(last.getFullYear(), last.getMonth(), last.getDate() + 1),
  };
}

const timePattern = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|[+-]\d{2}:\d{2})?$/;

// An event time as milliseconds: with an offset it is that instant (occurrences carry one);
// without, a local time of this device (stored events). NaN when it does not read as one.
export function instantOf(value) {
  const match = timePattern.exec(text(value));
  if (!match) return NaN;
  const [, y, mo, d, h, mi, s = "0", zone] = match;
  const [year, month, day, hours, minutes, seconds] = [y, mo, d, h, mi, s].map(Number);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hours > 23 || minutes > 59 || seconds > 59) return NaN;
  const probe = new Date(Date.UTC(year, month - 1, day));
  if (probe.getUTCDate() !== day) return NaN;
  if (zone) return Date.parse(value);
  return new Date(year, month - 1, day, hours, minutes, seconds).getTime();
}

// Starts and ends of event objects, read once per object.
const times = new WeakMap();
function timesOf(event) {
  let entry = times.get(event);
  if (!entry) {
    entry = { start: instantOf(event.start), end: instantOf(event.end) };
    times.set(event, entry);
  }
  return entry;
}

export function overlaps(event, from, to) {
  const { start, end } = timesOf(event);
  if (Number.isNaN(start) || Number.isNaN(end)) return false;
  return start < to && (end > from || (end === start && start >= from));
}

const byStart = (a, b) => timesOf(a).start - timesOf(b).start;
const byStartAndTitle = (a, b) => byStart(a, b) || (text(a.title) < text(b.title) ? -1 : text(a.title) > text(b.title) ? 1 : 0);

export function calendarIdOf(event) {
  return typeof event?.sourceId === "string" && event.sourceId ? event.sourceId : "local";
}

// The number of stored events per calendar, counted once per loaded list.
const counted = new WeakMap();
function countsOf(events) {
  let counts = counted.get(events);
  if (!counts) {
    counts = new Map();
    for (const event of events) counts.set(calendarIdOf(event), (counts.get(calendarIdOf(event)) ?? 0) + 1);
    counted.set(events, counts);
  }
  return counts;
}

export function validateEvent(event) {
  if (!text(event?.title).trim()) throw new Error("Bitte gib deinem Termin einen Titel.");
  const start = instantOf(event.start);
  const end = instantOf(event.end);
  if (Number.isNaN(start) || Number.isNaN(end)) throw new Error("Bitte wähle gültige Zeiten.");
  if (end < start || (event.allDay === true && end === start)) {
    throw new Error("Das Ende darf nicht vor dem Beginn liegen; ganztägige Termine dauern mindestens einen Tag.");
  }
  return event;
}

export function colorOf(event) {
  return colors.has(event?.color) ? event.color : "blue";
}

function clock(ms) {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A chip's text, each word in a box of its own: lines break only between words, and a word
// wider than the chip ends in an ellipsis instead of going on in the middle on the next line.
// The white space between the words stays as written.
function chipWords(label) {
  return label
    .split(/(\s+)/u)
    .map((piece, index) => (index % 2 === 1 || piece === "" ? escapeHtml(piece) : `<span class="day-word">${escapeHtml(piece)}</span>`))
    .join("");
}

export function timeText(event) {
  if (event.allDay === true) return "Ganztägig";
  const { start, end } = timesOf(event);
  return start === end ? clock(start) : `${clock(start)} – ${clock(end)}`;
}

export function reminderText(minutes) {
  if (typeof minutes !== "number" || !Number.isFinite(minutes)) return "Keine Erinnerung";
  if (minutes === 0) return "Erinnerung bei Beginn";
  return `Erinnerung ${minutes} Min. vorher`;
}

// The day after a date key's date, as a date key.
function nextDayKey(key) {
  const d = keyDate(key);
  return dateKey(new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1));
}

function previousDayKey(key) {
  const d = keyDate(key);
  return dateKey(new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1));
}

const dayLabel = new Intl.DateTimeFormat("de-DE", { weekday: "long", day: "numeric", month: "long" });
const listDate = new Intl.DateTimeFormat("de-DE", { weekday: "short", day: "2-digit", month: "long" });
const monthName = new Intl.DateTimeFormat("de-DE", { month: "long" });

function readHidden() {
  try {
    const value = JSON.parse(localStorage.getItem(hiddenKey) ?? "[]");
    return Array.isArray(value) ? value.filter((id) => typeof id === "string") : [];
  } catch {
    return [];
  }
}

function readView() {
  try {
    return sessionStorage.getItem(viewKey) === "agenda" ? "agenda" : "month";
  } catch {
    return "month";
  }
}

const reminderChoices = [
  ["", "Keine Erinnerung"],
  ["0", "Bei Beginn"],
  ["5", "5 Minuten vorher"],
  ["15", "15 Minuten vorher"],
  ["30", "30 Minuten vorher"],
  ["60", "1 Stunde vorher"],
  ["1440", "1 Tag vorher"],
];
const repeatChoices = [
  ["", "Einmalig"],
  ["FREQ=DAILY", "Täglich"],
  ["FREQ=WEEKLY", "Wöchentlich"],
  ["FREQ=MONTHLY", "Monatlich"],
  ["FREQ=YEARLY", "Jährlich"],
  ["custom", "Eigene Regel"],
];
const colorChoices = [
  ["blue", "Blau"],
  ["green", "Grün"],
  ["purple", "Violett"],
  ["orange", "Orange"],
];
const targetHints = {
  local: "Dieser Termin wird nur in Quiravelle gespeichert und nicht an einen Kalenderanbieter übertragen.",
  caldav: "Speichern überträgt diesen Termin direkt in den gewählten CalDAV-Kalender.",
  none: "Wähle, in welchem Kalender der Termin gespeichert werden soll.",
};

function options(choices, selected) {
  return choices
    .map(([value, label]) => `<option value="${escapeHtml(value)}"${value === selected ? " selected" : ""}>${escapeHtml(label)}</option>`)
    .join("");
}

export class Calendar {
  #loadFailure = null;

  constructor(toast) {
    this.toast = toast;
    this.date = new Date();
    this.selected = dateKey(this.date);
    this.events = [];
    this.occurrences = null;
    this.occurrenceKey = "";
    this.heldKey = "";
    this.generation = 0;
    this.sources = [];
    this.sourceError = "";
    // The sentence of the last load while it failed: until a load succeeds the page holds no
    // list it could save in place of the stored one.
    this.loadError = "";
    this.cloudConnected = false;
    this.refreshing = false;
    this.active = false;
    this.mode = readView();
    this.hiddenSources = new Set(readHidden());
    this.openAccount = null;
    this.editing = 0;
  }

  zone() {
    return deviceZone();
  }

  async init() {
    // The drawn occurrences stay until the fresh answer replaces them.
    this.generation += 1;
    this.occurrenceKey = "";
    let events;
    try {
      events = await appRequest("calendar_load");
      if (!Array.isArray(events)) throw new Error(unreadableCalendar);
    } catch (failure) {
      this.loadError = failureText(failure);
      this.#loadFailure = failure;
      this.events = [];
      this.occurrences = null;
      if (this.active) this.render();
      throw failure;
    }
    this.loadError = "";
    this.events = events.filter(isObject);
    try {
      const list = await appRequest("calendar_remote", { operation: "list", payload: { timezone: this.zone() } });
      this.sources = Array.isArray(list) ? list.filter(isObject) : [];
      this.sourceError = "";
    } catch (failure) {
      this.sourceError = failureText(failure);
    }
    try {
      const status = await invoke("cloud_status");
      this.cloudConnected = isObject(status) && status.connected === true;
    } catch {
      // The previous state stands.
    }
    // A load drops the occurrence answer still on its way; a shown area asks again.
    if (this.active) this.render();
  }

  async reload(sync = false) {
    if (this.refreshing) return;
    this.refreshing = true;
    this.render();
    try {
      const failures = [];
      if (sync === true) {
        if (this.cloudConnected) await invoke("cloud_sync", { direction: "auto" });
        const answer = await appRequest("calendar_remote", { operation: "sync_all", payload: { timezone: this.zone() } });
        for (const entry of Array.isArray(answer?.failures) ? answer.failures : []) {
          if (isObject(entry)) failures.push(`${text(entry.name)}: ${text(entry.error)}`);
        }
      }
      await this.init();
      if (failures.length) this.sourceError = failures.join(" · ");
      else if (sync === true) this.toast("Kalender aktualisiert.");
    } catch (failure) {
      // A failed load is shown where the calendar is drawn.
      if (failure !== this.#loadFailure) this.sourceError = failureText(failure);
    } finally {
      this.refreshing = false;
      this.render();
    }
  }

  async persist(events) {
    if (this.loadError) throw new Error(this.loadError);
    await appRequest("calendar_save", { events });
    this.events = events;
    this.occurrences = null;
    this.occurrenceKey = "";
  }

  visible() {
    const all = Array.isArray(this.occurrences) ? this.occurrences : this.events;
    return all.filter((event) => isObject(event) && !this.hiddenSources.has(calendarIdOf(event)));
  }

  onDay(key, events = this.visible()) {
    const from = keyDate(key);
    const to = new Date(from.getFullYear(), from.getMonth(), from.getDate() + 1).getTime();
    return events.filter((event) => overlaps(event, from.getTime(), to)).sort(byStart);
  }

  #loadOccurrences() {
    const year = this.date.getFullYear();
    const month = this.date.getMonth();
    const key = `${year}-${month}`;
    if (key === this.occurrenceKey) return;
    this.occurrenceKey = key;
    // Another month's occurrences go at once; this month's stay until the fresh answer.
    if (key !== this.heldKey) this.occurrences = null;
    const generation = this.generation;
    const { from, to } = occurrenceWindow(year, month);
    appRequest("calendar_occurrences", { from: from.toISOString(), to: to.toISOString() }).then(
      (answer) => {
        if (generation !== this.generation || key !== this.occurrenceKey || !Array.isArray(answer?.events)) return;
        this.occurrences = answer.events.filter(isObject);
        this.heldKey = key;
        this.render();
        if (answer.limited === true) this.toast("Die Terminserie überschreitet die Darstellungsgrenze.", true);
      },
      (failure) => {
        if (generation === this.generation && key === this.occurrenceKey) this.toast(failureText(failure), true);
      },
    );
  }

  render() {
    if (!this.active) return;
    const nav = document.getElementById("calendar-navigation");
    const heading = document.getElementById("mail-heading");
    const content = document.getElementById("mail-content");
    if (!nav || !heading || !content) return;
    nav.replaceChildren();
    if (!this.loadError) this.#loadOccurrences();
    document.title = "Quiravelle – Kalender";

    heading.innerHTML = `
      <div class="page-heading calendar-heading">
        <div>
          <span class="eyebrow">RAUM FÜR DEINE PLÄNE</span>
          <h1>Kalender<span class="heading-dot">.</span></h1>
          <p>Deine Termine. Ein guter Überblick.</p>
        </div>
        <button type="button" id="new-event" class="button primary">${icon("plus")}Termin erstellen</button>
      </div>`;
    heading.querySelector("#new-event").addEventListener("click", () => this.#open());

    const year = this.date.getFullYear();
    const month = this.date.getMonth();
    const visible = this.visible();
    const body = this.loadError
      ? `<p class="form-error calendar-load-error" role="alert">${escapeHtml(this.loadError)}</p>`
      : this.mode === "agenda"
        ? this.#listMarkup(visible, year, month)
        : this.#monthMarkup(visible, year, month);
    content.innerHTML = `
      <section class="card calendar-card">
        <div class="calendar-toolbar">
          <h2>${escapeHtml(monthName.format(this.date))} ${pad(year, 4)}</h2>
          <div class="toolbar-actions">
            <button type="button" id="calendar-today" class="button quiet small">Heute</button>
            <button type="button" id="calendar-prev" class="icon-button" aria-label="Vorheriger Monat">${icon("chevronLeft")}</button>
            <button type="button" id="calendar-next" class="icon-button" aria-label="Nächster Monat">${icon("chevronRight")}</button>
          </div>
        </div>
        ${body}
      </section>`;
    content.firstElementChild.addEventListener("click", (event) => this.#contentClick(event));
    this.renderOverview();
  }

  // The grid's days with their events, in one pass over the events (a month may hold
  // thousands); each day's list is what `onDay` answers for it.
  #dayBuckets(visible, days) {
    const keys = days.map(dateKey);
    const last = days[days.length - 1];
    const bounds = [...days.map((day) => day.getTime()), new Date(last.getFullYear(), last.getMonth(), last.getDate() + 1).getTime()];
    const buckets = keys.map(() => []);
    for (const event of visible) {
      const { start, end } = timesOf(event);
      if (Number.isNaN(start) || Number.isNaN(end)) continue;
      let i = 0;
      while (i < days.length - 1 && bounds[i + 1] <= start) i += 1;
      for (; i < days.length && (bounds[i] < end || bounds[i] <= start); i += 1) {
        if (overlaps(event, bounds[i], bounds[i + 1])) buckets[i].push(event);
      }
    }
    return new Map(keys.map((key, i) => [key, buckets[i].sort(byStart)]));
  }

  #monthMarkup(visible, year, month) {
    const today = dateKey(new Date());
    const days = monthDays(year, month);
    const buckets = this.#dayBuckets(visible, days);
    const cells = days.map((day) => {
      const key = dateKey(day);
      const events = buckets.get(key);
      const classes = ["calendar-day"];
      if (day.getMonth() !== month) classes.push("outside");
      if (key === today) classes.push("today");
      if (key === this.selected) classes.push("selected");
      // A chip wraps within its cell; what it cannot show stays readable in its tooltip.
      const shown = events
        .slice(0, 2)
        .map((event) => {
          const label = `${event.allDay === true ? "Ganztägig" : clock(timesOf(event).start)} ${text(event.title)}`;
          return `<span class="day-event color-${colorOf(event)}" title="${escapeHtml(label)}">${chipWords(label)}</span>`;
        })
        .join("");
      const more = events.length > 2 ? `<span class="day-more">+${events.length - 2} weitere</span>` : "";
      const dot = events.length ? '<span class="day-dot" aria-hidden="true"></span>' : "";
      return `<button type="button" class="${classes.join(" ")}" data-day="${key}" aria-pressed="${key === this.selected}" aria-label="${escapeHtml(`${dayLabel.format(day)}, ${events.length} Termine`)}"><span class="day-number">${day.getDate()}</span>${shown}${more}${dot}</button>`;
    });
    const weekdays = ["Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"].map((name) => `<span>${name}</span>`).join("");
    return `
      <div class="calendar-layout">
        <div class="calendar-month">
          <div class="calendar-weekdays">${weekdays}</div>
          <div class="calendar-grid">${cells.join("")}</div>
        </div>
        ${this.#agendaMarkup(visible, buckets.get(this.selected))}
      </div>`;
  }

  #eventButton(event, className, inner) {
    const occurrence = typeof event.occurrence === "string" ? ` data-occurrence="${escapeHtml(event.occurrence)}"` : "";
    return `<button type="button" class="${className}" data-event-id="${escapeHtml(text(event.id))}"${occurrence}>${inner}</button>`;
  }

  #agendaMarkup(visible, day) {
    const selected = keyDate(this.selected);
    const noon = new Date(selected.getFullYear(), selected.getMonth(), selected.getDate(), 12);
    const events = day ?? this.onDay(this.selected, visible);
    const items = events.length
      ? `<div class="agenda-events">${events
          .map((event) => {
            const location = text(event.location) ? `<span class="agenda-location">${escapeHtml(text(event.location))}</span>` : "";
            return this.#eventButton(
              event,
              "agenda-event",
              `<span class="event-mark color-${colorOf(event)}"></span><span class="agenda-text"><strong class="agenda-title">${escapeHtml(text(event.title))}</strong><span class="agenda-time">${escapeHtml(timeText(event))}</span><span class="agenda-calendar">${escapeHtml(calendarName(event, this.sources))}</span>${location}</span>`,
            );
          })
          .join("")}</div>`
      : `<div class="agenda-empty">${icon("calendar")}<strong>Platz für etwas Schönes.</strong><p>Für diesen Tag stehen noch keine Termine an.</p></div>`;
    return `
      <aside class="calendar-agenda">
        <span class="section-caption">DEIN TAG</span>
        <h3 class="agenda-day">${escapeHtml(dayLabel.format(noon))}</h3>
        ${items}
        <button type="button" id="agenda-add" class="button quiet">${icon("plus")}Termin hinzufügen</button>
        <p class="agenda-note">${icon("shield")}${this.sources.length ? "Termine aus allen eingeblendeten Kalendern" : "Auf diesem Gerät gespeichert"}</p>
      </aside>`;
  }

  #listMarkup(visible, year, month) {
    const from = new Date(year, month, 1).getTime();
    const to = new Date(year, month + 1, 1).getTime();
    const events = visible.filter((event) => overlaps(event, from, to)).sort(byStartAndTitle);
    const rows = events
      .map((event) => {
        const location = text(event.location) ? `<span class="list-location">${escapeHtml(text(event.location))}</span>` : "";
        return this.#eventButton(
          event,
          "calendar-list-event",
          `<span class="event-mark color-${colorOf(event)}"></span><span class="list-date">${escapeHtml(listDate.format(new Date(timesOf(event).start)))}</span><span class="list-time">${escapeHtml(timeText(event))}</span><strong class="list-title">${escapeHtml(text(event.title))}</strong><span class="list-calendar">${escapeHtml(calendarName(event, this.sources))}</span>${location}<span class="list-reminder">${escapeHtml(reminderText(event.reminderMinutes))}</span>`,
        );
      })
      .join("");
    return `
      <div class="calendar-list">
        <div class="calendar-list-head"><h3>Termine aus allen ausgewählten Kalendern</h3><span class="calendar-list-count">${events.length} Termine</span></div>
        ${events.length ? `<div class="calendar-list-events">${rows}</div>` : '<p class="empty-state">In diesem Monat stehen in den ausgewählten Kalendern keine Termine.</p>'}
      </div>`;
  }

  #contentClick(event) {
    const target = event.target instanceof Element ? event.target.closest("button") : null;
    if (!target) return;
    if (target.id === "calendar-prev" || target.id === "calendar-next") {
      const step = target.id === "calendar-prev" ? -1 : 1;
      this.date = new Date(this.date.getFullYear(), this.date.getMonth() + step, 1);
      this.render();
    } else if (target.id === "calendar-today") {
      this.date = new Date();
      this.selected = dateKey(this.date);
      this.render();
    } else if (target.id === "agenda-add") {
      this.#open();
    } else if (target.dataset.day) {
      this.selected = target.dataset.day;
      this.render();
    } else if (target.dataset.eventId !== undefined) {
      const id = target.dataset.eventId;
      const stored = this.events.find((entry) => entry.id === id);
      const occurrence =
        target.dataset.occurrence !== undefined && Array.isArray(this.occurrences)
          ? this.occurrences.find((entry) => entry.id === id && entry.occurrence === target.dataset.occurrence)
          : undefined;
      if (stored) this.#open(stored, occurrence);
    }
  }

  #open(event, occurrence) {
    Promise.resolve(this.edit(event, occurrence)).catch((failure) => this.toast(failureText(failure), true));
  }

  renderOverview() {
    const nav = document.getElementById("calendar-navigation");
    if (!nav) return;
    const counts = countsOf(this.events);
    const entries = (count) => `${count} ${count === 1 ? "Eintrag" : "Einträge"}`;
    const row = (id, name, remote) => `
      <div class="calendar-source">
        <label class="checkbox-label"><input type="checkbox" data-source="${escapeHtml(id)}"${this.hiddenSources.has(id) ? "" : " checked"}><span class="source-name">${escapeHtml(name)}</span></label>
        <span class="source-count">${entries(counts.get(id) ?? 0)}</span>
        ${remote ? `<button type="button" class="icon-button small" data-rename="${escapeHtml(id)}" aria-label="${escapeHtml(`${name} umbenennen`)}">${icon("edit")}</button>` : ""}
      </div>`;
    const rows = [row("local", localCalendarName, false), ...this.sources.map((source) => row(text(source.id), text(source.name), true))];
    const hint = this.sources.length
      ? ""
      : `<p class="field-hint calendar-hint">Auf diesem Gerät ist noch kein externer Kalender verbunden. ${
          this.cloudConnected
            ? "Mit „Kalender aktualisieren“ werden auch Änderungen aus deinem Quiravelle-Konto abgeglichen."
            : "Kalender aus der Web-App erscheinen hier nach der Anmeldung mit demselben Quiravelle-Konto."
        }</p>`;
    const view = (mode, label) =>
      `<button type="button" class="button small${this.mode === mode ? " primary" : " quiet"}" data-view="${mode}" aria-pressed="${this.mode === mode}">${label}</button>`;
    const kept = nav.firstElementChild?.classList.contains("calendar-sidebar") ? nav.firstElementChild : null;
    const markup = `
      <div class="calendar-view-switch" role="group" aria-label="Kalenderansicht">${view("month", "Monat")}${view("agenda", "Terminübersicht")}</div>
      <button type="button" id="calendar-connect" class="button quiet">Kalender verbinden</button>
      <section class="calendar-sources" aria-label="Meine Kalender">
        <span class="section-caption">Alle verbundenen Kalender</span>
        <div class="calendar-source-actions">
          <button type="button" id="calendar-show-all" class="button quiet small">Alle anzeigen</button>
          <button type="button" id="calendar-refresh" class="button quiet small"${this.refreshing ? " disabled" : ""}>${icon("refresh")}${this.refreshing ? "Lädt …" : "Kalender aktualisieren"}</button>
        </div>
        ${rows.join("")}
        ${this.sourceError ? `<p class="form-error calendar-source-error" role="alert">${escapeHtml(this.sourceError)}</p>` : ""}
        ${hint}
      </section>
      <button type="button" id="calendar-account" class="sidebar-link">${this.cloudConnected ? "Quiravelle-Konto &amp; Abgleich" : "Mit Quiravelle-Konto verbinden"}</button>`;
    // Drawn in place once it is there, so that a click pressed before a redraw still counts.
    if (kept) {
      drawInPlace(kept, markup);
      return;
    }
    const box = document.createElement("div");
    box.className = "calendar-sidebar";
    drawInPlace(box, markup);
    box.addEventListener("click", (event) => this.#navigationClick(event));
    box.addEventListener("change", (event) => {
      const box = event.target;
      if (!(box instanceof HTMLInputElement) || box.dataset.source === undefined) return;
      const next = new Set(this.hiddenSources);
      if (box.checked) next.delete(box.dataset.source);
      else next.add(box.dataset.source);
      this.#saveHidden(next);
    });
    nav.replaceChildren(box);
  }

  #navigationClick(event) {
    const target = event.target instanceof Element ? event.target.closest("button") : null;
    if (!target) return;
    if (target.dataset.view) {
      this.mode = target.dataset.view === "agenda" ? "agenda" : "month";
      try {
        sessionStorage.setItem(viewKey, this.mode);
      } catch {
        // The choice holds for this page only.
      }
      this.render();
    } else if (target.id === "calendar-connect") {
      calendarConnections(this);
    } else if (target.id === "calendar-show-all") {
      saveProfilePreferences({ hiddenCalendars: [] }).then(
        () => {
          this.hiddenSources = new Set();
          this.render();
        },
        (failure) => this.toast(failureText(failure), true),
      );
    } else if (target.id === "calendar-refresh") {
      this.reload(true);
    } else if (target.dataset.rename !== undefined) {
      const source = this.sources.find((entry) => entry.id === target.dataset.rename);
      if (source) renameCalendar(this, source);
    } else if (target.id === "calendar-account") {
      if (typeof this.openAccount === "function") this.openAccount();
    }
  }

  async #saveHidden(next) {
    const previous = this.hiddenSources;
    this.hiddenSources = next;
    this.render();
    try {
      await saveProfilePreferences({ hiddenCalendars: [...next] });
    } catch (failure) {
      this.hiddenSources = previous;
      this.toast(failureText(failure), true);
    }
    this.render();
  }

  // -------------------------------------------------------------------------------------
  // The event dialog

  async edit(stored, occurrence) {
    const dialog = document.getElementById("event-dialog");
    if (!dialog) return;
    const session = ++this.editing;
    const existing = isObject(stored);
    const record = existing
      ? structuredClone(stored)
      : {
          id: crypto.randomUUID(),
          title: "",
          start: `${this.selected}T10:00`,
          end: `${this.selected}T11:00`,
          location: "",
          notes: "",
          color: "blue",
          allDay: false,
          timezone: this.zone(),
          rrule: "",
          reminderMinutes: null,
        };
    const source = existing && calendarIdOf(record) !== "local" ? this.sources.find((entry) => entry.id === record.sourceId) : null;
    const remote = existing && calendarIdOf(record) !== "local";
    const readOnly = remote && (record.readOnly === true || source?.kind === "ical");
    const caldav = this.sources.filter((entry) => entry.kind === "caldav");
    const scoped = existing && text(record.rrule) !== "" && isObject(occurrence) && typeof occurrence.occurrence === "string";
    const rule = text(record.rrule);
    const repeat = rule === "" ? "" : repeatChoices.some(([value]) => value === rule) ? rule : "custom";
    const allDay = record.allDay === true;
    const shownEnd = (value, whole) => (whole ? previousDayKey(text(value).slice(0, 10)) : text(value).slice(0, 16));
    const shownStart = (value, whole) => text(value).slice(0, whole ? 10 : 16);
    const reminder = typeof record.reminderMinutes === "number" ? String(record.reminderMinutes) : "";
    const initialTarget = existing || caldav.length === 0 ? "local" : "";

    const target = remote
      ? `<div class="calendar-target"><p>Kalender: <strong>${escapeHtml(calendarName(record, this.sources))}</strong></p><p class="field-hint">${
          readOnly ? "Kalenderabonnement · schreibgeschützt" : "Änderungen werden direkt beim Kalenderanbieter gespeichert."
        }</p></div>`
      : `<div class="calendar-target">
          <label>Zielkalender<select name="sourceId" required>
            <option value="" disabled${initialTarget === "" ? " selected" : ""}>Bitte Kalender auswählen</option>
            <option value="local"${initialTarget === "local" ? " selected" : ""}>Quiravelle-Kalender (ohne CalDAV)</option>
            ${caldav.map((entry) => `<option value="${escapeHtml(text(entry.id))}">${escapeHtml(`${text(entry.name)} · CalDAV`)}</option>`).join("")}
          </select></label>
          <p id="calendar-target-hint" class="field-hint"></p>
          <label class="checkbox-label"><input type="checkbox" name="useAsDefault"${existing ? "" : " checked"}>Für neue Termine vorauswählen</label>
        </div>`;
    const kind = (whole) => (whole ? "date" : "datetime-local");
    dialog.innerHTML = `
      <form id="event-form" class="dialog-form" novalidate>
        <div class="dialog-header">
          <h2 id="event-title">${existing ? "Termin bearbeiten" : "Neuer Termin"}</h2>
          <button type="button" id="event-close" class="icon-button" aria-label="Schließen">${icon("close")}</button>
        </div>
        ${target}
        ${readOnly ? '<p class="info-box">Dieser abonnierte Kalender ist schreibgeschützt. Änderungen erfolgen beim Kalenderanbieter.</p>' : ""}
        <label>Titel<input name="title" required maxlength="200" placeholder="Was hast du vor?" value="${escapeHtml(text(record.title))}"></label>
        <label class="checkbox-label"><input type="checkbox" name="allDay"${allDay ? " checked" : ""}>Ganztägig</label>
        <div class="form-columns">
          <label>Beginn<input name="start" type="${kind(allDay)}" required value="${escapeHtml(shownStart(record.start, allDay))}"></label>
          <label>Ende<input name="end" type="${kind(allDay)}" required value="${escapeHtml(shownEnd(record.end, allDay))}"></label>
        </div>
        <label>Ort<input name="location" maxlength="300" placeholder="Ort oder Videolink" value="${escapeHtml(text(record.location))}"></label>
        <label>Notizen<textarea name="notes" rows="3" maxlength="10000" placeholder="Alles, was du dir merken möchtest">${escapeHtml(text(record.notes))}</textarea></label>
        <div class="form-columns">
          <label>Farbe<select name="color">${options(colorChoices, colorOf(record))}</select></label>
          <label>Zeitzone<input name="timezone" required value="${escapeHtml(text(record.timezone) || this.zone())}"></label>
        </div>
        <label>Wiederholung<select name="repeat">${options(repeatChoices, repeat)}</select></label>
        <details class="event-rule"${rule.includes(";") ? " open" : ""}><summary>Erweiterte Wiederholung</summary>
          <label>Wiederholungsregel<input name="rrule" placeholder="FREQ=WEEKLY;BYDAY=MO,FR;COUNT=12" value="${escapeHtml(rule)}"></label>
        </details>
        <label>Erinnerung<select name="reminderMinutes">${options(reminderChoices, reminder)}</select></label>
        <p class="field-hint">Terminerinnerungen erscheinen bei aktivierten Hintergrundmeldungen als Systembenachrichtigung. Android prüft bisher im eingestellten Hintergrundintervall; Hinweise können deshalb verspätet eintreffen.</p>
        ${scoped ? `<label>Änderung gilt für<select name="editScope">${options([["series", "Ganze Serie"], ["one", "Diese Wiederholung"]], "series")}</select></label>` : ""}
        <p id="event-error" class="form-error" role="alert"></p>
        <div class="dialog-footer">
          ${existing ? '<button type="button" id="event-delete" class="button">Termin löschen</button>' : ""}
          <button type="submit" class="button primary">${icon("check")}Speichern</button>
        </div>
      </form>`;
    const form = dialog.querySelector("form");
    const fields = form.elements;
    const error = dialog.querySelector("#event-error");
    const save = form.querySelector('button[type="submit"]');
    const hint = dialog.querySelector("#calendar-target-hint");
    let targetTouched = false;
    const showHint = () => {
      if (!hint) return;
      const value = fields.sourceId.value;
      hint.textContent = value === "local" ? targetHints.local : value ? targetHints.caldav : targetHints.none;
    };
    showHint();
    if (readOnly) {
      for (const element of form.querySelectorAll("input, select, textarea, button")) if (element.id !== "event-close") element.disabled = true;
    }
    dialog.querySelector("#event-close").addEventListener("click", () => dialog.close());
    fields.sourceId?.addEventListener("change", () => {
      targetTouched = true;
      showHint();
    });
    fields.repeat.addEventListener("change", () => {
      if (fields.repeat.value !== "custom") fields.rrule.value = fields.repeat.value;
    });
    fields.allDay.addEventListener("change", () => {
      const whole = fields.allDay.checked;
      for (const [name, time] of [["start", "10:00"], ["end", "11:00"]]) {
        const date = fields[name].value.slice(0, 10);
        fields[name].type = kind(whole);
        fields[name].value = whole ? date : date ? `${date}T${time}` : "";
      }
    });
    const fillFrom = (source) => {
      const whole = fields.allDay.checked;
      fields.start.value = shownStart(source.start, whole);
      fields.end.value = shownEnd(source.end, whole);
      fields.title.value = text(source.title);
    };
    fields.editScope?.addEventListener("change", () => {
      const one = fields.editScope.value === "one";
      fillFrom(one ? occurrence : record);
      fields.rrule.disabled = one;
      fields.repeat.disabled = one;
    });

    if (!existing) {
      calendarDefault().then(
        (answer) => {
          if (session !== this.editing || !dialog.open || targetTouched || !fields.sourceId) return;
          const id = isObject(answer) && typeof answer.id === "string" ? answer.id : "";
          if (id === "local" || caldav.some((entry) => entry.id === id)) fields.sourceId.value = id;
          else if (caldav.length === 1) fields.sourceId.value = text(caldav[0].id);
          showHint();
        },
        (failure) => {
          if (session !== this.editing || !dialog.open || !hint) return;
          hint.textContent = "Standardkalender konnte nicht geladen werden: " + failureText(failure);
        },
      );
    }

    const busy = (on) => {
      save.disabled = on || readOnly;
      const remove = dialog.querySelector("#event-delete");
      if (remove) remove.disabled = on || readOnly;
    };

    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (save.disabled) return;
      busy(true);
      error.textContent = "";
      try {
        const whole = fields.allDay.checked;
        const formValues = {
          title: fields.title.value,
          allDay: whole,
          start: whole ? `${fields.start.value.slice(0, 10)}T00:00` : fields.start.value,
          end: whole ? `${nextDayKey(fields.end.value.slice(0, 10))}T00:00` : fields.end.value,
          location: fields.location.value,
          notes: fields.notes.value,
          color: fields.color.value,
          timezone: fields.timezone.value,
          rrule: fields.rrule.disabled ? "" : fields.rrule.value,
          reminderMinutes: fields.reminderMinutes.value === "" ? null : Number(fields.reminderMinutes.value),
        };
        if (whole && !/^\d{4}-\d{2}-\d{2}$/.test(fields.end.value)) formValues.end = "";
        const edited = validateEvent({ ...record, ...formValues });
        const choice = fields.sourceId ? fields.sourceId.value : text(record.sourceId);
        if (fields.sourceId && !choice) throw new Error(targetHints.none);
        const sourceId = choice === "local" ? "" : choice;
        let saved = { ...edited, sourceId };
        if (scoped && fields.editScope.value === "one") {
          const overrides = isObject(stored.overrides) ? { ...stored.overrides } : {};
          overrides[occurrence.occurrence] = {
            start: formValues.start,
            end: formValues.end,
            title: formValues.title,
            location: formValues.location,
            notes: formValues.notes,
            reminderMinutes: formValues.reminderMinutes,
          };
          saved = { ...structuredClone(stored), sourceId, overrides };
        }
        if (sourceId) {
          const payload = { id: sourceId, event: saved, timezone: this.zone() };
          if (existing && calendarIdOf(stored) === "local") payload.localId = stored.id;
          await appRequest("calendar_remote", { operation: "save", payload });
          await this.init();
        } else {
          const list = [...this.events];
          const at = list.findIndex((entry) => entry.id === saved.id && calendarIdOf(entry) === "local");
          if (at >= 0) list[at] = saved;
          else list.push(saved);
          await this.persist(list);
        }
        let defaultFailure = "";
        if (fields.useAsDefault?.checked) {
          try {
            await calendarDefault(choice);
          } catch (failure) {
            defaultFailure = failureText(failure);
          }
        }
        dialog.close();
        const day = keyDate(formValues.start.slice(0, 10));
        if (!Number.isNaN(day.getTime())) {
          this.selected = dateKey(day);
          this.date = new Date(day.getFullYear(), day.getMonth(), 1);
        }
        this.render();
        if (defaultFailure) this.toast("Termin gespeichert; der Standardkalender konnte nicht gespeichert werden: " + defaultFailure, true);
        else if (sourceId) this.toast(`Termin in ${calendarName({ sourceId }, this.sources)} beim Kalenderanbieter gespeichert.`);
        else this.toast("Termin im Quiravelle-Kalender gespeichert (ohne CalDAV).");
      } catch (failure) {
        error.textContent = failureText(failure);
      } finally {
        busy(false);
      }
    });

    dialog.querySelector("#event-delete")?.addEventListener("click", async () => {
      busy(true);
      error.textContent = "";
      try {
        const local = calendarIdOf(stored) === "local";
        if (scoped && fields.editScope.value === "one") {
          const overrides = isObject(stored.overrides) ? { ...stored.overrides } : {};
          overrides[occurrence.occurrence] = null;
          const saved = { ...structuredClone(stored), overrides };
          if (local) await this.persist(this.events.map((entry) => (entry === stored ? saved : entry)));
          else {
            await appRequest("calendar_remote", { operation: "save", payload: { id: stored.sourceId, event: saved, timezone: this.zone() } });
            await this.init();
          }
        } else if (local) {
          await this.persist(this.events.filter((entry) => entry !== stored));
        } else {
          await appRequest("calendar_remote", { operation: "delete", payload: { id: stored.sourceId, event: stored, timezone: this.zone() } });
          await this.init();
        }
        dialog.close();
        this.render();
        this.toast("Termin gelöscht.");
      } catch (failure) {
        error.textContent = failureText(failure);
      } finally {
        busy(false);
      }
    });

    showModal(dialog);
    if (!readOnly) fields.title.focus();
  }
}
