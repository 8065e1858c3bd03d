// The iCalendar writer, byte for byte with a fixed clock: the lines of one event, folding,
// escaping, changed occurrences, replies and the stored properties written back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "calendar/ics_export.hpp"
#include "calendar/ics_import.hpp"
#include "core/clock.hpp"

namespace {

using nlohmann::json;
using calendar_engine::Reply;

// Pins the exact text that series_to_ics produces for JSON event records. The fixture freezes the
// process clock at one instant before each test, because DTSTAMP takes the current time and would
// otherwise change the output from run to run. A test builds its record with timed(), turns it
// into text or an error sentence with ics(), and compares that with CRLF lines assembled by
// lines(). Some tests compare the whole calendar, so a surplus line fails too, while others cut
// out or search for the part they are about. The last test also sends text through parse_ics and
// back, which ties the writer to the import.
class IcsExport : public ::testing::Test {
 protected:
  // 2024-03-01T08:00:00Z
  void SetUp() override { core::set_clock_for_tests([] { return std::int64_t{1'709'280'000'000}; }); }
  // The clock is set through a free function and is not held by the fixture, so the value from
  // SetUp must be replaced here or it would outlive the test.
  void TearDown() override { core::set_clock_for_tests({}); }
};

// Gives a valid 90-minute event in Berlin time with empty location and notes. A test then names
// just the members it is about.
json timed(const json& changes = json::object()) {
  json e = {{"id", "id-1"},       {"uid", "u1@example.org"}, {"title", "Planung"},
            {"start", "2024-03-10T09:00"}, {"end", "2024-03-10T10:30"}, {"timezone", "Europe/Berlin"},
            {"allDay", false},    {"location", ""},          {"notes", ""}};
  // A change replaces the whole member and is not merged into it, and a key the base lacks is
  // added. Nothing can be removed this way, which is why DefaultsAndAllDay builds its bare record
  // by hand.
  for (const auto& [key, value] : changes.items()) e[key] = value;
  return e;
}

// The text, or the sentence.
std::string ics(const json& event, std::optional<std::string_view> method = {}, std::optional<Reply> reply = {}) {
  // With method and reply left empty the writer puts out no METHOD line and keeps the stored
  // attendees. Both outcomes end up as one string, so a refusal is compared just like a calendar.
  auto text = calendar_engine::series_to_ics(event, method, reply);
  return text ? *text : text.error();
}

// The last line gets its CRLF as well, so blocks can be joined with + without a separator.
std::string lines(std::initializer_list<std::string> list) {
  std::string out;
  for (const auto& line : list) out += line + "\r\n";
  return out;
}

// METHOD, when given, follows directly after this block, so the two are kept apart and joined in
// the test.
const std::string kHead = lines({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quiravelle//Calendar//DE"});
// The DTSTAMP is the frozen clock: 1,709,280,000,000 ms is 08:00:00 UTC on 1 March 2024. A changed
// occurrence repeats this same block, since it shares the UID of its series.
const std::string kEventHead = lines({"BEGIN:VEVENT", "UID:u1@example.org", "DTSTAMP:20240301T080000Z"});

// Fixes the order of the lines as well as their content. The CR LF inside the title becomes a
// single \n escape, the RDATE given as 08:00 UTC is written as 09:00 Berlin time, and a reminder
// of 0 minutes still produces an alarm. The members color and etag leave no trace in the text.
TEST_F(IcsExport, OneTimedEvent) {
  EXPECT_EQ(ics(timed({{"sequence", 2}, {"title", "a\\b,c;d\r\ne"}, {"location", "Raum, 1"}, {"rrule", "FREQ=DAILY;COUNT=3"},
                       {"exdates", {"2024-03-11T09:00"}}, {"rdates", {"2024-03-20T08:00:00Z"}}, {"cancelled", true},
                       {"reminderMinutes", 0}, {"color", "red"}, {"etag", "x"}})),
            kHead + kEventHead +
                lines({"SEQUENCE:2", "SUMMARY:a\\\\b\\,c\\;d\\ne", "DTSTART;TZID=Europe/Berlin:20240310T090000",
                       "DTEND;TZID=Europe/Berlin:20240310T103000", "LOCATION:Raum\\, 1", "DESCRIPTION:",
                       "RRULE:FREQ=DAILY;COUNT=3", "EXDATE;TZID=Europe/Berlin:20240311T090000",
                       "RDATE;TZID=Europe/Berlin:20240320T090000", "STATUS:CANCELLED", "BEGIN:VALARM",
                       "ACTION:DISPLAY", "TRIGGER:-PT0M", "DESCRIPTION:Terminerinnerung", "END:VALARM", "END:VEVENT",
                       "END:VCALENDAR"}));
}

TEST_F(IcsExport, DefaultsAndAllDay) {
  // No uid, title, timezone, location or notes: the id serves as UID, the title becomes "Termin"
  // and the zone Europe/Berlin. As the end equals the start, no DTEND is written. A negative
  // sequence becomes 0 and a null reminder gives no alarm.
  json bare = {{"id", "only-id"}, {"start", "2024-03-10T09:00"}, {"end", "2024-03-10T09:00"},
               {"sequence", -1}, {"reminderMinutes", nullptr}};
  EXPECT_EQ(ics(bare), kHead + lines({"BEGIN:VEVENT", "UID:only-id", "DTSTAMP:20240301T080000Z", "SEQUENCE:0",
                                      "SUMMARY:Termin", "DTSTART;TZID=Europe/Berlin:20240310T090000", "LOCATION:",
                                      "DESCRIPTION:", "END:VEVENT", "END:VCALENDAR"}));
  // A fraction is not cut down to 2; a sequence that is no whole number counts as 0.
  bare["sequence"] = 2.5;
  EXPECT_NE(ics(bare).find("SEQUENCE:0\r\n"), std::string::npos);

  // All-day times lose their clock part and their TZID, in EXDATE too. The end date is exclusive,
  // so 10 to 11 March is a single day.
  const std::string day = ics(timed({{"allDay", true}, {"start", "2024-03-10T00:00"}, {"end", "2024-03-11T00:00"},
                                     {"exdates", {"2024-03-12T00:00"}}, {"timezone", "UTC"}}));
  EXPECT_NE(day.find("\r\nDTSTART;VALUE=DATE:20240310\r\nDTEND;VALUE=DATE:20240311\r\n"), std::string::npos) << day;
  EXPECT_NE(day.find("\r\nEXDATE;VALUE=DATE:20240312\r\n"), std::string::npos) << day;
  // UTC is treated like a named zone: the time carries TZID=UTC and has no "Z" at its end.
  EXPECT_NE(ics(timed({{"timezone", "UTC"}})).find("DTSTART;TZID=UTC:20240310T090000"), std::string::npos);
}

TEST_F(IcsExport, Folding) {
  // "SUMMARY:" is 8 bytes: a title of 65 bytes makes a line of 73.
  auto summary_of = [](const std::string& text) {
    // A fold also begins with CRLF, but a space follows it, so "\r\nDTSTART" matches only the real
    // start of the next property. The + 2 keeps the CRLF that closes the summary.
    const std::size_t from = text.find("SUMMARY:");
    return text.substr(from, text.find("\r\nDTSTART") - from + 2);
  };
  const std::string a65(65, 'a');
  EXPECT_EQ(summary_of(ics(timed({{"title", a65}}))), "SUMMARY:" + a65 + "\r\n");
  // The 66th title byte would be byte 74 of the line, one more than fits, so it starts a
  // continuation line.
  EXPECT_EQ(summary_of(ics(timed({{"title", a65 + "b"}}))), "SUMMARY:" + a65 + "\r\n b\r\n");
  // A two-byte character that would end at byte 74 moves whole.
  const std::string a64(64, 'a');
  EXPECT_EQ(summary_of(ics(timed({{"title", a64 + "\u00e4"}}))), "SUMMARY:" + a64 + "\r\n \u00e4\r\n");
  // Here the bytes are 8 + 63 + 2 = 73: the character ends exactly on the limit and stays on the
  // first line.
  EXPECT_EQ(summary_of(ics(timed({{"title", std::string(63, 'a') + "\u00e4"}}))),
            "SUMMARY:" + std::string(63, 'a') + "\u00e4\r\n");
  // Continuation lines hold 72 bytes behind their space.
  const std::string long_title = a65 + std::string(72, 'b') + "c";
  // The title has 65 + 72 + 1 = 138 bytes and fills two lines to the brim. The space counts
  // towards the 73 bytes, so the last "c" needs a third line.
  EXPECT_EQ(summary_of(ics(timed({{"title", long_title}}))),
            "SUMMARY:" + a65 + "\r\n " + std::string(72, 'b') + "\r\n c\r\n");
}

TEST_F(IcsExport, ChangedOccurrences) {
  // The two kinds of override: null cancels an occurrence, an object changes it. The key is the
  // original start in the zone of the series, not the new one.
  const json series = timed({{"rrule", "FREQ=DAILY;COUNT=5"}, {"reminderMinutes", 15},
                             {"overrides",
                              {{"2024-03-12T09:00", nullptr},
                               {"2024-03-11T09:00",
                                {{"start", "2024-03-11T11:00"}, {"end", "2024-03-11T12:00"}, {"title", "Später"},
                                 {"reminderMinutes", nullptr}}}}}});
  const std::string text = ics(series, "REQUEST");
  // The cancelled day becomes an EXDATE of the series, the changed day a VEVENT of its own, whose
  // RECURRENCE-ID is the override's key. That second event has no RRULE, and its null reminder
  // leaves it without an alarm although the series has one of 15 minutes.
  EXPECT_EQ(text, kHead + "METHOD:REQUEST\r\n" + kEventHead +
                      lines({"SEQUENCE:0", "SUMMARY:Planung", "DTSTART;TZID=Europe/Berlin:20240310T090000",
                             "DTEND;TZID=Europe/Berlin:20240310T103000", "LOCATION:", "DESCRIPTION:",
                             "RRULE:FREQ=DAILY;COUNT=5", "EXDATE;TZID=Europe/Berlin:20240312T090000", "BEGIN:VALARM",
                             "ACTION:DISPLAY", "TRIGGER:-PT15M", "DESCRIPTION:Terminerinnerung", "END:VALARM",
                             "END:VEVENT"}) +
                      kEventHead +
                      lines({"SEQUENCE:0", "SUMMARY:Später", "DTSTART;TZID=Europe/Berlin:20240311T110000",
                             "DTEND;TZID=Europe/Berlin:20240311T120000", "LOCATION:", "DESCRIPTION:",
                             "RECURRENCE-ID;TZID=Europe/Berlin:20240311T090000", "END:VEVENT", "END:VCALENDAR"}));

  json odd = series;
  // 5 is neither null nor an object, so it must be refused and not skipped.
  odd["overrides"]["2024-03-13T09:00"] = 5;
  EXPECT_EQ(ics(odd), "Beginn der Ausnahme fehlt.");  // the event rules see it first
}

TEST_F(IcsExport, RepliesAndOrganizer) {
  // The organizer is given twice on purpose, as a member and as a stored property, to show which
  // one is written.
  const json invited = timed({{"organizer", "chef@example.org"},
                              {"icalProperties", json::parse(R"([
                                 {"name": "ORGANIZER", "params": null, "value": "mailto:old@example.org"},
                                 {"name": "ATTENDEE", "params": [["CN", ["Max"]]], "value": "mailto:max@example.org"},
                                 {"name": "ATTENDEE", "params": null, "value": "mailto:eva@example.org"},
                                 {"name": "X-LOTUS-CHILD_UID", "params": null, "value": "C1257"}])")}});
  // In a reply the stored ATTENDEE lines give way to one line for the person answering, with the
  // new PARTSTAT. Other stored properties come first, followed by the ORGANIZER line built from
  // the member.
  const std::string reply = ics(invited, "REPLY", Reply{"eva@example.org", "ACCEPTED"});
  EXPECT_NE(reply.find("\r\nDESCRIPTION:\r\nX-LOTUS-CHILD_UID:C1257\r\nORGANIZER:mailto:chef@example.org\r\n"
                       "ATTENDEE;PARTSTAT=ACCEPTED;RSVP=FALSE:mailto:eva@example.org\r\nEND:VEVENT"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("max@example.org"), std::string::npos);
  EXPECT_EQ(reply.find("old@example.org"), std::string::npos);
  // Without a reply the stored attendees stay.
  EXPECT_NE(ics(invited).find("ATTENDEE;CN=Max:mailto:max@example.org\r\n"), std::string::npos);

  // The status must match in upper case. A bad status or address gives a sentence in place of the
  // calendar, never a calendar without the attendee.
  EXPECT_EQ(ics(invited, "REPLY", Reply{"eva@example.org", "accepted"}), "Ungültige Antwort.");
  EXPECT_EQ(ics(invited, "REPLY", Reply{"eva", "ACCEPTED"}), "Ungültige Teilnehmeradresse.");
  EXPECT_EQ(ics(timed({{"organizer", "kein Name"}})), "Ungültige Organisatoradresse.");
}

TEST_F(IcsExport, StoredProperties) {
  auto with = [](const char* stored) { return ics(timed({{"icalProperties", json::parse(stored)}})); };
  auto line_of = [](const std::string& text) {
    // 14 is the length of "DESCRIPTION:" plus CRLF. The cut works because timed() has empty notes
    // and no rule, dates or reminder, so the stored property is all that stands between here and
    // END:VEVENT.
    const std::size_t from = text.find("DESCRIPTION:\r\n") + 14;
    return text.substr(from, text.find("END:VEVENT") - from);
  };
  // The first rows show what is written. Parameter values with a comma, colon or backslash get
  // quotes, a value already in quotes gets no second pair, and the property value goes out as
  // stored, without another round of escaping. Later rows are refused: inner quotes, control
  // characters, line breaks, malformed names or shapes, and BEGIN or END in either case, as these
  // would alter the component structure.
  struct Row {
    const char* stored;
    const char* line;  // or the sentence
  } rows[] = {
      {R"([{"name":"X-A","params":[["X-P",["1","2"]],["E",[]]],"value":"v\\;w"}])", "X-A;X-P=1,2;E=:v\\;w\r\n"},
      {R"([{"name":"X-A","params":null}])", "X-A:\r\n"},
      {R"([{"name":"ATTENDEE","params":[["CN",["Doe, John"]]],"value":"mailto:j@x.de"}])",
       "ATTENDEE;CN=\"Doe, John\":mailto:j@x.de\r\n"},
      {R"([{"name":"ATTENDEE","params":[["CN",["\"Doe, John\""]]],"value":"mailto:j@x.de"}])",
       "ATTENDEE;CN=\"Doe, John\":mailto:j@x.de\r\n"},
      {R"([{"name":"ATTENDEE","params":[["CN",["x:mailto:evil@x"]]],"value":"mailto:j@x.de"}])",
       "ATTENDEE;CN=\"x:mailto:evil@x\":mailto:j@x.de\r\n"},
      {R"([{"name":"X-A","params":[["X-P",["C:\\dir\\"]],["X-Q",["a\\b"]]],"value":"v"}])",
       "X-A;X-P=\"C:\\dir\\\";X-Q=\"a\\b\":v\r\n"},
      {R"([{"name":"ATTENDEE","params":[["CN",["Doe \"J\" John"]]],"value":"mailto:j@x.de"}])",
       "Ungültiger Kalenderparameter."},
      {R"([{"name":"X-A","params":[["CN",["\""]]],"value":""}])", "Ungültiger Kalenderparameter."},
      {R"([{"name":"X-A","params":[["CN",["a\u0001"]]],"value":""}])", "Ungültiger Kalenderparameter."},
      {R"([{"name":"X-A","params":[["C N",["a"]]],"value":""}])", "Ungültiger Kalenderparameter."},
      {R"([{"name":"X-A","params":[["CN",[5]]],"value":""}])", "Ungültiger Kalenderparameter."},
      {R"([{"name":"X-A","params":[["CN"]],"value":""}])", "Ungültiger Kalenderparameter."},
      {R"([{"name":"X-A","params":["CN"],"value":""}])", "Ungültiger Kalenderparameter."},
      {R"([{"name":"X-A","params":null,"value":"a\nb"}])", "Ungültige Kalendereigenschaft."},
      {R"([{"name":"X-A","params":null,"value":"a\u0085b"}])", "Ungültige Kalendereigenschaft."},
      {R"([{"name":"X A","params":null,"value":""}])", "Ungültige Kalendereigenschaft."},
      {R"([{"name":"END","params":null,"value":"VEVENT"}])", "Ungültige Kalendereigenschaft."},
      {R"([{"name":"begin","params":null,"value":"VALARM"}])", "Ungültige Kalendereigenschaft."},
      {R"([{"params":null,"value":""}])", "Ungültige Kalendereigenschaft."},
      {R"([5])", "Ungültige Kalendereigenschaft."},
  };
  for (const Row& row : rows) {
    const std::string text = with(row.stored);
    // The line column holds both kinds of answer, told apart by this prefix. A refusal is the
    // entire text and has no DESCRIPTION to cut at, so it must not go through line_of.
    if (std::string_view(row.line).starts_with("Ungültig")) {
      EXPECT_EQ(text, row.line) << row.stored;
    } else {
      EXPECT_EQ(line_of(text), row.line) << row.stored;
    }
  }
}

