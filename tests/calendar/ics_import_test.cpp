// The iCalendar import: times and zones, durations, alarms, the stored properties, overrides
// and the limits, each row a small VEVENT and the members it must give (or its sentence).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "calendar/ics_import.hpp"
#include "core/crypto.hpp"

namespace {

using nlohmann::json;

// Feeds small iCalendar texts to parse_ics and checks the JSON events or the error sentence that
// comes back. The helpers build on one another: property lines are wrapped by vevent() and
// calendar(), import() turns either outcome into one JSON value, and first() takes the single
// event out of it. A sentence is thus a JSON string and a result an array or object, which is how
// the checks tell them apart. Most tests are tables whose rows give input and expectation, often
// compared through expect_members(), which looks only at the members named. The tests share no
// state.
std::string calendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n";
}

// The lines must bring their own CRLF, the last one included, or END:VEVENT would run into them.
// Tests about overrides rely on the default UID, which makes several events belong together.
std::string vevent(const std::string& lines, const std::string& uid = "u1") {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\n" + lines + "END:VEVENT\r\n";
}

// The events, or the sentence as a JSON string.
json import(const std::string& text, const std::string& zone = "Europe/Berlin") {
  auto events = calendar_engine::parse_ics(text, zone);
  // The sentence becomes a JSON string, so callers can tell failure from success by type alone.
  if (!events) return events.error();
  return events->get();
}

// The zone is the fallback for times that name none. It differs from the zone in the lines where a
// test must show which of the two was used.
json first(const std::string& lines, const std::string& zone = "Europe/Berlin") {
  const json events = import(calendar(vevent(lines)), zone);
  // A sentence is passed on unchanged, so a row can expect it in the same place as an event.
  return events.is_array() ? events[0] : events;
}

// Only the members a row names are compared.
void expect_members(const json& got, const json& want, const std::string& row) {
  // A row that expects a sentence needs the whole answer to match, and this also fails when an
  // event came back.
  if (want.is_string()) {
    EXPECT_EQ(got, want) << row;
    return;
  }
  // Looking up members in a string would throw, so a sentence that was not expected ends this
  // check with the row's text. The assertion leaves just this helper, and the caller goes on with
  // its next row.
  ASSERT_TRUE(got.is_object()) << row << ": " << got;
  // The marker keeps a missing member apart from one that is null, and reports it without an
  // exception.
  for (const auto& [key, value] : want.items()) EXPECT_EQ(got.value(key, json("<absent>")), value) << row << " " << key;
}

// The one test that compares the entire record, so a new or lost member shows up here. DTSTAMP is
// read but not kept, CLASS lands in the stored properties, and without an alarm there is no
// reminderMinutes member at all.
TEST(IcsImport, TheEventRecord) {
  const json event = first(
      "DTSTART;TZID=Europe/Berlin:20240310T090000\r\nDTEND;TZID=Europe/Berlin:20240310T103000\r\n"
      "SUMMARY:Planung\\, Runde\\nzwei\r\nLOCATION:Raum 1\r\nDESCRIPTION:a\\\\b\\;c\r\nDTSTAMP:20240301T000000Z\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=3\r\nCLASS:PUBLIC\r\n");
  // The raw string is interrupted to splice in the hash: the id is the SHA-256 of the UID in hex,
  // so importing the same UID again gives the same id.
  EXPECT_EQ(event, json::parse(R"({
    "id": ")" + core::crypto::sha256_hex("u1") + R"(", "uid": "u1", "title": "Planung, Runde\nzwei",
    "start": "2024-03-10T09:00", "end": "2024-03-10T10:30", "timezone": "Europe/Berlin", "allDay": false,
    "location": "Raum 1", "notes": "a\\b;c", "rrule": "FREQ=WEEKLY;COUNT=3", "sequence": 0, "cancelled": false,
    "color": "blue", "overrides": {}, "exdates": [], "rdates": [],
    "icalProperties": [{"name": "CLASS", "params": null, "value": "PUBLIC"}]})"));
}

