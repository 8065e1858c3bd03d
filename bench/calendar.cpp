// The occurrence expansion over a calendar of 5,000 events in Europe/Berlin and
// America/New_York (a fifth of them recurring: daily, weekly with BYDAY, monthly with
// BYSETPOS, yearly; some with EXDATEs and overrides), one year as 12 windows of 45 days:
//   - ours: calendar_engine::occurrences over the loaded events;
//   - libical: icalcomponent_foreach_recurrence over the same VEVENTs and windows;
//   - the whole calendar_occurrences operation (load, rules, expansion) per window;
//   - one call over a file of 10,000 events with the hostile rules.
// Run from a Release build: bench_calendar [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "calendar/calendar_engine.hpp"
#include "app/core_api.hpp"
#include "state/core_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Every fifth event is a series, so 1,000 of the 5,000 recur, and `(i / 5) % 4` gives each of the
// four rule kinds 250 of them. Because the zone follows `i % 2`, the daily and monthly series all
// fall in Berlin and the weekly and yearly ones in New York.
constexpr int kEvents = 5'000;
constexpr int kHostileEvents = 10'000;

// One span in two notations: the texts go to our engine, the libical times to the reference. Both
// pairs must name the same instants, or the two occurrence counts stop being comparable.
struct Window {
  std::string from, to;
  icaltimetype start, end;
};

std::string two(int v) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", v);
  return text;
}

// Wall time without offset or "Z"; the zone travels beside it in a field of its own.
std::string local(int year, int month, int day, int hour, int minute) {
  return std::to_string(year) + "-" + two(month) + "-" + two(day) + "T" + two(hour) + ":" + two(minute);
}

// Turns the text of `local` into iCalendar form: "2025-03-07T09:15" becomes "20250307T091500". The
// seconds are appended, so the input must not carry any.
std::string compact(const std::string& local_text) {
  std::string out;
  for (char c : local_text)
    if (c != '-' && c != ':') out.push_back(c);
  return out + "00";
}

// The windows overlap, since each starts on the first of a month but lasts 45 days: January's ends
// on 15 February, December's on 15 January 2026. An occurrence early in a month can therefore
// count in two windows.
std::vector<Window> windows() {
  std::vector<Window> out;
  for (int month = 1; month <= 12; ++month) {
    Window w;
    w.from = "2025-" + two(month) + "-01T00:00:00Z";
    // 45 days from the first of the month.
    icaltimetype start = icaltime_from_string(("2025" + two(month) + "01T000000Z").c_str());
    icaltimetype end = start;
    // Adds the days and carries them over month and year ends, so the fields printed below form a
    // real date.
    icaltime_adjust(&end, 45, 0, 0, 0);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT00:00:00Z", end.year, end.month, end.day);
    w.to = text;
    w.start = start;
    w.end = end;
    out.push_back(w);
  }
  return out;
}

// Both members are filled in the same loop, so index i names the same event in each.
struct Calendar {
  json events = json::array();
  std::vector<std::string> vevents;  // the same events as iCalendar text
};

