// Remote calendars over a Radicale calendar of 5,000 events (a REPORT answer of about 6 MB):
//   - end to end: calendar_remote "sync" through the headless host, median of 10;
//   - ours against a reference on the captured REPORT body: the multistatus reader, the import
//     and the tagging of every event, against libical parsing the same calendar data;
//   - the durable write of a calendar.json of about 10 MB.
// Run from a Release build: bench_calendar_remote
#include <libical/ical.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "calendar/calendar_remote.hpp"
#include "calendar/ics_import.hpp"
#include "core/crypto.hpp"
#include "net/http.hpp"
#include "support/headless_host.hpp"
#include "support/radicale.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 5'000;
// Must stay even and above zero: `median_ms` averages the two middle values, here the sorted times
// at index 4 and 5.
constexpr int kRuns = 10;
constexpr const char* kAppPassword = "Kalender-App-1";
// Ties the steps together: the prefix of the tagged event ids, the id of the connected source and
// the id that "sync" asks for.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Asks for the ETag and the full calendar data of each calendar object that holds a VEVENT, so a
// single answer carries the whole collection.
constexpr std::string_view kQuery =
    R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
    R"(<d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR">)"
    R"(<c:comp-filter name="VEVENT"/></c:comp-filter></c:filter></c:calendar-query>)";

// One calendar object with one event, different for each index: i = 13 starts at 20240214T110000.
// The 600 filler bytes of the description make up much of its size, and every fifth item is a
// series.
std::string item(int i) {
  char day[32];
  std::snprintf(day, sizeof day, "2024%02d%02dT%02d0000", 1 + i % 12, 1 + i % 28, 8 + i % 10);
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//DE\r\nBEGIN:VEVENT\r\nUID:bench-" +
                     std::to_string(i) + "@example.org\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=Europe/Berlin:" +
                     day + "\r\nDURATION:PT1H\r\nSUMMARY:Termin " + std::to_string(i) +
                     " mit einem etwas längeren Titel\r\nLOCATION:Raum " + std::to_string(i % 40) +
                     "\r\nDESCRIPTION:" + std::string(600, 'n') + "\r\n";
  if (i % 5 == 0) text += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=20\r\n";
  text += "X-BENCH;X-P=1:" + std::to_string(i) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return text;
}

// Calls `run` ten times with no warm-up, so it must be repeatable. An exception from it passes
// through and ends the measurement.
double median_ms(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2;
}

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

