// The conversation scan on a scripted server: thread keys, the folder plan, the searches and
// every budget.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "mail/conversation.hpp"
#include "support/scripted_imap.hpp"

namespace {

using nlohmann::json;
using qv_test::Exchange;
using qv_test::ScriptedImap;
namespace conversation = mail::conversation;

// The number given here becomes the left half of message ids: after examined(9), a hit with UID 4
// is reported as "9:4". The start folder needs the validity named in the requested id, or the scan
// stops at the id check before fetching anything.
Exchange examined(std::uint32_t validity) {
  return {"* OK [UIDVALIDITY " + std::to_string(validity) + "] v\r\n", "OK [READ-ONLY] done"};
}

// Each given line must bring its own line end, because the one added last is the blank line that
// closes the header block. With no lines given, the message carries no thread key.
std::string header(const std::string& lines, const std::string& date = "Mon, 06 Jan 2025 10:00:00 +0100") {
  return "Date: " + date + "\r\nSubject: Verlauf\r\n" + lines + "\r\n";
}

struct Fetched {
  std::uint32_t uid;
  std::string header;
  std::string flags = "";
};

// The sequence number merely counts the records from 1; the scan goes by UID. The number in braces
// must be the byte length of the header, since an IMAP literal is read by its length and not up to
// a delimiter. An empty list gives a successful answer without data, which is how a vanished
// message looks.
Exchange fetched(const std::vector<Fetched>& records) {
  std::string untagged;
  std::uint32_t n = 1;
  for (const auto& r : records) {
    untagged += "* " + std::to_string(n++) + " FETCH (UID " + std::to_string(r.uid) + " FLAGS (" + r.flags +
                ") BODY[HEADER]<0> {" + std::to_string(r.header.size()) + "}\r\n" + r.header + ")\r\n";
  }
  return {untagged};
}

// No hits become a bare "* SEARCH" without a trailing space.
Exchange found(const std::string& uids) { return {"* SEARCH" + (uids.empty() ? "" : " " + uids) + "\r\n"}; }

// Names go between the quotes unchanged, so they must not hold a quote or a backslash. Names
// outside ASCII have to be given in their wire form, such as "Entw&APw-rfe".
Exchange listed(const std::vector<std::pair<std::string, std::string>>& folders) {
  std::string untagged;
  for (const auto& [attributes, name] : folders) untagged += "* LIST (" + attributes + ") \"/\" \"" + name + "\"\r\n";
  return {untagged};
}

// The expected text comes from search_query itself, so the scan tests check which keys go into
// which search. The wording of a query is pinned separately in SearchQueryJoinsFromTheRight.
std::string query(const std::vector<std::string>& keys) { return "UID SEARCH " + conversation::search_query(keys); }

// PEEK keeps the server from setting \Seen on the message, and the range asks for at most the
// first 65536 bytes of the header.
std::string fetch(const std::string& set) { return "UID FETCH " + set + " (UID FLAGS BODY.PEEK[HEADER]<0.65536>)"; }

struct Run {
  core::Result<core::json::Value> answer;
  std::vector<std::string> sent;
};

// The default id fits examined(7) and a start message with UID 1. The commands are copied once the
// scan has returned and before the scripted server goes out of scope, so a failed scan can be
// checked for what it sent as well.
Run scan(const std::vector<Exchange>& server, const conversation::Limits& limits = {},
         const std::string& folder = "INBOX", const std::string& id = "7:1") {
  ScriptedImap imap(server);
  Run run{conversation::scan(imap.session(), folder, id, limits), {}};
  run.sent = imap.commands();
  return run;
}

// The ids stay in answer order, so comparing them also checks the sorting by date.
std::vector<std::string> ids_of(const json& answer) {
  std::vector<std::string> ids;
  for (const auto& m : answer["messages"]) ids.push_back(m["folder"].get<std::string>() + " " + m["id"].get<std::string>());
  return ids;
}

TEST(Conversation, ThreadKeys) {
  struct Case {
    json record;
    std::vector<std::string> keys;
  };
  // Keys come back in byte order and without duplicates: the first case names <a@x> twice and gets
  // it once, with <0@x> moved to the front. One array element may hold several ids. A references
  // value that is a plain string instead of an array brings nothing, and so does an id with a
  // quote in it.
  const Case cases[] = {
      {json{{"messageId", "<b@x>"}, {"inReplyTo", "<a@x>"}, {"references", {"<a@x>", "<0@x> <c@x>"}}},
       {"<0@x>", "<a@x>", "<b@x>", "<c@x>"}},
      // Members of another type bring nothing, and neither do malformed ids.
      {json{{"messageId", 5}, {"inReplyTo", nullptr}, {"references", {7, "<kein-at>", "<d@x>"}}}, {"<d@x>"}},
      {json{{"references", "<e@x>"}}, {}},
      {json{{"messageId", "<f\"x@y>"}}, {}},
      {json::array({"<a@x>"}), {}},
      {json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(conversation::thread_keys(core::json::Value(c.record)), c.keys) << c.record;
}

TEST(Conversation, SearchQueryJoinsFromTheRight) {
  // OR takes exactly two operands in IMAP, so n keys with three header terms each need 3n - 1
  // nested ORs: two for one key, five for two keys. UNDELETED stands outside the nest and
  // therefore applies to every alternative.
  const std::vector<std::string> one{"<a@x>"};
  EXPECT_EQ(conversation::search_query(one),
            "UNDELETED (OR (HEADER Message-ID \"<a@x>\") (OR (HEADER References \"<a@x>\") "
            "(HEADER In-Reply-To \"<a@x>\")))");
  const std::vector<std::string> two{"<a@x>", "<b@x>"};
  EXPECT_EQ(conversation::search_query(two),
            "UNDELETED (OR (HEADER Message-ID \"<a@x>\") (OR (HEADER References \"<a@x>\") (OR (HEADER In-Reply-To "
            "\"<a@x>\") (OR (HEADER Message-ID \"<b@x>\") (OR (HEADER References \"<b@x>\") (HEADER In-Reply-To "
            "\"<b@x>\"))))))");
}

TEST(Conversation, FolderPlan) {
  const std::vector<net::imap::ListEntry> entries = {
      {{"\\HasNoChildren"}, "/", "Projekte"},
      {{"\\Junk"}, "/", "Werbung"},
      {{}, "/", "Spam"},
      {{"\\Drafts"}, "/", "Vorlagen"},
      {{}, "/", "Entw&APw-rfe"},
      {{"\\Trash"}, "/", "Papierkorb"},
      {{"\\NoSelect"}, "/", "Ebene"},
      {{}, "/", "INBOX"},
      {{"\\Archive"}, "/", "Ablage"},
      {{"\\Sent"}, "/", "Gesendet"},
      {{}, "/", "Sent"},
      {{}, "/", "Archiv"},
      {{}, "/", "Kunden"},
  };
  using F = conversation::PlannedFolder;
  // The rank is 0 for the given folder, 1 for sent mail, 2 for INBOX, 3 for archives and 4 for the
  // rest. Attributes and names both count: "Gesendet" is found by its attribute, "Sent" by its
  // name. Kunden appears once only, at rank 0 and not again at rank 4.
  EXPECT_EQ(conversation::folder_plan("Kunden", entries),
            (std::vector<F>{{0, "Kunden"}, {1, "Gesendet"}, {1, "Sent"}, {2, "INBOX"}, {3, "Ablage"}, {3, "Archiv"},
                            {4, "Projekte"}}));
  // A given trash folder is still searched first.
  EXPECT_EQ(conversation::folder_plan("Papierkorb", entries).front(), (F{0, "Papierkorb"}));
  // The seven folders of the plan above plus Papierkorb: Kunden is no longer the given folder but
  // stays in the plan as an ordinary one.
  EXPECT_EQ(conversation::folder_plan("Papierkorb", entries).size(), 8u);
}

TEST(Conversation, SortByDate) {
  std::vector<core::json::Value> records;
  for (const json& r : {json{{"n", 1}, {"date", "2025-01-06T10:00:00+01:00"}},
                        json{{"n", 2}, {"date", "2025-01-06T09:00:00Z"}},    // the same instant
                        json{{"n", 3}},                                      // no date
                        json{{"n", 4}, {"date", "2025-01-05T23:59:59.5-00:30"}},
                        json{{"n", 5}, {"date", "2025-02-30T10:00:00Z"}},    // no such day
                        json{{"n", 6}, {"date", "2025-01-06t08:59:59.999z"}},
                        json{{"n", 7}, {"date", 20250106}},
                        json{{"n", 8}, {"date", "2025-01-06T10:00:00"}}}) {  // no offset
    records.emplace_back(r);
  }
  conversation::sort_by_date(records);
  std::vector<int> order;
  for (const auto& r : records) order.push_back(r.get()["n"].get<int>());
  // Records without a usable date come first, in their input order: 3, 5, 7, 8. The others ascend
  // by instant, not by text: number 4 is 00:29:59.5 UTC on 6 January, number 6 is one millisecond
  // before 09:00 UTC, and 1 and 2 are both 09:00 UTC, so they keep their input order.
  EXPECT_EQ(order, (std::vector<int>{3, 5, 7, 8, 4, 6, 1, 2}));
}

TEST(Conversation, StartMessageFailures) {
  struct Case {
    std::vector<Exchange> server;
    std::string id;
    const char* sentence;
  };
  // The cases follow the scan step by step: open the folder, read its validity, check the id,
  // fetch the start message, list the folders. A failure in any of these ends the scan with an
  // error. Both id cases script nothing after EXAMINE, because the id is checked before the fetch.
  // The last case needs a Message-ID, since without a key the folder list would not be requested.
  const Case cases[] = {
      {{{"", "NO no such mailbox"}}, "7:1", "Der Mailordner konnte nicht geöffnet werden."},
      {{{"* 3 EXISTS\r\n"}}, "7:1", "Der Mailordner hat keine gültige Kennung."},
      {{examined(7)}, "71", "Ungültige Nachrichten-ID."},
      {{examined(7)}, "8:1", "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste."},
      {{examined(7), {"", "NO gone"}}, "7:1", "Der Verlauf konnte nicht geladen werden."},
      {{examined(7), fetched({})}, "7:1", "Die Nachricht ist nicht mehr vorhanden."},
      {{examined(7), fetched({{1, header("Message-ID: <a@x>\r\n")}}), {"", "NO"}}, "7:1",
       "Die Mailordner konnten nicht durchsucht werden."},
  };
  for (const auto& c : cases) {
    auto run = scan(c.server, {}, "INBOX", c.id);
    ASSERT_FALSE(run.answer) << c.sentence;
    EXPECT_EQ(run.answer.error(), c.sentence);
  }
}

TEST(Conversation, StartWithoutIdsReadsNoFolderList) {
  // Without a key there is nothing to search for, so an empty answer is complete and partial stays
  // false.
  auto run = scan({examined(7), fetched({{1, header("")}})});
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.answer->get(), json::parse(R"({"messages":[],"partial":false})"));
  EXPECT_EQ(run.sent, (std::vector<std::string>{"EXAMINE \"INBOX\"", fetch("1")}));
}

// Two passes over INBOX, Sent and Archiv: keys found in the first pass are searched in the
// second everywhere; the copy of a reply already taken from Sent is dropped in INBOX.
TEST(Conversation, GathersAcrossFoldersAndPasses) {
  // The same header is served as UID 4 in Gesendet and as UID 3 in INBOX, so the second one met is
  // the copy.
  const std::string reply = header("Message-ID: <b@x>\r\nIn-Reply-To: <a@x>\r\n", "Sun, 05 Jan 2025 10:00:00 +0000");
  // UID 1 is the start message and is not fetched again in pass 1. Hits already handled are
  // skipped later too: pass 2 finds 2 and 3 in INBOX but fetches only 3, and needs no fetch in
  // Gesendet. Pass 3 finds only the known UID 6, so no new key turns up and the scan ends.
  const std::vector<Exchange> server = {
      examined(7),
      fetched({{1, header("Message-ID: <a@x>\r\n")}}),
      listed({{"\\HasNoChildren", "INBOX"},
              {"\\Sent", "Gesendet"},
              {"\\Junk", "Spam"},
              {"\\Drafts", "Entw&APw-rfe"},
              {"\\Trash", "Papierkorb"},
              {"\\Noselect", "Ebene"},
              {"\\Archive", "Archiv"}}),
      // pass 1: <a@x>
      examined(7), found("1 2 5"),
      fetched({{2, header("Message-ID: <c@x>\r\nReferences: <a@x>\r\n", "Tue, 07 Jan 2025 10:00:00 +0000"), "\\Seen"},
               // found by the server, but it does not share a key
               {5, header("Message-ID: <za@x>\r\nReferences: <za@x.y>\r\n")}}),
      examined(9), found("4"), fetched({{4, reply, "\\Flagged"}}),
      examined(11), found(""),
      // pass 2: <b@x>, <c@x>
      examined(7), found("2 3"), fetched({{3, reply}}),
      examined(9), found("4"),
      examined(11), found("6"),
      fetched({{6, header("Message-ID: <d@x>\r\nReferences: <a@x> <b@x>\r\n", "Sat, 04 Jan 2025 10:00:00 +0000")}}),
      // pass 3: <d@x>
      examined(7), found(""), examined(9), found(""), examined(11), found("6"),
  };
  auto run = scan(server);
  ASSERT_TRUE(run.answer) << run.answer.error();
  const json& answer = run.answer->get();
  // Ordered by date, 4, 5 and 7 January, although the folders were searched in the order INBOX,
  // Gesendet, Archiv.
  EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"Archiv 11:6", "Gesendet 9:4", "INBOX 7:2"}));
  EXPECT_EQ(answer["partial"], false);
  EXPECT_EQ(answer["messages"][1]["starred"], true);
  EXPECT_EQ(answer["messages"][2]["read"], true);
  EXPECT_EQ(answer["messages"][2]["body"], "");

  // The keys of a pass are fixed when it begins: <c@x> is found in INBOX during pass 1, yet
  // Gesendet and Archiv are still searched for <a@x> alone. The ids of the rejected UID 5 never
  // become keys.
  const std::vector<std::string> a{"<a@x>"}, bc{"<b@x>", "<c@x>"}, d{"<d@x>"};
  // UIDs are requested from the highest down, hence "5,2" for the hits 1, 2 and 5. A folder is
  // examined again on each pass, because opening another one has replaced the selection.
  EXPECT_EQ(run.sent, (std::vector<std::string>{
                          "EXAMINE \"INBOX\"", fetch("1"), "LIST \"\" \"*\"",
                          "EXAMINE \"INBOX\"", query(a), fetch("5,2"),
                          "EXAMINE \"Gesendet\"", query(a), fetch("4"),
                          "EXAMINE \"Archiv\"", query(a),
                          "EXAMINE \"INBOX\"", query(bc), fetch("3"),
                          "EXAMINE \"Gesendet\"", query(bc),
                          "EXAMINE \"Archiv\"", query(bc), fetch("6"),
                          "EXAMINE \"INBOX\"", query(d), "EXAMINE \"Gesendet\"", query(d),
                          "EXAMINE \"Archiv\"", query(d),
                      }));
}

