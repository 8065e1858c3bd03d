/*
 * Checks how a mail request is validated and in which order its refusals come. The id and field
 * helpers are called directly; whole operations go through run, which passes the operation name
 * and a JSON payload to list_with_lookup on a scripted IMAP session. For refusals, expect_refusals
 * compares the sentence and the full list of commands sent, so a check that moves to the other
 * side of the folder selection fails even when its wording stays the same. Each case gets a
 * scripted server of its own, and no state passes between cases.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <vector>

#include "mail/executor.hpp"
#include "support/scripted_imap.hpp"

namespace {

using qv_test::Exchange;
using qv_test::ScriptedImap;

constexpr const char* kBadId = "Ungültige Nachrichten-ID.";
constexpr const char* kChanged = "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.";

// The text must be valid JSON, since a parse error throws and would end the test before its first
// check.
core::json::Value json(const char* text) { return core::json::Value(nlohmann::json::parse(text)); }

TEST(MailExecutor, MessageIdsAgainstTheFolderState) {
  struct Case {
    const char* id;
    std::uint32_t uid;  // 0: fails
    const char* sentence;
  };
  // The part before the colon is compared with the current validity as a number, so "+7" and "007"
  // both match 7. Anything else there, even nothing or letters, counts as a changed folder and not
  // as a bad id. The UID must be 1 to 4294967295, the largest 32-bit value; one more is refused,
  // not wrapped. An id without a colon is bad as a whole.
  const Case cases[] = {
      {"7:12", 12, nullptr},
      {"+7:+12", 12, nullptr},
      {"007:012", 12, nullptr},
      {"7:4294967295", 4294967295u, nullptr},
      {"7:0", 0, kBadId},
      {"7:", 0, kBadId},
      {"7:12:1", 0, kBadId},
      {"7:-1", 0, kBadId},
      {"7:+", 0, kBadId},
      {"7:4294967296", 0, kBadId},
      {"7: 12", 0, kBadId},
      {"712", 0, kBadId},
      {"", 0, kBadId},
      {"8:12", 0, kChanged},
      {":12", 0, kChanged},
      {"x:12", 0, kChanged},
      {"-7:12", 0, kChanged},
      {"99999999999:12", 0, kChanged},
      {"8:0", 0, kChanged},  // the validity is checked first
  };
  for (const auto& c : cases) {
    auto uid = mail::ensure_folder_unchanged(c.id, 7);
    if (c.sentence) {
      ASSERT_FALSE(uid) << c.id;
      EXPECT_EQ(uid.error(), c.sentence) << c.id;
    } else {
      ASSERT_TRUE(uid) << c.id << ": " << uid.error();
      EXPECT_EQ(*uid, c.uid) << c.id;
    }
  }
}

TEST(MailExecutor, IdArraysKeepOrderAndDuplicatesAndStopAtTheFirstBadElement) {
  auto twice = mail::parse_ids(json(R"(["7:4","7:9","7:4"])"), 7);
  ASSERT_TRUE(twice);
  // One UID per element, so callers can match results to the ids they passed in by position.
  EXPECT_EQ(*twice, (std::vector<std::uint32_t>{4, 9, 4}));

  struct Case {
    const char* ids;
    const char* sentence;
  };
  // The first bad element alone decides the sentence: "8:3" before "7:x" reports a changed folder,
  // the reverse order a bad id. An element that is not text counts as a bad id.
  const Case cases[] = {
      {R"(["7:3", 5, "7:4"])", kBadId},
      {R"(["7:3", null])", kBadId},
      {R"(["8:3", "7:x"])", kChanged},
      {R"(["7:x", "8:3"])", kBadId},
  };
  for (const auto& c : cases) {
    auto uids = mail::parse_ids(json(c.ids), 7);
    ASSERT_FALSE(uids) << c.ids;
    EXPECT_EQ(uids.error(), c.sentence) << c.ids;
  }
}

TEST(MailExecutor, RequiredTextFields) {
  EXPECT_EQ(mail::required_string_field(json(R"({"folder":""})"), "folder").value(), "");
  EXPECT_EQ(mail::required_string_field(json(R"({"folder":"  INBOX "})"), "folder").value(), "  INBOX ");
  // A missing field, a field of another type and a payload that is no object all give the same
  // sentence. Empty text and surrounding spaces pass unchanged, as the two checks above show.
  for (const char* payload : {R"({"folder":7})", R"({"folder":null})", R"({})", R"(null)", R"(["folder"])",
                              R"("folder")"}) {
    auto field = mail::required_string_field(json(payload), "folder");
    ASSERT_FALSE(field) << payload;
    EXPECT_EQ(field.error(), "Das Feld folder fehlt.") << payload;
  }
}

mail::AccountConfig account() {
  mail::AccountConfig a;
  a.email = "alice@example.test";
  return a;
}

// The server is passed by reference so that the caller can read the commands it received after the
// operation has returned.
core::Result<core::json::Value> run(ScriptedImap& imap, const char* operation, const char* payload) {
  return mail::mail_list::list_with_lookup(operation, imap.session(), json(payload), account(),
                                           mail::mail_list::empty_lookup());
}

// One operation refused: its sentence and exactly the commands sent before it.
struct RefusalCase {
  const char* operation;
  const char* payload;
  std::vector<Exchange> server;
  const char* sentence;
  std::vector<std::string> sent;
};

// An empty list in sent is a check too: it demands that the request was refused before any command
// went out.
void expect_refusals(std::span<const RefusalCase> cases) {
  for (const auto& c : cases) {
    ScriptedImap imap(c.server);
    auto answer = run(imap, c.operation, c.payload);
    ASSERT_FALSE(answer) << c.operation << " " << c.payload;
    EXPECT_EQ(answer.error(), c.sentence) << c.operation << " " << c.payload;
    EXPECT_EQ(imap.commands(), c.sent) << c.operation << " " << c.payload;
  }
}

TEST(MailExecutor, FieldChecksAndSelectionComeBeforeTheOperationName) {
  const std::string selected = "* OK [UIDVALIDITY 7] v\r\n";
  // An unknown name such as "draft" is reported only once the folder field is present and the
  // folder is selected. The thread and contacts operations check their extra field before sending
  // anything. An empty folder name is still text, so it reaches the server as SELECT "" and the
  // server's refusal decides.
  const RefusalCase cases[] = {
      {"draft", "{}", {}, "Das Feld folder fehlt.", {}},
      {"draft", R"({"folder":"INBOX"})", {{selected}}, "Unbekannte Mailaktion.", {"SELECT \"INBOX\""}},
      {"Get", R"({"folder":"Nirgends"})", {{"", "NO no such mailbox"}}, "Der Mailordner konnte nicht geöffnet werden.",
       {"SELECT \"Nirgends\""}},
      {"get", R"({"folder":"INBOX","id":"7:1"})", {{"* 3 EXISTS\r\n"}}, "Der Server liefert keine gültige Ordnerkennung.",
       {"SELECT \"INBOX\""}},
      {"thread", R"({"folder":"INBOX"})", {}, "Das Feld id fehlt.", {}},
      {"contacts", R"({"folder":"INBOX"})", {}, "Das Feld query fehlt.", {}},
      {"list", R"({"folder":5})", {}, "Das Feld folder fehlt.", {}},
      {"flags", R"({"folder":""})", {{"", "NO empty"}}, "Der Mailordner konnte nicht geöffnet werden.", {"SELECT \"\""}},
  };
  expect_refusals(cases);
}

// The reference is read in two steps with the selection between them: a folder that is no text
// is refused before anything is sent, an id only after the folder was opened.
TEST(MailExecutor, TheMessageIdIsReadAfterTheSelection) {
  const std::string selected = "* OK [UIDVALIDITY 7] v\r\n";
  const std::vector<std::string> select_inbox = {"SELECT \"INBOX\""};
  // When both folder and id are wrong, the folder wins: with "id":7 and a refused SELECT the
  // sentence is about the folder. The number 71 counts as a missing field, the text "71" as a bad
  // id. The last row differs because thread checks its id before any command is sent.
  const RefusalCase cases[] = {
      {"get", R"({"id":"7:1"})", {}, "Das Feld folder fehlt.", {}},
      {"get", R"({"folder":null,"id":"7:1"})", {}, "Das Feld folder fehlt.", {}},
      {"get", R"({"folder":["INBOX"],"id":"7:1"})", {}, "Das Feld folder fehlt.", {}},
      {"get", R"({"folder":7})", {}, "Das Feld folder fehlt.", {}},
      {"get", R"({"folder":"INBOX"})", {{selected}}, "Das Feld id fehlt.", select_inbox},
      {"get", R"({"folder":"INBOX","id":null})", {{selected}}, "Das Feld id fehlt.", select_inbox},
      {"get", R"({"folder":"INBOX","id":71})", {{selected}}, "Das Feld id fehlt.", select_inbox},
      {"get", R"({"folder":"INBOX","id":"71"})", {{selected}}, kBadId, select_inbox},
      {"get", R"({"folder":"INBOX","id":"6:1"})", {{selected}}, kChanged, select_inbox},
      {"get", R"({"folder":"INBOX","id":7})", {{"", "NO no such mailbox"}},
       "Der Mailordner konnte nicht geöffnet werden.", select_inbox},
      {"get", R"({"folder":"INBOX"})", {{"* 3 EXISTS\r\n"}}, "Der Server liefert keine gültige Ordnerkennung.",
       select_inbox},
      {"attachment", R"({"folder":"INBOX","id":[],"index":0})", {{selected}}, "Das Feld id fehlt.", select_inbox},
      {"thread", R"({"folder":"INBOX","id":null})", {}, "Das Feld id fehlt.", {}},
  };
  expect_refusals(cases);
}

TEST(MailExecutor, BadgeDaysCountOnlyAsNonNegativeIntegers) {
  struct Case {
    const char* payload;
    bool examines;  // a badge above 0 examines INBOX
  };
  const Case cases[] = {
      {R"({"badgeDays":-3})", false}, {R"({"badgeDays":2.5})", false}, {R"({"badgeDays":"7"})", false},
      {R"({"badgeDays":null})", false}, {R"({})", false},           {R"(null)", false},
      {R"({"badgeDays":7})", true},
  };
  for (const auto& c : cases) {
    // Answers to LIST, STATUS and EXAMINE, in that order. When no badge is asked for, the third
    // stays unused. Refusing EXAMINE also shows that a failed badge count does not fail the folder
    // list.
    ScriptedImap imap({{"* LIST () \"/\" INBOX\r\n"},
                       {"* STATUS INBOX (UNSEEN 2)\r\n"},
                       {"", "NO not today"}});
    auto answer = run(imap, "folders", c.payload);
    ASSERT_TRUE(answer) << c.payload << ": " << answer.error();
    auto sent = imap.commands();
    ASSERT_GE(sent.size(), 2u) << c.payload;
    EXPECT_EQ(sent.size() == 3 && sent[2] == "EXAMINE \"INBOX\"", c.examines) << c.payload;
    // False only when a count was wanted and could not be had; a payload without a usable
    // badgeDays counts as known. Values such as 2.5 or "7" are neither rounded nor converted.
    EXPECT_EQ(answer->get()[0]["badgeKnown"], !c.examines) << c.payload;
  }
}

}  // namespace