// The try block spans the whole function, so a failed `require` anywhere first destroys the
// locals, among them the host and the server, and then reaches the handler at the end.
int main() try {
  // Issues the server's certificate here and is handed to the host as an extra root further down,
  // so it has to outlive both.
  qv_test::TrustedCa ca;
  qv_test::Radicale radicale({ca.issue("radicale", {}, {"127.0.0.1"}), {qv_test::kRadicaleAlice}, {"alice/work"}});
  // The items are written straight into the collection's directory instead of being uploaded one
  // by one; this has to happen before the REPORT.
  for (int i = 0; i < kEvents; ++i)
    qv_test::write_file(radicale.collection_dir("alice/work") / ("bench-" + std::to_string(i) + ".ics"), item(i));

  // The REPORT answer, captured once.
  net::http::Request report;
  report.method = "REPORT";
  report.url = radicale.url("alice/work");
  // Well above the expected answer of about 6 MB, so the limit does not cut the capture short.
  report.max_body = 50'000'000;
  report.timeout = std::chrono::minutes(5);
  report.headers = {{"Authorization", "Basic " + core::crypto::base64_encode("alice:" + qv_test::kRadicaleAlice.password)},
                    {"Depth", "1"},
                    {"Content-Type", "application/xml; charset=utf-8"}};
  report.body.append(kQuery);
  auto answer = net::http::perform(report);
  // 207 is Multi-Status, the WebDAV answer that holds one entry per resource.
  require(answer && answer->status == 207, "REPORT failed");
  const std::string body(answer->body.view());
  std::printf("REPORT answer: %zu bytes, %d events\n", body.size(), kEvents);

  // Ours: reader, import and tagging as a source read does them.
  std::vector<calendar_remote::Resource> resources;
  const double ours = median_ms([&] {
    auto read = calendar_remote::read_multistatus(body);
    require(read && read->size() == static_cast<std::size_t>(kEvents), "multistatus");
    std::size_t events = 0;
    for (const auto& r : *read) {
      auto parsed = calendar_engine::parse_ics(r.data, "Europe/Berlin");
      require(bool(parsed), "parse");
      // Gives each event the fields of its source; the id becomes the source id, a colon and the
      // event's own id.
      for (json& e : parsed->get()) {
        e["id"] = std::string(kId) + ":" + e["id"].get<std::string>();
        e["sourceId"] = kId;
        e["sourceName"] = "Arbeit";
        e["readOnly"] = false;
        e["remoteHref"] = r.href;
        e["etag"] = r.etag;
        ++events;
      }
    }
    // A series counts once, since the import keeps its rule instead of expanding it: 5,000 items
    // must give 5,000 events.
    require(events == static_cast<std::size_t>(kEvents), "events");
    resources = std::move(*read);
  });
  // Starts from calendar data already taken out of the XML, so reading the multistatus weighs on
  // our side of the ratio only. Freeing each component is part of the time.
  const double reference = median_ms([&] {
    std::size_t events = 0;
    for (const auto& r : resources) {
      icalcomponent* calendar = icalparser_parse_string(r.data.c_str());
      require(calendar != nullptr, "libical");
      events += icalcomponent_count_components(calendar, ICAL_VEVENT_COMPONENT);
      icalcomponent_free(calendar);
    }
    require(events == static_cast<std::size_t>(kEvents), "libical events");
  });
  std::printf("core on the REPORT body: %.1f ms; libical on the calendar data: %.1f ms; ratio %.2f (goal <= 1.5)\n",
              ours, reference, ours / reference);

  // End to end through the host.
  qv_test::TempDir work;
  const fs::path data = work / "data";
  fs::create_directories(data);
  // The vault has to exist, under the same password, before the unlock call below can succeed.
  require(bool(vault::save(data / "credentials.json", vault::Data{}, kAppPassword)), "vault");
  qv_test::HeadlessHost host(data, {"--extra-root", ca.ca().cert_path().string(), "--calendar-loopback"});
  require(host.call("account_unlock", {{"masterPassword", kAppPassword}}).contains("ok"), "unlock");
  const json source = {{"id", kId},          {"name", "Arbeit"},   {"url", radicale.url("alice/work")},
                       {"kind", "caldav"},   {"username", "alice"}, {"password", qv_test::kRadicaleAlice.password}};
  // Connecting hands over the address and the login once; the sync requests afterwards name the
  // source by its id alone.
  const json connected = host.request("calendar_remote", {{"operation", "connect"}, {"payload", {{"source", source}}}});
  require(connected.contains("ok"), "connect: " + connected.dump());
  // Nothing changes in the collection between the runs, so this is the time of a repeated sync
  // over the same 5,000 events.
  const double sync = median_ms([&] {
    const json synced = host.request("calendar_remote", {{"operation", "sync"}, {"payload", {{"id", kId}}}});
    require(synced.contains("ok"), "sync: " + synced.dump());
  });
  std::printf("calendar_remote sync end to end: median %.1f ms of %d\n", sync, kRuns);

  // The durable write of a file of about 10 MB.
  // The mirrored events, repeated until the text is just under the calendar's 10,000,000 bytes.
  const json events = json::parse(qv_test::read_file(data / "calendar.json"));
  std::string big = "[";
  for (std::size_t i = 0;; ++i) {
    const std::string one = events[i % events.size()].dump();
    // The 2 reserves room for the comma and the closing bracket. With 9,998,000 bytes so far and
    // an event of 1,999, the sum is 10,000,001 and the loop stops, so the finished text never
    // exceeds 10,000,000.
    if (big.size() + one.size() + 2 > 10'000'000) break;
    if (i > 0) big += ",";
    big += one;
  }
  big += "]";
  // Every run writes the same path, so from the second one on an existing file is replaced.
  const double write = median_ms([&] { require(bool(vault::write_durable(work / "big.json", big)), "write"); });
  std::printf("durable write of %zu bytes: median %.1f ms\n", big.size(), write);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_calendar_remote: %s\n", e.what());
  return 1;
}