TEST_F(IcsExport, Refusals) {
  // The longest UID allowed is 1000 characters, so 1001 is the first length refused. On 31 March
  // 2024 and 25 March 2040 Berlin clocks jump from 02:00 to 03:00, so 02:30 does not exist; the
  // later year shows that the check reaches far ahead.
  struct Row {
    json event;
    const char* sentence;
  } rows[] = {
      {timed({{"uid", 5}, {"id", 6}}), "Termin-ID fehlt."},
      {timed({{"uid", std::string(1001, 'u')}}), "Ungültige Termin-ID."},
      {timed({{"uid", "a\tb"}}), "Ungültige Termin-ID."},
      {timed({{"timezone", "Mars/Olympus"}}), "Unbekannte Zeitzone. Bitte eine IANA-Zeitzone wie Europe/Berlin wählen."},
      {timed({{"exdates", {5}}}), "Ungültige Serienausnahme."},
      {timed({{"start", "2024-03-31T02:30"}, {"end", "2024-03-31T04:00"}}),
       "Diese Uhrzeit existiert wegen der Zeitumstellung nicht."},
      {timed({{"start", "2040-03-25T02:30"}, {"end", "2040-03-25T04:00"}}),
       "Diese Uhrzeit existiert wegen der Zeitumstellung nicht."},
  };
  for (const Row& row : rows) EXPECT_EQ(ics(row.event), row.sentence) << row.event;
  // A UID this long is folded, so only the calendar head is compared; that is enough to tell a
  // calendar from a sentence.
  EXPECT_EQ(ics(timed({{"uid", std::string(1000, 'u')}})).substr(0, kHead.size()), kHead);
  // An empty uid is still a uid: it is written as it is, and the id does not step in as it does
  // when the member is absent.
  EXPECT_EQ(ics(timed({{"uid", ""}})).find("UID:\r\n") != std::string::npos, true);
}

