// The calendar scan of whole messages, through the message record builder.
#include "invitations/inspect.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mail/mail_builder.hpp"
#include "support/msg_writer.hpp"
#include "support/tnef_writer.hpp"

namespace {

using nlohmann::json;
using namespace inv_test;

// json::array() is needed because a bare {} would become null. A scan that finds nothing has to
// return both members as empty arrays.
const json kEmpty = {{"issues", json::array()}, {"items", json::array()}};
// One sentence serves three limits below: the nesting depth, the number of parts, and a content of
// more than 8,000,000 bytes.
const char* kLimit =
    "Die Terminprüfung wurde wegen Größe oder Verschachtelung begrenzt. Der Anhang bleibt zum Speichern verfügbar.";

// Issues are compared as whole objects, so a missing or an additional member fails the check as
// well.
json issue(std::string source, std::string format, std::string message) {
  return json{{"format", format}, {"message", message}, {"source", source}};
}

// Keeps the order of the items, which the callers compare too. Each item must have a uid, because
// operator[] on a const json does not handle a missing key.
std::vector<std::string> uids(const json& calendar) {
  std::vector<std::string> out;
  for (const auto& item : calendar["items"]) out.push_back(item["uid"]);
  return out;
}

std::vector<std::string> sources(const json& calendar) {
  std::vector<std::string> out;
  for (const auto& item : calendar["items"]) out.push_back(item["source"]);
  return out;
}

// Parts that are not calendars are passed over silently: they give no item, but no issue either.
TEST(CalendarScan, NoCalendarContent) {
  EXPECT_EQ(calendar_of(message(leaf("Content-Type: text/plain\r\n", "Hallo,\r\nbis morgen.\r\n"))), kEmpty);
  EXPECT_EQ(calendar_of(message(multipart({leaf("Content-Type: text/plain\r\n", "Text"),
                                        attachment("image/png", "bild.png", "\x89PNG...")}))),
            kEmpty);
}

TEST(CalendarScan, PlainTextBodies) {
  // A body that is a calendar text after blank lines.
  json c = calendar_of(message(leaf("Content-Type: text/plain; charset=utf-8\r\n", "\r\n\r\n" + ics(vevent("a")))));
  // Asserted before item 0 is read, because operator[] on a json array that is not const would add
  // a null element instead of failing.
  ASSERT_EQ(c["items"].size(), 1u);
  EXPECT_EQ(c["items"][0]["source"], "Mailinhalt");
  EXPECT_EQ(c["items"][0]["format"], "ICS");
  EXPECT_EQ(c["issues"], json::array());

  // Prose with two blocks, then one that never closes.
  const std::string prose = "Hallo,\r\nhier die Termine:\r\n" + ics(vevent("b1")) + "und\r\n" +
                            ics(vevent("b2")) + "Gruß\r\nBEGIN:VCALENDAR\r\n" + vevent("b3");
  c = calendar_of(message(leaf("Content-Type: text/plain\r\n", prose)));
  // The block without an end gives neither an item nor an issue, and it does not spoil the two
  // complete ones before it.
  EXPECT_EQ(uids(c), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(c["issues"], json::array());

  // HTML mentioning a calendar after other text is not read.
  EXPECT_EQ(calendar_of(message(leaf("Content-Type: text/html\r\n", "<p>Hallo</p>" + ics(vevent("h"))))), kEmpty);
}

TEST(CalendarScan, LabelsAndFileNames) {
  json c = calendar_of(message(multipart({leaf("Content-Type: text/plain\r\n", "Text"),
                                       attachment("application/octet-stream", "Einladung.ics", ics(vevent("e")))})));
  ASSERT_EQ(c["items"].size(), 1u);
  // A label is the label of the container, then U+203A between spaces, then the file name.
  EXPECT_EQ(c["items"][0]["source"], "Mailinhalt \u203A Einladung.ics");

  // Controls and bidirectional overrides never reach a label.
  const std::string tricky = "Einla\u202Edung\t\u0085.ics";
  // The percent escapes are the UTF-8 bytes of U+202E, a tab and U+0085. The header thus carries
  // the same name as tricky, which is tested once through the mail parser and once directly with
  // child_label.
  const std::string part = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                           "Content-Disposition: attachment; filename*=utf-8''Einla%E2%80%AEdung%09%C2%85.ics\r\n";
  c = calendar_of(message(multipart({leaf(part, wrapped_base64(ics(vevent("t"))))})));
  ASSERT_EQ(c["items"].size(), 1u) << c.dump();
  EXPECT_EQ(c["items"][0]["source"], "Mailinhalt \u203A Einladung.ics");
  EXPECT_EQ(invitations::child_label("Mailinhalt", tricky), "Mailinhalt \u203A Einladung.ics");
  // When cleaning leaves nothing of the name, the label of the container comes back without a
  // separator.
  EXPECT_EQ(invitations::child_label("Mailinhalt", "\u2066\u2069"), "Mailinhalt");

  // The name parameter of the content type when there is no disposition.
  c = calendar_of(message(multipart({leaf("Content-Type: text/calendar; name=\"termin.ics\"; method=REQUEST\r\n",
                                       ics(vevent("n")))})));
  EXPECT_EQ(sources(c), std::vector<std::string>{"Mailinhalt \u203A termin.ics"});
}

// The type is application/octet-stream and the file name is empty, so only the bytes can tell what
// the part holds. For calendar text, leading lines of spaces and tabs are skipped.
TEST(CalendarScan, TheContentDecidesWhenTypeAndNameDoNot) {
  tnef_writer::Meeting meeting;
  const std::string tnef = tnef_writer::meeting_stream(meeting);
  const std::string msg = msg_writer::write_msg(msg_writer::meeting("IPM.Schedule.Meeting.Request", "Runde"));
  struct Row {
    const char* what;
    std::string bytes;
    const char* format;
  };
  const Row rows[] = {{"TNEF signature", tnef, "TNEF"},
                      {"compound-file signature", msg, "MSG"},
                      {"calendar text after blank lines", "\r\n \t\r\n" + ics(vevent("s")), "ICS"}};
  for (const Row& row : rows) {
    json c = calendar_of(message(multipart({attachment("application/octet-stream", "", row.bytes)})));
    ASSERT_EQ(c["items"].size(), 1u) << row.what << c.dump();
    EXPECT_EQ(c["items"][0]["format"], row.format) << row.what;
    EXPECT_EQ(c["items"][0]["source"], "Mailinhalt") << row.what;
  }
  // Other bytes of an octet stream give nothing.
  EXPECT_EQ(calendar_of(message(multipart({attachment("application/octet-stream", "", "PK\x03\x04 zip")}))), kEmpty);
}

// The same calendar text in two parts gives one item. The part without a file name comes first, so
// the label shows none.
TEST(CalendarScan, DuplicatesAndEncodings) {
  const std::string text = ics(vevent("same"));
  json c = calendar_of(message(multipart({leaf("Content-Type: text/calendar; method=REQUEST\r\n", text),
                                       attachment("application/octet-stream", "invite.ics", text)})));
  ASSERT_EQ(c["items"].size(), 1u);
  EXPECT_EQ(c["items"][0]["source"], "Mailinhalt");  // the first one found

  // FF FE is the byte order mark of little-endian UTF-16, so each low byte is written before its
  // zero high byte.
  std::string utf16 = "\xFF\xFE";
  // In UTF-8, ü is C3 BC and ß is C3 9F. The lead byte is dropped, BC becomes FC and 9F becomes
  // DF; this works only while the other characters are ASCII. The literal is split before "e"
  // because "\x9Fe" would be read as one escape.
  for (unsigned char ch : ics(vevent("u16", "Gr\xC3\xBC\xC3\x9F" "e"))) {
    if (ch == 0xC3) continue;  // ü and ß are written as Latin-1 code units below
    utf16 += static_cast<char>(ch == 0xBC ? 0xFC : ch == 0x9F ? 0xDF : ch);
    utf16 += '\0';
  }
  c = calendar_of(message(multipart({attachment("application/octet-stream", "utf16.ics", utf16)})));
  ASSERT_EQ(c["items"].size(), 1u);
  EXPECT_EQ(c["items"][0]["title"], "Grüße");

  // F6 is ö in Latin-1 and is not valid UTF-8 before "l", so the title comes out right only if the
  // charset parameter is used.
  const std::string latin1 = ics(vevent("l1", "K\xF6ln"));
  c = calendar_of(message(leaf("Content-Type: text/calendar; charset=iso-8859-1\r\n", latin1)));
  EXPECT_EQ(c["items"][0]["title"], "Köln");
}

TEST(CalendarScan, CalendarSizeLimit) {
  // Returns a calendar of exactly the given size by filling up with x what head and tail leave
  // over. The size must not be below their sum, as the unsigned subtraction would wrap around.
  auto sized = [](std::size_t size) {
    std::string head = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:big\r\nDTSTART:20240315\r\nX-FILL:";
    const std::string tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    head += std::string(size - head.size() - tail.size(), 'x');
    return head + tail;
  };
  json c = calendar_of(message(multipart({attachment("text/calendar", "", sized(2'000'000))})));
  EXPECT_EQ(c["items"].size(), 1u);
  // One byte over the limit gives an issue and no item. The format is then "Kalender" and not
  // "ICS".
  c = calendar_of(message(multipart({attachment("text/calendar", "gross.ics", sized(2'000'001))})));
  EXPECT_EQ(c, (json{{"issues", json::array({issue("Mailinhalt \u203A gross.ics", "Kalender",
                                                   "Die Kalenderdatei ist größer als 2 MB und wird nicht automatisch "
                                                   "ausgewertet.")})},
                     {"items", json::array()}}));
}

TEST(CalendarScan, NestingAndCountLimits) {
  std::string nested = leaf("Content-Type: text/calendar\r\n", ics(vevent("deep")));
  // Ten containers around one calendar are too deep, so the event is not reached. None of them has
  // a file name, so the issue carries the plain label of the mail.
  for (int level = 9; level >= 0; --level) nested = multipart({nested}, "mixed", "n" + std::to_string(level));
  json c = calendar_of(message(nested));
  EXPECT_EQ(c, (json{{"issues", json::array({issue("Mailinhalt", "Datei", kLimit)})}, {"items", json::array()}}));

  // 300 text attachments: the root counts as one container, so the 255th is the last read.
  std::vector<std::string> parts;
  for (int i = 1; i <= 300; ++i) {
    // Only attachments 255 and 256 hold an event, so the uids show where reading stops: one root
    // and 255 attachments make 256 counted parts.
    const std::string body = i == 255 || i == 256 ? ics(vevent("at" + std::to_string(i))) : "Text";
    parts.push_back(attachment("text/plain", "a" + std::to_string(i) + ".txt", body));
  }
  c = calendar_of(message(multipart(parts)));
  EXPECT_EQ(uids(c), std::vector<std::string>{"at255"});
  // The 45 attachments from a256 to a300 lie past the limit, but the list of issues ends at 20,
  // which is a275.
  ASSERT_EQ(c["issues"].size(), 20u);
  EXPECT_EQ(c["issues"][0], issue("Mailinhalt \u203A a256.txt", "Datei", kLimit));
  EXPECT_EQ(c["issues"][19], issue("Mailinhalt \u203A a275.txt", "Datei", kLimit));

  std::string events;
  // Of the 120 events the first 100, e0 to e99, are kept in order. The other 20 share a single
  // issue.
  for (int i = 0; i < 120; ++i) events += vevent("e" + std::to_string(i));
  c = calendar_of(message(leaf("Content-Type: text/calendar\r\n", ics(events))));
  EXPECT_EQ(c["items"].size(), 100u);
  EXPECT_EQ(c["items"][99]["uid"], "e99");
  EXPECT_EQ(c["issues"], json::array({issue("Mailinhalt", "ICS",
                                            "Weitere Termine vorhanden: Die Vorschau zeigt höchstens 100 Termine "
                                            "pro Mail.")}));
}

TEST(CalendarScan, AttachedMails) {
  const std::string inner = message(multipart({leaf("Content-Type: text/plain\r\n", "Weitergeleitet"),
                                            leaf("Content-Type: text/calendar; method=REQUEST\r\n",
                                                 ics(vevent("inner")))},
                                           "mixed", "inner"));
  json c = calendar_of(message(multipart({leaf("Content-Type: text/plain\r\n", "Siehe Anhang"),
                                       leaf("Content-Type: message/rfc822\r\n"
                                            "Content-Disposition: attachment; filename=\"weiter.eml\"\r\n",
                                            inner)})));
  ASSERT_EQ(c["items"].size(), 1u) << c.dump();
  EXPECT_EQ(c["items"][0]["uid"], "inner");
  // The name of the attached mail becomes part of the label. The calendar part inside has no file
  // name and adds no further level.
  EXPECT_EQ(c["items"][0]["source"], "Mailinhalt \u203A weiter.eml");

  // The same attached mail as an octet stream named .eml.
  c = calendar_of(message(multipart({attachment("application/octet-stream", "weiter.eml", inner)})));
  EXPECT_EQ(uids(c), std::vector<std::string>{"inner"});

  // An empty attached mail is reported under the format "EML" and not passed over.
  c = calendar_of(message(multipart({attachment("application/octet-stream", "leer.eml", "")})));
  EXPECT_EQ(c["issues"], json::array({issue("Mailinhalt \u203A leer.eml", "EML",
                                            "Die angehängte Mail konnte nicht gelesen werden.")}));
}

TEST(CalendarScan, PartSizeLimits) {
  // Two sizes, two sentences: 12,100,000 bytes are called too large for the scan, while 8,000,001
  // bytes get the general limit sentence. The filler holds no calendar, so only issues can appear.
  json c = calendar_of(message(multipart({attachment("application/octet-stream", "riesig.bin", std::string(12'100'000, 'a'))})));
  EXPECT_EQ(c["issues"], json::array({issue("Mailinhalt \u203A riesig.bin", "Datei",
                                            "Der Anhang ist für die automatische Terminprüfung zu groß.")}));
  c = calendar_of(message(multipart({attachment("application/octet-stream", "gross.bin", std::string(8'000'001, 'a'))})));
  EXPECT_EQ(c["issues"], json::array({issue("Mailinhalt \u203A gross.bin", "Datei", kLimit)}));
  // A content of exactly 8,000,000 bytes is looked at (and holds nothing).
  c = calendar_of(message(multipart({attachment("application/octet-stream", "genau.bin", std::string(8'000'000, 'a'))})));
  EXPECT_EQ(c, kEmpty);
}

// Returning nullopt reports a part as impossible to decode, so a well-formed mail can reach that
// error path.
std::optional<std::string> failing_decoder(GMimeObject*) { return std::nullopt; }

TEST(CalendarScan, DecodingFailureThroughTheSeam) {
  invitations::testing::set_part_decoder(failing_decoder);
  json c = calendar_of(message(multipart({attachment("text/calendar", "x.ics", ics(vevent("d")))})));
  // Reset right after the scan, because the decoder stays installed beyond this test and parts in
  // later tests would fail to decode.
  invitations::testing::set_part_decoder(nullptr);
  EXPECT_EQ(c["issues"], json::array({issue("Mailinhalt \u203A x.ics", "Datei",
                                            "Der Mailteil konnte nicht dekodiert werden.")}));
  EXPECT_EQ(c["items"], json::array());
}

TEST(CalendarScan, SameBytesSameCalendar) {
  tnef_writer::Meeting meeting;
  const std::string raw = message(multipart({leaf("Content-Type: text/calendar\r\n", ics(vevent("x") + vevent("y"))),
                                          attachment("application/ms-tnef", "winmail.dat",
                                                     tnef_writer::meeting_stream(meeting))}));
  // Comparing the dumped text makes the order of items and issues count, not just their content.
  EXPECT_EQ(calendar_of(raw).dump(), calendar_of(raw).dump());
  // Two events from the calendar part and one meeting from winmail.dat.
  EXPECT_EQ(calendar_of(raw)["items"].size(), 3u);
}

}  // namespace

namespace {

// The message record in full form shows each kind of calendar content.
TEST(CalendarScan, RecordShowsEveryKindOfContent) {
  // Goes through message_to_json and not through the scan alone. The mail has five parts, and the
  // plain text one contributes nothing, which leaves four items.
  tnef_writer::Meeting request;
  request.subject = "Aus winmail.dat";
  const std::string msg = msg_writer::write_msg(msg_writer::meeting("IPM.Schedule.Meeting.Canceled", "Aus der MSG"));
  // PUBLISH is named in the header of the part and in the calendar itself, and appears below as
  // the kind "publish".
  const std::string attached = message(leaf("Content-Type: text/calendar; method=PUBLISH\r\n", ics(vevent("fwd", "Weitergeleitet"), "PUBLISH")));
  const std::string raw = message(multipart({
      leaf("Content-Type: text/plain\r\n", "Vier Termine"),
      leaf("Content-Type: text/calendar; method=REQUEST; charset=utf-8\r\n", ics(vevent("part", "Aus dem Teil"))),
      leaf("Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"fwd.eml\"\r\n", attached),
      attachment("application/ms-tnef", "winmail.dat", tnef_writer::meeting_stream(request)),
      attachment("application/vnd.ms-outlook", "Absage.msg", msg),
  }));
  // The last argument turns the scan on. The preview call below differs in that argument alone.
  auto record = mail::message_to_json(raw, "1:1", "INBOX", false, false, true);
  ASSERT_TRUE(record) << record.error();
  const json& c = record->get().at("calendar");
  ASSERT_EQ(c["items"].size(), 4u) << c.dump();
  EXPECT_EQ(c["issues"], json::array());
  struct Expect {
    const char* title;
    const char* format;
    const char* source;
    const char* kind;
  };
  // The rows follow the order of the parts in the mail. The kind of the MSG item comes from its
  // message class, where "IPM.Schedule.Meeting.Canceled" gives "cancel".
  const Expect rows[] = {{"Aus dem Teil", "ICS", "Mailinhalt", "request"},
                         {"Weitergeleitet", "ICS", "Mailinhalt \u203A fwd.eml", "publish"},
                         {"Aus winmail.dat", "TNEF", "Mailinhalt \u203A winmail.dat", "request"},
                         {"Aus der MSG", "MSG", "Mailinhalt \u203A Absage.msg", "cancel"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c["items"][i]["title"], rows[i].title) << i;
    EXPECT_EQ(c["items"][i]["format"], rows[i].format) << i;
    EXPECT_EQ(c["items"][i]["source"], rows[i].source) << i;
    EXPECT_EQ(c["items"][i]["kind"], rows[i].kind) << i;
  }
  // A preview runs no scan.
  auto preview = mail::message_to_json(raw, "1:1", "INBOX", false, false, false);
  ASSERT_TRUE(preview);
  // The member is absent and not an empty calendar, so a mail that was not scanned can be told
  // from one in which nothing was found.
  EXPECT_FALSE(preview->get().contains("calendar"));
}

}  // namespace
