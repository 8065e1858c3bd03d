/*
 * Checks how calendar text becomes items and issues, by giving short hand-built texts to the
 * reader and comparing the JSON it produces. The helper read runs one text through a new ScanState
 * and copies out both lists; calendar supplies the envelope around event lines, and cases about
 * the envelope itself write it out in full. A problem with a single event shows up as a warning on
 * its item, a problem with the text as an issue beside the items. parse_date_time is also tested
 * directly, with no calendar around it.
 */
#include "invitations/calendar_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;

struct Scan {
  json items = json::array();
  json issues = json::array();
};

// The new ScanState matters because the parser appends to the state it is given; a shared one
// would mix the results of several texts. method is the one announced by the mail part, and
// nullopt means that the part named none.
Scan read(std::string_view text, std::optional<std::string_view> method = std::nullopt,
          std::string_view source = "Mailinhalt") {
  invitations::ScanState state;
  invitations::parse_calendar_text(state, text, source, method);
  Scan out;
  for (auto& item : state.items) out.items.push_back(item.get());
  for (auto& issue : state.issues) out.issues.push_back(issue.get());
  return out;
}

// Both arguments are inserted as they are, so each non-empty one must end in CRLF, or its last
// line would run into the BEGIN or END that follows.
std::string calendar(std::string_view calendar_lines, std::string_view event_lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(calendar_lines) + "BEGIN:VEVENT\r\n" +
         std::string(event_lines) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The expected form of a parsed date. An empty zone means that the text named none, which is
// different from "UTC".
json date(std::string value, std::string zone, bool all_day) {
  return json{{"allDay", all_day}, {"timezone", zone}, {"value", value}};
}

json issue(std::string message, std::string format = "ICS/VCS", std::string source = "Mailinhalt") {
  return json{{"format", format}, {"message", message}, {"source", source}};
}

// The first two sentences are issues of the whole text; the other four are warnings attached to an
// item.
const char* kSyntax = "Kalenderdaten erkannt, aber die Datei ist unvollständig oder fehlerhaft.";
const char* kNothing = "Kalenderdatei erkannt, aber kein gültiger Kalender gelesen.";
const char* kNoStart = "Der Beginn fehlt oder ist nicht lesbar.";
const char* kContradiction = "Die Terminart im Mailkopf widerspricht der Kalenderdatei.";
const char* kUnsupported = "Diese Art von Terminnachricht wird noch nicht vollständig unterstützt.";
const char* kNoUid = "Termin-ID fehlt; eine spätere Zuordnung zu Änderungen ist nicht sicher möglich.";

TEST(ParseDateTime, Rows) {
  // hint asks for an all-day date even though the text has a time. It sets allDay only: the time
  // stays in the value and zone conversion still applies.
  struct Row {
    const char* text;
    const char* zone;
    bool hint;
    json expected;
  };
  // A numeric offset is converted to UTC and replaces the given zone, which can change the day or
  // the year: 00:30 at +01:00 becomes 23:30 on the day before, with the fraction dropped, and
  // 23:00 on 31 December at -02:00 becomes 01:00 on 1 January 2025. Seconds may be missing, as in
  // T1000, but minutes may not. Impossible dates, a dashed date without a time and a one-digit
  // offset hour give null.
  const Row rows[] = {
      {"20240315", "", false, date("2024-03-15", "", true)},
      {"20240315", "Europe/Berlin", false, date("2024-03-15", "", true)},  // a date has no zone
      {"20240315T100000", "Europe/Berlin", false, date("2024-03-15T10:00:00", "Europe/Berlin", false)},
      {"20240315T100000Z", "Europe/Berlin", false, date("2024-03-15T10:00:00Z", "UTC", false)},
      {"20240315T1000", "", false, date("2024-03-15T10:00:00", "", false)},
      {"2024-03-15T10:00:00+02:00", "Europe/Berlin", false, date("2024-03-15T08:00:00Z", "UTC", false)},
      {"2024-03-15T00:30:00.250+01:00", "", true, date("2024-03-14T23:30:00Z", "UTC", true)},
      {"2024-12-31T23:00:00-02:00", "", false, date("2025-01-01T01:00:00Z", "UTC", false)},
      {"2024-03-15T10:00:00Z", "", false, date("2024-03-15T10:00:00Z", "UTC", false)},
      {"20240315T000000", "", true, date("2024-03-15T00:00:00", "", true)},
      {"20240229", "", false, date("2024-02-29", "", true)},
      {"20230229", "", false, nullptr},
      {"20240315T250000", "", false, nullptr},
      {"2024-03-15", "", false, nullptr},
      {"20240315T10", "", false, nullptr},
      {"", "", false, nullptr},
      {"Z", "", false, nullptr},
      {"2024-03-15T10:00:00+2:00", "", false, nullptr},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(invitations::parse_date_time(row.text, row.zone, row.hint).get(), row.expected) << row.text;
  }
}

TEST(CalendarText, DatesOfAnEvent) {
  // Start and end are read independently, each with its own parameters, so an all-day start may
  // stand beside an end with a time and zone.
  Scan s = read(calendar("METHOD:REQUEST\r\n",
                         "UID:1\r\nDTSTART;VALUE=DATE:20240315\r\nDTEND;TZID=Europe/Berlin:20240315T100000\r\n"));
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0]["start"], date("2024-03-15", "", true));
  EXPECT_EQ(s.items[0]["end"], date("2024-03-15T10:00:00", "Europe/Berlin", false));

  // The Microsoft property acts as the all-day hint. It stands before DTSTART here, and the
  // midnight time remains in the value.
  Scan forced = read(calendar("", "UID:1\r\nX-MICROSOFT-CDO-ALLDAYEVENT:TRUE\r\nDTSTART:20240315T000000\r\n"));
  EXPECT_EQ(forced.items[0]["start"], date("2024-03-15T00:00:00", "", true));
}