// The calendar: fixed seed, 80 % single events over 2025, 20 % series starting in 2024/2025.
Calendar make_calendar() {
  // The fixed seed repeats the same calendar on each run with the same standard library. The order
  // of the `pick` calls is part of that: an added or moved draw shifts the ones after it.
  std::mt19937 random(5000);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  const char* zones[] = {"Europe/Berlin", "America/New_York"};
  const char* weekdays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  Calendar calendar;
  for (int i = 0; i < kEvents; ++i) {
    const std::string zone = zones[i % 2];
    const bool recurring = i % 5 == 0;
    const int year = recurring ? pick(2024, 2025) : 2025;
    // The latest start is 19:45 and the longest event takes 120 minutes, so the end is 21:45 at
    // the latest and stays on the start's day. The end text below relies on this, as it reuses the
    // date.
    const int month = pick(1, 12), hour = pick(7, 19), minute = pick(0, 3) * 15;
    // Day 28 exists in every month, so no drawn date needs checking.
    int day = pick(1, 28);
    const int length = pick(1, 4) * 30;
    // Monday is 0 and Sunday 6, matching the order of `weekdays`; ISO numbering starts at 1, hence
    // the subtraction.
    const auto weekday_of = [&](int d) {
      return std::chrono::weekday{std::chrono::sys_days{std::chrono::year{year} / month / d}}.iso_encoding() - 1;
    };
    // Every series starts on a date of its own rule, as libical counts only those.
    std::string rule;
    if (recurring) {
      switch ((i / 5) % 4) {
        case 0: rule = "FREQ=DAILY;COUNT=" + std::to_string(pick(5, 30)); break;
        case 1: {
          // Adding 1 to 6 modulo 7 can never give the same day again, so BYDAY names two different
          // days. With Saturday (5) and a draw of 3, `other` is 1, and min and max put them in
          // week order: "TU,SA".
          const unsigned own = weekday_of(day), other = (own + static_cast<unsigned>(pick(1, 6))) % 7;
          rule = "FREQ=WEEKLY;BYDAY=" + std::string(weekdays[std::min(own, other)]) + "," + weekdays[std::max(own, other)];
          break;
        }
        case 2: {
          const bool first = pick(0, 1) == 1;
          // BYSETPOS picks from the month's working days: 1 is the first of them, -1 the last.
          rule = std::string("FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=") + (first ? "1" : "-1");
          const int last = static_cast<int>(static_cast<unsigned>(
              (std::chrono::year{year} / month / std::chrono::last).day()));
          // The drawn day is replaced by the month's first or last day, then moved inwards past a
          // weekend, two steps at most. 1 March 2025 is a Saturday, so the start becomes Monday
          // the 3rd; 31 August 2025 is a Sunday, so it becomes Friday the 29th.
          day = first ? 1 : last;
          while (weekday_of(day) > 4) day += first ? 1 : -1;
          break;
        }
        default: rule = "FREQ=YEARLY"; break;
      }
    }
    const std::string start = local(year, month, day, hour, minute);
    const int end_minutes = hour * 60 + minute + length;
    const std::string end = local(year, month, day, end_minutes / 60, end_minutes % 60);
    json e = {{"id", "ev-" + std::to_string(i)}, {"title", "Termin " + std::to_string(i)}, {"start", start},
              {"end", end}, {"timezone", zone}, {"color", "blue"}, {"notes", "Bitte Unterlagen mitbringen."},
              {"location", "Raum " + std::to_string(pick(1, 40))}, {"reminderMinutes", 15}};
    json exdates = json::array();
    if (recurring) {
      e["rrule"] = rule;
      // Three in ten series get an excluded date. It has the series' own time of day but a random
      // date, so it removes an occurrence only where the two happen to meet.
      if (pick(0, 9) < 3) {
        exdates.push_back(local(2025, pick(1, 12), pick(1, 28), hour, minute));
        e["exdates"] = exdates;
      }
      // A null override stands for a cancelled occurrence; the iCalendar text below expresses the
      // same with an EXDATE, which keeps both sides on the same set.
      if (pick(0, 9) < 2) e["overrides"] = {{local(2025, pick(1, 12), pick(1, 28), hour, minute), nullptr}};
    }
    calendar.events.push_back(e);

    std::string text = "BEGIN:VEVENT\r\nUID:ev-" + std::to_string(i) + "\r\nDTSTAMP:20250101T000000Z\r\n";
    text += "DTSTART;TZID=" + zone + ":" + compact(start) + "\r\n";
    text += "DTEND;TZID=" + zone + ":" + compact(end) + "\r\n";
    text += "SUMMARY:Termin " + std::to_string(i) + "\r\n";
    if (!rule.empty()) text += "RRULE:" + rule + "\r\n";
    for (const json& x : exdates) text += "EXDATE;TZID=" + zone + ":" + compact(x.get<std::string>()) + "\r\n";
    if (e.contains("overrides"))
      for (const auto& [key, value] : e["overrides"].items()) text += "EXDATE;TZID=" + zone + ":" + compact(key) + "\r\n";
    text += "END:VEVENT\r\n";
    calendar.vevents.push_back(text);
  }
  return calendar;
}

// Built on the first call and shared afterwards, so the benchmarks that compare engines work on
// identical events.
const Calendar& calendar() {
  static const Calendar c = make_calendar();
  return c;
}

const std::vector<Window>& all_windows() {
  static const std::vector<Window> w = windows();
  return w;
}