TEST(IcsImport, TimesAndZones) {
  // A date without an end lasts one day, a time without an end lasts zero minutes. A trailing Z
  // beats a TZID. An end in another zone moves into the zone of the start: 09:00 in New York,
  // already on summer time on 10 March 2024, is 13:00 UTC and so 14:00 in Berlin. Seconds are
  // dropped. Unknown zones are refused and not replaced by the fallback, with a sentence that
  // depends on whether the end or the start is at fault and whether there is an end.
  struct Row {
    const char* lines;
    const char* zone;
    json want;
  } rows[] = {
      {"DTSTART;VALUE=DATE:20240310\r\n", "America/New_York",
       {{"allDay", true}, {"start", "2024-03-10T00:00"}, {"end", "2024-03-11T00:00"}, {"timezone", "America/New_York"}}},
      {"DTSTART:20240310T090000\r\n", "Europe/Berlin",
       {{"allDay", false}, {"start", "2024-03-10T09:00"}, {"end", "2024-03-10T09:00"}, {"timezone", "Europe/Berlin"}}},
      {"DTSTART:20240310T090000Z\r\n", "Europe/Berlin", {{"start", "2024-03-10T09:00"}, {"timezone", "UTC"}}},
      {"DTSTART;TZID=Europe/Berlin:20240310T090000Z\r\n", "Europe/Berlin", {{"timezone", "UTC"}}},
      {"DTSTART;TZID=Europe/Berlin:20240310T090000\r\nDTEND;TZID=America/New_York:20240310T090000\r\n", "UTC",
       {{"start", "2024-03-10T09:00"}, {"end", "2024-03-10T14:00"}, {"timezone", "Europe/Berlin"}}},
      {"DTSTART:20240310T093059\r\nDTEND:20240310T103059\r\n", "Europe/Berlin",
       {{"start", "2024-03-10T09:30"}, {"end", "2024-03-10T10:30"}}},
      {"DTSTART:20240315T1000\r\n", "Europe/Berlin", {{"start", "2024-03-15T10:00"}}},
      // An offset comes back from the date reader as UTC time, and is labelled so.
      {"DTSTART:2024-03-15T10:00:00+02:00\r\n", "Europe/Berlin", {{"start", "2024-03-15T08:00"}, {"timezone", "UTC"}}},
      {"DTSTART;TZID=Eastern Time (US & Canada):20240310T090000\r\nDTEND:20240310T100000\r\n", "Europe/Berlin",
       "Unbekannte Endzeitzone."},
      // A Lotus Notes series: the end's zone is looked up first.
      {"X-LOTUS-CHILD_UID:C1\r\nDTSTART;TZID=\"Central European\":20240318T090000\r\n"
       "DTEND;TZID=\"Central European\":20240318T093000\r\n",
       "Europe/Berlin", "Unbekannte Endzeitzone."},
      {"DTSTART;TZID=Nowhere/City:20240310T090000\r\nDTEND;TZID=UTC:20240310T100000\r\n", "Europe/Berlin",
       "Unbekannte Zeitzone."},
      {"DTSTART;TZID=Nowhere/City:20240310T090000\r\n", "Europe/Berlin",
       "Unbekannte Zeitzone. Bitte eine IANA-Zeitzone wie Europe/Berlin wählen."},
      {"DTSTART;TZID=Europe/Berlin:20240331T023000\r\n", "UTC",
       "Diese Uhrzeit existiert wegen der Zeitumstellung nicht."},
      {"DTSTART;TZID=Europe/Berlin:20400325T023000\r\n", "UTC",
       "Diese Uhrzeit existiert wegen der Zeitumstellung nicht."},
      {"DTSTART:20240310T100000\r\nDTEND:20240310T090000\r\n", "UTC", "Ungültige Termindauer."},
      {"SUMMARY:x\r\n", "UTC", "Ein Termin hat keinen Beginn."},
      {"DTSTART:\r\n", "UTC", "Kalenderzeit fehlt."},
      {"DTSTART:morgen\r\n", "UTC", "Kalenderzeit ist nicht lesbar."},
      {"DTSTART:20240230\r\n", "UTC", "Kalenderzeit ist nicht lesbar."},
  };
  // The zone column is only the fallback, so rows whose lines carry a TZID or Z must give the same
  // answer whatever stands there.
  for (const Row& row : rows) expect_members(first(row.lines, row.zone), row.want, row.lines);
}

