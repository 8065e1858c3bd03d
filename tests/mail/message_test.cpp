/*
 * Checks how raw mail bytes become the JSON record that describes a message, in its full form and
 * in the shorter preview form. Most tests pass a fixture file or inline text through one helper,
 * which marks the test failed when no record comes back, and then compare single fields. Refusals
 * and damaged input call the conversion directly, because there an error is an allowed result. The
 * date test replaces the process-wide clock and its fixture puts it back, while the last tests
 * repeat the conversion on several threads and over many broken inputs.
 */
#include "mail/message.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "mime/mime.hpp"

namespace {

using nlohmann::json;

// Binary mode keeps line ends as stored, which the attachment sizes and the hash over the raw
// bytes depend on. A file that does not open must fail here: it would give an empty string, and
// that is accepted as a message.
std::string fixture(const std::string& name) {
  std::ifstream file(std::string(QV_FIXTURES_DIR) + "/mail/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Builds the record as read and not starred unless the conversion fails; then the test is marked
// failed and a null value comes back. EXPECT is used because ASSERT cannot stand in a function
// that returns a value. With null, later lookups find null fields and the test goes on to report
// those too.
json record(std::string_view raw, bool full = true, std::string_view id = "7:42", std::string_view folder = "INBOX") {
  auto value = mail::message_to_json(raw, id, folder, true, false, full);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
  return value ? value->get() : json();
}

json address(std::string name, std::string addr) { return json{{"address", addr}, {"name", name}}; }

class FixedClock : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so a fixed time cannot leak into later tests.
  void TearDown() override { core::set_clock_for_tests({}); }
};

TEST(MessageRecord, FullFormOfAnAlternativeMessage) {
  const std::string raw = fixture("alternative.eml");
  json r = record(raw);
  EXPECT_EQ(r["id"], "7:42");
  EXPECT_EQ(r["folder"], "INBOX");
  EXPECT_EQ(r["read"], true);
  EXPECT_EQ(r["starred"], false);
  EXPECT_EQ(r["from"], address("Erika Mustermann", "erika@example.org"));
  EXPECT_EQ(r["to"], json::array({address("Max", "max@example.com"), address("", "team@example.com")}));
  EXPECT_EQ(r["cc"], json::array({address("Jürgen Müller", "juergen@example.net")}));
  EXPECT_EQ(r["replyTo"], json::array({address("", "antwort@example.org")}));
  EXPECT_EQ(r["subject"], "Projekt");
  // The header's own offset is kept in the text.
  EXPECT_EQ(r["date"], "2025-07-01T10:00:00+02:00");
  EXPECT_EQ(r["body"], "Hallo Max,\ndas ist der Text.");
  EXPECT_EQ(r["bodyHtml"], "<html><body><p>Hallo <b>Max</b>,</p><p>das ist <i>HTML</i>.</p></body></html>");
  EXPECT_EQ(r["attachments"], json::array());
  EXPECT_EQ(r["messageId"], "<a1@example.org>");
  EXPECT_EQ(r["inReplyTo"], nullptr);  // written without brackets
  // Both References headers, read as one text: duplicates dropped.
  EXPECT_EQ(r["references"], json::array({"<r1@example.org>", "<r2@example.org>"}));
  EXPECT_EQ(r["calendar"], (json{{"issues", json::array()}, {"items", json::array()}}));
  core::crypto::init();
  // The stable id is the SHA-256 of the raw bytes in hex, so a single changed byte, even in a
  // header, gives another id.
  EXPECT_EQ(r["stableId"], core::crypto::sha256_hex(raw));

  // The text lists the members in ascending key order, and nothing else.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attachments", "body", "bodyHtml", "calendar", "cc", "date", "folder",
                                            "from", "id", "inReplyTo", "messageId", "read", "references", "replyTo",
                                            "stableId", "starred", "subject", "to"}));
  // rfind with position 0 matches at the start only, which makes this a prefix test on the written
  // text.
  EXPECT_EQ(r.dump().rfind("{\"attachments\":", 0), 0u);
}

