// TNEF streams (winmail.dat) written by tests/support/tnef_writer, read by the scan.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "invitations/outlook_calendar.hpp"
#include "support/tnef_writer.hpp"

namespace {

using nlohmann::json;
namespace tw = tnef_writer;

// Source expected for the stream itself; what comes from an attachment has the attachment's name
// appended.
const std::string kLabel = "Mailinhalt \u203A winmail.dat";
const char* kPartial = "Die Outlook-Datei konnte nur teilweise gelesen werden (ungültiges Attribut oder Prüfsumme).";
const char* kUnreadable = "winmail.dat/TNEF erkannt, aber der Inhalt ist beschädigt oder nicht lesbar.";
const char* kNoTime = "Die Terminzeit konnte nicht aus der Outlook-Datei gelesen werden.";
// Unlike the three texts above it, which are issues or the missing-time warning, this one goes
// with an item whose times were read correctly.
const char* kAllDay =
    "Ganztägiger Outlook-Termin: Die gespeicherten UTC-Grenzen werden angezeigt. Die ursprüngliche Kalenderzeitzone "
    "muss vor einer Übernahme geprüft werden.";

// Explicit empty arrays, since a json left null would differ from the json::array() that stands
// for "nothing reported".
struct Scan {
  json items = json::array();
  json issues = json::array();
};

// Reads one stream at depth 1 with its own state and copies items and issues out in the order they
// were added.
Scan read(const std::string& bytes) {
  invitations::ScanState state;
  outlook_calendar::read_tnef(state, bytes, kLabel, 1);
  Scan out;
  for (auto& item : state.items) out.items.push_back(item.get());
  for (auto& issue : state.issues) out.issues.push_back(issue.get());
  return out;
}

// Holds the complete set of keys, so comparing with it also fails if the scan adds a field to its
// issues.
json issue(const char* message, std::string source = kLabel) {
  return json{{"format", "TNEF"}, {"message", message}, {"source", source}};
}

// Even an all-day time keeps a clock value and UTC, because the stream stores instants rather than
// dates.
json utc(std::string value, bool all_day = false) {
  return json{{"allDay", all_day}, {"timezone", "UTC"}, {"value", value}};
}

TEST(Tnef, MeetingRequest) {
  tw::Meeting meeting;
  // These two come out as location and description: 0x8208 is found through the appointment set,
  // 0x1000 by its plain number.
  meeting.extra.push_back(tw::named_string8(tw::appointment_guid(), 0x8208, "Raum 4"));
  meeting.extra.push_back(tw::string8(0x1000, "Agenda folgt."));
  Scan s = read(tw::meeting_stream(meeting));
  ASSERT_EQ(s.items.size(), 1u) << s.issues.dump();
  // Compared as a whole, so a field added to items fails here until it is listed. It also fixes
  // how missing values look: text is "", lists are [], organizer and instance are null.
  const json expected = {
      {"attendees", json::array()},
      {"description", "Agenda folgt."},
      {"duration", ""},
      {"end", utc("2024-03-15T10:00:00Z")},
      {"format", "TNEF"},
      {"kind", "request"},
      {"location", "Raum 4"},
      {"method", "REQUEST"},
      {"organizer", nullptr},
      {"outlookTimezone", ""},
      {"recurrence",
       {{"dates", json::array()}, {"excluded", json::array()}, {"instance", nullptr}, {"range", ""},
        {"recurring", false}, {"rule", ""}}},
      {"sequence", 0},
      {"source", kLabel},
      {"start", utc("2024-03-15T09:00:00Z")},
      {"title", "Besprechung"},
      {"uid", "040000008200e00074c5b7101a82e008" + std::string(80, '1')},
      {"warnings", json::array()},
  };
  EXPECT_EQ(s.items[0], expected);
  // 56 identifier bytes at two hex digits each; the expected value has 32 + 80 digits.
  EXPECT_EQ(s.items[0]["uid"].get<std::string>().size(), 112u);
  EXPECT_EQ(s.issues, json::array());

  // With sequence 0 the same class was a request; a higher number turns it into an update.
  meeting.sequence = 2;
  EXPECT_EQ(read(tw::meeting_stream(meeting)).items[0]["kind"], "update");
}

TEST(Tnef, ClassesAndStates) {
  struct Row {
    const char* what;
    std::string message_class;
    bool start;
    std::vector<tw::Property> extra;
    const char* method;  // nullptr: no item
    const char* kind;
    std::vector<std::string> warnings;
  };
  // method follows from the message class alone, kind also from the state flags. In the row with
  // flags 0x5 the bits 1 and 4 are set, 4 being the cancelled one, so the kind is cancel while the
  // method stays REQUEST. A missing start is worth a warning for a request, not for a cancellation
  // or a reply.
  const std::vector<Row> rows = {
      {"canceled without a start", "IPM.Schedule.Meeting.Canceled", false, {}, "CANCEL", "cancel", {}},
      {"reply without a start", "IPM.Schedule.Meeting.Resp.Pos", false, {}, "REPLY", "reply", {}},
      {"request without a start", "IPM.Schedule.Meeting.Request", false, {}, "REQUEST", "request", {kNoTime}},
      {"state flag cancelled", "IPM.Schedule.Meeting.Request", true,
       {tw::named_long(tw::appointment_guid(), 0x8217, 0x5)}, "REQUEST", "cancel", {}},
      {"appointment", "IPM.Appointment.Special", true, {}, "PUBLISH", "publish", {}},
      {"down-level request", "IPM.Microsoft Schedule.MtgReq", true, {}, "REQUEST", "request", {}},
      {"down-level cancel", "IPM.Microsoft Schedule.MtgCncl", true, {}, "CANCEL", "cancel", {}},
      {"note", "IPM.Note", true, {}, nullptr, nullptr, {}},
      {"empty class", "", true, {}, nullptr, nullptr, {}},
  };
  for (const Row& row : rows) {
    tw::Meeting meeting;
    meeting.message_class = row.message_class;
    // Leaves the start out altogether, which differs from a start of 0.
    if (!row.start) meeting.start.reset();
    meeting.extra = row.extra;
    Scan s = read(tw::meeting_stream(meeting));
    // Holds for the rows without an item too: a note is not an error.
    EXPECT_EQ(s.issues, json::array()) << row.what;
    if (row.method == nullptr) {
      EXPECT_EQ(s.items, json::array()) << row.what;
      continue;
    }
    ASSERT_EQ(s.items.size(), 1u) << row.what;
    EXPECT_EQ(s.items[0]["method"], row.method) << row.what;
    EXPECT_EQ(s.items[0]["kind"], row.kind) << row.what;
    // The conversion turns an empty vector into [], so rows without warnings are checked as
    // strictly as the others.
    EXPECT_EQ(s.items[0]["warnings"], json(row.warnings)) << row.what;
  }
}

TEST(Tnef, TentativeResponseNamesTheResponder) {
  tw::Meeting meeting;
  meeting.message_class = "IPM.Schedule.Meeting.Resp.Tent";
  // 0x5D01 is preferred to 0x0065, which here holds an Exchange directory name that no mail
  // program outside could use as an address.
  meeting.extra = {tw::string8(0x0C1A, "Max Muster"), tw::unicode(0x5D01, "max@example.com"),
                   tw::string8(0x0065, "/O=EXCHANGE/CN=MAX")};
  Scan s = read(tw::meeting_stream(meeting));
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0]["kind"], "reply");
  EXPECT_EQ(s.items[0]["attendees"],
            json::array({{{"address", "max@example.com"}, {"name", "Max Muster"}, {"status", "TENTATIVE"}}}));
  // Without the SMTP address the sent-representing address stands in.
  meeting.extra = {tw::string8(0x0065, "max@example.com")};
  meeting.message_class = "IPM.Schedule.Meeting.Resp.Neg";
  EXPECT_EQ(read(tw::meeting_stream(meeting)).items[0]["attendees"],
            json::array({{{"address", "max@example.com"}, {"name", ""}, {"status", "DECLINED"}}}));
}