TEST(IcsImport, Durations) {
  const std::string start = "DTSTART:20240310T090000\r\n";
  // Just one of end and sentence is set in a row. 732 days is the longest duration accepted; from
  // 10 March 2024 it reaches 12 March 2026. A number with too many digits is "Ungültig", whereas
  // numbers that can be read but grow too large in seconds are "zu groß". In the last row each
  // 5000000000000000000 fits a signed 64-bit integer, but their sum does not.
  struct Row {
    const char* duration;
    const char* end;       // or
    const char* sentence;
  } rows[] = {
      {"PT1H30M", "2024-03-10T10:30", nullptr},
      {"P1DT2H", "2024-03-11T11:00", nullptr},
      {"P1W", "2024-03-17T09:00", nullptr},
      {"PT1H1H", "2024-03-10T11:00", nullptr},  // repeated designators add up
      {"P", "2024-03-10T09:00", nullptr},
      {"P732D", "2026-03-12T09:00", nullptr},
      {"P733D", nullptr, "Ungültige Kalenderdauer."},
      {"-PT1H", nullptr, "Ungültige Kalenderdauer."},
      {"PT1.5H", nullptr, "Ungültige Kalenderdauer."},
      {"P1H", nullptr, "Ungültige Kalenderdauer."},
      {"PT1D", nullptr, "Ungültige Kalenderdauer."},
      {"PTH", nullptr, "Ungültige Kalenderdauer."},
      {"PT1", nullptr, "Ungültige Kalenderdauer."},
      {"pt1h", nullptr, "Ungültige Kalenderdauer."},
      {"P1TT1H", nullptr, "Ungültige Kalenderdauer."},
      {"P T1H", nullptr, "Ungültige Kalenderdauer."},
      {"P99999999999999999999D", nullptr, "Ungültige Kalenderdauer."},
      {"P9999999999999999W", nullptr, "Kalenderdauer zu groß."},
      {"PT5000000000000000000S5000000000000000000S", nullptr, "Kalenderdauer zu groß."},
  };
  for (const Row& row : rows) {
    const json got = first(start + "DURATION:" + row.duration + "\r\n", "UTC");
    // Only the chosen branch is evaluated. That matters because the other pointer is null and must
    // not be turned into a string.
    expect_members(got, row.end ? json{{"end", row.end}} : json(row.sentence), row.duration);
  }
  // An empty DURATION counts as none; a date start without one lasts a day.
  expect_members(first(start + "DURATION:\r\n", "UTC"), {{"end", "2024-03-10T09:00"}}, "empty");
  // Counted from the date, two days give 12 March, which as an exclusive end covers the 10th and
  // 11th.
  expect_members(first("DTSTART;VALUE=DATE:20240310\r\nDURATION:P2D\r\n", "UTC"), {{"end", "2024-03-12T00:00"}}, "P2D");
}

TEST(IcsImport, Reminders) {
  // The trigger is a complete line with its CRLF, so a row can also pass a different property and
  // get an alarm without a trigger.
  auto alarm = [](const std::string& trigger) {
    return "BEGIN:VALARM\r\nACTION:DISPLAY\r\n" + trigger + "END:VALARM\r\n";
  };
  const std::string start = "DTSTART:20240310T090000\r\n";
  // Seconds are rounded down, so 90 become 1 minute and 30 become 0, which is still a reminder.
  // Triggers after the start or at a fixed time give none, and RELATED=END is read as if it
  // referred to the start. With two alarms the 60 minutes of the first are kept, and an unreadable
  // trigger is passed over without failing the event.
  struct Row {
    std::string alarms;
    json minutes;  // absent: no reminder
  } rows[] = {
      {alarm("TRIGGER:-PT15M\r\n"), 15},
      {alarm("TRIGGER:-PT90S\r\n"), 1},
      {alarm("TRIGGER:-PT30S\r\n"), 0},
      {alarm("TRIGGER:PT15M\r\n"), "<absent>"},
      {alarm("TRIGGER;VALUE=DATE-TIME:20240310T080000Z\r\n"), "<absent>"},
      {alarm("TRIGGER;RELATED=END:-PT5M\r\n"), 5},
      {alarm("TRIGGER:-PT1H\r\n") + alarm("TRIGGER:-PT10M\r\n"), 60},
      {alarm("TRIGGER:-P1X\r\n") + alarm("TRIGGER:-PT10M\r\n"), 10},
      {alarm("TRIGGER:\r\n") + alarm("X-A:1\r\n"), "<absent>"},
  };
  for (const Row& row : rows) {
    const json event = first(start + row.alarms, "UTC");
    // Stops here if a sentence came back, since the lookups below need an object.
    ASSERT_TRUE(event.is_object()) << event;
    // Compared with the marker, an absent member and a reminder of 0 minutes cannot be confused.
    EXPECT_EQ(event.value("reminderMinutes", json("<absent>")), row.minutes) << row.alarms;
    // What an alarm holds never becomes a stored property of the event.
    EXPECT_EQ(event["icalProperties"], json::array()) << row.alarms;
  }
}