TEST(CalendarText, KindsAndWarnings) {
  struct Row {
    const char* what;
    std::string calendar_lines;
    std::string event_lines;
    std::optional<std::string_view> part_method;
    const char* method;
    const char* kind;
    std::vector<std::string> warnings;
  };
  // Enough for an event without warnings; rows that leave it out do so to test a missing UID or
  // start.
  const std::string start = "UID:u\r\nDTSTART:20240315T100000Z\r\n";
  // The kind follows from more than the method. A REQUEST becomes an update once its sequence is
  // above 0, and STATUS:cancelled turns it into a cancellation. A missing start is accepted for
  // CANCEL, REPLY and DECLINECOUNTER but gives a warning for REQUEST. The calendar's own method
  // wins over the mail part's, which fills in only when the calendar has none; a difference in
  // case alone is no contradiction.
  const std::vector<Row> rows = {
      {"request, sequence 0", "METHOD:REQUEST\r\n", start + "SEQUENCE:0\r\n", {}, "REQUEST", "request", {}},
      {"request, sequence 2", "METHOD:REQUEST\r\n", start + "SEQUENCE:2\r\n", {}, "REQUEST", "update", {}},
      {"request, no sequence", "METHOD:REQUEST\r\n", start, {}, "REQUEST", "request", {}},
      {"add", "METHOD:ADD\r\n", start, {}, "ADD", "update", {}},
      {"cancel", "METHOD:CANCEL\r\n", "UID:u\r\n", {}, "CANCEL", "cancel", {}},
      {"status cancelled", "METHOD:REQUEST\r\n", start + "STATUS:cancelled\r\n", {}, "REQUEST", "cancel", {}},
      {"reply without start", "METHOD:REPLY\r\n", "UID:u\r\n", {}, "REPLY", "reply", {}},
      {"request without start", "METHOD:REQUEST\r\n", "UID:u\r\n", {}, "REQUEST", "request", {kNoStart}},
      {"publish", "METHOD:PUBLISH\r\n", start, {}, "PUBLISH", "publish", {}},
      {"lower-case method", "METHOD:counter\r\n", start, {}, "COUNTER", "counter", {}},
      {"declinecounter", "METHOD:DECLINECOUNTER\r\n", "UID:u\r\n", {}, "DECLINECOUNTER", "declineCounter", {}},
      {"x-foo", "METHOD:X-FOO\r\n", start, {}, "X-FOO", "unknown", {kUnsupported}},
      {"no method at all", "", start, {}, "PUBLISH", "publish", {}},
      {"method from the part", "", start, "request", "REQUEST", "request", {}},
      {"part agrees", "METHOD:REQUEST\r\n", start, "Request", "REQUEST", "request", {}},
      {"part contradicts", "METHOD:PUBLISH\r\n", start, "REQUEST", "PUBLISH", "publish", {kContradiction}},
      {"every warning", "METHOD:X-FOO\r\n", "SUMMARY:x\r\n", "REQUEST", "X-FOO", "unknown",
       {kNoUid, kNoStart, kContradiction, kUnsupported}},
  };
  for (const Row& row : rows) {
    Scan s = read(calendar(row.calendar_lines, row.event_lines), row.part_method);
    ASSERT_EQ(s.items.size(), 1u) << row.what;
    EXPECT_EQ(s.items[0]["method"], row.method) << row.what;
    EXPECT_EQ(s.items[0]["kind"], row.kind) << row.what;
    // The lists are compared in order, so the last row also fixes the sequence of warnings: UID,
    // start, contradiction, unsupported kind.
    EXPECT_EQ(s.items[0]["warnings"], json(row.warnings)) << row.what;
    EXPECT_EQ(s.issues, json::array()) << row.what;
  }
}

