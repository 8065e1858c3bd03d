// Contact search: the query check, the folders it scans, ranking, and the search on a scripted
// server with its budgets and its fallback for servers without UTF-8 search.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mail/contacts.hpp"
#include "support/scripted_imap.hpp"

namespace {

using nlohmann::json;
using qv_test::Exchange;
using qv_test::ScriptedImap;
namespace contacts = mail::contacts;

// The `search` helper passes this as the account's address, so it also appears quoted in the
// expected search commands.
constexpr const char* kOwn = "alice@example.test";
constexpr const char* kBadQuery = "Bitte zwischen 2 und 100 Zeichen für die Kontaktsuche eingeben.";
// Follows the UID set in a fetch command, hence the leading space. PEEK keeps the server from
// marking messages as seen. 16384 is the default byte limit; a test that sets `header_bytes` has
// to spell out its own items.
constexpr const char* kItems = " (UID BODY.PEEK[HEADER.FIELDS (FROM REPLY-TO TO CC DATE)]<0.16384>)";

// An exchange holds the untagged lines first and then the tagged completion, so a failure is
// written as an empty string followed by NO or BAD.
const Exchange kExamined{"* OK [UIDVALIDITY 7] v\r\n", "OK [READ-ONLY] done"};

// Attributes are given without their parentheses, and the delimiter is fixed to "/"; other
// delimiters are covered in the SearchableFolders test.
Exchange listed(const std::vector<std::pair<std::string, std::string>>& folders) {
  std::string untagged;
  for (const auto& [attributes, name] : folders) untagged += "* LIST (" + attributes + ") \"/\" \"" + name + "\"\r\n";
  return {untagged};
}

// An empty string gives a bare SEARCH line, which means no hits.
Exchange found(const std::string& uids) { return {"* SEARCH" + (uids.empty() ? "" : " " + uids) + "\r\n"}; }

// Each header line in `lines` brings its own CRLF; the one added at the end is the empty line that
// closes the block. An empty `date` drops the Date header altogether.
std::string block(const std::string& lines, const std::string& date = "Mon, 06 Jan 2025 10:00:00 +0000") {
  return (date.empty() ? "" : "Date: " + date + "\r\n") + lines + "\r\n";
}

// Writes each block as an IMAP literal, whose length in braces must be the exact byte count or the
// client loses its place in the stream. Records keep the order given, and sequence numbers run
// from 1 whatever the UIDs are.
Exchange fetched(const std::vector<std::pair<std::uint32_t, std::string>>& records) {
  std::string untagged;
  std::uint32_t n = 1;
  for (const auto& [uid, header] : records) {
    untagged += "* " + std::to_string(n++) + " FETCH (UID " + std::to_string(uid) +
                " BODY[HEADER.FIELDS (FROM REPLY-TO TO CC DATE)]<0> {" + std::to_string(header.size()) + "}\r\n" +
                header + ")\r\n";
  }
  return {untagged};
}

struct Run {
  core::Result<core::json::Value> answer;
  std::vector<std::string> sent;
};

// Plays one search against the scripted exchanges. The commands are read after the search has
// ended and kept in the result, since the scripted server goes away with this function.
Run search(const std::vector<Exchange>& server, const std::string& query, const contacts::Limits& limits = {}) {
  ScriptedImap imap(server);
  Run run{contacts::search(imap.session(), kOwn, query, limits), {}};
  run.sent = imap.commands();
  return run;
}

std::vector<std::string> addresses(const json& answer) {
  std::vector<std::string> list;
  for (const auto& c : answer["contacts"]) list.push_back(c["address"].get<std::string>());
  return list;
}

TEST(Contacts, QueryCheck) {
  // Stands at the upper limit: 100 characters pass, 101 do not, and spaces around the 100 are not
  // counted.
  const std::string hundred(100, 'x');
  struct Case {
    std::string query;
    bool accepted;
  };
  // Length is counted in characters after trimming: "äö" is four bytes but two characters and
  // passes, while " ä " shrinks to one and fails. Control characters are refused even at the ends,
  // so "ab" with a trailing line feed fails where "ab" with a trailing U+3000 passes.
  const Case cases[] = {
      {"a", false},
      {"ab", true},
      {"  ab \u3000", true},
      {"\tab", false},
      {"ab\n", false},
      {"a\u0085b", false},
      {"ab\x7f", false},
      {"äö", true},
      {" ä ", false},
      {hundred, true},
      {hundred + "x", false},
      {" " + hundred + " ", true},
      {"", false},
  };
  for (const auto& c : cases) {
    auto checked = contacts::validate_query(c.query);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.query;
    if (!checked) {
      EXPECT_EQ(checked.error(), kBadQuery);
    }
  }
  // Lowercasing reaches beyond ASCII, and trimming removes Unicode spaces such as U+2003.
  EXPECT_EQ(contacts::search_text("  ÄrGer\u2003"), "ärger");
}

TEST(Contacts, QuoteAndCriteria) {
  // Quote and backslash each get a backslash in front; without it they would end or alter the
  // quoted string in the command.
  EXPECT_EQ(contacts::imap_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Non-ASCII text stays as UTF-8 inside the quotes.
  EXPECT_EQ(contacts::imap_quote("jö"), "\"jö\"");
  // In a sent folder only the recipients matter, so the own address does not appear in the
  // criteria.
  EXPECT_EQ(contacts::criteria(true, "\"q\"", "\"o\""), "UNDELETED OR TO \"q\" CC \"q\"");
  // IMAP's OR takes exactly two keys, so more alternatives have to be nested. A message qualifies
  // by its sender, by its Reply-To, or, when the account itself sent it, by a recipient.
  EXPECT_EQ(contacts::criteria(false, "\"q\"", "\"o\""),
            "UNDELETED OR FROM \"q\" (OR HEADER Reply-To \"q\" (FROM \"o\" (OR TO \"q\" CC \"q\")))");
}

TEST(Contacts, SearchableFolders) {
  struct Case {
    std::vector<std::string> attributes;
    std::optional<std::string> delimiter;
    std::string name;
    std::optional<contacts::SearchableFolder> expected;
  };
  using F = contacts::SearchableFolder;
  // The number is the scan order: inbox 0, sent 1, archive 2, others 3; the flag marks sent
  // folders, and an empty result means the folder is skipped. An excluded parent excludes its
  // children, as in "Spam/Alt". With "." as delimiter "Projekte/Trash" is one plain name and stays
  // searchable. Names are recognised in any case, in UTF-8 and in IMAP's modified UTF-7.
  const Case cases[] = {
      {{"\\HasNoChildren"}, "/", "INBOX", F{"INBOX", 0, false}},
      {{}, ".", "inbox", F{"inbox", 0, false}},
      {{"\\Sent"}, "/", "Postausgang", F{"Postausgang", 1, true}},
      {{}, "/", "Sent Items", F{"Sent Items", 1, true}},
      {{}, "/", "Kunden/Gesendete Elemente", F{"Kunden/Gesendete Elemente", 1, true}},
      {{}, "/", "INBOX/Sent", F{"INBOX/Sent", 1, true}},  // the leaf decides here
      {{"\\Archive"}, "/", "Ablage", F{"Ablage", 2, false}},
      {{}, "/", "Projekte", F{"Projekte", 3, false}},
      {{}, std::nullopt, "Projekte/Trash", std::nullopt},  // no delimiter given: "/"
      {{}, ".", "Projekte/Trash", F{"Projekte/Trash", 3, false}},
      {{"\\NoSelect"}, "/", "Ebene", std::nullopt},
      {{"\\Junk"}, "/", "Werbung", std::nullopt},
      {{}, "/", "Deleted Messages", std::nullopt},
      {{}, "/", "Deleted Messages/Alt", std::nullopt},
      {{}, "/", "Spam/Alt", std::nullopt},
      {{}, "/", "DeletedItems", std::nullopt},
      {{}, "/", "Junk E-Mail", std::nullopt},
      {{}, "/", "Entw&APw-rfe", std::nullopt},
      {{}, "/", "GEL&APY-SCHTE ELEMENTE", std::nullopt},
      {{}, "/", "Gelöschte Elemente", std::nullopt},
      {{}, "/", "Papierkorb", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contacts::searchable_folder({c.attributes, c.delimiter, c.name}), c.expected) << c.name;
  }
}

TEST(Contacts, Ranking) {
  // Every key is built for the query "be"; `miss` is false when the address or a word of the name
  // begins with it.
  const auto key = [](const char* name, const char* address, std::uint64_t count, std::int64_t last) {
    return contacts::rank_key(contacts::Contact{name, address, count, last}, "be");
  };
  EXPECT_FALSE(key("", "Bernd@x.de", 1, 0).miss);
  EXPECT_FALSE(key("Max\u00a0Beispiel", "m@x.de", 1, 0).miss);  // second word, split at White_Space
  // "be" sits inside "Robert", so this is a miss however many messages there are.
  EXPECT_TRUE(key("Robert", "robert@x.de", 9, 0).miss);
  EXPECT_EQ(key("", "Bernd@X.de", 1, 0).address, "bernd@x.de");

  // Each neighbouring pair is decided by a different rule: "berta" leads with 2 messages, "ben"
  // follows with the later date 9, "bea" and "bert" tie and go by address, and "robert" comes last
  // as a miss despite 9 messages.
  std::vector<contacts::RankKey> keys = {key("Robert", "robert@x.de", 9, 5), key("", "bert@x.de", 1, 5),
                                         key("", "bea@x.de", 1, 5),          key("", "ben@x.de", 1, 9),
                                         key("", "berta@x.de", 2, 1)};
  std::sort(keys.begin(), keys.end(), contacts::rank_less);
  std::vector<std::string> order;
  for (const auto& k : keys) order.push_back(k.address);
  EXPECT_EQ(order, (std::vector<std::string>{"berta@x.de", "ben@x.de", "bea@x.de", "bert@x.de", "robert@x.de"}));
}

// Counting, the best name, messages sent by the account, and the own address in any case.
TEST(Contacts, GathersAndRanks) {
  // Berta counts 2: once for UID 3, although she is in To and Cc, and once for UID 9. Max, Bea and
  // Bernd have one each; Max leads them because his message has a usable date, while the missing
  // and the unreadable date rank equal and leave Bea and Bernd to address order. Robert also has 2
  // but is a miss for "be".
  const std::vector<Exchange> server = {
      listed({{"\\HasNoChildren", "INBOX"}, {"\\Sent", "Gesendet"}, {"\\Trash", "Papierkorb"}}),
      kExamined,
      found("1 2 3 4 5 6"),
      fetched({
          {6, block("From: Robert <robert@x.de>\r\n")},
          {5, block("From: Rob <robert@x.de>\r\nReply-To: robert@x.de\r\n", "Sun, 05 Jan 2025 10:00:00 +0000")},
          {4, block("From: Max Beispiel <max@x.de>\r\n")},
          // sent by the account, lying in the inbox: its recipients count, once each
          {3, block("From: ALICE@Example.Test\r\nTo: Berta <berta@x.de>, alice@example.test\r\nCc: berta@x.de\r\n")},
          {2, block("From: Bernd <bernd@x.de>\r\n", "")},
          {1, block("From: Bea <BEA@x.de>\r\n", "kein Datum")},
      }),
      kExamined,
      found("9"),
      fetched({{9, block("From: alice@example.test\r\nTo: B. <berta@x.de>\r\n",
                         "Tue, 07 Jan 2025 10:00:00 +0000")}}),
  };
  auto run = search(server, " BE ");
  ASSERT_TRUE(run.answer) << run.answer.error();
  const json& answer = run.answer->get();
  EXPECT_EQ(answer["partial"], false);
  EXPECT_EQ(answer["available"], true);
  // Six messages from the inbox and one from the sent folder.
  EXPECT_EQ(answer["scanned"], 7);
  EXPECT_EQ(addresses(answer),
            (std::vector<std::string>{"berta@x.de", "max@x.de", "BEA@x.de", "bernd@x.de", "robert@x.de"}));
  // The name of the latest message wins; the later one here is shorter.
  EXPECT_EQ(answer["contacts"][0]["name"], "B.");
  // UID 6 is a day newer than UID 5, so "Robert" wins over "Rob".
  EXPECT_EQ(answer["contacts"][4]["name"], "Robert");

  const std::string inbox = "UID SEARCH " + contacts::criteria(false, "\"be\"", "\"alice@example.test\"");
  const std::string sent = "UID SEARCH " + contacts::criteria(true, "\"be\"", "\"alice@example.test\"");
  // The exact list also proves what is not sent: no EXAMINE for the trash folder and no CHARSET
  // for an ASCII query. UIDs are fetched in descending order, newest first.
  EXPECT_EQ(run.sent, (std::vector<std::string>{"LIST \"\" \"*\"", "EXAMINE \"INBOX\"", inbox,
                                                "UID FETCH 6,5,4,3,2,1" + std::string(kItems),
                                                "EXAMINE \"Gesendet\"", sent, "UID FETCH 9" + std::string(kItems)}));
}

TEST(Contacts, MoreThanEightAreCutWithoutPartial) {
  std::vector<std::pair<std::uint32_t, std::string>> records;
  std::string uids;
  // Stopping at 1 matters with an unsigned counter: the loop ends when `uid` reaches 0, before it
  // could wrap around.
  for (std::uint32_t uid = 10; uid >= 1; --uid) {
    records.emplace_back(uid, block("From: kontakt" + std::to_string(uid) + "@x.de\r\n"));
    if (!uids.empty()) uids += ' ';
    uids += std::to_string(uid);
  }
  auto run = search({listed({{"", "INBOX"}}), kExamined, found(uids), fetched(records)}, "kontakt");
  ASSERT_TRUE(run.answer) << run.answer.error();
  // Ten contacts match and eight are returned. `partial` speaks of messages left unread, not of
  // contacts cut from the list, so it stays false.
  EXPECT_EQ(run.answer->get()["contacts"].size(), 8u);
  EXPECT_EQ(run.answer->get()["partial"], false);
}

// A server that refuses CHARSET UTF-8: every undeleted message of the folder is a candidate
// and the local filter decides.
TEST(Contacts, NonAsciiQueryFallsBackWhenTheCharsetIsRefused) {
  const std::vector<Exchange> server = {
      listed({{"", "INBOX"}}),
      kExamined,
      {"", "NO [BADCHARSET (US-ASCII)] no"},
      found("1 2 3"),
      fetched({{3, block("From: =?utf-8?q?J=C3=B6rg?= <joerg@x.de>\r\n")},
               {2, block("From: Anna <anna@x.de>\r\n")},
               {1, block("From: \"Jöran\" <J@x.de>\r\n")}}),
  };
  contacts::Limits limits;
  // The three hits just fit this limit, yet the answer is still marked partial.
  limits.fallback = 3;
  auto run = search(server, "JÖ", limits);
  ASSERT_TRUE(run.answer) << run.answer.error();
  const json& answer = run.answer->get();
  EXPECT_EQ(answer["partial"], true);
  EXPECT_EQ(answer["scanned"], 3);
  EXPECT_EQ(answer["contacts"], json::parse(R"([{"address":"J@x.de","name":"Jöran"},{"address":"joerg@x.de","name":"Jörg"}])"));
  // Indexes 0 and 1 are LIST and EXAMINE, so the refused search is 2 and its replacement 3.
  EXPECT_EQ(run.sent[2], "UID SEARCH CHARSET UTF-8 " + contacts::criteria(false, "\"jö\"", "\"alice@example.test\""));
  EXPECT_EQ(run.sent[3], "UID SEARCH UNDELETED");
}

TEST(Contacts, FolderFailures) {
  {  // nothing searchable
    // Having no folder to search is a normal answer with `available` false, not an error.
    auto run = search({listed({{"\\Trash", "Papierkorb"}, {"\\Noselect", "Ebene"}})}, "ab");
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get(), json::parse(R"({"available":false,"contacts":[],"partial":false,"scanned":0})"));
  }
  {  // the folder list fails
    auto run = search({{"", "NO"}}, "ab");
    EXPECT_EQ(run.answer.error(), "Die bisherigen Mails konnten nicht durchsucht werden.");
  }
  {  // no folder could be processed: examine fails, the ASCII search fails, both searches fail
    // The script gives folder A a single search reply: a failed ASCII search is not repeated with
    // the wider criteria, unlike the non-ASCII one below, which fails twice.
    auto run = search({listed({{"", "INBOX"}, {"", "A"}, {"", "B"}}), {"", "NO"}, kExamined, {"", "BAD"}, kExamined,
                       {"", "NO"}},
                      "ab");
    EXPECT_EQ(run.answer.error(), "Die Kontaktsuche ist derzeit nicht verfügbar.");
    auto utf8 = search({listed({{"", "INBOX"}}), kExamined, {"", "NO"}, {"", "NO"}}, "äb");
    EXPECT_EQ(utf8.answer.error(), "Die Kontaktsuche ist derzeit nicht verfügbar.");
  }
  {  // one failing folder only sets partial; a failed fetch still counts the folder
    // INBOX fails at EXAMINE, while A is opened and searched and only its fetch is refused. That
    // is enough for `available`, but nothing was scanned.
    auto run = search({listed({{"", "INBOX"}, {"", "A"}}), {"", "NO"}, kExamined, found("4"), {"", "NO"}}, "ab");
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get(), json::parse(R"({"available":true,"contacts":[],"partial":true,"scanned":0})"));
  }
}