TEST(IcsImport, StatusSequenceAndTitle) {
  const std::string start = "DTSTART:20240310T090000\r\n";
  // The status counts only in upper case. 18446744073709551615 is the largest unsigned 64-bit
  // number and is kept; one more falls back to 0, as do negative and unreadable values. When
  // SEQUENCE appears twice, the first one holds. In titles a lone backslash at the end stays,
  // while \x loses its backslash.
  struct Row {
    std::string lines;
    json want;
  } rows[] = {
      {"STATUS:CANCELLED\r\n", {{"cancelled", true}}},
      {"STATUS:cancelled\r\n", {{"cancelled", false}}},
      {"SEQUENCE:+3\r\n", {{"sequence", 3}}},
      {"SEQUENCE:-1\r\n", {{"sequence", 0}}},
      {"SEQUENCE:x\r\n", {{"sequence", 0}}},
      {"SEQUENCE:18446744073709551615\r\n", {{"sequence", 18446744073709551615ULL}}},
      {"SEQUENCE:18446744073709551616\r\n", {{"sequence", 0}}},
      {"SEQUENCE:5\r\nSEQUENCE:7\r\n", {{"sequence", 5}}},
      {"SUMMARY:\r\n", {{"title", "Termin"}}},
      {"", {{"title", "Termin"}, {"location", ""}, {"notes", ""}, {"rrule", ""}}},
      {"SUMMARY:ends in \\\r\n", {{"title", "ends in \\"}}},
      {"SUMMARY:\\N\\x\r\n", {{"title", "\nx"}}},
      // The lookup ignores case; the exclusion from the stored properties does not.
      {"summary:Hallo\r\n",
       {{"title", "Hallo"}, {"icalProperties", json::parse(R"([{"name":"summary","params":null,"value":"Hallo"}])")}}},
  };
  // Every row adds to the same valid start, so a wrong answer can come only from the lines named
  // in the message.
  for (const Row& row : rows) expect_members(first(start + row.lines, "UTC"), row.want, row.lines);
}

TEST(IcsImport, StoredProperties) {
  // Properties that have a place of their own in the record, here DTSTART, must stay out of the
  // list, and so must the one inside the alarm.
  const json event = first(
      "DTSTART:20240310T090000\r\nX-LOTUS-CHILD_UID:C1257\r\n"
      "ORGANIZER;CN=\"Doe, John\":mailto:john@example.org\r\n"
      "ATTENDEE;ROLE=REQ-PARTICIPANT;DELEGATED-FROM=\"mailto:a@x.de\",\"mailto:b@x.de\":mailto:c@x.de\r\n"
      "X-EMPTY:\r\nCATEGORIES:a\\,b,c\r\nURL:https://example.org/x\r\n"
      "BEGIN:VALARM\r\nTRIGGER:-PT5M\r\nX-IN-ALARM:1\r\nEND:VALARM\r\n",
      "UTC");
  // The order is that of the text. Each parameter is a pair of its name and a list of values,
  // because one parameter may hold several, and their quotes are gone. Without parameters the
  // member is null, not an empty list. The value stays raw: "a\,b,c" keeps its backslash, so an
  // escaped comma still differs from a separating one.
  EXPECT_EQ(event["icalProperties"], json::parse(R"([
    {"name": "X-LOTUS-CHILD_UID", "params": null, "value": "C1257"},
    {"name": "ORGANIZER", "params": [["CN", ["Doe, John"]]], "value": "mailto:john@example.org"},
    {"name": "ATTENDEE", "params": [["ROLE", ["REQ-PARTICIPANT"]], ["DELEGATED-FROM", ["mailto:a@x.de", "mailto:b@x.de"]]],
     "value": "mailto:c@x.de"},
    {"name": "X-EMPTY", "params": null, "value": ""},
    {"name": "CATEGORIES", "params": null, "value": "a\\,b,c"},
    {"name": "URL", "params": null, "value": "https://example.org/x"}])"));
}

