// The calendar's operations as the page reaches them: app_request and the quick commands of
// the headless host over a data directory the test fills.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "support/headless_host.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Answered when both ends parse as instants but the span is refused: `to` equal to or before
// `from`, or even a millisecond more than 120 days.
constexpr const char* kPeriod = "Bitte einen Kalenderzeitraum bis zu 120 Tagen wählen.";
// Answered when a bound is a string but no full instant. A date alone or a time without an offset
// fails here, while a missing or non-string bound gets the field's own sentence instead.
constexpr const char* kBadPeriod = "Ungültiger Kalenderzeitraum.";

// Builds a valid one-hour event and lays `changes` over it key by key, so a test can break a
// single field. The times carry no offset and no timezone; the answers below place them in Berlin,
// so 10:00 on 1 May is 08:00Z.
json event(const std::string& id, const json& changes = json::object()) {
  json e = {{"id", id}, {"title", "Termin " + id}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-01T11:00"}};
  for (const auto& [key, value] : changes.items()) e[key] = value;
  return e;
}

// A fresh data directory with a host over it for each test. The tests write calendar.json behind
// the host's back and then ask the host, so they also rely on every operation reading the file
// anew rather than keeping a copy from its start.
class CalendarHost : public ::testing::Test {
 protected:
  // The directory has to exist before the host is given it, and before `store` writes into it.
  void SetUp() override {
    fs::create_directories(data_);
    host_ = std::make_unique<qv_test::HeadlessHost>(data_);
  }

  // Bypasses the checks a save makes, so a test can plant events that no save would accept. `dump`
  // gives compact JSON with sorted keys, the same form the host writes.
  void store(const json& events) const { qv_test::write_file(data_ / "calendar.json", events.dump()); }
  std::string stored() const { return qv_test::read_file(data_ / "calendar.json"); }

  // calendar_occurrences over `events`; the answer object or the sentence as a JSON string.
  json occurrences(const json& events, const std::string& from, const std::string& to) {
    store(events);
    const json answer = host_->request("calendar_occurrences", {{"from", from}, {"to", to}});
    // An answer holds either `ok` or `err`. Folding both into one value lets a table row expect a
    // result or a sentence with the same comparison.
    return answer.contains("ok") ? answer["ok"] : answer["err"];
  }
  // The [start, end, occurrence] of each occurrence.
  json spans(const json& events, const std::string& from, const std::string& to) {
    const json answer = occurrences(events, from, to);
    // A refusal passes through as its sentence; indexing it by "events" below would throw, because
    // it is a string.
    if (!answer.is_object()) return answer;
    json out = json::array();
    for (const json& o : answer["events"]) out.push_back({o["start"], o["end"], o["occurrence"]});
    return out;
  }

  // Declaration order matters: `data_` is initialised from `work_`, and members are destroyed in
  // reverse, so the host is gone before the temporary directory under it.
  qv_test::TempDir work_;
  fs::path data_ = work_ / "data";
  std::unique_ptr<qv_test::HeadlessHost> host_;
};

// The period's limits, checked against one event at 08:00Z to 09:00Z on 1 May. From 1 April to 30
// July is 29 days to the end of April, then 31, 30 and 30 more, exactly 120 and allowed; one
// second or one millisecond beyond that is refused.
TEST_F(CalendarHost, ThePeriod) {
  const json one = json::array({event("a")});
  struct Row {
    json payload;
    json answer;  // a sentence, or the number of occurrences
  } rows[] = {
      {{{"from", "2024-05-01T00:00:00.000Z"}, {"to", "2024-05-02T00:00:00.000Z"}}, 1},
      {{{"from", "2024-05-01T02:00:00+02:00"}, {"to", "2024-05-01T12:00:00+02:00"}}, 1},
      {{{"from", "2024-05-01T00:00:00Z"}, {"to", "2024-05-01T00:00:00Z"}}, kPeriod},
      {{{"from", "2024-05-02T00:00:00Z"}, {"to", "2024-05-01T00:00:00Z"}}, kPeriod},
      {{{"from", "2024-04-01T00:00:00Z"}, {"to", "2024-07-30T00:00:00Z"}}, 1},
      {{{"from", "2024-04-01T00:00:00Z"}, {"to", "2024-07-30T00:00:01Z"}}, kPeriod},
      {{{"from", "2024-04-01T00:00:00.000Z"}, {"to", "2024-07-30T00:00:00.001Z"}}, kPeriod},
      {{{"from", "2024-05-01T00:00"}, {"to", "2024-05-02T00:00:00Z"}}, kBadPeriod},
      {{{"from", "2024-05-01"}, {"to", "2024-05-02T00:00:00Z"}}, kBadPeriod},
      {{{"from", "2024-05-01T00:00:00Z"}}, "Ungültiges Feld: to"},
      {{{"from", 5}, {"to", "2024-05-02T00:00:00Z"}}, "Ungültiges Feld: from"},
  };
  for (const Row& row : rows) {
    store(one);
    const json answer = host_->request("calendar_occurrences", row.payload);
    // The kind of the expected value picks the check: a string is the whole error answer, a number
    // is the count of occurrences.
    if (row.answer.is_string()) {
      // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
      // commas inside the braces.
      EXPECT_EQ(answer, (json{{"err", row.answer}})) << row.payload;
    } else {
      ASSERT_TRUE(answer.contains("ok")) << row.payload << " " << answer;
      EXPECT_EQ(answer["ok"]["events"].size(), row.answer.get<std::size_t>()) << row.payload;
      EXPECT_EQ(answer["ok"]["limited"], false);
    }
  }
  // The calendar is loaded first: its sentences come before those of the period.
  qv_test::write_file(data_ / "calendar.json", "kein json");
  // This payload is wrong twice, with a numeric `from` and no `to`, yet the calendar's sentence is
  // the one answered.
  EXPECT_EQ(host_->request("calendar_occurrences", {{"from", 1}}), (json{{"err", "Kalender konnte nicht gelesen werden."}}));
  qv_test::write_file(data_ / "calendar.json", R"({"id":"x"})");
  // The object is readable JSON, so loading succeeds; it is the expansion that insists on an
  // array.
  EXPECT_EQ(host_->request("calendar_occurrences", {{"from", "2024-05-01T00:00:00Z"}, {"to", "2024-05-02T00:00:00Z"}}),
            (json{{"err", "Ungültiger Kalender."}}));
  // No file at all counts as an empty calendar, not as an error.
  fs::remove(data_ / "calendar.json");
  EXPECT_EQ(host_->request("calendar_occurrences", {{"from", "2024-05-01T00:00:00Z"}, {"to", "2024-05-02T00:00:00Z"}}),
            (json{{"ok", {{"events", json::array()}, {"limited", false}}}}));
}

// The window is half open: an event counts if it starts before `to` and ends after `from`, and a
// zero-length one also counts exactly at `from`. The clock rows use 31 March 2024, when Berlin
// skips from 02:00 to 03:00, so 02:30 shows as 03:30. In Santiago midnight of 8 September does not
// exist, so the all-day event of the 7th has no valid end.
TEST_F(CalendarHost, OccurrenceTable) {
  const std::string from = "2024-05-01T10:00:00Z", to = "2024-05-01T12:00:00Z";  // 12:00 to 14:00 Berlin
  // `start` and `end` are set last and win over the same keys in `changes`. Every event gets the
  // id "e", so rows with two events tell them apart by their times only.
  const auto at = [](const char* start, const char* end, json changes = json::object()) {
    changes["start"] = start;
    changes["end"] = end;
    return event("e", changes);
  };
  // `spans` holds the expected triples in answer order, or a sentence where the whole request must
  // fail. One bad event fails the request even when another is sound, unless `cancelled` is the
  // JSON value true; the text "true" does not count.
  struct Row {
    const char* what;
    json events;
    std::string from, to;
    json spans;
  } rows[] = {
      {"a single event: its own start is the occurrence",
       json::array({at("2024-05-01T12:30", "2024-05-01T13:00")}), from, to,
       {{"2024-05-01T12:30:00+02:00", "2024-05-01T13:00:00+02:00", "2024-05-01T12:30"}}},
      {"starts at `to`: out", json::array({at("2024-05-01T14:00", "2024-05-01T15:00")}), from, to, json::array()},
      {"ends at `from`: out", json::array({at("2024-05-01T11:00", "2024-05-01T12:00")}), from, to, json::array()},
      {"zero length at `from`: in", json::array({at("2024-05-01T12:00", "2024-05-01T12:00")}), from, to,
       {{"2024-05-01T12:00:00+02:00", "2024-05-01T12:00:00+02:00", "2024-05-01T12:00"}}},
      {"zero length at `to`: out", json::array({at("2024-05-01T14:00", "2024-05-01T14:00")}), from, to, json::array()},
      {"a weekly two-hour series, the period from an hour after an occurrence began",
       json::array({at("2024-04-24T11:00", "2024-04-24T13:00", {{"rrule", "FREQ=WEEKLY"}})}), from, to,
       {{"2024-05-01T11:00:00+02:00", "2024-05-01T13:00:00+02:00", "2024-05-01T11:00"}}},
      {"a daily 09:00 series keeps 09:00 across the change",
       json::array({at("2024-03-29T09:00", "2024-03-29T09:30", {{"rrule", "FREQ=DAILY"}})}), "2024-03-30T00:00:00Z",
       "2024-04-01T00:00:00Z",
       {{"2024-03-30T09:00:00+01:00", "2024-03-30T09:30:00+01:00", "2024-03-30T09:00"},
        {"2024-03-31T09:00:00+02:00", "2024-03-31T09:30:00+02:00", "2024-03-31T09:00"}}},
      {"a daily 02:30 series in the gap: an hour later, keyed by the time it shows",
       json::array({at("2024-03-30T02:30", "2024-03-30T03:00", {{"rrule", "FREQ=DAILY;COUNT=3"}})}),
       "2024-03-31T00:00:00Z", "2024-03-31T12:00:00Z",
       {{"2024-03-31T03:30:00+02:00", "2024-03-31T04:00:00+02:00", "2024-03-31T03:30"}}},
      {"a one-day all-day series ends at local midnight, 23 hours later on 31 March",
       json::array({at("2024-03-30T00:00", "2024-03-31T00:00", {{"allDay", true}, {"rrule", "FREQ=DAILY"}})}),
       "2024-03-31T00:00:00Z", "2024-03-31T12:00:00Z",
       {{"2024-03-31T00:00:00+01:00", "2024-04-01T00:00:00+02:00", "2024-03-31T00:00"}}},
      {"an all-day end in a gap",
       json::array({at("2024-09-01T00:00", "2024-09-02T00:00",
                       {{"allDay", true}, {"rrule", "FREQ=DAILY"}, {"timezone", "America/Santiago"}})}),
       "2024-09-05T00:00:00Z", "2024-09-10T00:00:00Z", "Ungültige ganztägige Serienzeit."},
      {"New York 10:00 sorts before Berlin 11:00 by text, though later",
       json::array({at("2024-05-01T11:00", "2024-05-01T12:00"),
                    at("2024-05-01T10:00", "2024-05-01T11:00", {{"timezone", "America/New_York"}})}),
       "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z",
       {{"2024-05-01T10:00:00-04:00", "2024-05-01T11:00:00-04:00", "2024-05-01T10:00"},
        {"2024-05-01T11:00:00+02:00", "2024-05-01T12:00:00+02:00", "2024-05-01T11:00"}}},
      {"a cancelled event that breaks the rules is skipped",
       json::array({at("2024-05-01T12:30", "2024-05-01T12:00", {{"cancelled", true}}),
                    at("2024-05-01T12:30", "2024-05-01T13:00")}),
       from, to, {{"2024-05-01T12:30:00+02:00", "2024-05-01T13:00:00+02:00", "2024-05-01T12:30"}}},
      {"the same event, not cancelled",
       json::array({at("2024-05-01T12:30", "2024-05-01T12:00", {{"cancelled", "true"}}),
                    at("2024-05-01T12:30", "2024-05-01T13:00")}),
       from, to, "Ungültige Termindauer."},
      {"a cancelled event with a good rule is left out too",
       json::array({at("2024-05-01T12:30", "2024-05-01T13:00", {{"cancelled", true}})}), from, to, json::array()},
  };
  // Arrays compare in order, so this also pins the sorting. The New York event starts at 14:00Z
  // and the Berlin one at 09:00Z, but the text "10:00" comes before "11:00".
  for (const Row& row : rows) EXPECT_EQ(spans(row.events, row.from, row.to), row.spans) << row.what;
}

// Exceptions to a series, keyed by the local start they replace. The four weekly occurrences fall
// on 1, 8, 15 and 22 May, and the period from 6 to 13 May holds only that of the 8th, so whatever
// else appears comes from an override.
TEST_F(CalendarHost, Overrides) {
  const json series = event("s", {{"start", "2024-05-01T10:00"}, {"end", "2024-05-01T11:00"}, {"rrule", "FREQ=WEEKLY;COUNT=4"}});
  const std::string from = "2024-05-06T00:00:00Z", to = "2024-05-13T00:00:00Z";
  const auto with = [&](const json& overrides) {
    json e = series;
    e["overrides"] = overrides;
    return json::array({e});
  };
  // A null override removes its occurrence, which leaves the period empty.
  EXPECT_EQ(spans(with({{"2024-05-08T10:00", nullptr}}), from, to), json::array());
  // Moved: the new times and title, the occurrence key of the unchanged start.
  const json moved = occurrences(
      with({{"2024-05-08T10:00", {{"start", "2024-05-09T12:00"}, {"end", "2024-05-09T13:00"}, {"title", "Verlegt"}}}}),
      from, to);
  // On a refusal `moved` is a sentence, and the indexing below would throw instead of showing it.
  ASSERT_TRUE(moved.is_object()) << moved;
  ASSERT_EQ(moved["events"].size(), 1u);
  // An occurrence is the whole series event with the override's fields laid over it, so `rrule`
  // and `overrides` itself stay in the answer. Only `start` and `end` change form, from local time
  // to an instant with its offset.
  json expected = series;
  expected["overrides"] = {{"2024-05-08T10:00", {{"start", "2024-05-09T12:00"}, {"end", "2024-05-09T13:00"}, {"title", "Verlegt"}}}};
  expected["start"] = "2024-05-09T12:00:00+02:00";
  expected["end"] = "2024-05-09T13:00:00+02:00";
  expected["title"] = "Verlegt";
  // The key stays at the original start after a move, so the occurrence can still be traced to the
  // override that moved it.
  expected["occurrence"] = "2024-05-08T10:00";
  EXPECT_EQ(moved["events"][0], expected);
  // A key with seconds names the same instant but never the key: the occurrence stays as it is.
  EXPECT_EQ(spans(with({{"2024-05-08T10:00:00", nullptr}}), from, to),
            (json{{"2024-05-08T10:00:00+02:00", "2024-05-08T11:00:00+02:00", "2024-05-08T10:00"}}));
  // A key before the period whose new start lies inside it.
  EXPECT_EQ(spans(with({{"2024-05-01T10:00", {{"start", "2024-05-07T08:00"}, {"end", "2024-05-07T09:00"}}}}), from, to),
            (json{{"2024-05-07T08:00:00+02:00", "2024-05-07T09:00:00+02:00", "2024-05-01T10:00"},
                  {"2024-05-08T10:00:00+02:00", "2024-05-08T11:00:00+02:00", "2024-05-08T10:00"}}));
  // A key the series does not produce adds an occurrence; an object may rename `occurrence`.
  EXPECT_EQ(spans(with({{"2024-05-10T07:00", {{"start", "2024-05-10T07:00"}, {"end", "2024-05-10T07:30"}, {"occurrence", "x"}}}}),
                  from, to),
            (json{{"2024-05-08T10:00:00+02:00", "2024-05-08T11:00:00+02:00", "2024-05-08T10:00"},
                  {"2024-05-10T07:00:00+02:00", "2024-05-10T07:30:00+02:00", "x"}}));
  // A bad override is the event rules' sentence.
  EXPECT_EQ(occurrences(with({{"2024-05-08T10:00", 5}}), from, to), "Beginn der Ausnahme fehlt.");
}

// The counts on either side are in the expansion's own tests.
TEST_F(CalendarHost, TheTenThousandthOccurrenceSetsLimited) {
  json events = json::array();
  // All events share one hour inside the period, so each yields exactly one occurrence and the
  // total is exactly 10,000.
  for (int i = 0; i < 10'000; ++i) events.push_back(event(std::to_string(i)));
  const json answer = occurrences(events, "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["events"].size(), 10'000u);
  // Nothing was left out here, yet the flag is set: reaching the cap is enough, so `limited` does
  // not prove that more occurrences exist.
  EXPECT_EQ(answer["limited"], true);
}

// Both ways in must behave alike and share one file, so each save is read back through the other
// way too.
TEST_F(CalendarHost, LoadAndSaveThroughTheRouterAndTheQuickCommands) {
  EXPECT_EQ(host_->request("calendar_load"), (json{{"ok", json::array()}}));
  EXPECT_EQ(host_->call("calendar_load"), (json{{"ok", json::array()}}));

  const json page = json::array({event("a")});
  EXPECT_EQ(host_->request("calendar_save", {{"events", page}}), (json{{"ok", nullptr}}));
  // Compares bytes, not parsed values, so stray whitespace or another key order in the file would
  // fail.
  EXPECT_EQ(stored(), page.dump());
  EXPECT_EQ(host_->call("calendar_save", {{"events", json::array({event("b")})}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(host_->call("calendar_load"), (json{{"ok", json::array({event("b")})}}));
  EXPECT_EQ(host_->request("calendar_load"), (json{{"ok", json::array({event("b")})}}));

  // Refusals leave the file alone; a missing `events` is null to the router.
  const std::string before = stored();
  EXPECT_EQ(host_->request("calendar_save"), (json{{"err", "Ungültiger Kalender."}}));
  EXPECT_EQ(host_->request("calendar_save", {{"events", {{"a", 1}}}}), (json{{"err", "Ungültiger Kalender."}}));
  EXPECT_EQ(host_->call("calendar_save", {{"events", json::array({event("c", {{"title", ""}})})}}),
            (json{{"err", "Ungültiger Termintitel."}}));
  EXPECT_EQ(host_->request("calendar_save", {{"events", json::array({event("c", {{"end", "2024-05-01T09:00"}})})}}),
            (json{{"err", "Ungültige Termindauer."}}));
  // One comparison covers the four refusals above; a partial write by any of them would show here.
  EXPECT_EQ(stored(), before);

  // The file holds an object: loading answers it, saving it back is refused.
  qv_test::write_file(data_ / "calendar.json", R"({"id":"x"})");
  EXPECT_EQ(host_->request("calendar_load"), (json{{"ok", {{"id", "x"}}}}));
  EXPECT_EQ(host_->call("calendar_save", {{"events", {{"id", "x"}}}}), (json{{"err", "Ungültiger Kalender."}}));

  // What a sync wrote since the page loaded stays.
  store(json::array({event("r", {{"sourceId", "cal"}, {"title", "frisch"}})}));
  // The page sends its own copy of "r", titled "Termin r". The file's copy, titled "frisch", must
  // win, and it is placed after the page's local events.
  EXPECT_EQ(host_->request("calendar_save", {{"events", json::array({event("l"), event("r", {{"sourceId", "cal"}})})}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(json::parse(stored()), json::array({event("l"), event("r", {{"sourceId", "cal"}, {"title", "frisch"}})}));
}

// One VEVENT, padded with blank lines to `size` bytes.
std::string ics_of_size(std::size_t size) {
  std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:imp@example.org\r\nSUMMARY:Import\r\n"
      "DTSTART;TZID=Europe/Berlin:20240510T090000\r\nDTEND;TZID=Europe/Berlin:20240510T100000\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  // `size` must be at least the length of the text so far: the subtraction is unsigned and would
  // wrap to a huge count. The padding follows END:VCALENDAR, so it changes the size but not the
  // event.
  text.append(size - text.size(), '\n');
  return text;
}

// The limit counts bytes of text: 10,000,000 pass and one more is refused. The refusals run before
// any calendar exists, so the missing file afterwards proves that none of them wrote.
TEST_F(CalendarHost, ImportMergesIntoTheFile) {
  EXPECT_EQ(host_->request("calendar_import", {{"timezone", "UTC"}}), (json{{"err", "Ungültiges Feld: text"}}));
  EXPECT_EQ(host_->request("calendar_import", {{"text", "BEGIN:VCALENDAR"}}),
            (json{{"err", "Die Kalenderdatei ist beschädigt."}}));
  EXPECT_EQ(host_->request("calendar_import", {{"text", ics_of_size(10'000'001)}}),
            (json{{"err", "Kalenderdatei überschreitet 10 MB."}}));
  EXPECT_FALSE(fs::exists(data_ / "calendar.json"));

  store(json::array({event("l")}));
  const json answer = host_->request("calendar_import", {{"text", ics_of_size(10'000'000)}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  // The answer is the whole merged calendar, not just the imported part: the stored event keeps
  // its place and the new one is appended.
  ASSERT_EQ(answer["ok"].size(), 2u) << answer;
  EXPECT_EQ(answer["ok"][0]["id"], "l");
  const json& imported = answer["ok"][1];
  EXPECT_EQ(imported["uid"], "imp@example.org");
  EXPECT_EQ(imported["title"], "Import");
  // The time stays local, as written in the file, and TZID goes to `timezone`; nothing is
  // converted to UTC.
  EXPECT_EQ(imported["start"], "2024-05-10T09:00");
  EXPECT_EQ(imported["timezone"], "Europe/Berlin");
  EXPECT_EQ(json::parse(stored()), answer["ok"]);
}

// "%Y%m%d" of the day `days` after 10 June 2024.
std::string june_plus(int days) {
  // Adding to `sys_days` carries over the end of the month, which adding to the day number would
  // not: 20 gives "20240630" and 21 gives "20240701".
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::year{2024} / 6 / 10} + std::chrono::days{days}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

// A file of each kind the import writes: series with excluded, moved and cancelled dates,
// alarms, stored properties with parameters, all-day events, other zones, escapes and text
// beyond ASCII.
std::string varied_import(int count) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Gemischt//DE\r\n";
  for (int i = 0; i < count; ++i) {
    // Start days repeat every 18 events, from 10 to 27 June. The other remainders below are chosen
    // independently, so the features mix in varying combinations while the text stays the same on
    // every run.
    const std::string n = std::to_string(i), day = june_plus(i % 18);
    const std::string uid = "imp-" + n + "@verein.test";
    const std::string zone = i % 3 == 2 ? "America/New_York" : "Europe/Berlin";
    text += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240301T090000Z\r\nSEQUENCE:" + std::to_string(i % 3) + "\r\n";
    if (i % 7 == 5) {
      // DTEND of an all-day event is exclusive, so the following day makes it one day long.
      text += "DTSTART;VALUE=DATE:" + day + "\r\nDTEND;VALUE=DATE:" + june_plus(i % 18 + 1) + "\r\n";
    } else {
      // An even `i` starts at 09:00 and an odd one at 09:30. The series below need the 09:00
      // start, because their exceptions name that time.
      text += "DTSTART;TZID=" + zone + ":" + day + (i % 2 ? "T093000" : "T090000") + "\r\n";
      text += i % 4 == 1 ? "DURATION:PT45M\r\n" : "DTEND;TZID=" + zone + ":" + day + "T110000\r\n";
    }
    text += "SUMMARY:Treffen " + n + "\\, Runde " + std::to_string(i % 5) + " \u2013 Gr\u00f6\u00dfe\r\n";
    // The doubled backslashes leave iCalendar escapes in the text: the reader gets a backslash
    // followed by n, not a line break that would end the property.
    text += "LOCATION:Raum " + std::to_string(i % 4) + "\r\nDESCRIPTION:Zeile eins\\nZeile \"zwei\"\\;\r\n";
    text += "ORGANIZER;CN=Verein\\; Vorstand:mailto:vorstand@verein.test\r\n";
    text += "X-VEREIN-TAG;X-ART=\"a:b\":wert-" + n + "\r\n";
    // Multiples of ten become six weekly occurrences, at 0, 7, 14, 21, 28 and 35 days. Day 14 is
    // excluded here, day 7 is moved and day 21 cancelled below. With 24 events these are 0, 10 and
    // 20, none of them all-day; 40 would be all-day as well and clash with the timed EXDATE.
    if (i % 10 == 0) text += "RRULE:FREQ=WEEKLY;COUNT=6\r\nEXDATE;TZID=" + zone + ":" + june_plus(i % 18 + 14) + "T090000\r\n";
    if (i % 3 == 0) text += "STATUS:CONFIRMED\r\n";
    text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT" + std::to_string(5 + i % 4 * 5) + "M\r\nEND:VALARM\r\n";
    text += "END:VEVENT\r\n";
    if (i % 10 == 0) {
      // One occurrence moved, one cancelled.
      text += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nRECURRENCE-ID;TZID=" + zone + ":" + june_plus(i % 18 + 7) + "T090000\r\n";
      text += "DTSTART;TZID=" + zone + ":" + june_plus(i % 18 + 7) + "T140000\r\nDURATION:PT1H\r\nSUMMARY:Verlegt\r\n";
      // RECURRENCE-ID is what names the cancelled occurrence. The DTSTART is the same for every
      // series and matches the occurrence only for event 0, whose day 21 is 1 July, 09:00 in
      // Berlin.
      text += "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nRECURRENCE-ID;TZID=" + zone + ":" + june_plus(i % 18 + 21) +
              "T090000\r\nDTSTART:20240701T070000Z\r\nSTATUS:CANCELLED\r\nEND:VEVENT\r\n";
    }
  }
  return text + "END:VCALENDAR\r\n";
}

// The answer line carries exactly the bytes the merge wrote to calendar.json, and those bytes
// are the compact form of a golden written once (QV_WRITE_GOLDEN=1) and reviewed by hand.
TEST_F(CalendarHost, TheImportAnswersTheBytesItWrites) {
  // The stored ids must equal those the import derives from the UIDs, or the two planted events
  // would not meet their imported counterparts.
  const auto id_of = [](const std::string& uid) { return core::crypto::sha256_hex(uid); };
  // Event 4 arrives with sequence 1 against the stored 9, so the stored one stays; event 5 arrives
  // with 2 against 0 and replaces it. The others must survive the merge: "l" brings nested keys, a
  // non-ASCII letter and a tab to test the written form, "r" a remote event.
  store(json::array({event("l", {{"x-eigen", {{"b", 1}, {"a", "\u00e4\t"}}}, {"sequence", 2}}),
                     event(id_of("imp-4@verein.test"), {{"sequence", 9}, {"title", "bleibt"}}),
                     event(id_of("imp-5@verein.test"), {{"sequence", 0}, {"title", "wird ersetzt"}}),
                     event("r", {{"sourceId", "cal"}, {"etag", "\"1\""}})}));
  // Sent by hand because the raw answer line is needed; a parsed answer would hide differences in
  // key order, spacing or escaping.
  const int id = host_->send(
      "app_request", {{"operation", "calendar_import"}, {"payload", {{"text", varied_import(24)}, {"timezone", "Europe/Berlin"}}}});
  const std::string line = host_->next_line();
  // Read only after the answer has arrived, when the merge has finished writing.
  const std::string written = stored();
  EXPECT_EQ(line, "{\"id\":" + std::to_string(id) + ",\"ok\":" + written + "}");

  const fs::path golden = fs::path(QV_FIXTURES_DIR) / "ics" / "golden" / "varied_import.merged.json";
  // In this mode the golden is rewritten from the current result and the test ends without
  // comparing, so a run with the variable set says nothing about the merge itself.
  if (std::getenv("QV_WRITE_GOLDEN") != nullptr) {
    std::ofstream(golden) << json::parse(written).dump(2) << "\n";
    return;
  }
  ASSERT_TRUE(fs::exists(golden)) << golden;
  // The golden is stored indented for reading; parsing and dumping it again gives the compact
  // form, so its layout does not matter but its values do.
  EXPECT_EQ(written, json::parse(qv_test::read_file(golden)).dump());
}

}  // namespace
