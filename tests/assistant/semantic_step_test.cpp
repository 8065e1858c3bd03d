// The piece cutter, the sentences that end a task for good, and the search operations' checks
// that come before any exchange with the service.
#include "assistant/semantic_step.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "assistant/semantic_search.hpp"
#include "assistant/semantic_service.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "core/text.hpp"
#include "mail/executor.hpp"
#include "mail/message.hpp"
#include "mail/open.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/scripted_imap.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using semantic_service::Piece;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Counts UTF-16 code units: a code point above 0xFFFF takes a surrogate pair and counts 2, any
// other counts 1. "a" and "ä" are one unit each, the smiley two, however many bytes they have in
// UTF-8. next_code_point moves pos forward, and its result is used unchecked, so the text has to
// be well-formed UTF-8.
std::size_t units(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = core::next_code_point(text, pos);
    count += *c > 0xFFFF ? 2 : 1;
  }
  return count;
}

// The prefix uses up part of the 4,000 units. "Betreff: Hallo\n" has 15, so 3,985 letters fit and
// the first piece ends at 3,984. The next starts at 3,785, which repeats the last 200 units. With
// smileys, "Betreff: Hi\n" leaves 3,988 units or 1,994 characters, and the same 200 units of
// overlap are only 100 characters: 1,894 to 1,993.
TEST(SemanticPieces, CutsAsTheOverlapRuleSays) {
  const std::string smiley = "\U0001F600";
  struct Case {
    const char* label;
    std::string subject;
    std::string unit;  // the one character the body repeats
    std::size_t chars;
    // First and last character of each expected piece, both inclusive and counted in code points,
    // not in bytes or units. An empty list means that only the general rules after the exact
    // comparison are checked for the case.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
  };
  const Case cases[] = {
      {"ascii", "Hallo", "a", 10'000, {{0, 3'984}, {3'785, 7'769}, {7'570, 9'999}}},
      {"outside the BMP", "Hi", smiley, 3'000, {{0, 1'993}, {1'894, 2'999}}},
      {"one piece", "Hallo", "a", 3'985, {{0, 3'984}}},
      {"beyond the cut", "x", "a", 100'000, {}},
  };
  for (const Case& c : cases) {
    const std::string body = repeat(c.unit, c.chars);
    const std::vector<Piece> got = semantic_service::pieces(c.subject, body);
    const std::string prefix = "Betreff: " + c.subject + "\n";
    if (!c.ranges.empty()) {
      // An assertion rather than an expectation, because the loop below indexes both lists by the
      // same i.
      ASSERT_EQ(got.size(), c.ranges.size()) << c.label;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, c.ranges[i].first) << c.label << " " << i;
        EXPECT_EQ(got[i].last, c.ranges[i].second) << c.label << " " << i;
        // Both ends are inclusive, hence the + 1. Each piece carries the full prefix again, not
        // only the first one.
        EXPECT_EQ(got[i].text, prefix + repeat(c.unit, got[i].last - got[i].first + 1)) << c.label << " " << i;
      }
    }
    // The general rules hold for every case: no piece is over 4,000 units, prefix included, and a
    // piece starts at the latest right after the end of the one before, so that no character
    // between them is lost.
    for (const Piece& piece : got) EXPECT_LE(units(piece.text), 4'000u) << c.label;
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i].first, got[i - 1].last + 1) << c.label;
    EXPECT_EQ(got.front().first, 0u) << c.label;
    // A body is covered up to 80,000 characters. For the case of 100,000 the last piece therefore
    // ends at 79,999, while for the shorter bodies it ends at their own last character.
    EXPECT_EQ(got.back().last, std::min<std::size_t>(c.chars, 80'000) - 1) << c.label;
  }
}

// An empty body still gives one piece, so a mail with nothing but a subject has a text to embed,
// and an empty subject keeps the prefix line. The long subject is cut to 250 characters; as "ä"
// has two bytes in UTF-8, a cut at 250 bytes would give only 125 of them.
TEST(SemanticPieces, PrefixAlone) {
  const std::string long_subject = repeat("ä", 300);
  const struct {
    std::string subject, body, text;
  } cases[] = {
      {"Hallo", "", "Betreff: Hallo\n"},
      {"", "", "Betreff: \n"},
      {"", "Text", "Betreff: \nText"},
      {long_subject, "", "Betreff: " + repeat("ä", 250) + "\n"},
  };
  for (const auto& c : cases) {
    const std::vector<Piece> got = semantic_service::pieces(c.subject, c.body);
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_EQ(got[0].text, c.text);
  }
}