// Unquoted parameter values may escape ";", ":", "," and "\\" with a backslash; the value is
// then the escaped text, and a line whose only colons are escaped stays broken.
TEST(IcsImport, EscapedParameterValues) {
  const std::string start = "DTSTART:20240310T090000\r\n";
  // An escaped comma belongs to its value and a bare one separates, so a\,b,c gives two values,
  // "a,b" and "c\d" once its double backslash is read. A backslash before another letter, as in
  // \x, stays, and inside quotes it is an ordinary character. In the property value nothing is
  // unescaped.
  struct Row {
    std::string line;
    json want;  // the stored properties, or a sentence
  } rows[] = {
      {"ATTENDEE;CN=Verein\\; 2014\\: Vorstand:mailto:a@b.test\r\n",
       json::parse(R"([{"name":"ATTENDEE","params":[["CN",["Verein; 2014: Vorstand"]]],"value":"mailto:a@b.test"}])")},
      {"X-A;X-P=a\\,b,c\\\\d;X-Q=\\x:v\\;w\r\n",
       json::parse(R"([{"name":"X-A","params":[["X-P",["a,b","c\\d"]],["X-Q",["\\x"]]],"value":"v\\;w"}])")},
      {"X-A;X-P=\"q\\;\":v\r\n", json::parse(R"([{"name":"X-A","params":[["X-P",["q\\;"]]],"value":"v"}])")},
      {"ATTENDEE;CN=Vorstand\\:mailto\\:a@b.test\r\n", "Die Kalenderdatei ist beschädigt."},
      {"X-A;X-P=a\\\r\n", "Die Kalenderdatei ist beschädigt."},
  };
  for (const Row& row : rows) {
    const json got = first(start + row.line, "UTC");
    // A list is wrapped under its member name so that the other members of the event are not
    // compared; a sentence is passed as it is.
    expect_members(got, row.want.is_string() ? row.want : json{{"icalProperties", row.want}}, row.line);
  }
  // A zone name with escapes is still no IANA name.
  EXPECT_EQ(first("DTSTART;TZID=Mitteleurop\\;a:20240310T090000\r\nDTEND;TZID=UTC:20240310T100000\r\n"),
            "Unbekannte Zeitzone.");
  // Here the start has no zone and takes the fallback, so the end's zone alone causes the refusal.
  EXPECT_EQ(first("DTSTART:20240310T090000\r\nDTEND;TZID=W. Europe\\, Standard:20240310T100000\r\n"),
            "Unbekannte Endzeitzone.");
  // Unescaped, the name is "Europe:Berlin", which is no zone. The fallback is Europe/Berlin, but
  // it applies to times without a TZID and does not rescue a wrong one.
  EXPECT_EQ(first("DTSTART;TZID=Europe\\:Berlin:20240310T090000\r\n"),
            "Unbekannte Zeitzone. Bitte eine IANA-Zeitzone wie Europe/Berlin wählen.");
}

TEST(IcsImport, ExceptionAndExtraDates) {
  // The fallback passed below is UTC while the event is in Berlin, which shows that the dates are
  // converted into the event's own zone.
  const std::string start = "DTSTART;TZID=Europe/Berlin:20240310T090000\r\nRRULE:FREQ=DAILY;COUNT=5\r\n";
  // Dates from several EXDATE lines are gathered into one list. 08:00 UTC on 11 March and 04:00 in
  // New York on 12 March are both 09:00 in Berlin. A plain date becomes midnight. A comma at the
  // end leaves an empty entry, which is refused like an unreadable time.
  struct Row {
    std::string lines;
    json want;
  } rows[] = {
      {"EXDATE;TZID=Europe/Berlin:20240311T090000,20240312T090000\r\n",
       {{"exdates", {"2024-03-11T09:00", "2024-03-12T09:00"}}, {"rdates", json::array()}}},
      {"EXDATE:20240311T080000Z\r\nEXDATE;TZID=America/New_York:20240312T040000\r\n",
       {{"exdates", {"2024-03-11T09:00", "2024-03-12T09:00"}}}},
      {"RDATE;VALUE=DATE:20240320\r\n", {{"rdates", {"2024-03-20T00:00"}}}},
      {"EXDATE;TZID=Europe/Berlin:20240311T090000,\r\n", "Kalenderzeit ist nicht lesbar."},
      {"EXDATE:\r\n", "Kalenderzeit ist nicht lesbar."},
      {"EXDATE;TZID=Mars/Olympus:20240311T090000\r\n", "Unbekannte Ausnahmezeitzone."},
  };
  for (const Row& row : rows) expect_members(first(start + row.lines, "UTC"), row.want, row.lines);
}