TEST(Tnef, TimesAllDayAndRecurrence) {
  tw::Meeting meeting;
  meeting.extra = {tw::named_long(tw::appointment_guid(), 0x8215, 1)};
  // Midnight to midnight for a zone one hour ahead of UTC. The scan does not guess that zone: it
  // keeps 23:00 on both days, marks the times as all-day and adds the warning.
  meeting.start = tw::filetime(2024, 3, 14, 23, 0);
  meeting.end = tw::filetime(2024, 3, 15, 23, 0);
  Scan s = read(tw::meeting_stream(meeting));
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0]["start"], utc("2024-03-14T23:00:00Z", true));
  EXPECT_EQ(s.items[0]["end"], utc("2024-03-15T23:00:00Z", true));
  EXPECT_EQ(s.items[0]["warnings"], json::array({kAllDay}));

  meeting = tw::Meeting();
  // A stored time of 0 counts as no time: start is null and the warning appears, though the
  // property is there.
  meeting.start = 0;
  s = read(tw::meeting_stream(meeting));
  EXPECT_EQ(s.items[0]["start"], nullptr);
  EXPECT_EQ(s.items[0]["warnings"], json::array({kNoTime}));

  meeting = tw::Meeting();
  tw::Property replaced = tw::named_time(tw::appointment_guid(), 0x8228, tw::filetime(2024, 3, 22, 9, 0));
  // The number under which the property stands in the list is 0x8010, yet it is found through its
  // set and 0x8228.
  replaced.id = 0x8010;
  meeting.extra = {replaced};
  s = read(tw::meeting_stream(meeting));
  EXPECT_EQ(s.items[0]["recurrence"]["instance"], utc("2024-03-22T09:00:00Z"));
  // There is no rule in the stream; naming the replaced occurrence is enough to count as
  // recurring.
  EXPECT_EQ(s.items[0]["recurrence"]["recurring"], true);

  // Without the clean global object id, the global one.
  meeting = tw::Meeting();
  // The fallback is reached only when the clean identifier is empty. Any length is accepted: three
  // bytes become the six digits "0102ab".
  meeting.global_id.clear();
  meeting.extra = {tw::named_binary(tw::meeting_guid(), 0x0003, "\x01\x02\xAB")};
  EXPECT_EQ(read(tw::meeting_stream(meeting)).items[0]["uid"], "0102ab");
}