TEST(Contacts, Budgets) {
  const auto from = [](const char* address) { return block(std::string("From: ") + address + "\r\n"); };
  {  // per folder: the newest UIDs
    contacts::Limits limits;
    // The hits arrive as "1 3 2", so they have to be sorted before the two highest UIDs are taken;
    // UID 1 is left out, which sets partial.
    limits.per_folder = 2;
    auto run = search({listed({{"", "INBOX"}}), kExamined, found("1 3 2"),
                       fetched({{3, from("ab3@x.de")}, {2, from("ab2@x.de")}})},
                      "ab", limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], true);
    EXPECT_EQ(run.sent[3], "UID FETCH 3,2" + std::string(kItems));
  }
  {  // the total is spent per batch, fetched or not; the folder after it is never opened
    contacts::Limits limits;
    // INBOX's batch of two is refused but still uses 2 of the 3. One message is left for folder A,
    // which goes to UID 6, the newer of its two, and B is not examined.
    limits.total = 3;
    limits.batch = 2;
    auto run = search({listed({{"", "INBOX"}, {"", "A"}, {"", "B"}}), kExamined, found("1 2"), {"", "NO"}, kExamined,
                       found("5 6"), fetched({{6, from("ab@x.de")}})},
                      "ab", limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], true);
    EXPECT_EQ(addresses(run.answer->get()), (std::vector<std::string>{"ab@x.de"}));
    EXPECT_EQ(run.sent.back(), "UID FETCH 6" + std::string(kItems));
  }
  {  // a header block that reaches the byte limit was cut: passed over, partial
    contacts::Limits limits;
    // The long block is 107 bytes, over the limit of 64, while the short one is 57 and is read in
    // full. Only the short one counts as scanned.
    limits.header_bytes = 64;
    const std::string big = block("From: ab@x.de\r\nTo: " + std::string(40, 'x') + "@x.de\r\n");
    auto run = search({listed({{"", "INBOX"}}), kExamined, found("1 2"), fetched({{2, big}, {1, from("ab1@x.de")}})},
                      "ab", limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], true);
    EXPECT_EQ(run.answer->get()["scanned"], 1);
    EXPECT_EQ(run.sent[3], "UID FETCH 2,1 (UID BODY.PEEK[HEADER.FIELDS (FROM REPLY-TO TO CC DATE)]<0.64>)");
  }
  {  // folders: the first in order only
    contacts::Limits limits;
    // Zeta is listed first, but the limit applies after sorting, so INBOX is the folder kept. Its
    // search finds nothing; partial comes from leaving out Zeta.
    limits.folders = 1;
    auto run = search({listed({{"", "Zeta"}, {"", "INBOX"}}), kExamined, found("")}, "ab", limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], true);
    EXPECT_EQ(run.sent[1], "EXAMINE \"INBOX\"");
  }
  {  // time: read at the scan's start, before each folder and before each batch
    using namespace std::chrono_literals;
    // The readings serve the start, INBOX, the first batch and the second batch. Exactly 10,000 ms
    // elapsed still allows a batch; 10,001 ms stops the scan, so UID 1 is not fetched.
    const std::vector<std::chrono::milliseconds> readings = {0ms, 10'000ms, 10'000ms, 10'001ms};
    std::size_t next = 0;
    contacts::Limits limits;
    limits.batch = 1;
    // Further calls repeat the last reading, so the clock stays past the limit and the index stays
    // within the list.
    limits.clock = [&] { return std::chrono::steady_clock::time_point(readings[std::min(next++, readings.size() - 1)]); };
    auto run = search({listed({{"", "INBOX"}, {"", "A"}}), kExamined, found("1 2"), fetched({{2, from("ab@x.de")}})},
                      "ab", limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], true);
    EXPECT_EQ(run.answer->get()["scanned"], 1);
    EXPECT_EQ(run.sent.back(), "UID FETCH 2" + std::string(kItems));
  }
}

// Header values a server may send: invalid or overlong addresses, control characters.
TEST(Contacts, HostileEntriesArePassedOver) {
  const std::string long_address = std::string(310, 'a') + "b@example.de";  // 322 bytes
  // Each entry contains "ab" in its address or name and would be suggested if it were accepted.
  // UID 4 has an overlong address, UID 3 a control character in its decoded name, UID 2 an address
  // without "@", and UID 1 a name of 1025 bytes. A bad name drops the whole entry, even with a
  // valid address.
  const std::vector<Exchange> server = {
      listed({{"", "INBOX"}}),
      kExamined,
      found("1 2 3 4"),
      fetched({{4, block("From: " + long_address + "\r\n")},
               {3, block("From: =?utf-8?q?A=07B?= <ab1@x.de>\r\n")},
               {2, block("From: \"ab\" <kein-at>\r\n")},
               {1, block("From: \"" + std::string(1025, 'a') + "\" <ab2@x.de>\r\n")}}),
  };
  auto run = search(server, "ab");
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.answer->get()["contacts"], json::array());
  // Messages whose entries are passed over still count as scanned, unlike a header block cut at
  // the byte limit.
  EXPECT_EQ(run.answer->get()["scanned"], 4);
}

}  // namespace
