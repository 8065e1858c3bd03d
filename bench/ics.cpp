// iCalendar text both ways over one generated file of 10 MB: 9,000 events in Europe/Berlin and
// America/New_York, a fifth of them recurring with EXDATEs and 1,000 RECURRENCE-ID events
// between them (10,000 VEVENTs), each with an alarm, attendees, X- properties with quoted
// parameters and a folded description.
//   - import: calendar_engine::parse_ics against libical's icalparser_parse_string and a walk
//     of its VEVENTs (the properties each importer reads);
//   - export: calendar_engine::series_to_ics of every imported series against libical's
//     icalcomponent_as_ical_string of the parsed calendar.
// Run from a Release build: bench_ics [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "calendar/ics_export.hpp"
#include "calendar/ics_import.hpp"

namespace {

using nlohmann::json;

constexpr int kMasters = 9'000;
constexpr int kOverrides = 1'000;
constexpr std::size_t kTargetBytes = 10'000'000;

std::string two(int v) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", v);
  return text;
}

// Folded at 73 bytes as a writer would.
std::string folded(const std::string& line) {
  // The first line takes 73 bytes, each further one a space and up to 72: 200 bytes become 73, 72
  // and 55. The cut goes by bytes, so the text must be ASCII, or a character could be split.
  std::string out = line.substr(0, 73);
  for (std::size_t i = 73; i < line.size(); i += 72) out += "\r\n " + line.substr(i, 72);
  return out + "\r\n";
}

// "%Y%m%d" of a day `days` after the given one.
std::string day_after(int year, int month, int day, int days) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  // The sum may lie past the month's end. timegm is called to bring the fields back into range:
  // January 26 plus 7 days is January 33, which becomes 20250202. Working in UTC keeps daylight
  // saving out of it.
  tm.tm_mday = day + days;
  timegm(&tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &tm);
  return text;
}

std::string generated_file() {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Generated//DE\r\n";
  // Filled so that the file ends near 10 MB.
  const std::size_t per_event = kTargetBytes / (kMasters + kOverrides);
  int overrides = 0;
  for (int i = 0; i < kMasters; ++i) {
    const char* zone = i % 3 == 0 ? "America/New_York" : "Europe/Berlin";
    // Days stop at 27, so they exist in each month, and hours at 17, so the end and the moved
    // start, one and two hours later, stay on the same day.
    const int month = 1 + i % 12, day = 1 + i % 27, hour = 7 + i % 11;
    const std::string date = "2025" + two(month) + two(day);
    const std::string uid = "bench-" + std::to_string(i) + "@example.org";
    // 1,800 of the 9,000 series recur. At two RECURRENCE-ID events each, the first 500 of them, up
    // to event 2495, use up kOverrides.
    const bool recurring = i % 5 == 0;
    std::string event = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\n";
    event += "DTSTART;TZID=" + std::string(zone) + ":" + date + "T" + two(hour) + "0000\r\n";
    event += "DTEND;TZID=" + std::string(zone) + ":" + date + "T" + two(hour + 1) + "3000\r\n";
    // A comma in iCalendar text must be escaped; in the parameters below, quotes protect the comma
    // and the colon instead.
    event += "SUMMARY:Termin " + std::to_string(i) + "\\, Runde " + std::to_string(i % 7) + "\r\n";
    event += "LOCATION:Raum " + std::to_string(i % 40) + "\r\nSEQUENCE:" + std::to_string(i % 4) + "\r\n";
    event += "STATUS:CONFIRMED\r\nCLASS:PUBLIC\r\n";
    event += "ORGANIZER;CN=\"Muster, Erika\":mailto:erika@example.org\r\n";
    event += "ATTENDEE;CN=\"Doe, John\";PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:john@example.org\r\n";
    event += "ATTENDEE;CN=Max;PARTSTAT=ACCEPTED:mailto:max@example.org\r\n";
    event += "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\nX-BENCH-TAG;X-KIND=\"a:b\":wert-" + std::to_string(i) + "\r\n";
    if (recurring) {
      event += "RRULE:FREQ=WEEKLY;COUNT=20\r\n";
      // The excluded date is the series' own start, so 19 of the 20 counted weeks remain.
      event += "EXDATE;TZID=" + std::string(zone) + ":" + date + "T" + two(hour) + "0000\r\n";
    }
    std::string tail = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Erinnerung\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
                       "END:VEVENT\r\n";
    const std::size_t used = event.size() + tail.size() + 16;
    // Pads the event to about 1,000 bytes. Each fold adds three bytes, a line break and a space,
    // which are taken off beforehand: with 700 bytes used, 300 - 300 / 73 * 3 = 288 letters are
    // written. The comparison keeps the unsigned subtraction from wrapping.
    if (used < per_event) event += folded("DESCRIPTION:" + std::string(per_event - used - (per_event - used) / 73 * 3, 'd'));
    text += event + tail;
    // The RECURRENCE-ID events of the recurring series, one moved or cancelled week each.
    if (recurring && overrides < kOverrides) {
      for (int k = 0; k < 2 && overrides < kOverrides; ++k, ++overrides) {
        // RECURRENCE-ID names the start the series would have had, DTSTART the new one two hours
        // later. For event 0, starting on January 1 at 07:00, the first is 20250108T070000 moved
        // to 09:00; the second, a week on, is cancelled.
        std::string moved = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\n";
        const std::string week = day_after(2025, month, day, 7 * (k + 1));
        moved += "RECURRENCE-ID;TZID=" + std::string(zone) + ":" + week + "T" + two(hour) + "0000\r\n";
        moved += "DTSTART;TZID=" + std::string(zone) + ":" + week + "T" + two(hour + 2) + "0000\r\n";
        moved += "DURATION:PT45M\r\nSUMMARY:Verschoben " + std::to_string(i) + "\r\n";
        if (k == 1) moved += "STATUS:CANCELLED\r\n";
        moved += "END:VEVENT\r\n";
        text += moved;
      }
    }
  }
  text += "END:VCALENDAR\r\n";
  if (text.size() > kTargetBytes) throw std::runtime_error("the generated file is larger than 10 MB");
  return text;
}

