// Outlook item files written by tests/support/msg_writer, read by the scan.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "invitations/outlook_calendar.hpp"
#include "support/msg_writer.hpp"
#include "support/tnef_writer.hpp"

namespace {

using nlohmann::json;
namespace mw = msg_writer;

const std::string kLabel = "Mailinhalt \u203A Besprechung.msg";
// Issue texts are compared whole, so a change of wording in the scan has to be made here too.
const char* kPartial = "Die MSG-Datei konnte nur teilweise gelesen werden.";
const char* kUnreadable = "Outlook-Datei erkannt, aber der MSG-Inhalt ist beschädigt oder nicht lesbar.";
const char* kTooDeep = "Weitere verschachtelte Outlook-Dateien vorhanden; die Prüfung wurde begrenzt.";

// Both start as empty arrays because a default json is null, and null does not compare equal to
// the json::array() the tests expect.
struct Scan {
  json items = json::array();
  json issues = json::array();
};

// Runs one read on a fresh state, so nothing carries over between calls, and keeps the order of
// items and issues, which the tests rely on when they index them. depth is the nesting level the
// file is taken to have.
Scan read(const std::string& bytes, unsigned depth = 1) {
  invitations::ScanState state;
  outlook_calendar::read_msg(state, bytes, kLabel, depth);
  Scan out;
  for (auto& item : state.items) out.items.push_back(item.get());
  for (auto& issue : state.issues) out.issues.push_back(issue.get());
  return out;
}

json issue(const char* message, std::string source = kLabel) {
  return json{{"format", "MSG"}, {"message", message}, {"source", source}};
}

// Its uid tells an item that came from an attachment apart from one the message itself gave.
const std::string kIcs =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:aus-ics\r\nDTSTART:20240315T090000Z\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Property order matters to callers: with an empty long_name the short name comes first. 0x3705 is
// 1 for these plain files, 5 for embedded messages and 6 for OLE storages.
mw::Attachment file(std::string_view long_name, std::string data, std::string_view mime = "") {
  mw::Attachment a;
  if (!long_name.empty()) a.props.push_back(mw::unicode(0x3707, long_name));
  a.props.push_back(mw::text8(0x3704, "TERMIN~1.ICS"));
  a.props.push_back(mw::long_value(0x3705, 1));
  if (!mime.empty()) a.props.push_back(mw::unicode(0x370E, mime));
  a.props.push_back(mw::binary(0x3701, std::move(data)));
  return a;
}

TEST(OutlookMsg, MeetingRequest) {
  Scan s = read(mw::write_msg(mw::meeting("IPM.Schedule.Meeting.Request", "Runde")));
  ASSERT_EQ(s.items.size(), 1u) << s.issues.dump();
  const json& item = s.items[0];
  EXPECT_EQ(item["format"], "MSG");
  EXPECT_EQ(item["source"], kLabel);
  EXPECT_EQ(item["method"], "REQUEST");
  EXPECT_EQ(item["kind"], "update");  // sequence 1
  EXPECT_EQ(item["sequence"], 1);
  EXPECT_EQ(item["title"], "Runde");
  EXPECT_EQ(item["location"], "Raum 4");
  EXPECT_EQ(item["start"], (json{{"allDay", false}, {"timezone", "UTC"}, {"value", "2024-03-15T09:00:00Z"}}));
  EXPECT_EQ(item["end"]["value"], "2024-03-15T10:00:00Z");
  // The identifier as lower-case hex, two digits a byte: sixteen bytes of 0x04 give the first 32
  // digits, forty bytes of 0x22 the other 80.
  EXPECT_EQ(item["uid"], "04040404040404040404040404040404" + std::string(80, '2'));
  EXPECT_EQ(s.issues, json::array());
}

// In a .msg file the message's own item comes first and those of its attachments follow, the
// reverse of the order for TNEF streams.
TEST(OutlookMsg, AttachmentsAfterTheMessage) {
  mw::Message m = mw::meeting("IPM.Schedule.Meeting.Request", "Runde");
  m.attachments.push_back(file("Einladung lang.ics", kIcs, "text/calendar"));
  mw::Attachment unnamed = file("", kIcs);
  // Works because file() was given no long name, so the short name is the front property.
  unnamed.props.erase(unnamed.props.begin());  // no short name either
  m.attachments.push_back(unnamed);
  Scan s = read(mw::write_msg(m));
  ASSERT_EQ(s.items.size(), 2u) << s.issues.dump();  // the second .ics is the same event
  EXPECT_EQ(s.items[0]["format"], "MSG");
  EXPECT_EQ(s.items[1]["uid"], "aus-ics");
  EXPECT_EQ(s.items[1]["source"], kLabel + " \u203A Einladung lang.ics");

  // Without a long file name, the short one; without either, "Outlook-Anhang".
  m.attachments = {file("", kIcs)};
  s = read(mw::write_msg(m));
  ASSERT_EQ(s.items.size(), 2u) << s.issues.dump();
  EXPECT_EQ(s.items[1]["source"], kLabel + " \u203A TERMIN~1.ICS");
  m.attachments = {unnamed};
  s = read(mw::write_msg(m));
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[1]["source"], kLabel + " \u203A Outlook-Anhang");
}