// In a TNEF stream the items of attachments precede the item of the message, so the meeting is the
// last one here.
TEST(Tnef, AttachmentsComeFirst) {
  tw::Meeting meeting;
  const std::string ics =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:ics-1\r\nDTSTART:20240315T090000Z\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  meeting.attachments = {tw::file_attachment("Termin.ics", ics), tw::file_attachment("notiz.txt", "nichts")};
  Scan s = read(tw::meeting_stream(meeting));
  ASSERT_EQ(s.items.size(), 2u) << s.issues.dump();
  EXPECT_EQ(s.items[0]["uid"], "ics-1");
  EXPECT_EQ(s.items[0]["source"], kLabel + " \u203A Termin.ics");
  EXPECT_EQ(s.items[1]["format"], "TNEF");

  // An attachment whose properties carry the data as an object: a nested TNEF stream, its
  // 16-byte interface identifier stripped, and without a name.
  tw::Meeting inner;
  inner.subject = "Innen";
  // A different identifier from the outer meeting's, so the two cannot be taken for the same
  // event.
  inner.global_id = std::string(56, '\x33');
  // The first attribute opens a new attachment and the second carries its property list. Neither
  // holds a file name, so the source ends in the default "Outlook-Anhang".
  std::vector<tw::Attribute> nested = {
      tw::Attribute{tw::kAttachment, tw::attAttachRendData, std::string(14, '\0'), {}},
      tw::Attribute{tw::kAttachment, tw::attAttachment, tw::property_list({tw::object(0x3701, tw::meeting_stream(inner))}),
                    {}}};
  meeting.attachments = {nested};
  s = read(tw::meeting_stream(meeting));
  ASSERT_EQ(s.items.size(), 2u) << s.issues.dump();
  // The nested stream's item was read through the same scan, so it keeps its own title and takes
  // its source from the attachment.
  EXPECT_EQ(s.items[0]["title"], "Innen");
  EXPECT_EQ(s.items[0]["source"], kLabel + " \u203A Outlook-Anhang");
  EXPECT_EQ(s.items[1]["title"], "Besprechung");
}

