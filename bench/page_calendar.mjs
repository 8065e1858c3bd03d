// The calendar area in Chromium against the real core: a calendar file of 5,000 events, 1,500
// of which fall into the June 2026 grid's window. Measures the core's occurrence call for
// that window and, in the page, one drawing of the area with those occurrences from the
// start of `render` to the next painted frame (the drawing that follows the answer).
// Not a test. Run: QV_HEADLESS_BIN=build/<dir>/quiravelle-headless node bench/page_calendar.mjs [rounds]
import { performance } from "node:perf_hooks";

import { closeHost, core, localEvent, openAt, showCalendar, startCalendarWorld } from "../tests/web/calendar-fixture.mjs";

const rounds = Number(process.argv[2] ?? 15);
const goalMs = 50;
const inWindow = 1500;
const total = 5000;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const pad = (n) => String(n).padStart(2, "0");

// 1,500 events spread over the 49 days of June's window (25 May to 12 July), the rest in 2025.
function events() {
  const out = [];
  const windowStart = new Date(2026, 4, 25, 7, 0);
  for (let i = 0; i < total; i += 1) {
    const inside = i < inWindow;
    const base = inside ? new Date(windowStart.getTime() + (i % 49) * 86400000) : new Date(2025, i % 12, 1 + (i % 27), 7, 0);
    const start = new Date(base.getTime() + (Math.floor(i / 49) % 12) * 3600000);
    const end = new Date(start.getTime() + 45 * 60000);
    const local = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
    out.push(
      localEvent({
        id: `bench-${i}`,
        title: `Termin ${i} mit etwas längerem Titel`,
        location: i % 3 ? "" : `Raum ${i % 17}`,
        color: ["blue", "green", "purple", "orange"][i % 4],
        start: local(start),
        end: local(end),
        reminderMinutes: i % 5 ? null : 15,
      }),
    );
  }
  return out;
}

async function main() {
  process.env.TZ = "Europe/Berlin";
  const world = await startCalendarWorld();
  const host = await world.calendarHost();
  try {
    await core(host, "calendar_save", { events: events() });
    const calls = [];
    const invokeText = host.invokeText.bind(host);
    host.invokeText = async (cmd, argsText) => {
      const start = performance.now();
      const answer = await invokeText(cmd, argsText);
      if (argsText.includes('"operation":"calendar_occurrences"')) calls.push(performance.now() - start);
      return answer;
    };
    // The real clock: a paused one would hold back the frames measured.
    const view = await openAt(host, null);
    await showCalendar(view);
    await view.page.evaluate(async () => {
      const { calendar } = await import("./page-state.js");
      calendar.date = new Date(2026, 5, 15);
      calendar.selected = "2026-06-15";
    });
    const draws = [];
    let count = 0;
    for (let round = 0; round < rounds; round += 1) {
      const result = await view.page.evaluate(async () => {
        const { calendar } = await import("./page-state.js");
        const original = calendar.render;
        return new Promise((resolve) => {
          calendar.render = function () {
            const start = performance.now();
            original.call(calendar);
            const drawn = performance.now();
            void document.body.offsetHeight;
            const laidOut = performance.now();
            if (!Array.isArray(calendar.occurrences)) return;
            calendar.render = original;
            const occurrences = calendar.occurrences.length;
            // The frame's callbacks run before its paint; a message posted there arrives after it.
            requestAnimationFrame(() => {
              const channel = new MessageChannel();
              channel.port1.onmessage = () => resolve({ script: drawn - start, layout: laidOut - drawn, painted: performance.now() - start, occurrences });
              channel.port2.postMessage(null);
            });
          };
          calendar.occurrenceKey = "";
          calendar.render();
        });
      });
      draws.push(result);
      count = result.occurrences;
    }
    const painted = median(draws.map((entry) => entry.painted));
    const script = median(draws.map((entry) => entry.script));
    const call = median(calls.slice(-rounds));
    const layout = median(draws.map((entry) => entry.layout));
    console.log(`occurrences in the window: ${count} (of ${total} stored events), ${rounds} rounds`);
    console.log(`occurrence call (relay + core): median ${call.toFixed(1)} ms`);
    console.log(`render, script only: median ${script.toFixed(1)} ms`);
    console.log(`style and layout after the script: median ${layout.toFixed(1)} ms`);
    console.log(`render to painted grid: median ${painted.toFixed(1)} ms | goal ${goalMs} ms, ratio ${(painted / goalMs).toFixed(2)}`);
    await view.close();
  } finally {
    await closeHost(host);
    await world.stop();
  }
}

await main();