TEST(CalendarText, TheWholeItem) {
  // The fold in DESCRIPTION removes the line break and one space, so the second space survives
  // between "zweite" and "Zeile". Escapes are then resolved: \n becomes a line break, a doubled
  // backslash a single one, and the lone backslash at the end stays. The first of two ORGANIZER
  // lines counts, and the quoted name keeps its comma.
  Scan s = read(calendar("METHOD:REQUEST\r\nPRODID:x\r\n",
                         "UID:abc@example.org\r\nSEQUENCE:+3\r\nSUMMARY:Planung\\, Runde 2\r\nLOCATION:Raum 4\r\n"
                         "DESCRIPTION:Erste Zeile\\nzweite\r\n  Zeile\\, dann\\\\ende\\\r\nDURATION:PT1H\r\n"
                         "DTSTART;TZID=Europe/Berlin:20240315T100000\r\n"
                         "ORGANIZER;CN=Chefin:mailto:chefin@example.org\r\n"
                         "ORGANIZER;CN=Zweite:mailto:zweite@example.org\r\n"
                         "ATTENDEE;CN=Erika;PARTSTAT=ACCEPTED:MAILTO:erika@example.org\r\n"
                         "ATTENDEE;CN=\"Doe, John\":mailto:john@example.org\r\n"
                         "RRULE:FREQ=WEEKLY;COUNT=4\r\nEXDATE;TZID=Europe/Berlin:20240322T100000,20240329T100000\r\n"
                         "RDATE:20240401T100000Z\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20240315T090000Z\r\n"),
                "request");
  ASSERT_EQ(s.items.size(), 1u);
  // The whole object is compared, so a key added to or removed from the items fails here. DURATION
  // is passed on as text and does not produce an end. The EXDATE list stays one entry with its
  // comma, and RDATE keeps its written form, while RECURRENCE-ID becomes a full date object.
  const json expected = {
      {"attendees", json::array({{{"address", "erika@example.org"}, {"name", "Erika"}, {"status", "ACCEPTED"}},
                                 {{"address", "john@example.org"}, {"name", "Doe, John"}, {"status", ""}}})},
      {"description", "Erste Zeile\nzweite Zeile, dann\\ende\\"},
      {"duration", "PT1H"},
      {"end", nullptr},
      {"format", "ICS"},
      {"kind", "update"},
      {"location", "Raum 4"},
      {"method", "REQUEST"},
      {"organizer", {{"address", "chefin@example.org"}, {"name", "Chefin"}, {"status", ""}}},
      {"recurrence",
       {{"dates", json::array({{{"timezone", ""}, {"value", "20240401T100000Z"}}})},
        {"excluded", json::array({{{"timezone", "Europe/Berlin"}, {"value", "20240322T100000,20240329T100000"}}})},
        {"instance", date("2024-03-15T09:00:00Z", "UTC", false)},
        {"range", "THISANDFUTURE"},
        {"recurring", true},
        {"rule", "FREQ=WEEKLY;COUNT=4"}}},
      {"sequence", 3},
      {"source", "Mailinhalt"},
      {"start", date("2024-03-15T10:00:00", "Europe/Berlin", false)},
      {"title", "Planung, Runde 2"},
      {"uid", "abc@example.org"},
      {"warnings", json::array()},
  };
  EXPECT_EQ(s.items[0], expected);
}

TEST(CalendarText, SequenceAndRecurringRows) {
  struct Row {
    const char* lines;
    json sequence;
    bool recurring;
  };
  // A sequence must fit in 32 unsigned bits: 4294967295 is kept and 4294967296 becomes null, as do
  // a sign without digits, a negative number and trailing letters. An empty RRULE does not make an
  // event recurring, but an RDATE or a RECURRENCE-ID alone does.
  const Row rows[] = {
      {"SEQUENCE:7\r\n", 7, false},          {"SEQUENCE:+\r\n", nullptr, false},
      {"SEQUENCE:-1\r\n", nullptr, false},   {"SEQUENCE:4294967295\r\n", 4294967295u, false},
      {"SEQUENCE:4294967296\r\n", nullptr, false}, {"SEQUENCE:2x\r\n", nullptr, false},
      {"SEQUENCE:\r\n", nullptr, false},     {"RRULE:\r\n", nullptr, false},
      {"RDATE:20240101\r\n", nullptr, true}, {"RECURRENCE-ID:20240101\r\n", nullptr, true},
  };
  for (const Row& row : rows) {
    Scan s = read(calendar("", std::string("UID:1\r\nDTSTART:20240101\r\n") + row.lines));
    ASSERT_EQ(s.items.size(), 1u) << row.lines;
    EXPECT_EQ(s.items[0]["sequence"], row.sequence) << row.lines;
    EXPECT_EQ(s.items[0]["recurrence"]["recurring"], row.recurring) << row.lines;
  }
}