TEST(SemanticPieces, Forty) {
  // 75,860 characters of two units each: 1,994 in the first piece, 1,894 more in each next.
  const std::vector<Piece> got = semantic_service::pieces("x", repeat("\U0001F600", 1'994 + 39 * 1'894));
  EXPECT_EQ(got.size(), 40u);
}

// The body is longer than the 80,000 characters the pieces cover, yet all of it goes into the
// hash. A change near its end therefore changes the hash even where the pieces stay the same.
TEST(SemanticPieces, TheHashCoversTheWholeBody) {
  const std::string body = repeat("b", 100'000);
  EXPECT_EQ(semantic_service::content_hash("S", body), core::crypto::sha256_hex("S\n" + body));
}

// Each lasting part occurs in a sentence of its true source, which gives it a lasting kind.
TEST(SemanticLasting, EachPartComesFromItsSource) {
  // Collected in the order of kLastingParts, since the loop at the end pairs the two lists by
  // position. A new part needs its source pushed at the same place.
  std::vector<core::Failure> sources;
  {
    // One byte more than 100 MB, which is enough for the refusal by size. The other script answers
    // with no FETCH line at all, which is how a message that is gone shows itself.
    qv_test::ScriptedImap large({{"* 1 FETCH (UID 9 RFC822.SIZE 100000001)\r\n"}});
    qv_test::ScriptedImap none({{""}});
    auto too_large = mail::open_message_with_kind(large.session(), 9);
    auto missing = mail::open_message_with_kind(none.session(), 9);
    ASSERT_FALSE(too_large);
    ASSERT_FALSE(missing);
    // The number before the colon in an id is the folder's UIDVALIDITY. The id says 5 and the
    // folder now says 6, so the UID after the colon can no longer be relied on to mean the same
    // message.
    auto changed = mail::ensure_folder_unchanged_with_kind("5:1", 6);
    ASSERT_FALSE(changed);
    // Pushed in the order of the parts, which differs from the order in which the failures were
    // made.
    sources.push_back(missing.error());
    sources.push_back(changed.error());
    sources.push_back(too_large.error());
  }
  {
    // 13 bytes with the line end. The same number stands in the script as the size, as the length
    // of the literal and as the offset of the empty second read, so a change to this text has to
    // change all three.
    const std::string raw = "kein Header\r\n";
    qv_test::ScriptedImap unreadable({{"* OK [UIDVALIDITY 7] v\r\n"},
                                      {"* 1 FETCH (UID 2 RFC822.SIZE 13)\r\n"},
                                      {"* 1 FETCH (UID 2 BODY[]<0> {13}\r\n" + raw + ")\r\n"},
                                      {"* 1 FETCH (UID 2 BODY[]<13> \"\")\r\n"},
                                      {"* 1 FETCH (UID 2 FLAGS ())\r\n"}});
    // The id fits the script, UIDVALIDITY 7 and UID 2, so the folder check passes and the failure
    // comes from the mail's own content, which has no header.
    auto opened = mail::mail_list::list_with_kind(mail::MailOp::get, unreadable.session(),
                                                  core::json::Value(json{{"folder", "INBOX"}, {"id", "7:2"}}), {},
                                                  mail::mail_list::empty_lookup());
    ASSERT_FALSE(opened);
    sources.push_back(opened.error());
  }
  // The step's own, with the kind index_message gives it.
  sources.push_back({core::Kind::stale, semantic_service::kMailChanged});
  // Has to stop the test when the counts differ, because kLastingParts is indexed up to the number
  // of sources.
  ASSERT_EQ(sources.size(), semantic_service::kLastingParts.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_NE(sources[i].sentence.find(semantic_service::kLastingParts[i]), std::string::npos) << sources[i];
    EXPECT_TRUE(semantic_service::lasting(sources[i])) << sources[i];
  }
  EXPECT_EQ(semantic_service::kLastingSentences[0], semantic::kIndexFull);
  EXPECT_EQ(semantic_service::kLastingSentences[1], semantic::kNoMailKeys);

  // Every other failure passes.
  for (const char* passing : {"Mailzugriff ist beschäftigt.", "KI-Funktionen sind ausgeschaltet.",
                              "Die Kontokonfiguration hat sich geändert.", semantic::kSpaceChanged})
    EXPECT_FALSE(semantic_service::lasting(passing)) << passing;
}

// The same sentence appears with a lasting and with a passing kind, and the answer changes with
// the kind alone. Even an empty sentence is lasting as refused, while the full wording of a
// lasting failure is not when its kind is other. Rewording a sentence therefore cannot change
// whether a task is tried again.
TEST(SemanticLasting, FollowsTheKindNotTheWording) {
  constexpr const char* kGone = "Die Nachricht ist nicht mehr vorhanden.";
  constexpr const char* kFolderChanged = "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.";
  constexpr const char* kTooLarge =
      "Diese Nachricht ist größer als 100 MB. Quiravelle kann Nachrichten bis 100 MB öffnen.";
  constexpr const char* kNoMemory = "Zum Öffnen dieser Nachricht ist nicht genügend Arbeitsspeicher verfügbar.";
  struct Case {
    core::Kind kind;
    const char* sentence;
    bool lasting;
  };
  const Case cases[] = {
      {core::Kind::gone, kGone, true},
      {core::Kind::stale, kFolderChanged, true},
      {core::Kind::refused, kTooLarge, true},
      {core::Kind::stale, semantic_service::kMailChanged, true},
      {core::Kind::refused, semantic::kNoMailKeys, true},
      {core::Kind::store_full, semantic::kIndexFull, true},
      // Other words, the same kinds.
      {core::Kind::gone, "Weg.", true},
      {core::Kind::stale, "Anders.", true},
      {core::Kind::refused, "", true},
      {core::Kind::store_full, "Voll.", true},
      // The lasting sentences with another kind are tried again.
      {core::Kind::other, kGone, false},
      {core::Kind::other, kFolderChanged, false},
      {core::Kind::no_memory, kTooLarge, false},
      {core::Kind::other, semantic_service::kMailChanged, false},
      {core::Kind::wrong_key, semantic::kNoMailKeys, false},
      {core::Kind::newer_stored, semantic::kIndexFull, false},
      // A mail the memory cannot hold now, and the passing failures in any wording.
      {core::Kind::no_memory, kNoMemory, false},
      {core::Kind::other, semantic_service::kMailBusy, false},
      {core::Kind::wrong_key, "Der Passwortspeicher ist beschädigt.", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(semantic_service::lasting(core::Failure{c.kind, c.sentence}), c.lasting)
        << static_cast<int>(c.kind) << " " << c.sentence;
}

// The account, the piece number and the content hash are set in the document but do not appear in
// the JSON. The score is a float widened to double, so 0.9f is written as 0.8999999761581421. The
// members are in alphabetical order because nlohmann's json keeps objects sorted by key.
TEST(SemanticHits, SixMembersAndNoInfiniteScore) {
  semantic::Hit hit;
  hit.document = {"", 3, "mailbox-x", "stable", "hash", "Betreff", "INBOX", "7:1"};
  hit.score = 0.9f;
  semantic::Hit odd = hit;
  odd.score = std::numeric_limits<float>::infinity();
  semantic::Hit nan = hit;
  nan.score = std::numeric_limits<float>::quiet_NaN();
  const json got = core_api::semantic_hits_to_json({hit, odd, nan}).get();
  EXPECT_EQ(got[0].dump(),
            R"({"folder":"INBOX","id":"7:1","messageId":"stable","score":0.8999999761581421,"subject":"Betreff","summary":""})");
  // Checks the value itself, not its text: nlohmann writes a non-finite number as null too, but
  // is_null() would be false for it.
  EXPECT_TRUE(got[1]["score"].is_null());
  EXPECT_TRUE(got[2]["score"].is_null());
}

// An unlocked vault with the account and the knowledge settings; no exchange is made.
class SearchChecks : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  // The account goes in twice, as the current one and in the map under the key made from its
  // address. The data must be complete before unlock, which takes it over by move.
  void SetUp() override {
    vault::Data data;
    data.account = qv_test::sample_account();
    data.accounts[core_state::mailbox_key(data.account->email)] = *data.account;
    data.norvash = qv_test::norvash_settings();
    unlock(std::move(data));
  }
  core::Result<core::json::Value> run(const std::string& operation, const json& payload) {
    return core_api::semantic_command(state, operation, core::json::Value(payload));
  }
  // Runs an operation that has to fail and returns its sentence. If it succeeds, the expectation
  // fails and an empty string comes back, so error() is not read from a success. The payload is
  // cut to 200 characters in the message because some tests send thousands.
  std::string err(const std::string& operation, const json& payload) {
    auto answer = run(operation, payload);
    EXPECT_FALSE(answer) << operation << " " << payload.dump().substr(0, 200);
    return answer ? std::string() : answer.error();
  }
  // The counterpart of err. A failure is reported and gives a null json instead of reading a value
  // that is not there.
  json ok(const std::string& operation, const json& payload) {
    auto answer = run(operation, payload);
    EXPECT_TRUE(answer) << operation << ": " << answer.error();
    return answer ? answer->get() : json();
  }
  // The guard ends with the function, so the vault is free again when the next command runs.
  void ai_off() {
    auto guard = state.vault.lock();
    (**guard)->data.ai_disabled = true;
  }
};

// Names of operations are compared exactly, so "Search" is unknown. The folder is checked before
// the ids: with a folder of 1 or none at all the answer names the folder, whatever the ids hold. A
// single id that is not a string makes the whole list invalid.
TEST_F(SearchChecks, OperationsAndPayloads) {
  EXPECT_EQ(err("Search", {{"query", "x"}}), "Unbekannte Suchaktion.");
  EXPECT_EQ(err("", json::object()), "Unbekannte Suchaktion.");
  // Wrong kinds of payload and members.
  for (const json& payload : {json(nullptr), json(3), json("query"), json::array({"query"}), json::object(),
                              json{{"query", 5}}, json{{"query", nullptr}}, json{{"query", json::array()}}})
    EXPECT_EQ(err("search", payload), "Ungültiges Feld: query") << payload.dump();
  for (const json& payload : {json(nullptr), json{{"ids", json::array({"1:1"})}}, json{{"folder", 1}, {"ids", json::array()}}})
    EXPECT_EQ(err("enqueue", payload), "Ungültiges Feld: folder") << payload.dump();
  for (const json& payload : {json{{"folder", "INBOX"}}, json{{"folder", "INBOX"}, {"ids", "1:1"}},
                              json{{"folder", "INBOX"}, {"ids", json::array({1})}}})
    EXPECT_EQ(err("enqueue", payload), "Ungültiges Feld: ids") << payload.dump();
}

// Two limits apply at once. 3,800 characters pass, here three spaces and 3,797 letters, and 3,801
// do not. The smileys stay far below that count but reach the limit of 4,000 units: 2,000 of them
// pass, although they are 8,000 bytes long.
TEST_F(SearchChecks, QueryLimits) {
  const char* sentence = core_api::kBadQuery;
  EXPECT_EQ(err("search", {{"query", ""}}), sentence);
  EXPECT_EQ(err("search", {{"query", "   \n\t "}}), sentence);
  EXPECT_EQ(err("search", {{"query", std::string(3'801, 'a')}}), sentence);
  // 2,001 characters outside the BMP are 4,002 units, more than the embedding client takes.
  EXPECT_EQ(err("search", {{"query", repeat("\U0001F600", 2'001)}}), sentence);
  // Within the limits, a search of an empty index never reaches the service.
  EXPECT_EQ(err("search", {{"query", "   " + std::string(3'797, 'a')}}), core_api::kNothingIndexed);
  EXPECT_EQ(err("search", {{"query", repeat("\U0001F600", 2'000)}}), core_api::kNothingIndexed);
}

TEST_F(SearchChecks, SelectionLimits) {
  const std::string sentence = core_api::kBadSelection;
  // Makes n distinct ids of exactly the given length: the index and a colon, then filled up with
  // 7s. With 8 bytes, index 0 gives "0:777777" and index 100 gives "100:7777".
  auto ids = [](std::size_t n, std::size_t bytes) {
    json out = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      std::string id = std::to_string(i) + ":";
      id.resize(bytes, '7');
      out.push_back(id);
    }
    return out;
  };
  EXPECT_EQ(err("enqueue", {{"folder", "INBOX"}, {"ids", json::array()}}), sentence);
  EXPECT_EQ(err("enqueue", {{"folder", "INBOX"}, {"ids", ids(101, 8)}}), sentence);
  EXPECT_EQ(err("enqueue", {{"folder", "INBOX"}, {"ids", ids(1, 101)}}), sentence);
  EXPECT_EQ(err("enqueue", {{"folder", std::string(2'001, 'f')}, {"ids", ids(1, 8)}}), sentence);
  // None of the four refused selections left a task behind, not even for the part of the list that
  // was within the limits.
  EXPECT_TRUE(held().embedding_pending.empty());

  // Every limit is met exactly in one request: 2,000 characters of folder, 100 ids, 100 bytes in
  // each. A new task holds the account's address and an empty stable_id.
  const json status = ok("enqueue", {{"folder", std::string(2'000, 'f')}, {"ids", ids(100, 100)}});
  EXPECT_EQ(status["pending"], 100);
  EXPECT_EQ(from_file().embedding_pending.size(), 100u);
  EXPECT_EQ(from_file().embedding_pending[0].email, "max@example.de");
  EXPECT_EQ(from_file().embedding_pending[0].stable_id, "");

  // The gate comes before the limits, the members before the gate.
  ai_off();
  EXPECT_EQ(err("enqueue", {{"folder", "INBOX"}, {"ids", ids(101, 8)}}), "KI-Funktionen sind ausgeschaltet.");
  EXPECT_EQ(err("enqueue", {{"folder", "INBOX"}}), "Ungültiges Feld: ids");
  EXPECT_EQ(err("search", json::object()), "Ungültiges Feld: query");
}

TEST_F(SearchChecks, APoisonedSemanticLock) {
  // The guard is a temporary and goes at the end of this statement, so the commands below meet a
  // lock that is poisoned but free. The search needs what it protects and fails; enqueue still
  // works and its status shows no error.
  state.semantic.lock()->poison();
  EXPECT_EQ(err("search", {{"query", "Rechnung"}}), "Suchindex ist beschäftigt.");
  const json status = ok("enqueue", {{"folder", "INBOX"}, {"ids", json::array({"1:1"})}});
  EXPECT_EQ(status["pending"], 1);
  EXPECT_TRUE(status["error"].is_null());
}

TEST_F(SearchChecks, TheStatusView) {
  json status = ok("status", json::object());
  EXPECT_EQ(status.dump(),
            R"({"dimensions":1024,"enabled":true,"error":null,"failed":0,"indexed":0,"model":"Qwen/Qwen3-Embedding-0.6B","pending":0})");

  // Counted by the address byte for byte.
  {
    auto guard = state.vault.lock();
    vault::Data& data = (**guard)->data;
    using semantic_service::Task;
    // Only the entries spelled exactly as the account's address count, so one of the two pending
    // tasks and one of the two failures show up in the view.
    data.embedding_pending = {Task{"max@example.de", "INBOX", "1:1", ""}, Task{"MAX@example.de", "INBOX", "1:2", ""}};
    data.embedding_failures = {{Task{"Max@example.de", "INBOX", "1:3", ""}, "weg"},
                               {Task{"max@example.de", "INBOX", "1:4", ""}, "weg"}};
  }
  {
    // The lock is released at the end of the block. Held any longer, it would hide the error from
    // the status read next, as the block further down shows.
    auto held = state.semantic.lock();
    semantic_service::runtime(**held).last_error = "Fehler";
  }
  status = ok("status", json::object());
  EXPECT_EQ(status["pending"], 1);
  EXPECT_EQ(status["failed"], 1);
  EXPECT_EQ(status["error"], "Fehler");
  {
    // A running step holds the lock: the view does not wait and shows no error.
    auto held = state.semantic.lock();
    EXPECT_TRUE(ok("status", json::object())["error"].is_null());
  }

  // With AI off: three members, whatever the index file holds.
  qv_test::write_file(semantic_service::index_path(dir.path()), "kein Index");
  EXPECT_FALSE(run("status", json::object()));
  ai_off();
  EXPECT_EQ(ok("status", json::object()).dump(), R"({"enabled":false,"indexed":0,"pending":0})");
}

}  // namespace
