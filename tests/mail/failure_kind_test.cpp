// What the new-mail monitor does with a failed fetch or start follows the failure's kind, never
// its wording; and the fetch gives its failures their kinds where it makes them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mail/executor.hpp"
#include "mail/incoming.hpp"
#include "support/scripted_imap.hpp"

namespace {

using incoming::Next;
using qv_test::Exchange;
using qv_test::ScriptedImap;

constexpr const char* kGone = "Die Nachricht ist nicht mehr vorhanden.";
// Differs from kGone in its first word only. A get answers with this one when the server reports
// no size, and with kGone when a later step finds the message missing, so the two must not be
// merged.
constexpr const char* kNoSize = "Diese Nachricht ist nicht mehr vorhanden.";
constexpr const char* kTooLarge =
    "Diese Nachricht ist größer als 100 MB. Quiravelle kann Nachrichten bis 100 MB öffnen.";
constexpr const char* kUnreachable = "Der IMAP-Server ist nicht erreichbar.";
constexpr const char* kFolderChanged = "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.";
constexpr const char* kNoMemory = "Zum Öffnen dieser Nachricht ist nicht genügend Arbeitsspeicher verfügbar.";

TEST(MonitorDecision, FollowsTheKindNotTheWording) {
  struct Case {
    core::Kind kind;
    const char* sentence;
    Next fetch;
    Next start;
  };
  // One kind can lead to different steps. After a failed fetch, gone, refused and no_memory pass
  // the message over and the other kinds wait. After a failed start, only refused passes it over
  // and store_full passes it over to the index, while gone and no_memory are tried later.
  // Sentences come back under another kind to show that they have no influence.
  const Case cases[] = {
      {core::Kind::gone, kGone, Next::pass_over, Next::try_later},
      {core::Kind::refused, kTooLarge, Next::pass_over, Next::pass_over},
      {core::Kind::refused, norvash::kServiceTooLarge, Next::pass_over, Next::pass_over},
      {core::Kind::store_full, norvash::kJobLimit, Next::try_later, Next::pass_over_to_the_index},
      // A folder state that changed is tried later; a mail the memory cannot hold is passed over.
      {core::Kind::stale, kFolderChanged, Next::try_later, Next::try_later},
      {core::Kind::no_memory, kNoMemory, Next::pass_over, Next::try_later},
      // Other words, the same kinds.
      {core::Kind::gone, "Weg.", Next::pass_over, Next::try_later},
      {core::Kind::refused, "", Next::pass_over, Next::pass_over},
      {core::Kind::store_full, "Voll.", Next::try_later, Next::pass_over_to_the_index},
      {core::Kind::stale, "Anders.", Next::try_later, Next::try_later},
      {core::Kind::no_memory, "Kein Platz.", Next::pass_over, Next::try_later},
      // The sentences once listed, without their kinds, are tried again later.
      {core::Kind::other, kGone, Next::try_later, Next::try_later},
      {core::Kind::other, kNoSize, Next::try_later, Next::try_later},
      {core::Kind::other, kTooLarge, Next::try_later, Next::try_later},
      {core::Kind::other, norvash::kServiceTooLarge, Next::try_later, Next::try_later},
      {core::Kind::other, norvash::kJobLimit, Next::try_later, Next::try_later},
      {core::Kind::newer_stored, norvash::kBadMailRef, Next::try_later, Next::try_later},
      {core::Kind::other, kUnreachable, Next::try_later, Next::try_later},
  };
  for (const auto& c : cases) {
    // Both decisions are asked about the same failure, so each row fixes the pair of answers for
    // one kind.
    const core::Failure failure{c.kind, c.sentence};
    EXPECT_EQ(incoming::after_fetch_failure(failure), c.fetch) << static_cast<int>(c.kind) << " " << c.sentence;
    EXPECT_EQ(incoming::after_start_failure(failure), c.start) << static_cast<int>(c.kind) << " " << c.sentence;
  }
}

// The size is text so that a case can pass either a literal or the computed length of a message.
Exchange size_answer(const std::string& size) { return {"* 1 FETCH (UID 9 RFC822.SIZE " + size + ")\r\n"}; }

// The origin repeats the offset at which the piece starts, and the braces hold its exact byte
// length. Empty bytes give a literal of length 0, the answer for a piece that begins at the end of
// the message.
Exchange piece_answer(std::uint64_t origin, const std::string& bytes) {
  return {"* 1 FETCH (UID 9 BODY[]<" + std::to_string(origin) + "> {" + std::to_string(bytes.size()) + "}\r\n" + bytes +
          ")\r\n"};
}

// "get" as the monitor runs it: each failure with its kind, beside the sentence every other
// caller still gets.
TEST(FetchKind, EachFailureOfAGetHasItsKind) {
  const Exchange selected = {"* OK [UIDVALIDITY 7] v\r\n"};
  // Its length serves twice in the table below: as the reported size and as the origin of the
  // empty piece that follows the full one.
  const std::string message = "From: Alice <alice@example.test>\r\nSubject: Hallo\r\n\r\nText\r\n";
  struct Case {
    const char* label;
    std::vector<Exchange> server;
    const char* id;
    core::Kind kind;
    const char* sentence;
  };
  // Each script stops where the get is expected to fail. A size of 100000001 is one byte over the
  // limit, so no piece is requested. In "flags of nothing" the text arrives whole, but the flags
  // request then finds no message, and that still counts as gone. In "short piece" 4 of 10 bytes
  // arrive, which has the kind other. The last case has validity 6 against 7 and fails right after
  // the selection.
  const Case cases[] = {
      {"no size for the uid", {selected, {""}}, "7:9", core::Kind::gone, kNoSize},
      {"above 100 MB", {selected, size_answer("100000001")}, "7:9", core::Kind::refused, kTooLarge},
      {"piece without data", {selected, size_answer("10"), {"* 1 FETCH (UID 9 FLAGS ())\r\n"}}, "7:9",
       core::Kind::gone, kGone},
      {"flags of nothing",
       {selected, size_answer(std::to_string(message.size())), piece_answer(0, message),
        piece_answer(message.size(), ""), {""}},
       "7:9", core::Kind::gone, kGone},
      {"size refused", {selected, {"", "NO gone"}}, "7:9", core::Kind::other,
       "Nachricht konnte nicht geladen werden."},
      {"short piece", {selected, size_answer("10"), piece_answer(0, "0123")}, "7:9", core::Kind::other,
       "Der Mailserver hat die Nachricht unvollständig geliefert. Bitte erneut öffnen."},
      {"another folder state", {selected}, "6:9", core::Kind::stale,
       "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste."},
  };
  for (const auto& c : cases) {
    const core::json::Value payload(nlohmann::json{{"folder", "INBOX"}, {"id", c.id}});
    // Each of the two calls needs its own scripted server, because the first one uses up its
    // answers.
    ScriptedImap with_kind(c.server);
    auto fetched = mail::mail_list::list_with_kind(mail::MailOp::get, with_kind.session(), payload, {},
                                                   mail::mail_list::empty_lookup());
    ASSERT_FALSE(fetched) << c.label;
    // Kind and sentence are compared together, so the right sentence under a wrong kind fails too.
    EXPECT_EQ(fetched.error(), (core::Failure{c.kind, c.sentence})) << c.label;

    ScriptedImap plain(c.server);
    auto answered =
        mail::mail_list::list_with_lookup("get", plain.session(), payload, {}, mail::mail_list::empty_lookup());
    // The call by operation name must fail with the same sentence in a plain result, which does
    // not ask for a kind.
    EXPECT_EQ(answered, core::Result<core::json::Value>(core::fail(c.sentence))) << c.label;
  }
}

}  // namespace