TEST(MessageRecord, PreviewLeavesOutWhatNeedsTheWholeMessage) {
  for (const char* name : {"alternative.eml", "attachments.eml", "related.eml"}) {
    json r = record(fixture(name), false);
    EXPECT_FALSE(r.contains("bodyHtml")) << name;
    EXPECT_FALSE(r.contains("calendar")) << name;
    EXPECT_FALSE(r.contains("stableId")) << name;
    // The list is present but empty, also for the message that has attachments: it says nothing
    // about them in a preview.
    EXPECT_EQ(r["attachments"], json::array()) << name;
    // The full form has 18 members; without bodyHtml, calendar and stableId, 15 remain.
    EXPECT_EQ(r.size(), 15u) << name;
  }
  EXPECT_EQ(record(fixture("alternative.eml"), false)["body"], "Hallo Max,\ndas ist der Text.");
}

// The limit is 250 characters, not bytes. An ä takes two bytes in UTF-8, so 300 of them are cut to
// 250 characters or 500 bytes; a cut at 250 bytes would leave only 125. The full form returns the
// same bodies uncut.
TEST(MessageRecord, PreviewBodyIsCutByCharacters) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {std::string(300, 'a'), std::string(250, 'a')},
      {[] { std::string s; for (int i = 0; i < 300; ++i) s += "ä"; return s; }(),
       [] { std::string s; for (int i = 0; i < 250; ++i) s += "ä"; return s; }()},
      {"kurz", "kurz"},
  };
  for (const auto& c : cases) {
    const std::string raw = "Subject: x\nContent-Type: text/plain; charset=utf-8\n\n" + c.body;
    EXPECT_EQ(record(raw, false)["body"], c.expected);
    EXPECT_EQ(record(raw, true)["body"], c.body);
  }
}

TEST(MessageRecord, HtmlOnlyMessageGivesRenderedText) {
  json r = record(fixture("html_only.eml"));
  EXPECT_EQ(r["body"], "Neuigkeiten\n\nErste Zeile\nzweite Zeile\n\nPunkt eins\nPunkt zwei");
  EXPECT_TRUE(r["bodyHtml"].is_string());
  // In UTC this would be 04:30 on 7 January, another calendar day.
  EXPECT_EQ(r["date"], "2025-01-06T23:30:00-05:00");  // not moved to UTC
  // A null bodyHtml does not mean an empty body: the next line finds text in the same message.
  EXPECT_EQ(record(fixture("blank_html.eml"))["bodyHtml"], nullptr);
  EXPECT_EQ(record(fixture("blank_html.eml"))["body"], "Text");
}