TEST(IcsImport, Overrides) {
  // The three events share the UID "u1", and only those with a RECURRENCE-ID are overrides.
  const std::string master = vevent(
      "DTSTART;TZID=Europe/Berlin:20240515T100000\r\nDTEND;TZID=Europe/Berlin:20240515T110000\r\n"
      "RRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Serie\r\n");
  // Names its occurrence in Berlin time but its new start and end in UTC, so that key and times
  // must be converted separately.
  const std::string moved = vevent(
      "RECURRENCE-ID;TZID=Europe/Berlin:20240516T100000\r\nDTSTART:20240516T100000Z\r\n"
      "DTEND:20240516T113000Z\r\nSUMMARY:Verschoben\r\nX-NOTE;A=b:x\r\n");
  // The occurrence is given in UTC. It has to become 10:00 Berlin time, or its key would not match
  // a start of the series.
  const std::string cancelled = vevent(
      "RECURRENCE-ID:20240517T080000Z\r\nDTSTART:20240517T080000Z\r\nSTATUS:CANCELLED\r\n");

  // Before its master in the file, an override still finds it; its times move into its zone.
  const json events = import(calendar(moved + cancelled + master));
  ASSERT_TRUE(events.is_array()) << events;
  ASSERT_EQ(events.size(), 1u) << events;
  EXPECT_EQ(events[0]["title"], "Serie");
  // In May Berlin is two hours ahead of UTC, so 10:00 to 11:30 UTC becomes 12:00 to 13:30. The
  // override carries its own stored properties and a null reminder, as it has no alarm. A
  // cancelled occurrence is stored as plain null.
  EXPECT_EQ(events[0]["overrides"], json::parse(R"({
    "2024-05-16T10:00": {"start": "2024-05-16T12:00", "end": "2024-05-16T13:30", "title": "Verschoben",
      "location": "", "notes": "", "reminderMinutes": null,
      "icalProperties": [{"name": "X-NOTE", "params": [["A", ["b"]]], "value": "x"}]},
    "2024-05-17T10:00": null})"));

  // Without a master, the first override stands for it and takes the second.
  const json orphans = import(calendar(moved + cancelled));
  ASSERT_TRUE(orphans.is_array()) << orphans;
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0]["id"], core::crypto::sha256_hex("u1"));
  EXPECT_EQ(orphans[0]["title"], "Verschoben");
  // The zone now comes from the start of the override that took the master's place, and that is
  // UTC.
  EXPECT_EQ(orphans[0]["timezone"], "UTC");
  // For the same reason the key is 08:00 here and not 10:00: it follows the zone of the event it
  // is attached to.
  EXPECT_EQ(orphans[0]["overrides"], json::parse(R"({"2024-05-17T08:00": null})"));

  // Two masters of one UID both stay; overrides go to the first.
  const json twice = import(calendar(master + master + cancelled));
  ASSERT_EQ(twice.size(), 2u);
  // The id depends on the UID alone, so two masters with one UID cannot be told apart by it.
  EXPECT_EQ(twice[0]["id"], twice[1]["id"]);
  EXPECT_EQ(twice[0]["overrides"].size(), 1u);
  EXPECT_EQ(twice[1]["overrides"], json::object());
}

TEST(IcsImport, AllDayOverridesKeepTheirDates) {
  // The master's zone is New York and the fallback Berlin, so a conversion between them would be
  // visible: midnight on 16 May in Berlin is 18:00 on the 15th in New York, and the date would
  // slip by a day.
  const std::string master = vevent(
      "DTSTART;TZID=America/New_York;VALUE=DATE:20240515\r\nRRULE:FREQ=DAILY;COUNT=5\r\n");
  const std::string moved =
      vevent("RECURRENCE-ID;VALUE=DATE:20240516\r\nDTSTART;VALUE=DATE:20240516\r\nSUMMARY:Anders\r\n");
  const json events = import(calendar(master + moved), "Europe/Berlin");
  ASSERT_TRUE(events.is_array()) << events;
  ASSERT_EQ(events.size(), 1u) << events;
  EXPECT_EQ(events[0]["timezone"], "America/New_York");
  const json& overrides = events[0]["overrides"];
  // Must hold before the lookups below, because reading a missing key from a const JSON object is
  // not allowed.
  ASSERT_TRUE(overrides.contains("2024-05-16T00:00")) << overrides;
  EXPECT_EQ(overrides["2024-05-16T00:00"]["start"], "2024-05-16T00:00");
  // The override has no end of its own, so it lasts one day from its own date.
  EXPECT_EQ(overrides["2024-05-16T00:00"]["end"], "2024-05-17T00:00");
}