TEST(Tnef, DamagedStreams) {
  tw::Meeting meeting;
  std::vector<tw::Attribute> attributes = tw::meeting_attributes(meeting);

  // A wrong checksum after class, subject and properties: the partial issue, and the item.
  auto bad = attributes;
  // The last member replaces the checksum that {} leaves to the writer. The checksum is the sum of
  // the data bytes, here 2 + 0 = 2, so 0x1234 cannot match.
  bad.push_back(tw::Attribute{tw::kMessage, tw::attPriority, tw::le16(2), 0x1234});
  Scan s = read(tw::stream(bad));
  EXPECT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.issues, json::array({issue(kPartial)}));

  // A truncated last attribute.
  const std::string whole = tw::stream(attributes) + tw::attribute_bytes({tw::kMessage, tw::attPriority, tw::le16(2), {}});
  // The attribute ends in two data bytes and a two-byte checksum; without the last three bytes one
  // data byte is left. What was read before it still makes an item.
  s = read(whole.substr(0, whole.size() - 3));
  EXPECT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.issues, json::array({issue(kPartial)}));

  // An unknown attribute id or level ends the walk the same way.
  auto unknown = attributes;
  // Placed directly behind the class, so the reader knows it has a meeting but gets nothing else
  // about it.
  unknown.insert(unknown.begin() + 1, tw::Attribute{tw::kMessage, 0x00011234, "x", {}});
  s = read(tw::stream(unknown));
  EXPECT_EQ(s.issues, json::array({issue(kPartial)}));
  ASSERT_EQ(s.items.size(), 1u);  // the class came before the fault, subject and properties after it
  EXPECT_EQ(s.items[0]["title"], "");
  EXPECT_EQ(s.items[0]["start"], nullptr);

  // Header faults: nothing of the stream.
  const std::string sound = tw::stream(attributes);
  // The signature takes four bytes and the key two: 3 bytes cut the first, 5 the second, and 10
  // end inside the first attribute. The last copy has full length but 0x23 for the signature's
  // final 0x22. None of them yields even a partial result.
  for (const std::string& broken : {sound.substr(0, 3), sound.substr(0, 5), sound.substr(0, 10),
                                    std::string("\x78\x9F\x3E\x23") + sound.substr(4)}) {
    EXPECT_EQ(read(broken).issues, json::array({issue(kUnreadable)})) << broken.size();
  }
}

TEST(Tnef, PropertyLists) {
  tw::Meeting meeting;
  // A count over 4,096.
  std::vector<tw::Attribute> attributes = {
      tw::text_attribute(tw::attMessageClass, "IPM.Schedule.Meeting.Request"),
      tw::Attribute{tw::kMessage, tw::attMsgProps,
                    tw::property_list({tw::string8(0x0037, "Vorher")}, 4097), {}}};
  Scan s = read(tw::stream(attributes));
  EXPECT_EQ(s.issues,
            json::array({issue("Ein Teil der Outlook-Termineigenschaften konnte nicht gelesen werden.")}));

  // A string-named property is read past; the properties after it still count.
  attributes[1].data = tw::property_list({tw::string_named_long(tw::appointment_guid(), "Kategorie", 7),
                                          tw::named_long(tw::appointment_guid(), 0x8201, 4),
                                          tw::string8(0x0037, "Nach dem Namen")});
  s = read(tw::stream(attributes));
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0]["title"], "Nach dem Namen");
  EXPECT_EQ(s.items[0]["sequence"], 4);
  EXPECT_EQ(s.issues, json::array());

  // Every fixed type, a multi-valued one, and a property of another set.
  std::vector<tw::Property> every;
  // Type and stored size. Short values are padded to four bytes, hence 4 for 0x0002 and 0x000B,
  // and 0x0001 has no data. A wrong size for one of them would shift all that follows, and the
  // title at the very end would be lost.
  const std::pair<std::uint16_t, std::size_t> fixed[] = {{0x0001, 0}, {0x0002, 4}, {0x0003, 4}, {0x0004, 4},
                                                         {0x0005, 8}, {0x0006, 8}, {0x0007, 8}, {0x000A, 4},
                                                         {0x000B, 4}, {0x0014, 8}, {0x0040, 8}, {0x0048, 16}};
  std::uint16_t id = 0x6000;
  // Each property gets a number of its own, so none stands in for another.
  for (auto [type, size] : fixed) every.push_back(tw::fixed(id++, type, std::string(size, '\x01')));
  // 0x1000 marks a type as multi-valued: 0x1003 is a list of 0x0003, 0x101F a list of 0x001F whose
  // texts have different lengths.
  every.push_back(tw::Property{0x1003, id++, {}, {}, {}, {tw::le32(1), tw::le32(2), tw::le32(3)}});
  every.push_back(tw::Property{0x101F, id++, {}, {}, {}, {tw::utf16le("a"), tw::utf16le("bc")}});
  every.push_back(tw::named_long(tw::other_guid(), 0x8201, 9));
  every.push_back(tw::unicode(0x0037, "Alles gelesen"));
  attributes[1].data = tw::property_list(every);
  s = read(tw::stream(attributes));
  ASSERT_EQ(s.items.size(), 1u) << s.issues.dump();
  EXPECT_EQ(s.items[0]["title"], "Alles gelesen");
  EXPECT_EQ(s.items[0]["sequence"], 0);  // the other set's 0x8201 is not the appointment's

  // An unknown property type is malformed.
  attributes[1].data = tw::property_list({tw::fixed(0x6000, 0x0099, "xxxx"), tw::string8(0x0037, "Nie")});
  s = read(tw::stream(attributes));
  EXPECT_EQ(s.issues.size(), 1u);
  EXPECT_EQ(s.items[0]["title"], "");
}