TEST(OutlookMsg, EmbeddedMessages) {
  // Ten levels: items down to depth 8, then the nesting issue.
  mw::Message innermost = mw::meeting("IPM.Schedule.Meeting.Request", "Ebene 9");
  mw::Message current = innermost;
  // Built from the inside out: the first pass wraps level 9 in level 8, the last leaves level 0 in
  // current. Titles therefore match the depth when the read starts at 0.
  for (int level = 8; level >= 0; --level) {
    mw::Message outer = mw::meeting("IPM.Schedule.Meeting.Request", "Ebene " + std::to_string(level));
    // Relies on meeting() adding 0x8004 last. Each wrapping level gets sixteen bytes of its own
    // number, so the levels do not carry one and the same identifier.
    outer.props.back() = mw::binary(0x8004, std::string(16, static_cast<char>(level)));
    current.names.clear();  // embedded messages use the map of the message around them
    mw::Attachment a;
    a.props = {mw::unicode(0x3707, "Ebene" + std::to_string(level + 1) + ".msg"), mw::long_value(0x3705, 5)};
    a.embedded.push_back(current);
    outer.attachments.push_back(a);
    current = outer;
  }
  Scan s = read(mw::write_msg(current), 0);
  ASSERT_EQ(s.items.size(), 9u) << s.issues.dump();
  EXPECT_EQ(s.items[0]["title"], "Ebene 0");
  EXPECT_EQ(s.items[8]["title"], "Ebene 8");
  EXPECT_EQ(s.items[8]["start"]["value"], "2024-03-15T09:00:00Z");  // the parent's map found it
  ASSERT_EQ(s.issues.size(), 1u);
  EXPECT_EQ(s.issues[0]["message"], kTooDeep);
  // The wrapper at level 8 names its attachment Ebene9.msg, so the issue points at the message
  // that was not opened, not at the one around it.
  EXPECT_NE(s.issues[0]["source"].get<std::string>().find("Ebene9.msg"), std::string::npos);
}

// The note gives no item of its own, so the single item shows that the OLE object was passed over
// without an issue and that the attachment after it was still read.
TEST(OutlookMsg, OleObjectsAreNoMessages) {
  mw::Message m = mw::meeting("IPM.Note", "Notiz");
  mw::Attachment ole;
  ole.props = {mw::unicode(0x3707, "Tabelle"), mw::long_value(0x3705, 6)};
  ole.ole_storage = true;
  m.attachments = {ole, file("danach.ics", kIcs)};
  Scan s = read(mw::write_msg(m));
  EXPECT_EQ(s.issues, json::array());
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0]["uid"], "aus-ics");
}

