// The event rules, the date-time reader, the zone list and the recurrence set of an event.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "calendar/calendar_engine.hpp"

namespace {

using nlohmann::json;
namespace ce = calendar_engine;

// Checks how the calendar engine validates an event and turns it into a recurrence set, mostly
// through tables of input and expected text. Small helpers flatten each engine result into one
// string, either the value or the error sentence, so a single comparison covers success and
// failure. The tests go from zone names to local date-times, then to the rules for a whole event,
// and end with the recurrence text, the UNTIL rewrite and the enumeration of dates. The event
// tests start from the same valid event and change only the keys under test.
constexpr const char* kOk = "";

ce::Zone zone(const std::string& name) {
  auto found = ce::find_zone(name);
  EXPECT_TRUE(found) << name;
  // EXPECT does not stop the test, so an unknown name falls back to UTC and the remaining rows of
  // a table still run.
  return found ? *found : *ce::find_zone("UTC");
}

// A timed event of one hour in Europe/Berlin, changed by `changes`.
json event(const json& changes = json::object()) {
  json e = {{"id", "e1"}, {"title", "Termin"}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-01T11:00"}};
  // Each change replaces a whole top-level value; nothing is merged deeper and no key can be
  // removed. The base has no "timezone" key, so rows without one also test the default zone.
  for (const auto& [key, value] : changes.items()) e[key] = value;
  return e;
}

std::string rules(const json& e) {
  auto checked = ce::normalize_event(core::json::Value(e));
  return checked ? kOk : checked.error();
}

std::string utc_of(const std::string& text, const std::string& zone_name) {
  auto read = ce::parse_local_datetime(text, zone(zone_name));
  if (!read) return read.error();
  // Printing in UTC makes the instant visible whatever zone it was read in: 10:00 in Berlin on 1
  // May has the offset +02:00 and comes out as 08:00:00+00:00.
  return ce::rfc3339_text(read->instant, zone("UTC"));
}

TEST(ZoneList, NamesAsTheDatabaseSpellsThem) {
  for (const char* name : {"UTC", "US/Eastern", "Europe/Kiev", "Factory", "Europe/Berlin", "America/New_York",
                           "Etc/GMT-14", "Asia/Kolkata"})
    EXPECT_TRUE(ce::find_zone(name)) << name;
  // The match is exact: a different case, a path that would lead to a real zone file, or a
  // trailing space or newline is refused, and so is a directory such as "Europe".
  for (const char* name : {"europe/berlin", "posix/Europe/Berlin", "posixrules", "Europe/../Europe/Berlin",
                           "/usr/share/zoneinfo/Europe/Berlin", "right/UTC", "", "Europe/Berlin ", "localtime",
                           "zone.tab", "tzdata.zi", "Europe", "Europe/Berlin\n"}) {
    auto found = ce::find_zone(name);
    ASSERT_FALSE(found) << name;
    EXPECT_EQ(found.error(), ce::kUnknownZone);
  }
  // "Factory" is in the list but not in date/tz: it keeps the offset 0.
  EXPECT_EQ(utc_of("2024-07-01T12:00", "Factory"), "2024-07-01T12:00:00+00:00");
  const auto names = ce::zone_names();
  EXPECT_GT(names.size(), 500u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(DateTimeReader, FormsGapsAndOverlaps) {
  // The accepted forms are a local time with optional seconds, or a full RFC 3339 text. A fraction
  // or an offset is taken only in the full form, so "10:00Z" and "10:00:00.5" fail. A second of 60
  // passes in the full form, where 23:59:60Z becomes the next midnight, but not in a local time.
  struct Case {
    const char* text;
    // Used only when the text has no offset of its own. On 27 October 2024 Berlin has 02:30 twice,
    // at 00:30Z and at 01:30Z, and the row expects the first.
    const char* zone;
    const char* utc;  // or the sentence
  } cases[] = {
      {"2024-05-01T10:00", "Europe/Berlin", "2024-05-01T08:00:00+00:00"},
      {"2024-05-01T10:00:30", "Europe/Berlin", "2024-05-01T08:00:30+00:00"},
      // An RFC 3339 text keeps its instant, whatever the zone.
      {"2024-05-01T10:00:00+00:00", "Europe/Berlin", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00Z", "America/New_York", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01t10:00:00.250z", "Europe/Berlin", "2024-05-01T10:00:00.25+00:00"},
      {"2024-05-01T10:00:00-05:30", "UTC", "2024-05-01T15:30:00+00:00"},
      {"2016-12-31T23:59:60Z", "UTC", "2017-01-01T00:00:00+00:00"},
      // Clocks put forward: no such local time. Put back: the earlier instant.
      {"2024-03-31T02:30", "Europe/Berlin", ce::kInGap},
      {"2024-03-31T02:00", "Europe/Berlin", ce::kInGap},
      {"2024-03-31T03:00", "Europe/Berlin", "2024-03-31T01:00:00+00:00"},
      {"2024-10-27T02:30", "Europe/Berlin", "2024-10-27T00:30:00+00:00"},
      {"2024-03-10T02:30", "America/New_York", ce::kInGap},
      {"2024-11-03T01:30", "America/New_York", "2024-11-03T05:30:00+00:00"},
      // After 2037, where the zone files list no transitions and their rule goes on.
      {"2038-07-01T10:00", "Europe/Berlin", "2038-07-01T08:00:00+00:00"},
      {"2040-03-25T02:30", "Europe/Berlin", ce::kInGap},
      {"2040-10-28T02:30", "Europe/Berlin", "2040-10-28T00:30:00+00:00"},
      {"2040-03-11T02:30", "America/New_York", ce::kInGap},
      {"2040-11-04T01:30", "America/New_York", "2040-11-04T05:30:00+00:00"},
      {"2040-10-07T02:30", "Australia/Sydney", ce::kInGap},
      {"2040-04-01T02:30", "Australia/Sydney", "2040-03-31T15:30:00+00:00"},
      {"2040-07-01T10:00", "Australia/Sydney", "2040-07-01T00:00:00+00:00"},
      {"2024-02-29T00:00", "UTC", "2024-02-29T00:00:00+00:00"},
      {"2023-02-29T00:00", "UTC", ce::kBadTime},
      {"2024-05-01T24:00", "UTC", ce::kBadTime},
      {"2024-05-01T10:60", "UTC", ce::kBadTime},
      {"2024-05-01T10:00:60", "UTC", ce::kBadTime},
      {"2024-05-01 10:00", "UTC", ce::kBadTime},
      {"2024-5-01T10:00", "UTC", ce::kBadTime},
      {"2024-05-01T10:00:00.5", "UTC", ce::kBadTime},
      {"2024-05-01T10:00Z", "UTC", ce::kBadTime},
      {"2024-05-01T10:00:00+24:00", "UTC", ce::kBadTime},
      {"2024-05-01T10:00:00+0100", "UTC", ce::kBadTime},
      {"2024-05-01", "UTC", ce::kBadTime},
      {"", "UTC", ce::kBadTime},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_of(c.text, c.zone), c.utc) << c.text << " in " << c.zone;
}

TEST(EventRules, Table) {
  // A valid rule of `size` bytes (from 30 up).
  const auto rule_of = [](std::size_t size) {
    // This start is 28 bytes long and ",1" adds two, so an odd difference is first evened out with
    // the three bytes of ",10". For 2000 the gap is 1972, filled by 986 pairs; for 2001 it is
    // 1973, so ",10" leaves 1970, or 985 pairs. Repeated hours are valid in the list, so only the
    // length decides the outcome.
    std::string rule = "FREQ=DAILY;COUNT=5;BYHOUR=10";
    if ((size - rule.size()) % 2 != 0) rule += ",10";
    while (rule.size() < size) rule += ",1";
    return rule;
  };
  const std::string rule2000 = rule_of(2000), rule2001 = rule_of(2001);
  // Guards the builder: a wrong length here would make the two limit rows below test something
  // else.
  EXPECT_EQ(rule2000.size(), 2000u);
  EXPECT_EQ(rule2001.size(), 2001u);
  struct Case {
    // A brace list of pairs that begin with a string becomes a JSON object, so nested braces build
    // the overrides map, keyed by the original start. Values of an unexpected type, such as a
    // numeric rule or a string for "exdates", are mostly passed over and not refused; start, end
    // and the entries inside a list are the strict ones.
    json changes;
    // Limits are tested on both sides. From 1 May 2024 to 3 May 2026 is 732 days, which passes,
    // and one minute more fails. An end equal to the start is accepted unless allDay is the
    // boolean true; the string "true" does not count. An override with a null value needs no
    // times, but its key must still be a readable local time outside a gap.
    const char* sentence;
  } cases[] = {
      {json::object(), kOk},
      // The zone: missing and empty mean Europe/Berlin, the spelling must be the database's.
      {{{"timezone", ""}, {"start", "2024-03-31T02:30"}}, ce::kInGap},
      {{{"start", "2024-03-31T02:30"}}, ce::kInGap},
      {{{"timezone", 5}, {"start", "2024-03-31T02:30"}}, ce::kInGap},
      {{{"timezone", "europe/berlin"}}, ce::kUnknownZone},
      {{{"timezone", "posix/Europe/Berlin"}}, ce::kUnknownZone},
      {{{"timezone", "US/Eastern"}}, kOk},
      // Start and end.
      {{{"start", 5}}, ce::kBadTime},
      {{{"end", nullptr}}, ce::kBadTime},
      {{{"start", "2024-10-27T02:30"}, {"end", "2024-10-27T02:45"}}, kOk},
      {{{"start", "2024-05-01T10:00:00+00:00"}, {"end", "2024-05-01T12:00"}}, kOk},
      {{{"start", "2024-05-01T10:00:00+00:00"}, {"end", "2024-05-01T11:59"}}, ce::kBadDuration},
      {{{"end", "2024-05-01T09:59"}}, ce::kBadDuration},
      {{{"end", "2024-05-01T10:00"}}, kOk},
      {{{"end", "2024-05-01T10:00"}, {"allDay", true}}, ce::kBadDuration},
      {{{"end", "2024-05-01T10:00"}, {"allDay", "true"}}, kOk},
      {{{"start", "2024-05-01T00:00"}, {"end", "2026-05-03T00:00"}}, kOk},
      {{{"start", "2024-05-01T00:00"}, {"end", "2026-05-03T00:01"}}, ce::kBadDuration},
      // Reminders: only non-negative integers are limited.
      {{{"reminderMinutes", 40320}}, kOk},
      {{{"reminderMinutes", 40321}}, ce::kReminderTooEarly},
      {{{"reminderMinutes", -5}}, kOk},
      {{{"reminderMinutes", 10.5}}, kOk},
      {{{"reminderMinutes", 1e9}}, kOk},
      {{{"reminderMinutes", "99999"}}, kOk},
      // The rule text.
      {{{"rrule", rule2000}}, kOk},
      {{{"rrule", rule2001}}, ce::kBadRuleText},
      {{{"rrule", "FREQ=DAILY\nCOUNT=2"}}, ce::kBadRuleText},
      {{{"rrule", "FREQ=DAILY;COUNT=2\xC2\x85"}}, ce::kBadRuleText},
      {{{"rrule", ""}}, kOk},
      {{{"rrule", 7}}, kOk},
      {{{"rrule", "FREQ=DAILY;UNTIL=20240230"}}, ce::kBadUntil},
      {{{"rrule", "FREQ=DAILY;UNTIL=20241231"}}, kOk},
      {{{"rrule", "FREQ=DAILY;until=20240230"}}, ce::kBadRule},
      {{{"rrule", "FREQ=DAILY;UNTIL=20240331"}, {"timezone", "Pacific/Apia"}}, kOk},
      {{{"rrule", "FREQ=WEEKLY;;COUNT=2"}}, ce::kBadRule},
      {{{"rrule", "FREQ=DAILY;COUNT=3x"}}, ce::kBadRule},
      // The rule's sentence wins over later rules.
      {{{"rrule", "FOO=1"}, {"reminderMinutes", 50000}}, ce::kBadRule},
      // Series exceptions.
      {{{"exdates", json::array({"2024-05-01T10:00"})}}, kOk},
      {{{"exdates", json::array({5})}}, ce::kBadException},
      {{{"rdates", json::array({"2024-05-02T10:00", nullptr})}}, ce::kBadException},
      {{{"rdates", json::array({"2024-03-31T02:30"})}}, ce::kInGap},
      {{{"exdates", "2024-05-01T10:00"}}, kOk},
      {{{"overrides", {{"2024-05-01T10:00:00", nullptr}}}}, kOk},
      {{{"overrides", {{"2024-05-01T10:00", {{"title", "x"}}}}}}, ce::kOverrideStartMissing},
      {{{"overrides", {{"2024-05-01T10:00", {{"start", 5}, {"end", "2024-05-01T11:00"}}}}}}, ce::kOverrideStartMissing},
      {{{"overrides", {{"2024-05-01T10:00", "weg"}}}}, ce::kOverrideStartMissing},
      {{{"overrides", {{"2024-05-01T10:00", {{"start", "2024-05-01T12:00"}}}}}}, ce::kOverrideEndMissing},
      {{{"overrides", {{"2024-05-01T10:00", {{"start", "2024-05-01T12:00"}, {"end", "2024-05-01T11:00"}}}}}},
       ce::kBadException},
      {{{"overrides", {{"2024-05-01T10:00", {{"start", "2024-05-01T12:00"}, {"end", "2024-05-01T12:00"}}}}}}, kOk},
      {{{"allDay", true},
        {"start", "2024-05-01T00:00"},
        {"end", "2024-05-02T00:00"},
        {"overrides", {{"2024-05-01T00:00", {{"start", "2024-05-03T00:00"}, {"end", "2024-05-03T00:00"}}}}}},
       ce::kBadException},
      {{{"overrides", {{"gestern", nullptr}}}}, ce::kBadTime},
      {{{"overrides", {{"2024-03-31T02:30", nullptr}}}}, ce::kInGap},
      {{{"overrides", {{"2024-05-01T10:00", {{"start", "2024-03-31T02:30"}, {"end", "2024-05-01T11:00"}}}}}}, ce::kInGap},
      {{{"overrides", json::array({1})}}, kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(rules(event(c.changes)), c.sentence) << c.changes.dump();
  // Something that is no event at all.
  EXPECT_EQ(rules(json("Termin")), ce::kBadTime);
  // Neither a string nor an array has a start to read, so both end with the sentence for a bad
  // time.
  EXPECT_EQ(rules(json::array()), ce::kBadTime);
}

TEST(EventRules, TenThousandExceptionsEach) {
  json days = json::array(), entries = json::object();
  for (int i = 0; i < 10'000; ++i) {
    // Every i gives a different date, since 28 days times 12 months is 336 per year: i = 28 is
    // 2025-02-01, i = 336 is 2026-01-01 and i = 9999 is 2054-10-04. Duplicates would collapse as
    // object keys and leave fewer than 10,000 overrides. Stopping at day 28 keeps every date valid
    // in every month.
    const int day = 1 + i % 28, month = 1 + i / 28 % 12, year = 2025 + i / 336;
    char text[20];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", year, month, day, 10, 0);
    days.push_back(text);
    entries[text] = nullptr;
  }
  const json rule = {{"rrule", "FREQ=DAILY"}};
  for (const char* key : {"exdates", "rdates", "overrides"}) {
    // A fresh event for each key keeps the three lists apart, so each one meets the limit by
    // itself.
    json e = event(rule);
    e[key] = key == std::string("overrides") ? entries : days;
    EXPECT_EQ(rules(e), kOk) << key;
    // The extra date lies in 2024, before the generated ones, so it is a new key in the overrides
    // as well and makes 10,001 entries.
    if (e[key].is_array())
      e[key].push_back("2024-05-02T10:00");
    else
      e[key]["2024-05-02T10:00"] = nullptr;
    EXPECT_EQ(rules(e), ce::kTooManyExceptions) << key;
  }
}

TEST(RecurrenceSet, TextAndUntilRewrite) {
  const auto text = [](const json& changes) -> std::string {
    auto set = ce::recurrence_text(core::json::Value(event(changes)));
    if (!set) return set.error();
    // There are two layers: the outer result carries an error, the inner one is empty when the
    // event does not recur.
    if (!*set) return "none";
    return (*set)->text;
  };
  EXPECT_EQ(text({{"rrule", "FREQ=WEEKLY"}}), "DTSTART;TZID=Europe/Berlin:20240501T100000\nRRULE:FREQ=WEEKLY");
  // The bare date means the end of that local day: 23:59:59 in Berlin in winter is 22:59:59Z.
  EXPECT_EQ(text({{"rrule", "FREQ=DAILY;UNTIL=20241231"}}),
            "DTSTART;TZID=Europe/Berlin:20240501T100000\nRRULE:FREQ=DAILY;UNTIL=20241231T225959Z");
  // Only the upper-case date-only form is rewritten; the rest of the text stays as written.
  EXPECT_EQ(text({{"rrule", "freq=daily;until=20241231;"}}),
            "DTSTART;TZID=Europe/Berlin:20240501T100000\nRRULE:freq=daily;until=20241231;");
  EXPECT_EQ(text({{"rrule", "FREQ=DAILY;UNTIL=20241231T120000Z"}}),
            "DTSTART;TZID=Europe/Berlin:20240501T100000\nRRULE:FREQ=DAILY;UNTIL=20241231T120000Z");
  // DTSTART is written as wall-clock time in the event's zone, so 10:00 at offset zero becomes
  // 12:00 in Berlin.
  EXPECT_EQ(text({{"rrule", "FREQ=DAILY"}, {"start", "2024-05-01T10:00:00+00:00"}, {"end", "2024-05-01T13:00"}}),
            "DTSTART;TZID=Europe/Berlin:20240501T120000\nRRULE:FREQ=DAILY");
  EXPECT_EQ(text({{"rrule", "FREQ=DAILY"}, {"timezone", "America/New_York"}, {"start", "2024-05-01T10:00:30"}}),
            "DTSTART;TZID=America/New_York:20240501T100030\nRRULE:FREQ=DAILY");
  // No rule: a single date, when there are extra or excluded dates.
  EXPECT_EQ(text({}), "none");
  // Empty lists count the same as missing ones.
  EXPECT_EQ(text({{"rdates", json::array()}, {"exdates", json::array()}}), "none");
  // COUNT=1 makes the start the only date. The excluded date is not part of this text, although
  // the enumeration still honours it.
  EXPECT_EQ(text({{"exdates", json::array({"2024-05-01T10:00"})}}),
            "DTSTART;TZID=Europe/Berlin:20240501T100000\nRRULE:FREQ=DAILY;COUNT=1");

  // Only "UNTIL=" in upper case with exactly eight digits is treated as a date. Such a piece is
  // converted or refused, so month 13 is an error, while seven digits, a stray letter or a full
  // UTC time pass through unchanged for the rule reader to judge.
  struct Until {
    const char* piece;
    const char* zone;
    const char* result;
  } pieces[] = {
      {"UNTIL=20241231", "Europe/Berlin", "UNTIL=20241231T225959Z"},
      {"UNTIL=20240630", "America/New_York", "UNTIL=20240701T035959Z"},
      {"UNTIL=20241231", "UTC", "UNTIL=20241231T235959Z"},
      {"UNTIL=20240230", "UTC", ce::kBadUntil},
      {"UNTIL=20241301", "UTC", ce::kBadUntil},
      {"UNTIL=00000101", "UTC", "UNTIL=00000101T235959Z"},
      // 30 December 2011 does not exist in Samoa.
      {"UNTIL=20111230", "Pacific/Apia", ce::kBadUntil},
      {"until=20241231", "UTC", "until=20241231"},
      {"UNTIL=2024123", "UTC", "UNTIL=2024123"},
      {"UNTIL=2024123x", "UTC", "UNTIL=2024123x"},
      {"UNTIL=20241231T000000Z", "UTC", "UNTIL=20241231T000000Z"},
      {"", "UTC", ""},
  };
  for (const Until& u : pieces) {
    auto rewritten = ce::until_to_utc(u.piece, zone(u.zone));
    EXPECT_EQ(rewritten ? *rewritten : rewritten.error(), u.result) << u.piece << " " << u.zone;
  }
}

// An overlap at 23:59:59 takes the later instant, so the whole local day is in.
TEST(RecurrenceSet, UntilInAnOverlapTakesTheLaterInstant) {
  // America/Santiago put its clocks back at 24:00 on 6 April 2024: 23:00 to 23:59:59 came twice.
  auto rewritten = ce::until_to_utc("UNTIL=20240406", zone("America/Santiago"));
  ASSERT_TRUE(rewritten) << rewritten.error();
  // At 23:59:59 the two candidates are 02:59:59Z with offset -03:00 and 03:59:59Z with -04:00.
  // Taking the first would cut off the repeated hour.
  EXPECT_EQ(*rewritten, "UNTIL=20240407T035959Z");
}

TEST(RecurrenceSet, ExcludedDatesCanRemoveEverything) {
  auto set = ce::recurrence_text(core::json::Value(event({{"exdates", json::array({"2024-05-01T10:00"})}})));
  // Both layers must hold a value before the double dereference below.
  ASSERT_TRUE(set && *set);
  const auto from = *ce::parse_rfc3339("2024-04-01T00:00:00Z");
  const auto to = *ce::parse_rfc3339("2024-06-01T00:00:00Z");
  // The window runs from April to June and contains the start on 1 May, so an empty answer can
  // only come from the exclusion.
  const ce::Expansion dates = ce::enumerate(**set, from, to, 10'000);
  EXPECT_TRUE(dates.dates.empty());
  // The walk ended by itself and not at the cap of 10,000 dates.
  EXPECT_FALSE(dates.limited);
}

}  // namespace