// A plan folder that cannot be opened, a failed search and a failed fetch each lose only
// their part, and the scan goes on.
TEST(Conversation, FailuresLaterOnOnlySetPartial) {
  // The script lines up only if A and B get no search after their failed opening and C gets no
  // fetch after its failed search. As no message is taken, there are no new keys and no second
  // pass.
  const std::vector<Exchange> server = {
      examined(7),
      fetched({{1, header("Message-ID: <a@x>\r\n")}}),
      listed({{"", "INBOX"}, {"", "A"}, {"", "B"}, {"", "C"}, {"", "D"}}),
      examined(7), found(""),
      {"", "NO gone"},               // A
      {"* 1 EXISTS\r\n"},            // B: no UIDVALIDITY
      examined(12), {"", "BAD"},     // C: the search fails
      examined(13), found("2"), {"", "NO"},  // D: the fetch fails
  };
  auto run = scan(server);
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.answer->get(), json::parse(R"({"messages":[],"partial":true})"));
}

// Each budget, made small, sets partial.
TEST(Conversation, Budgets) {
  // Three keys, with References naming <c@x> before <b@x>. A limit of two keeps <a@x> and <b@x>,
  // which shows that byte order decides and not the order in the header.
  const std::string start = "Message-ID: <a@x>\r\nReferences: <c@x> <b@x>\r\n";
  // Linked to the start message by In-Reply-To. The id of its own is a new key, so a scan that
  // takes such a record goes into a second pass, which the scripts below answer with an empty
  // search.
  const auto match = [](std::uint32_t uid, const std::string& id) {
    return Fetched{uid, header("Message-ID: " + id + "\r\nIn-Reply-To: <a@x>\r\n")};
  };
  {  // folders: the plan is cut to the first two, the given folder included
    conversation::Limits limits;
    limits.folders = 2;
    auto run = scan({examined(7), fetched({{1, header("Message-ID: <a@x>\r\n")}}),
                     listed({{"", "INBOX"}, {"", "B"}, {"", "A"}}), examined(7), found(""), examined(8), found("")},
                    limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], true);
    // The server lists B before A, but folders of equal rank are ordered by name, so B is the one
    // cut off.
    EXPECT_EQ(run.sent[5], "EXAMINE \"A\"");
    EXPECT_EQ(run.sent.size(), 7u);
  }
  {  // the same number of folders as the limit leaves partial alone
    conversation::Limits limits;
    limits.folders = 1;
    auto run = scan({examined(7), fetched({{1, header("Message-ID: <a@x>\r\n")}}), listed({{"", "INBOX"}}),
                     examined(7), found("")},
                    limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], false);
  }
  {  // keys: the first ones in byte order; keys per search split the batch
    conversation::Limits limits;
    limits.keys = 2;
    limits.keys_per_search = 1;
    auto run = scan({examined(7), fetched({{1, header(start)}}), listed({{"", "INBOX"}}), examined(7), found(""),
                     found("")},
                    limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], true);
    EXPECT_EQ(run.sent[4], query({"<a@x>"}));
    EXPECT_EQ(run.sent[5], query({"<b@x>"}));
    // Both searches run after a single EXAMINE: start folder, start message, list, INBOX, then one
    // search per key.
    EXPECT_EQ(run.sent.size(), 6u);
  }
  {  // searches: the second folder is opened, but its search is never sent
    conversation::Limits limits;
    limits.searches = 1;
    auto run = scan({examined(7), fetched({{1, header("Message-ID: <a@x>\r\n")}}),
                     listed({{"", "INBOX"}, {"", "A"}}), examined(7), found(""), examined(8)},
                    limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], true);
    EXPECT_EQ(run.sent.back(), "EXAMINE \"A\"");
  }
  {  // UIDs per search: the highest are fetched
    conversation::Limits limits;
    limits.uids_per_search = 2;
    auto run = scan({examined(7), fetched({{1, header("Message-ID: <a@x>\r\n")}}), listed({{"", "INBOX"}}),
                     examined(7), found("2 4 3"), fetched({match(3, "<c@x>"), match(4, "<d@x>")}),
                     examined(7), found("")},
                    limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], true);
    // Of the hits 2, 4 and 3, the cut drops the lowest UID, and that loss makes the answer
    // partial.
    EXPECT_EQ(run.sent[5], fetch("4,3"));
    EXPECT_EQ(run.answer->get()["messages"].size(), 2u);
  }
  {  // exactly as many UIDs as the limit
    conversation::Limits limits;
    limits.uids_per_search = 2;
    // Three hits against a limit of two, yet nothing is lost: UID 1 is the start message and is
    // taken out before the hits are counted.
    auto run = scan({examined(7), fetched({{1, header("Message-ID: <a@x>\r\n")}}), listed({{"", "INBOX"}}),
                     examined(7), found("1 3 4"), fetched({match(3, "<c@x>"), match(4, "<d@x>")}),
                     examined(7), found("")},
                    limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], false);
  }
  {  // messages: the scan ends at the first record beyond the limit
    conversation::Limits limits;
    limits.messages = 1;
    // Records are taken in the order the server sends them, so UID 3 stays and UID 4 ends the
    // scan. Neither folder A nor a second pass is scripted.
    auto run = scan({examined(7), fetched({{1, header("Message-ID: <a@x>\r\n")}}),
                     listed({{"", "INBOX"}, {"", "A"}}), examined(7), found("3 4"),
                     fetched({match(3, "<c@x>"), match(4, "<d@x>")})},
                    limits);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.answer->get()["partial"], true);
    EXPECT_EQ(ids_of(run.answer->get()), (std::vector<std::string>{"INBOX 7:3"}));
  }
}