TEST(OutlookMsg, StringsAndCodePages) {
  // The UTF-16 text must win whichever of the two forms of 0x0037 comes first in the file.
  for (bool unicode_first : {true, false}) {
    mw::Message m = mw::meeting("IPM.Schedule.Meeting.Request", "ignored");
    // meeting() puts the class at index 0 and the title at index 1; dropping the title leaves only
    // the two properties added here.
    m.props.erase(m.props.begin() + 1);
    mw::Prop wide = mw::unicode(0x0037, "Grüße aus UTF-16");
    mw::Prop narrow = mw::text8(0x0037, "8-bit");
    if (unicode_first) {
      m.props.push_back(wide);
      m.props.push_back(narrow);
    } else {
      m.props.push_back(narrow);
      m.props.push_back(wide);
    }
    EXPECT_EQ(read(mw::write_msg(m)).items[0]["title"], "Grüße aus UTF-16") << unicode_first;
  }
  struct Row {
    std::optional<std::uint32_t> code_page;
    std::string bytes;
    const char* text;
  };
  // Without a code page, and with the unknown 9999, the bytes are read as windows-1252: 0x80
  // becomes the euro sign, which ISO-8859-1 proper would not give. In 850 the same ö is 0x94, in
  // UTF-8 two bytes.
  const Row rows[] = {{std::nullopt, "K\xF6ln \x80", "Köln €"},
                      {1252, "K\xF6ln \x80", "Köln €"},
                      {65001, "K\xC3\xB6ln", "Köln"},
                      {850, "K\x94ln", "Köln"},
                      {9999, "K\xF6ln", "Köln"}};
  for (const Row& row : rows) {
    mw::Message m = mw::meeting("IPM.Schedule.Meeting.Request", "x");
    m.props[1] = mw::text8(0x0037, row.bytes);
    // The class is 8-bit as well, so the message must also be recognised as a meeting when its
    // class depends on the code page.
    m.props[0] = mw::text8(0x001A, "IPM.Schedule.Meeting.Request");
    if (row.code_page) m.props.push_back(mw::long_value(0x3FFD, *row.code_page));
    EXPECT_EQ(read(mw::write_msg(m)).items[0]["title"], row.text) << row.code_page.value_or(0);
  }
}

TEST(OutlookMsg, FilesThatAreNoMeetings) {
  // Text in a file named .msg: the broken-file issue, through the scan's name matcher.
  invitations::ScanState state;
  // Goes through the general entry point instead of read_msg, since here the file name, not the
  // content, marks the bytes as an Outlook file.
  invitations::read_calendar_bytes(state, "Das ist keine Outlook-Datei.", "Termin.msg", "application/octet-stream",
                                   std::nullopt, std::nullopt, "Mailinhalt \u203A Termin.msg", 1);
  ASSERT_EQ(state.issues.size(), 1u);
  EXPECT_EQ(state.issues[0].get(), issue(kUnreadable, "Mailinhalt \u203A Termin.msg"));

  // A compound file that is no Outlook item (a spreadsheet).
  mw::Storage sheet;
  // A sound compound file without a message in it stays silent; otherwise each attached
  // spreadsheet would be reported as damaged.
  sheet.streams["Workbook"] = std::string(5000, '\x09');
  sheet.streams["\x05SummaryInformation"] = std::string(200, '\0');
  Scan s = read(mw::write(sheet));
  EXPECT_EQ(s.items, json::array());
  EXPECT_EQ(s.issues, json::array());

  // A note gives no item and no issue.
  s = read(mw::write_msg(mw::meeting("IPM.Note", "Notiz")));
  EXPECT_EQ(s.items, json::array());
  EXPECT_EQ(s.issues, json::array());
}