// Attributes gumbo spent minutes on: 300,000 distinct ones on one element (2.4 MB), compared
// each with all before it, also where a select makes gumbo read the content of an xmp as
// markup; 500 bold elements told apart by an id, reopened in each of 4,000 paragraphs (37 kB,
// seconds and most of a gigabyte). Each record is built under a guard far above the moment it
// takes now, so a slow reading fails here at once instead of holding the suite; the stored
// HTML keeps every attribute.
TEST(MessageRecord, HostileAttributesOpenAtOnce) {
  std::string many = "<p";
  for (int i = 0; i < 300000; ++i) many += " a" + std::to_string(i);
  many += ">Hallo <b class=x>Welt</b></p><p>danach</p>";
  std::string reopened = "<p>";
  // The b elements are still open when the paragraph ends, so HTML parsing rules reopen them in
  // the paragraphs that follow. Their differing ids keep the parser from dropping them as repeats.
  for (int i = 0; i < 500; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  reopened += "</p>";
  std::string paragraphs;
  for (int i = 0; i < 4000; ++i) {
    reopened += "<p>x</p>";
    // The opening paragraph holds no text and leaves no trace in the result. So the first x stands
    // without a separator, and the 3,999 after it each follow a blank line.
    paragraphs += i ? "\n\nx" : "x";
  }
  struct Case {
    std::string html;
    std::string body;
  } cases[] = {{many, "Hallo Welt\n\ndanach"},
               {"<select><xmp>" + many + "</select>Auswahl", "Auswahl"},
               {reopened, paragraphs}};
  for (const auto& c : cases) {
    const std::string raw = "Content-Type: text/html; charset=utf-8\n\n" + c.html + "\n";
    // The task reads raw by reference, which holds because this loop pass either waits for the
    // result or ends the process.
    auto done = std::async(std::launch::async, [&raw] { return record(raw); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no record within 10 seconds for " << c.html.substr(0, 40);
      // The destructor of a future from std::async waits for its task, so returning or throwing
      // here would hang as long as the reading does. _Exit runs no destructors.
      std::_Exit(1);  // the reading cannot be stopped; the suite ends with the failure
    }
    const json r = done.get();
    EXPECT_EQ(r["body"], c.body);
    // The newline added after the markup is part of the body and is kept.
    EXPECT_EQ(r["bodyHtml"], c.html + "\n");
  }
}

TEST(MessageRecord, AttachmentsAreNumberedNamedAndSized) {
  json r = record(fixture("attachments.eml"));
  // Two plain parts joined by a blank line; the plain part marked as attachment is no body.
  EXPECT_EQ(r["body"], "Erster Teil\n\nZweiter Teil");
  // Ids count from 0 and the fallback names from 1, both by position in the list. The last entry
  // is therefore Anhang-5 although the one before it did not use up a fallback name.
  json expected = json::array({
      {{"id", "0"}, {"filename", "Anhang-1"}, {"size", 18}, {"contentType", "text/plain"}},
      {{"id", "1"}, {"filename", "Anhang-2"}, {"size", 3}, {"contentType", "application/octet-stream"}},
      {{"id", "2"}, {"filename", "Anhang-3"}, {"size", 0}, {"contentType", "application/pdf"}},  // corrupt base64
      {{"id", "3"}, {"filename", ""}, {"size", 3}, {"contentType", "image/png"}},  // empty filename wins over name
      {{"id", "4"}, {"filename", "Anhang-5"}, {"size", 4}, {"contentType", "application/octet-stream"}},
  });
  EXPECT_EQ(r["attachments"], expected);

  // The same enumeration serves the attachment download, with the content decoded.
  auto parsed = mail::mime::Parsed::parse(fixture("attachments.eml"));
  ASSERT_TRUE(parsed);
  // The order must be that of the record, since an id is the index into this list: parts 1 and 4
  // decode to 3 and 4 bytes, the sizes given above.
  auto parts = mail::collect_attachment_parts(parsed->root());
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(mail::mime::decoded_content(parts[1]), "ABC");
  EXPECT_EQ(mail::mime::decoded_content(parts[4]), "a=bc");
  EXPECT_EQ(mail::mime::media_type(parts[3]), "image/png");
}

TEST(MessageRecord, Base64SizesAreCountedStrictly) {
  // Whitespace is skipped, then the text must be whole groups of four with padding only at the
  // end; otherwise the size is 0. QUJDRA== has two groups, so 6 bytes less 2 for the padding gives
  // 4. QUJ is one character short, and QQ==QUJD goes on after its padding. In QR== the R leaves
  // set bits that belong to no byte, so it counts as 0 as well.
  struct Case {
    const char* content;
    std::uint64_t size;
  } cases[] = {
      {"QUJD", 3},      {"Q\r\nU J\tD\n", 3}, {"QUI=", 2},     {"QQ==", 1},   {"", 0},
      {"QUJDRA==", 4},  {"QUJ", 0},           {"QUJ!", 0},     {"Q===", 0},   {"QR==", 0},  // stray bits
      {"QQ==QUJD", 0},  {"QQ=A", 0},          {"QUJDQUJD", 6},
  };
  for (const auto& c : cases) {
    std::string raw = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Disposition: attachment\n"
                      "Content-Transfer-Encoding: base64\n\n";
    raw += c.content;
    // The newline before the closing boundary belongs to the boundary, so the part holds exactly
    // the text of the case.
    raw += "\n--b--\n";
    EXPECT_EQ(record(raw)["attachments"][0]["size"], c.size) << c.content;
  }
}

TEST(MessageRecord, RelatedPartsUseTheirStartRoot) {
  const std::string raw = fixture("related.eml");
  json r = record(raw);
  // The start parameter picks the second part as root, so body and HTML come from there and not
  // from the part that stands first.
  EXPECT_EQ(r["body"], "Zweiter Teil");
  EXPECT_EQ(r["bodyHtml"], "<p>Zweiter Teil</p>");
  ASSERT_EQ(r["attachments"].size(), 1u);  // the inline image names a file
  EXPECT_EQ(r["attachments"][0]["filename"], "logo.png");
  EXPECT_EQ(r["attachments"][0]["size"], 4);

  std::string unmatched = raw;
  // Both texts are 14 characters long, so only the id changes. It now matches no part, and the
  // first part becomes the root.
  unmatched.replace(unmatched.find("start=\"<second"), 14, "start=\"<nobody");
  EXPECT_EQ(record(unmatched)["body"], "Erster Teil");
  std::string no_start = raw;
  // Cuts out the whole parameter of 29 characters; with no start given, the first part is the root
  // again.
  no_start.replace(no_start.find("; start="), 29, "");
  EXPECT_EQ(record(no_start)["bodyHtml"], "<p>Erster Teil</p>");
}

TEST(MessageRecord, HeadersAndBodiesDecodeToUtf8) {
  json r = record(fixture("charsets.eml"));
  EXPECT_EQ(r["from"], address("Jürgen", "j@example.org"));            // RFC 2047 in Latin-1
  EXPECT_EQ(r["to"], json::array({address("Müller", "m@example.org")}));  // raw Latin-1
  EXPECT_EQ(r["subject"], "Käse und Bär");
  // Text is UTF-8 in the record whatever charset the message declares or leaves undeclared.
  EXPECT_EQ(r["body"], "Grüße aus Köln");
  ASSERT_EQ(r["attachments"].size(), 2u);
  EXPECT_EQ(r["attachments"][0]["filename"], "Ärger.txt");  // RFC 2231
  EXPECT_EQ(r["attachments"][1]["filename"], "Grüße.txt");  // encoded word in name
}

TEST(MessageRecord, BodiesWithBrokenCharsetsStayReadable) {
  // Bytes that cannot be decoded become U+FFFD, written here as EF BF BD, and the text around them
  // stays. Without a charset, E9 is not taken for Latin-1; with an unknown charset, bytes that are
  // valid UTF-8 are kept. The literals are split after a hex escape because a following letter
  // such as b would be read as part of the escape. The UTF-16 body needs its length, as it
  // contains null bytes.
  struct Case {
    std::string content_type;
    std::string body;
    std::string expected;
  } cases[] = {
      {"text/plain; charset=utf-8", "a\xff" "b\xc3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"text/plain", "caf\xe9", "caf\xEF\xBF\xBD"},
      {"text/plain; charset=x-unknown-charset", "Gr\xc3\xbc\xc3\x9f" "e", "Grüße"},
      {"text/plain; charset=windows-1252", "\x80 5", "€ 5"},
      {"text/plain; charset=shift_jis", "\x82\xa0\xff", "あ\xEF\xBF\xBD"},
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
  };
  for (const auto& c : cases) {
    json r = record("Content-Type: " + c.content_type + "\n\n" + c.body);
    EXPECT_EQ(r["body"], c.expected) << c.content_type;
    // dump throws on invalid UTF-8, so this shows that the other strings of the record are valid
    // too.
    EXPECT_NO_THROW(r.dump());
  }
}

TEST(MessageRecord, AddressGroupsAreFlattenedAndBadHeadersGiveNothing) {
  json r = record(fixture("groups.eml"));
  // from stays an object with empty strings when no sender can be read, while the address lists
  // below become empty arrays. Readers can rely on both shapes.
  EXPECT_EQ(r["from"], address("", ""));
  EXPECT_EQ(r["to"], json::array({address("", "anna@example.org"), address("", "bert@example.org"),
                                  address("Doe, Jane", "jane@example.org")}));
  EXPECT_EQ(r["cc"], json::array());
  EXPECT_EQ(r["replyTo"], json::array());
  // An encoded comma inside a display name does not split the mailbox.
  json encoded = record("From: =?utf-8?q?Doe=2C_John?= <john@example.org>\n\nx");
  EXPECT_EQ(encoded["from"], address("Doe, John", "john@example.org"));
}

TEST_F(FixedClock, DatesKeepTheirOffsetOrFallBackToNow) {
  core::set_clock_for_tests([] { return std::int64_t{1751364000123}; });  // 2025-07-01T10:00:00.123Z
  // A readable date keeps its offset, and the first of two Date headers counts. A missing or
  // unreadable one takes the clock time in UTC; 31 February is not rolled over into March but
  // counts as unreadable, hence the .123 of the fixed clock.
  struct Case {
    std::string header;
    std::string expected;
  } cases[] = {
      {"Date: Mon, 6 Jan 2025 23:30:00 -0500\n", "2025-01-06T23:30:00-05:00"},
      {"Date: Tue, 1 Jul 2025 10:00:00 +0200\n", "2025-07-01T10:00:00+02:00"},
      {"Date: Tue, 1 Jul 2025 10:00:00 +0000\n", "2025-07-01T10:00:00+00:00"},
      {"Date: 1 Jul 2025 10:00:00 GMT\n", "2025-07-01T10:00:00+00:00"},
      {"Date: Sat, 1 Mar 2025 08:05:09 +0530\n", "2025-03-01T08:05:09+05:30"},
      {"Date: Tue, 1 Jul 2025 10:00:00 +0200\nDate: Wed, 2 Jul 2025 10:00:00 +0000\n", "2025-07-01T10:00:00+02:00"},
      {"", "2025-07-01T10:00:00.123+00:00"},
      {"Date: yesterday\n", "2025-07-01T10:00:00.123+00:00"},
      {"Date: Tue, 31 Feb 2025 10:00:00 +0000\n", "2025-07-01T10:00:00.123+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record(c.header + "Subject: x\n\nbody")["date"], c.expected) << c.header;
  }
  // Milliseconds are written only when they are not zero: with a clock on the full second the
  // fraction disappears.
  core::set_clock_for_tests([] { return std::int64_t{1751364000000}; });
  EXPECT_EQ(record("Subject: x\n\nbody")["date"], "2025-07-01T10:00:00+00:00");
}

TEST(MessageIds, NormalisedCappedAndDeduplicated) {
  using mail::conversation::message_ids;
  using V = std::vector<std::string>;
  // Duplicates keep the place of their first occurrence.
  EXPECT_EQ(message_ids("<a@x> <b@x> <a@x>"), (V{"<a@x>", "<b@x>"}));
  EXPECT_EQ(message_ids("a@x"), V{});
  // Dropped in turn: no @, a space, nothing inside, a quote and a backslash. One bad id does not
  // discard the good one after them.
  EXPECT_EQ(message_ids("<noat> <with space@x> <> <q\"@x> <back\\@x> <ok@x>"), V{"<ok@x>"});
  EXPECT_EQ(message_ids("junk before <a@x>trailing"), V{"<a@x>"});
  // An id still open at the end of the text is closed and kept.
  EXPECT_EQ(message_ids("<a@x> <open@end"), (V{"<a@x>", "<open@end>"}));
  EXPECT_EQ(message_ids("<<a@x>>"), V{"<a@x>"});
  // The limit counts what stands between the brackets: 997 letters and the @ make 998, and one
  // letter more drops the id. Nothing is required after the @.
  EXPECT_EQ(message_ids("<" + std::string(997, 'a') + "@>").size(), 1u);  // 998 bytes
  EXPECT_EQ(message_ids("<" + std::string(998, 'a') + "@>").size(), 0u);  // 999 bytes
  // Ids are limited to ASCII; an ä inside drops the whole id.
  EXPECT_EQ(message_ids("<\xc3\xa4@x>"), V{});

  std::string many;
  for (int i = 0; i < 200; ++i) many += "<id" + std::to_string(i) + "@x> ";
  auto ids = message_ids(many);
  // The cap keeps the first 128 of the 200, so the newest references at the end of a long thread
  // are the ones that go.
  ASSERT_EQ(ids.size(), 128u);
  EXPECT_EQ(ids.front(), "<id0@x>");
  EXPECT_EQ(ids.back(), "<id127@x>");

  json r = record("References: " + many + "\nMessage-ID: <m@x>\nIn-Reply-To: <p@x> <q@x>\n\nx");
  EXPECT_EQ(r["references"].size(), 128u);
  EXPECT_EQ(r["messageId"], "<m@x>");
  // In-Reply-To may name several ids, but the record holds one, the first.
  EXPECT_EQ(r["inReplyTo"], "<p@x>");
}

TEST(MessageRecord, NonMessagesAreRefusedAndEmptyInputIsAMessage) {
  // Refused are a line that is no header, binary bytes and a header with an empty name. The length
  // of 4 is needed because the second input begins with a null byte.
  for (std::string raw : {std::string("hello world\n"), std::string("\x00\x01\x02\xff", 4), std::string(": x\n\nbody")}) {
    auto r = mail::message_to_json(raw, "1:1", "INBOX", false, false, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Diese Nachricht konnte nicht gelesen werden.");
  }
  // Empty input gives a record whose fields are empty or null, not a refusal, so callers cannot
  // use an error to detect it.
  json empty = record("");
  EXPECT_EQ(empty["subject"], "");
  EXPECT_EQ(empty["body"], "");
  EXPECT_EQ(empty["from"], address("", ""));
  EXPECT_EQ(empty["attachments"], json::array());
  EXPECT_EQ(empty["bodyHtml"], nullptr);
  EXPECT_EQ(empty["messageId"], nullptr);
  core::crypto::init();
  EXPECT_EQ(empty["stableId"], core::crypto::sha256_hex(""));
  // The list hands in only the header block.
  json headers = record("From: a@example.org\r\nSubject: nur Kopf\r\n\r\n", false);
  EXPECT_EQ(headers["subject"], "nur Kopf");
  EXPECT_EQ(headers["body"], "");
}

TEST(MessageRecord, AttachmentLikePartsFollowDispositionAndName) {
  // A part is listed when its disposition is attachment, in any letter case, or when it has a
  // name. An unnamed inline image is neither. The filename of the disposition goes before the name
  // of the content type, so f.png wins over n.png. Of two disposition headers the first decides.
  struct Case {
    std::string headers;
    bool attachment;
    std::string filename;
  } cases[] = {
      {"Content-Type: image/png\nContent-Disposition: inline; filename=a.png\n", true, "a.png"},
      {"Content-Type: image/png\nContent-Disposition: inline\n", false, ""},
      {"Content-Type: image/png; name=n.png\n", true, "n.png"},
      {"Content-Type: image/png; name=n.png\nContent-Disposition: ATTACHMENT; filename=f.png\n", true, "f.png"},
      {"Content-Type: image/png\nContent-Disposition: inline\nContent-Disposition: attachment\n", false, ""},
      {"Content-Type: image/png\nContent-Disposition: attachment\nContent-Disposition: inline\n", true, "Anhang-1"},
  };
  for (const auto& c : cases) {
    const std::string raw = "Content-Type: multipart/mixed; boundary=b\n\n--b\n" + c.headers + "\nxyz\n--b--\n";
    json attachments = record(raw)["attachments"];
    // Must be an ASSERT: the check below indexes the first entry.
    ASSERT_EQ(attachments.size(), c.attachment ? 1u : 0u) << c.headers;
    if (c.attachment) {
      EXPECT_EQ(attachments[0]["filename"], c.filename) << c.headers;
    }
  }
}

// Records are built on several worker threads at once.
TEST(MessageRecord, ThreadsBuildRecordsAtTheSameTime) {
  const std::string raw = fixture("attachments.eml");
  const json expected = record(raw);
  std::vector<json> results(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the vector is not resized while they run, so the
  // references stay valid and no lock is needed. The slots are read only after the joins.
  for (auto& result : results) {
    threads.emplace_back([&raw, &result] {
      for (int i = 0; i < 20; ++i) result = record(raw);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

// Every cut and every damaged byte still gives a record or the sentence, under the sanitizers.
TEST(MessageRecord, DamagedMessagesNeverCrash) {
  // Each fixture cut at 30 places and with bytes damaged at 30 places in three ways.
  std::vector<std::string> inputs;
  for (const char* name : {"alternative.eml", "attachments.eml", "related.eml", "charsets.eml", "groups.eml",
                           "html_only.eml", "blank_html.eml"}) {
    const std::string source = fixture(name);
    // The added 1 keeps the step above zero, so the loops end even for an empty file, and limits
    // them to 30 places: 900 bytes give a step of 31 and places 0 to 899.
    const std::size_t step = source.size() / 30 + 1;
    for (std::size_t cut = 0; cut < source.size(); cut += step) inputs.push_back(source.substr(0, cut));
    for (std::size_t at = 0; at < source.size(); at += step) {
      // The masks flip the lowest bit, the top bit, which turns ASCII into a non-ASCII byte, and
      // all bits. None is zero, so the byte is different each time.
      for (unsigned char mask : {0x01, 0x80, 0xff}) {
        std::string flipped = source;
        flipped[at] = static_cast<char>(static_cast<unsigned char>(flipped[at]) ^ mask);
        inputs.push_back(std::move(flipped));
      }
    }
  }
  // Hostile shapes, whole and cut in half.
  std::string deep = "Subject: tief\n";
  // Each multipart is opened inside the one before and none is closed, which nests 3,000 levels
  // deep.
  for (int i = 0; i < 3000; ++i) deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  deep += "Content-Type: text/html\n\n<p>unten</p>\n";
  std::string attached = "Subject: verpackt\n";
  for (int i = 0; i < 1000; ++i) attached += "Content-Type: message/rfc822\n\n";
  attached += "Subject: innen\n\nText\n";
  std::string html = "Content-Type: text/html\n\n";
  // The b is still open when its div closes, so the list of elements to reopen grows with each
  // round.
  for (int i = 0; i < 4000; ++i) html += "<div><b id=" + std::to_string(i) + "></div>";
  html += "Text";
  // The last entry gives its length of 54 because the text contains null bytes; without it the
  // string would end inside the subject.
  const std::string hostile[] = {
      deep,
      attached,
      html,
      "Subject: " + std::string(1 << 18, 'x') + "\n\nlanger Kopf",
      "Content-Type: multipart/mixed\n\n--b\nContent-Type: text/plain\n\nohne Grenze\n",
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nnie beendet",
      "Content-Type: multipart/alternative; boundary=\"\"\n\n--\n\n----\n",
      "Content-Type: text/plain; charset=\"\xff\xfe\"\nContent-Transfer-Encoding: x-weird\n\n\xff\x00\xfe",
      "Content-Type: \xff/\xfe; name=\"\xc3\"\nContent-Disposition: \xff; filename*=bogus''%ZZ%\n\nx",
      "From: \"unterminated <a@b\nTo: <<<@>>>, ;;; ,\nCc: g: h: i@j;;\nDate: Mon, 99 Foo 2025 99:99:99 +9999\n\nx",
      "Content-Type: multipart/related; boundary=r; start=\"\"\n\n--r--\n",
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Transfer-Encoding: base64\n"
      "Content-Disposition: attachment\n\n" + std::string(20000, '=') + "\n--b--\n",
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n"
      "Content-Disposition: attachment\n\nbroken inner\n--b--\n",
      "Content-Type: text/plain; charset=utf-7\n\n+AGEAYgBj-+2D3eAA-+",
      std::string("Subject: nul\0bytes\nContent-Type: text/html\n\n<p>a\0b</p>", 54),
  };
  for (const auto& source : hostile) {
    inputs.push_back(source);
    // Half of a shape ends inside a header, a boundary or the nesting, which the whole one does
    // not reach.
    inputs.push_back(source.substr(0, source.size() / 2));
  }
  for (const auto& input : inputs) {
    for (bool full : {false, true}) {
      auto r = mail::message_to_json(input, "1:2", "INBOX", false, true, full);
      // A refusal is an accepted outcome, but only with the one fixed sentence.
      if (!r) {
        EXPECT_EQ(r.error(), "Diese Nachricht konnte nicht gelesen werden.");
        continue;
      }
      // A damaged byte that reached the record as invalid UTF-8 would make dump throw.
      EXPECT_NO_THROW((void)r->get().dump());
      EXPECT_TRUE(r->get()["from"].is_object());
    }
  }
}

}  // namespace