TEST(Tnef, AttributeCapAndSubjectFallback) {
  // Makes 4,098 attributes with the subject at the given position, counted from 1. The property
  // list is empty, so the title can only come from the subject attribute.
  auto build = [](std::size_t subject_position) {
    std::vector<tw::Attribute> attributes = {
        tw::text_attribute(tw::attMessageClass, "IPM.Schedule.Meeting.Request"),
        tw::Attribute{tw::kMessage, tw::attMsgProps, tw::property_list({}), {}}};
    // Stops one short of the position: for 4097 the list holds 4,096 entries when the subject is
    // added.
    while (attributes.size() + 1 < subject_position) {
      attributes.push_back(tw::Attribute{tw::kMessage, tw::attPriority, tw::le16(2), {}});
    }
    attributes.push_back(tw::text_attribute(tw::attSubject, "Aus dem Attribut"));
    while (attributes.size() < 4098) attributes.push_back(tw::Attribute{tw::kMessage, tw::attPriority, tw::le16(2), {}});
    return tw::stream(attributes);
  };
  // The subject is the last attribute that still counts here; one place further on it is ignored.
  Scan s = read(build(4097));
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0]["title"], "Aus dem Attribut");
  s = read(build(4098));
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0]["title"], "");
  // Reaching the cap ends the reading quietly, unlike a damaged attribute.
  EXPECT_EQ(s.issues, json::array());
}

TEST(Tnef, CodePages) {
  tw::Meeting meeting;
  meeting.subject = "Besprechung f\x81r M\x81nchen";  // ü in code page 850
  meeting.code_page = 850;
  EXPECT_EQ(read(tw::meeting_stream(meeting)).items[0]["title"], "Besprechung für München");
  meeting.code_page = 1252;
  // The same bytes as before: what 850 reads as ü, windows-1252 turns into the control character
  // U+0081. The title thus shows that the stream's code page was really used.
  EXPECT_EQ(read(tw::meeting_stream(meeting)).items[0]["title"], "Besprechung f\u0081r M\u0081nchen");
  meeting.code_page = 4711;  // no encoding: windows-1252
  meeting.subject = "K\xF6ln";
  EXPECT_EQ(read(tw::meeting_stream(meeting)).items[0]["title"], "Köln");
  // The class and subject attributes alone, decoded the same way.
  const std::string only = tw::stream({tw::text_attribute(tw::attMessageClass, "IPM.Microsoft Schedule.MtgReq"),
                                       tw::text_attribute(tw::attSubject, "Gr\x81\xE1" "e")},
                                      850);
  Scan s = read(only);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0]["method"], "REQUEST");
  EXPECT_EQ(s.items[0]["title"], "Grüße");
}

}  // namespace
