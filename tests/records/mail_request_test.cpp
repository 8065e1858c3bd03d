/*
 * Checks mail requests in both directions: typed requests become JSON values, and folder and id
 * are read back out of a JSON payload. The writer cases compare dumped text, in which object keys
 * stand in ascending order. The reader cases run from text through the parse and the conversion to
 * a value, then ask for each member singly and for the whole get request. The folder and id
 * constants serve both tables and the one round trip that joins the two directions.
 */
#include "records/mail_request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

namespace json = core::json;
using namespace mail_records;

// Non-ASCII and quotes in every text member: the value keeps the UTF-8 bytes, the text escapes
// only the quotes.
const std::string kFolder = "Entw\xC3\xBC" "rfe \"alt\"";
// What kFolder must look like as JSON, outer quotes included, so it can be pasted into an expected
// object as it is. The ü is typed as a character here and spelled as bytes in kFolder, so the two
// match only while the source is compiled as UTF-8. kIdText pairs with kId in the same way.
const std::string kFolderText = R"("Entwürfe \"alt\"")";
const std::string kId = "1700000000:42\"\xC3\xA4";
const std::string kIdText = R"("1700000000:42\"ä")";

// With its default settings, dump throws on invalid UTF-8, so a damaged byte in a member would
// fail the test rather than slip through.
std::string text_of(const json::Value& value) { return value.get().dump(); }