// The VEVENTs parsed once, each with its zone resolved by libical's built-in zones.
std::vector<icalcomponent*> parsed_vevents() {
  // The caller owns the components. The one caller keeps them in a static for the rest of the
  // program.
  std::vector<icalcomponent*> out;
  for (const std::string& text : calendar().vevents) {
    icalcomponent* c = icalparser_parse_string(text.c_str());
    if (!c) throw std::runtime_error("libical refused a VEVENT");
    out.push_back(c);
  }
  return out;
}

// Called by libical once per occurrence; `data` must point to a `std::size_t`, which is the
// `total` of the benchmark below.
void count_span(icalcomponent*, struct icaltime_span*, void* data) { ++*static_cast<std::size_t*>(data); }

void BM_OursOccurrences(benchmark::State& state) {
  // Converted once, ahead of the loop, so the timing covers the expansion alone.
  const core::json::Value events(calendar().events);
  std::size_t total = 0;
  for (auto _ : state) {
    // Reset per iteration, so the counter reports the occurrences of one pass over the twelve
    // windows, however many iterations run.
    total = 0;
    for (const Window& w : all_windows()) {
      auto answer = calendar_engine::occurrences(events, w.from, w.to);
      if (!answer) throw std::runtime_error(answer.error());
      total += answer->get()["events"].size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["occurrences"] = static_cast<double>(total);
}

void BM_LibicalForeachRecurrence(benchmark::State& state) {
  // The library enters this function repeatedly, for its trial runs and repetitions; the static
  // keeps the parsing to the first entry and out of the timed loop.
  static const std::vector<icalcomponent*> vevents = parsed_vevents();
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const Window& w : all_windows())
      for (icalcomponent* c : vevents) icalcomponent_foreach_recurrence(c, w.start, w.end, count_span, &total);
    benchmark::DoNotOptimize(total);
  }
  state.counters["occurrences"] = static_cast<double>(total);
}

// The operation as the page calls it: the file is loaded, checked and expanded per window.
void BM_CalendarOccurrencesOperation(benchmark::State& state) {
  // The directory outlives the single call, while the file is written afresh and a new state is
  // opened on each entry, both before timing starts.
  static qv_test::TempDir dir;
  qv_test::write_file(dir / "calendar.json", calendar().events.dump());
  core_state::AppState app(dir.path());
  for (auto _ : state) {
    for (const Window& w : all_windows()) {
      auto answer = core_api::command(app, "calendar_occurrences", core::json::Value(json{{"from", w.from}, {"to", w.to}}));
      if (!answer) throw std::runtime_error(answer.error());
      benchmark::DoNotOptimize(answer);
    }
  }
}

// 10,000 events with rules that name no date any year has; one window holding their starts.
void BM_HostileFile(benchmark::State& state) {
  static qv_test::TempDir dir;
  const char* rules[] = {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30",
                         "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30"};
  json events = json::array();
  for (int i = 0; i < kHostileEvents; ++i)
    events.push_back({{"id", std::to_string(i)}, {"title", "Feind"}, {"start", local(2025, 1 + i % 12, 1 + i % 28, 10, 0)},
                      {"end", local(2025, 1 + i % 12, 1 + i % 28, 11, 0)}, {"timezone", i % 2 ? "Europe/Berlin" : "America/New_York"},
                      {"rrule", rules[i % 3]}});
  qv_test::write_file(dir / "calendar.json", events.dump());
  core_state::AppState app(dir.path());
  std::size_t shown = 0;
  for (auto _ : state) {
    // Starts are spread over all twelve months, and the window from 1 March to 29 June spans 120
    // days. The events with `i % 12` from 2 to 5, about a third, start inside it; the others still
    // have to be examined.
    auto answer = core_api::command(app, "calendar_occurrences",
                                    core::json::Value(json{{"from", "2025-03-01T00:00:00Z"}, {"to", "2025-06-29T00:00:00Z"}}));
    if (!answer) throw std::runtime_error(answer.error());
    shown = answer->get()["events"].size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["occurrences"] = static_cast<double>(shown);
}

// Just the aggregates of the repetitions are printed, not the single ones.
BENCHMARK(BM_OursOccurrences)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibicalForeachRecurrence)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_CalendarOccurrencesOperation)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_HostileFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