// What the import reads, the writer writes back: quoted parameters, escaped ones and names
// with "_".
TEST_F(IcsExport, ImportedPropertiesGoBack) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:rt\r\nDTSTART;TZID=Europe/Berlin:20240310T090000\r\n"
      "ATTENDEE;CN=\"Doe, John\";ROLE=CHAIR:mailto:john@example.org\r\nX-LOTUS-CHILD_UID:C1257\r\n"
      "ORGANIZER;CN=Verein\\; 2014\\: Vorstand:mailto:v@x.de\r\nX-A;X-P=\"C:\\dir\\\";X-Q=a\\\\b:v\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  auto events = calendar_engine::parse_ics(text, "UTC");
  ASSERT_TRUE(events) << events.error();
  // The written text differs from the input though the meaning is the same: values that came with
  // backslash escapes go out in quotes, such as "Verein; 2014: Vorstand".
  const std::string written = ics(events->get()[0]);
  EXPECT_NE(written.find("\r\nATTENDEE;CN=\"Doe, John\";ROLE=CHAIR:mailto:john@example.org\r\n"
                         "X-LOTUS-CHILD_UID:C1257\r\nORGANIZER;CN=\"Verein; 2014: Vorstand\":mailto:v@x.de\r\n"
                         "X-A;X-P=\"C:\\dir\\\";X-Q=\"a\\b\":v\r\n"),
            std::string::npos)
      << written;
  auto again = calendar_engine::parse_ics(written, "UTC");
  ASSERT_TRUE(again) << again.error();
  // Comparing the parsed properties, not the texts, shows that the change of notation loses
  // nothing on a second import.
  EXPECT_EQ(again->get()[0]["icalProperties"], events->get()[0]["icalProperties"]);
}

}  // namespace