TEST(MailRequest, WritersGiveTheMembersTheCallersSent) {
  SendRequest reply{.to = "orga@example.test",
                    .subject = "Zusage: Caf\xC3\xA9 \"Rund\"",
                    .body = "Zusage von Max \xC3\x96.",
                    .attachments = {{"Antwort.ics", "text/calendar; method=REPLY; charset=utf-8", "QUJD"}},
                    .idempotency_key = "0f8fad5b-d9cb-469f-a165-70867728950e",
                    .store_sent_copy = true};
  // Differs from reply only in what can be empty. All six members are still written: attachments
  // as [], the key as null, storeSentCopy as false.
  SendRequest bare = reply;
  bare.attachments.clear();
  bare.idempotency_key.reset();
  bare.store_sent_copy = false;
  struct Case {
    const char* name;
    json::Value value;
    std::string text;
  };
  // The two get forms differ in what absence means. GetRequest holds plain strings, so an unset
  // member is written as ""; PassedGetRequest holds optionals, so an unset member is written as
  // null and stays distinguishable from an empty text.
  const Case cases[] = {
      {"get", to_value(GetRequest{kFolder, kId}), R"({"folder":)" + kFolderText + R"(,"id":)" + kIdText + "}"},
      {"get, empty texts", to_value(GetRequest{}), R"({"folder":"","id":""})"},
      {"passed get", to_value(PassedGetRequest{kFolder, kId}),
       R"({"folder":)" + kFolderText + R"(,"id":)" + kIdText + "}"},
      {"passed get, no folder", to_value(PassedGetRequest{std::nullopt, "7:1"}), R"({"folder":null,"id":"7:1"})"},
      {"passed get, nothing", to_value(PassedGetRequest{}), R"({"folder":null,"id":null})"},
      {"folders", to_value(FoldersRequest{}), "{}"},
      {"send",
       to_value(reply),
       R"({"attachments":[{"base64":"QUJD","contentType":"text/calendar; method=REPLY; charset=utf-8",)"
       R"("name":"Antwort.ics"}],"body":"Zusage von Max Ö.","idempotencyKey":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("storeSentCopy":true,"subject":"Zusage: Café \"Rund\"","to":"orga@example.test"})"},
      {"send, no key, no copy, no attachments", to_value(bare),
       R"({"attachments":[],"body":"Zusage von Max Ö.","idempotencyKey":null,"storeSentCopy":false,)"
       R"("subject":"Zusage: Café \"Rund\"","to":"orga@example.test"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.name;

  // The get reference reads back what it wrote.
  EXPECT_EQ(read_get(to_value(GetRequest{kFolder, kId})), (GetRequest{kFolder, kId}));
}

// The mail floor answers "Das Feld <name> fehlt." for the member read_get names; only a JSON
// string counts, and a repeated key is decided by the parse before any reader sees the value.
TEST(MailRequest, TheReferenceReaderTakesOnlyText) {
  struct Case {
    const char* text;
    std::optional<std::string> folder;  // nullopt: read_folder gives nothing
    std::optional<std::string> id;
  };
  // Strings are taken exactly as sent: "" counts as present, the blanks in "  INBOX " stay, and
  // "Folder" is not "folder". Of a repeated key the last one counts, even when it is unusable: "A"
  // then "B" gives "B", "A" then 7 gives nothing. Payloads that are not objects simply have
  // neither member.
  const Case cases[] = {
      {R"({"folder":"INBOX","id":"7:1"})", "INBOX", "7:1"},
      {R"({"folder":"","id":""})", "", ""},
      {R"({"folder":"  INBOX ","id":" 7:1"})", "  INBOX ", " 7:1"},
      {R"({"folder":"Entwürfe \"alt\"","id":"1700000000:42\"ä"})", kFolder, kId},
      {R"({"id":"7:1"})", std::nullopt, "7:1"},
      {R"({"folder":null,"id":"7:1"})", std::nullopt, "7:1"},
      {R"({"folder":7,"id":"7:1"})", std::nullopt, "7:1"},
      {R"({"folder":true,"id":"7:1"})", std::nullopt, "7:1"},
      {R"({"folder":["INBOX"],"id":"7:1"})", std::nullopt, "7:1"},
      {R"({"folder":{"path":"INBOX"},"id":"7:1"})", std::nullopt, "7:1"},
      {R"({"folder":"INBOX"})", "INBOX", std::nullopt},
      {R"({"folder":"INBOX","id":null})", "INBOX", std::nullopt},
      {R"({"folder":"INBOX","id":71})", "INBOX", std::nullopt},
      {R"({"folder":"INBOX","id":["7:1"]})", "INBOX", std::nullopt},
      {R"({"folder":5,"id":5})", std::nullopt, std::nullopt},
      {R"({"Folder":"INBOX","ID":"7:1"})", std::nullopt, std::nullopt},
      {R"({"folder":"A","folder":"B","id":"7:1"})", "B", "7:1"},
      {R"({"folder":"A","folder":7,"id":"7:1"})", std::nullopt, "7:1"},
      {R"({"folder":7,"folder":"A","id":"7:1","id":null})", "A", std::nullopt},
      {"{}", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {R"(["INBOX","7:1"])", std::nullopt, std::nullopt},
      {R"("INBOX")", std::nullopt, std::nullopt},
      {"7", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto node = json::parse(c.text);
    ASSERT_TRUE(node) << c.text;
    // The conversion is where repeated keys collapse into one, so this step has to stay between
    // the parse and the readers for the repeated-key cases to mean anything.
    const json::Value payload = json::to_value(*node);
    EXPECT_EQ(read_folder(payload), c.folder) << c.text;
    EXPECT_EQ(read_id(payload), c.id) << c.text;
    const auto request = read_get(payload);
    // Folder is checked before id. With {"folder":5,"id":5} both are unusable, yet the error names
    // only "folder"; "id" is reported only once the folder is good.
    if (!c.folder) {
      ASSERT_FALSE(request) << c.text;
      EXPECT_EQ(request.error(), "folder") << c.text;
    } else if (!c.id) {
      ASSERT_FALSE(request) << c.text;
      EXPECT_EQ(request.error(), "id") << c.text;
    } else {
      EXPECT_EQ(request, (GetRequest{*c.folder, *c.id})) << c.text;
    }
  }
}

}  // namespace