const std::string& file() {
  static const std::string text = generated_file();
  return text;
}

// Parses the file once and keeps the events. A failed parse throws and leaves nothing stored, so a
// later call would try again.
const json& imported() {
  static const json events = [] {
    auto answer = calendar_engine::parse_ics(file(), "Europe/Berlin");
    if (!answer) throw std::runtime_error(answer.error());
    return answer->get();
  }();
  return events;
}

void BM_ImportOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto events = calendar_engine::parse_ics(file(), "Europe/Berlin");
    if (!events) throw std::runtime_error(events.error());
    benchmark::DoNotOptimize(events->get().size());
  }
  state.counters["bytes"] = static_cast<double>(file().size());
  state.counters["events"] = static_cast<double>(imported().size());
}

// What the importer reads of each event, through libical's own accessors.
void BM_ImportLibical(benchmark::State& state) {
  for (auto _ : state) {
    // Parsing, walk and release are all inside the loop, so the time includes building and freeing
    // the whole tree.
    icalcomponent* root = icalparser_parse_string(file().c_str());
    std::size_t seen = 0;
    for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
      benchmark::DoNotOptimize(icalcomponent_get_uid(c));
      benchmark::DoNotOptimize(icalcomponent_get_summary(c));
      benchmark::DoNotOptimize(icalcomponent_get_dtstart(c));
      benchmark::DoNotOptimize(icalcomponent_get_dtend(c));
      // The position of the walk is kept inside the component, so no second property walk on `c`
      // may start within this loop. The value strings belong to libical and are not freed here.
      for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
           p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
        benchmark::DoNotOptimize(icalproperty_get_value_as_string(p));
      }
      ++seen;
    }
    benchmark::DoNotOptimize(seen);
    icalcomponent_free(root);
  }
}

void BM_ExportOurs(benchmark::State& state) {
  // Fetched before the loop, so the import is not part of the export time.
  const json& events = imported();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const json& event : events) {
      auto text = calendar_engine::series_to_ics(event);
      if (!text) throw std::runtime_error(text.error());
      bytes += text->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_ExportLibical(benchmark::State& state) {
  icalcomponent* root = icalparser_parse_string(file().c_str());
  for (auto _ : state) {
    // The _r form hands over memory that the caller must free; without that, each iteration would
    // leak a text as long as the calendar.
    char* text = icalcomponent_as_ical_string_r(root);
    benchmark::DoNotOptimize(text);
    free(text);
  }
  icalcomponent_free(root);
}

}  // namespace

// Each benchmark runs seven times and reports only aggregates such as mean and median, so a single
// disturbed run weighs less.
BENCHMARK(BM_ImportOurs)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_ImportLibical)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExportOurs)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExportLibical)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