TEST(OutlookMsg, PartialFiles) {
  mw::Message m = mw::meeting("IPM.Schedule.Meeting.Request", "Runde");
  // One byte over the limit. The properties are then not used at all, so the message gives no
  // item.
  m.raw_properties = std::string(65'537, '\0');
  Scan s = read(mw::write_msg(m));
  EXPECT_EQ(s.items, json::array());
  EXPECT_EQ(s.issues, json::array({issue(kPartial)}));

  // 65,536 bytes is the largest property stream read.
  m.raw_properties = std::string(32, '\0') + std::string(65'504, '\0');
  s = read(mw::write_msg(m));
  EXPECT_EQ(s.issues, json::array());

  // 257 attachments: the message's own item, then the partial issue.
  m = mw::meeting("IPM.Schedule.Meeting.Request", "Viele");
  // The text files give no items, so the count of one is the meeting itself: too many attachments
  // do not cost the message its own item.
  for (int i = 0; i < 257; ++i) m.attachments.push_back(file("a" + std::to_string(i) + ".txt", "x"));
  s = read(mw::write_msg(m));
  EXPECT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.issues, json::array({issue(kPartial)}));
  // Dropping the last one leaves 256, which is still allowed.
  m.attachments.resize(256);
  EXPECT_EQ(read(mw::write_msg(m)).issues, json::array());

  // A named-property entry stream whose length is not a multiple of 8.
  mw::Storage storage = mw::message_storage(mw::meeting("IPM.Schedule.Meeting.Request", "Runde"), 32);
  // Changed in the storage tree before it is written, so the compound file stays sound and just
  // this stream has three bytes too many. The item is lost with it.
  storage.storages["__nameid_version1.0"].streams["__substg1.0_00030102"] += "xyz";
  s = read(mw::write(storage));
  EXPECT_EQ(s.items, json::array());
  EXPECT_EQ(s.issues, json::array({issue(kPartial)}));

  // Attachment order is the directory's, not the order the writer added them in.
  m = mw::meeting("IPM.Note", "n");
  // Twelve files, so that sorting the names as text would show: u10 and u11 would then come before
  // u2.
  for (int i = 0; i < 12; ++i) {
    m.attachments.push_back(file("t" + std::to_string(i) + ".ics",
                                 "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u" + std::to_string(i) +
                                     "\r\nDTSTART:20240101\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"));
  }
  s = read(mw::write_msg(m));
  ASSERT_EQ(s.items.size(), 12u);
  // The note adds no item, so position i belongs to attachment i.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(s.items[i]["uid"], "u" + std::to_string(i));
}

// The damage need not lead to an issue. What must hold is that any issue has one of the two known
// texts and that nothing is printed.
TEST(OutlookMsg, DamagedFilesWriteNothingToStandardError) {
  const std::string sound = mw::write_msg(mw::meeting("IPM.Schedule.Meeting.Request", "Runde"));
  // The signature alone, the 512-byte header alone, half the file, and a signature followed by
  // nothing but 0xFF.
  std::vector<std::string> damaged = {sound.substr(0, 8), sound.substr(0, 512), sound.substr(0, sound.size() / 2),
                                      std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\xFF')};
  for (std::size_t at : {48u, 60u, 68u, 76u, 512u, 1024u, 1536u}) {
    std::string broken = sound;
    if (at + 4 <= broken.size()) {
      // Little-endian 0x7FFFFFFE, far beyond any sector of so small a file. Offset 48 holds the
      // first directory sector, the field the next test reads at 0x30. Offsets past the end are
      // skipped.
      broken.replace(at, 4, "\xFE\xFF\xFF\x7F");
      damaged.push_back(broken);
    }
  }
  ::testing::internal::CaptureStderr();
  for (const std::string& bytes : damaged) {
    Scan s = read(bytes);
    for (const auto& i : s.issues) {
      const std::string message = i["message"];
      EXPECT_TRUE(message == kUnreadable || message == kPartial) << message;
    }
  }
  // Also ends the capture begun before the loop, so it must run even if a message check has
  // failed; EXPECT, unlike ASSERT, lets it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(OutlookMsg, RootEntryWithSiblingsIsRefused) {
  // libgsf would keep such siblings nowhere and leak them; a sound file never has them.
  std::string bytes = mw::write_msg(mw::meeting("IPM.Schedule.Meeting.Request", "Runde"));
  // Each byte goes through unsigned char first: where char is signed, 0xFF would otherwise widen
  // to 0xFFFFFFFF and spoil the sum.
  const auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  // The header takes the first 512 bytes, so sector n starts at (n + 1) * 512; sector 0 is at 512.
  // The root is the first entry of the first directory sector.
  const std::size_t root = (static_cast<std::size_t>(le32(0x30)) + 1) * 512;
  // 0x44 and 0x48 hold the left and right sibling, with 0xFFFFFFFF for none. This check and the
  // clean read after it show that the offset is right and that the edit alone causes the refusal.
  ASSERT_EQ(le32(root + 0x44), 0xFFFFFFFFu);
  ASSERT_EQ(read(bytes).items.size(), 1u);
  // The length is given because the text contains zero bytes. As a plain literal it would end
  // after 0x01, and the file would shrink by three bytes.
  bytes.replace(root + 0x48, 4, std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(read(bytes).issues, json::array({issue(kUnreadable)}));
}

}  // namespace
