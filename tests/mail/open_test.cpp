/*
 * Opens messages against a scripted IMAP server and checks the results, the error sentences and,
 * where they matter, the exact commands sent. The script answers one command after another, so its
 * entries must stand in the order of the steps: size, then pieces of the body, with the folder
 * selected first when a named operation is run. A get then asks for the flags, while an attachment
 * request takes one decoded part from the message it has read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mail/executor.hpp"
#include "mail/open.hpp"
#include "support/scripted_imap.hpp"

namespace {

using qv_test::Exchange;
using qv_test::ScriptedImap;

// Gives only the untagged line; the refusal cases add a second value such as "NO gone". With
// another uid than the one asked for, the answer counts as none for that message.
Exchange size_answer(const std::string& size, std::uint32_t uid = 9) {
  return {"* 1 FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " + size + ")\r\n"};
}

// The number in angle brackets repeats the offset that was asked for, and the one in braces is the
// byte count of the literal, which has to match the bytes exactly.
Exchange piece_answer(std::uint64_t origin, const std::string& bytes) {
  return {"* 1 FETCH (UID 9 BODY[]<" + std::to_string(origin) + "> {" + std::to_string(bytes.size()) + "}\r\n" + bytes +
          ")\r\n"};
}

// A message of exactly `size` bytes: a header, then a body of a repeating pattern.
std::string message_of(std::size_t size) {
  std::string m = "From: Alice <alice@example.test>\r\nSubject: Gross\r\n\r\n";
  while (m.size() < size) m += "0123456789abcdefghijklmnopqrstuvwxyz\r\n";
  // The loop overshoots by up to one line and this cuts back. Sizes below the header length, such
  // as 25, give only the start of the header.
  m.resize(size);
  return m;
}

TEST(MailOpen, ReadsInPiecesOfAtMostOneMillionBytes) {
  // The pattern repeats every 38 bytes, which does not divide 1,000,000, so pieces joined in the
  // wrong order would not compare equal.
  const std::string message = message_of(2'500'000);
  ScriptedImap imap({size_answer("2500000"), piece_answer(0, message.substr(0, 1'000'000)),
                     piece_answer(1'000'000, message.substr(1'000'000, 1'000'000)),
                     piece_answer(2'000'000, message.substr(2'000'000)), piece_answer(2'500'000, "")});
  auto raw = mail::open_message(imap.session(), 9);
  ASSERT_TRUE(raw) << raw.error();
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 2.5 MB.
  EXPECT_TRUE(*raw == message);
  EXPECT_EQ(imap.commands(), (std::vector<std::string>{
                                 "UID FETCH 9 (UID RFC822.SIZE)",
                                 "UID FETCH 9 (UID BODY.PEEK[]<0.1000000>)",
                                 "UID FETCH 9 (UID BODY.PEEK[]<1000000.1000000>)",
                                 "UID FETCH 9 (UID BODY.PEEK[]<2000000.500000>)",
                                 "UID FETCH 9 (UID BODY.PEEK[]<2500000.1000000>)",  // nothing beyond the size
                             }));
}

TEST(MailOpen, AnnouncedSizeTooSmallIsReadOn) {
  const std::string message = message_of(25);
  // The announced 10 bytes come first, then a request for up to 1,000,000 more brings the other
  // 15. That is less than was asked for, so reading ends there without a further command.
  ScriptedImap imap({size_answer("10"), piece_answer(0, message.substr(0, 10)), piece_answer(10, message.substr(10))});
  auto raw = mail::open_message(imap.session(), 9);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(*raw, message);
  EXPECT_EQ(imap.commands().back(), "UID FETCH 9 (UID BODY.PEEK[]<10.1000000>)");
}

TEST(MailOpen, FailuresInTheOrderOfTheSteps) {
  // The number of commands shows at which step the opening stopped. The size limit is checked
  // before any piece is fetched: 100,000,001 stops after one command, 100,000,000 goes on to the
  // second. Within the announced size a piece must have exactly the length asked for, so 4 bytes
  // are an error both for 10 and for 3.
  struct Case {
    const char* label;
    std::vector<Exchange> server;
    const char* sentence;
    std::size_t commands;
  };
  const Case cases[] = {
      {"size refused", {{"", "NO gone"}}, "Nachricht konnte nicht geladen werden.", 1},
      {"no size for the uid", {size_answer("10", 8)}, "Diese Nachricht ist nicht mehr vorhanden.", 1},
      {"no answer at all", {{""}}, "Diese Nachricht ist nicht mehr vorhanden.", 1},
      {"above 100 MB",
       {size_answer("100000001")},
       "Diese Nachricht ist größer als 100 MB. Quiravelle kann Nachrichten bis 100 MB öffnen.",
       1},
      {"100 MB exactly is fetched", {size_answer("100000000"), {"", "NO later"}},
       "Nachricht konnte nicht geladen werden.", 2},
      {"piece without data", {size_answer("10"), {"* 1 FETCH (UID 9 FLAGS ())\r\n"}},
       "Die Nachricht ist nicht mehr vorhanden.", 2},
      {"short piece", {size_answer("10"), piece_answer(0, "0123")},
       "Der Mailserver hat die Nachricht unvollständig geliefert. Bitte erneut öffnen.", 2},
      {"long piece", {size_answer("3"), piece_answer(0, "0123")},
       "Der Mailserver hat die Nachricht unvollständig geliefert. Bitte erneut öffnen.", 2},
  };
  for (const auto& c : cases) {
    ScriptedImap imap(c.server);
    auto raw = mail::open_message(imap.session(), 9);
    ASSERT_FALSE(raw) << c.label;
    EXPECT_EQ(raw.error(), c.sentence) << c.label;
    EXPECT_EQ(imap.commands().size(), c.commands) << c.label;
  }
}

// Takes the payload as JSON text, so tests can also send values of the wrong type; text that is
// not JSON throws in parse.
core::Result<core::json::Value> operation(ScriptedImap& imap, const char* name, const char* payload) {
  return mail::mail_list::list_with_lookup(name, imap.session(), core::json::Value(nlohmann::json::parse(payload)), {},
                                           mail::mail_list::empty_lookup());
}

// Answers the folder selection. Message ids are "<validity>:<uid>", so 7:9 fits this folder and
// 6:9 is out of date.
const char* kSelected = "* OK [UIDVALIDITY 7] v\r\n";

TEST(MailOpen, GetKeepsTheReadStateAndNeverSetsSeen) {
  const std::string message = "From: Alice <alice@example.test>\r\nSubject: Hallo\r\n\r\nText\r\n";
  // The script runs in the order select, size, body, the empty piece that ends the body, flags.
  ScriptedImap imap({{kSelected}, size_answer(std::to_string(message.size())), piece_answer(0, message),
                     piece_answer(message.size(), ""), {"* 1 FETCH (UID 9 FLAGS (\\Flagged))\r\n"}});
  auto record = operation(imap, "get", R"({"folder":"INBOX","id":"+7:9"})");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->get()["id"], "+7:9");  // handed back as sent
  EXPECT_EQ(record->get()["subject"], "Hallo");
  // The flags answer holds only \Flagged: starred, but still unread after the opening.
  EXPECT_FALSE(record->get()["read"].get<bool>());
  EXPECT_TRUE(record->get()["starred"].get<bool>());
  EXPECT_TRUE(record->get().contains("stableId"));
  for (const auto& sent : imap.commands()) {
    // A fetch of BODY[] sets \Seen on the server, while BODY.PEEK[] does not and does not match
    // this search.
    EXPECT_EQ(sent.find("BODY["), std::string::npos) << sent;
    EXPECT_EQ(sent.find("STORE"), std::string::npos) << sent;
  }
  EXPECT_EQ(imap.commands().back(), "UID FETCH 9 FLAGS");
}

TEST(MailOpen, GetOfAnEmptyMessageAndAVanishedFlagsAnswer) {
  // A size of 0 still leads to one request for a piece; its empty answer ends the reading.
  ScriptedImap empty({{kSelected}, size_answer("0"), piece_answer(0, ""), {"* 1 FETCH (UID 9 FLAGS (\\Seen))\r\n"}});
  auto record = operation(empty, "get", R"({"folder":"INBOX","id":"7:9"})");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->get()["subject"], "");
  EXPECT_EQ(record->get()["body"], "");
  EXPECT_EQ(record->get()["attachments"], nlohmann::json::array());
  EXPECT_TRUE(record->get()["read"].get<bool>());

  // The body was read, but the message is gone when the flags are asked for, so the whole get
  // fails and no record without a known read state is returned.
  ScriptedImap vanished({{kSelected}, size_answer("0"), piece_answer(0, ""), {""}});
  auto gone = operation(vanished, "get", R"({"folder":"INBOX","id":"7:9"})");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Die Nachricht ist nicht mehr vorhanden.");

  ScriptedImap refused({{kSelected}, size_answer("0"), piece_answer(0, ""), {"", "NO flags"}});
  auto failed = operation(refused, "get", R"({"folder":"INBOX","id":"7:9"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Nachrichtenstatus konnte nicht gelesen werden.");

  // One answer is enough: the validity in the id differs from that of the folder, and the get
  // stops before it asks for the size.
  ScriptedImap changed({{kSelected}});
  auto stale = operation(changed, "get", R"({"folder":"INBOX","id":"6:9"})");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.");
}

// The first part is the body and takes no index. The second counts as attachment through its name
// alone and has index 0; the third is marked as one and has index 1.
const std::string kTwoAttachments =
    "From: Alice <alice@example.test>\r\n"
    "Subject: Anhang\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Siehe Anhang.\r\n"
    "--b\r\n"
    "Content-Type: application/octet-stream; name=\"daten.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC/w==\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Disposition: attachment; filename=\"notiz.txt\"\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Gr=FC=DFe\r\n"
    "--b--\r\n";

TEST(MailOpen, AttachmentContentAndIndexChecks) {
  // The index must be a whole number, not negative and not a string; otherwise it is refused as
  // invalid. Index 2 is well formed but one past the last attachment, which gives the other
  // sentence. For index 1, Gr=FC=DFe becomes the five Latin-1 bytes 47 72 FC DF 65, in base64
  // R3L832U=.
  struct Case {
    const char* index;
    const char* sentence;  // nullptr: the content
    const char* base64;
    const char* content_type;
  };
  const Case cases[] = {
      {"0", nullptr, "AAEC/w==", "application/octet-stream"},
      {"1", nullptr, "R3L832U=", "text/plain"},  // transfer encoding undone, no charset conversion
      {"2", "Der Anhang wurde nicht gefunden.", nullptr, nullptr},
      {"1.0", "Ungültiger Anhang.", nullptr, nullptr},
      {"-1", "Ungültiger Anhang.", nullptr, nullptr},
      {"\"0\"", "Ungültiger Anhang.", nullptr, nullptr},
      {"null", "Ungültiger Anhang.", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ScriptedImap imap({{kSelected}, size_answer(std::to_string(kTwoAttachments.size())), piece_answer(0, kTwoAttachments),
                       piece_answer(kTwoAttachments.size(), "")});
    // The index goes in without quotes, so the case decides its JSON type: 0 is a number and "0"
    // with its own quotes a string.
    std::string payload = std::string(R"({"folder":"INBOX","id":"7:9","index":)") + c.index + "}";
    auto answer = operation(imap, "attachment", payload.c_str());
    if (c.sentence) {
      ASSERT_FALSE(answer) << c.index;
      EXPECT_EQ(answer.error(), c.sentence) << c.index;
    } else {
      ASSERT_TRUE(answer) << c.index << ": " << answer.error();
      // The whole object is compared, so a further member in the answer would fail too.
      EXPECT_EQ(answer->get(), nlohmann::json({{"base64", c.base64}, {"contentType", c.content_type}})) << c.index;
    }
  }
}

}  // namespace