TEST(CalendarText, VCalendarQuotedPrintable) {
  // The = at the end of "aus M=" is a soft break, so the next line continues the value although it
  // has no leading space as a fold would: "M" and "=FCnchen" join to "München". The bytes are
  // decoded with each property's own charset: FC is ü in ISO-8859-1, while C3 A9 is é in UTF-8.
  // The encoded 0D 0A stays in the text as CRLF.
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nUID:v1\r\nDTSTART:20240315T100000\r\n"
      "DESCRIPTION;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:Gr=FC=DFe aus M=\r\n"
      "=FCnchen=0D=0Aund K=F6ln\r\nSUMMARY;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Caf=C3=A9\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  Scan s = read(text);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0]["format"], "VCS");
  EXPECT_EQ(s.items[0]["description"], "Grüße aus München\r\nund Köln");
  EXPECT_EQ(s.items[0]["title"], "Café");
}

TEST(CalendarText, LowerCaseInputAndFoldsReadLikeUpperCase) {
  const std::string upper =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:20240315T100000Z\r\nSUMMARY:Hallo\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  // Combines a byte order mark, a blank first line, a lone CR and bare LFs as line ends, and a
  // fold inside a word: "Ha" and " llo" must join to "Hallo", without the space.
  const std::string lower =
      "\xEF\xBB\xBF\nbegin:vcalendar\rmethod:REQUEST\nbegin:vevent\nuid:x\ndtstart:20240315T100000Z\nsummary:Ha\n llo\n"
      "end:vevent\nend:vcalendar\n";
  EXPECT_EQ(read(lower).items, read(upper).items);
  EXPECT_EQ(read(lower).issues, json::array());
}

TEST(CalendarText, Limits) {
  std::string many;
  // Attendees beyond the first 200 are dropped without an issue: of p0 to p249, the last one kept
  // is p199.
  for (int i = 0; i < 250; ++i) many += "ATTENDEE:mailto:p" + std::to_string(i) + "@example.org\r\n";
  Scan s = read(calendar("", "UID:1\r\nDTSTART:20240101\r\n" + many));
  ASSERT_EQ(s.items.size(), 1u);
  ASSERT_EQ(s.items[0]["attendees"].size(), 200u);
  EXPECT_EQ(s.items[0]["attendees"][199]["address"], "p199@example.org");

  // 101 calendar objects are read; the 102nd is not (its syntax error goes unseen).
  std::string objects;
  for (int i = 0; i < 101; ++i) objects += "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  // Here the valid event sits in the 102nd object and is lost silently. The empty calendars before
  // it count as read, so not even the "nothing read" issue appears.
  Scan at_limit = read(objects + calendar("", "UID:late\r\nDTSTART:20240101\r\n"));
  EXPECT_EQ(at_limit.items, json::array());
  EXPECT_EQ(at_limit.issues, json::array());
  Scan broken_after = read(objects + "BEGIN:VCALENDAR\r\nBROKEN\r\n");
  EXPECT_EQ(broken_after.issues, json::array());
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  // The counterpart to the case above: after 100 empty objects the event is in the 101st, the last
  // one read.
  Scan within = read(hundred + calendar("", "UID:late\r\nDTSTART:20240101\r\n"));
  EXPECT_EQ(within.items.size(), 1u);
}

TEST(CalendarText, SyntaxErrorsAndNothingRead) {
  // A text cut off inside its first event gives both issues, the syntax error first, because no
  // calendar was completed before the fault.
  EXPECT_EQ(read("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:1\r\nSUMMARY:abgeschn").issues,
            json::array({issue(kSyntax), issue(kNothing)}));
  EXPECT_EQ(read("").issues, json::array({issue(kNothing)}));
  EXPECT_EQ(read("\r\n\r\n").issues, json::array({issue(kNothing)}));
  // A well-formed vCard is no syntax error, but it contains no calendar, so only the second issue
  // is reported.
  EXPECT_EQ(read("BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n").issues, json::array({issue(kNothing)}));

  // Items of the calendars before the fault stay; no "nothing read" issue then.
  Scan partial = read(calendar("", "UID:1\r\nDTSTART:20240101\r\n") + "BEGIN:VCALENDAR\r\nDTSTART\r\n");
  EXPECT_EQ(partial.items.size(), 1u);
  EXPECT_EQ(partial.issues, json::array({issue(kSyntax)}));

  // A calendar without VEVENT counts as read.
  EXPECT_EQ(read("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nEND:VTODO\r\nEND:VCALENDAR\r\n").issues, json::array());
}

}  // namespace