TEST(IcsImport, TheTextAsAWhole) {
  const std::string one = vevent("DTSTART:20240310T090000\r\n");
  // Names are accepted in lower case, lines may end in a bare LF, and blank lines around a
  // calendar do no harm. Other components are passed over, and the events of several calendars are
  // counted together. Damaged syntax takes precedence over the fault of a single event: the event
  // without a start would have its own sentence, but the stray line after the calendar decides the
  // answer.
  struct Row {
    std::string text;
    json want;  // the number of events, or a sentence
  } rows[] = {
      {"", "Die Datei enthält keine Termine."},
      {"\r\n\r\n", "Die Datei enthält keine Termine."},
      {calendar("BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n"), "Die Datei enthält keine Termine."},
      {calendar(one) + calendar(vevent("DTSTART:20240311T090000\r\n", "u2")), 2},
      {"begin:vcalendar\nbegin:vevent\nuid:x\ndtstart:20240310T090000\nend:vevent\nend:vcalendar\n", 1},
      {"\r\n" + calendar(one) + "\r\n\r\n", 1},
      {calendar("BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n" + one), 1},
      {calendar(vevent("DTSTART:20240310T090000\r\n", "")), "Ein Kalendertermin hat keine UID."},
      {calendar("BEGIN:VEVENT\r\nDTSTART:20240310T090000\r\nEND:VEVENT\r\n"), "Ein Kalendertermin hat keine UID."},
      // A syntax error anywhere, also after a good calendar or an event that fails on its own.
      {calendar(one) + "BEGIN:VCALENDAR\r\n", "Die Kalenderdatei ist beschädigt."},
      {calendar(vevent("SUMMARY:x\r\n")) + "X:y\r\n", "Die Kalenderdatei ist beschädigt."},
      {"SUMMARY:x\r\n" + calendar(one), "Die Kalenderdatei ist beschädigt."},
      {calendar("BEGIN:VEVENT\r\nEND:VTODO\r\n"), "Die Kalenderdatei ist beschädigt."},
      {calendar(vevent("DTSTART:20240310T090000\r\nno colon here\r\n")), "Die Kalenderdatei ist beschädigt."},
      {calendar(vevent("X-A;B=\"open:1\r\n")), "Die Kalenderdatei ist beschädigt."},
  };
  for (const Row& row : rows) {
    const json got = import(row.text);
    // The type of want selects the check: a string is a sentence, a number the count of events.
    if (row.want.is_string()) {
      EXPECT_EQ(got, row.want) << row.text;
    } else {
      EXPECT_EQ(got.size(), row.want.get<std::size_t>()) << row.text << got;
    }
  }
}

TEST(IcsImport, Limits) {
  // One byte over the limit, and nothing but line breaks. The sentence about the size, not the one
  // about missing events, shows that the size is checked first.
  std::string text(calendar_engine::kMaxIcsBytes + 1, '\n');
  EXPECT_EQ(import(text), "Kalenderdatei überschreitet 10 MB.");

  // Overrides take the UIDs m0, m1 and so on, the same as the masters, so with fewer overrides
  // than masters each one finds its series.
  auto events = [](int masters, int overrides) {
    std::string body;
    for (int i = 0; i < masters; ++i) body += vevent("DTSTART:20240310T090000\r\n", "m" + std::to_string(i));
    for (int i = 0; i < overrides; ++i)
      body += vevent("RECURRENCE-ID:20240310T090000\r\nDTSTART:20240310T100000\r\n", "m" + std::to_string(i));
    return calendar(body);
  };
  // The limit of 10,000 counts the VEVENTs in the text, overrides included. 9,000 + 1,000 just
  // fits, and since the overrides are folded into their masters, 9,000 events remain.
  EXPECT_EQ(import(events(9'000, 1'000)).size(), 9'000u);
  // One more override makes 10,001 and is refused, although the number of resulting events would
  // still be 9,000.
  EXPECT_EQ(import(events(9'000, 1'001)), "Zu viele Kalendertermine.");
  EXPECT_EQ(import(events(10'001, 0)), "Zu viele Kalendertermine.");
}

}  // namespace