// The clock is read on entry, before each folder and before each search; exactly the limit
// still goes on.
TEST(Conversation, TimeBudget) {
  using namespace std::chrono_literals;
  // In order: entry at 0 ms, INBOX at 0 ms, its search at 15000 ms, folder A at 15001 ms. The
  // default limit is 15 seconds, so the search still goes out and A is not opened.
  const std::vector<std::chrono::milliseconds> readings = {0ms, 0ms, 15'000ms, 15'001ms};
  std::size_t next = 0;
  conversation::Limits limits;
  limits.clock = [&] {
    // Further calls repeat the last reading, so the clock stays past the limit instead of reading
    // beyond the list.
    auto reading = readings[std::min(next++, readings.size() - 1)];
    return std::chrono::steady_clock::time_point(reading);
  };
  auto run = scan({examined(7), fetched({{1, header("Message-ID: <a@x>\r\n")}}),
                   listed({{"", "INBOX"}, {"", "A"}}), examined(7), found("3"),
                   fetched({{3, header("Message-ID: <c@x>\r\nIn-Reply-To: <a@x>\r\n")}})},
                  limits);
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.answer->get()["partial"], true);
  EXPECT_EQ(ids_of(run.answer->get()), (std::vector<std::string>{"INBOX 7:3"}));
  // The fetch for a search already sent goes through, and its message is kept in the partial
  // answer.
  EXPECT_EQ(run.sent.back(), fetch("3"));
}

// A reference list far beyond any budget, ids with quotes or control characters: nothing
// unchecked reaches a command.
TEST(Conversation, HostileReferences) {
  std::string refs = "References:";
  for (int i = 0; i < 2000; ++i) refs += " <r" + std::to_string(i) + "@x>";
  // A quote would end the quoted string in the search command and a carriage return would break
  // the command line, so both ids have to be dropped before a query is built.
  refs += " <evil\"@x> <cr\r@x>\r\n";
  conversation::Limits limits;
  limits.searches = 2;
  // Two searches in the same folder use up the budget with ids left over, which sets partial.
  auto run = scan({examined(7), fetched({{1, header("Message-ID: <a@x>\r\n" + refs)}}), listed({{"", "INBOX"}}),
                   examined(7), found(""), found("")},
                  limits);
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.answer->get()["partial"], true);
  for (const auto& command : run.sent) {
    EXPECT_EQ(command.find("evil"), std::string::npos);
    // The keys are split over several searches, so the length of a command does not grow with the
    // reference list.
    EXPECT_LE(command.size(), 2000u);
  }
}

}  // namespace
