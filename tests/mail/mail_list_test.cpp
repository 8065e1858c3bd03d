/*
 * Runs the mail list against a scripted IMAP server and checks both the commands sent and the JSON
 * answered. A list opens the folder with EXAMINE, searches, asks the lookup which UIDs it already
 * knows, then fetches flags for the known ones and headers with some text for the rest. The
 * scripts follow that order, one exchange to a command, so the number of commands also tells how
 * far a failing request got. Message ids join the folder's UIDVALIDITY and the UID, as in 7:9.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "mail/executor.hpp"
#include "mail/mail_list.hpp"
#include "mail/message.hpp"
#include "support/scripted_imap.hpp"

namespace {

using qv_test::Exchange;
using qv_test::ScriptedImap;

// The answer to opening a folder. Its validity 7 is the first half of the ids expected below, and
// a cursor with another validity is refused.
const char* kExamined = "* OK [UIDVALIDITY 7] v\r\n";

// The charset is named just for a query with non-ASCII text, and it stands before the criteria.
// Quotes and backslashes get a backslash inside the quoted string, so the four characters a\b" are
// sent as a\\b\".
TEST(MailList, SearchCriteria) {
  struct Case {
    bool unread;
    const char* query;
    const char* criteria;
  };
  const Case cases[] = {
      {false, "", "UNDELETED"},
      {true, "", "UNSEEN UNDELETED"},
      {false, "Rechnung", "UNDELETED TEXT \"Rechnung\""},
      {true, "Käse \"alt\"", "CHARSET UTF-8 UNSEEN UNDELETED TEXT \"Käse \\\"alt\\\"\""},
      {false, "a\\b\"", "UNDELETED TEXT \"a\\\\b\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::mail_list::search_criteria(c.unread, c.query), c.criteria) << c.query;
}

// What one list call left behind: the commands sent, its answer, and the UIDs of each lookup.
struct Run {
  std::vector<std::string> sent;
  core::Result<core::json::Value> answer;
  std::vector<std::vector<std::uint32_t>> lookups;
};

// Plays the script for one list request. The lookup hands out the same known messages whatever
// UIDs it is asked for, so picking the ones that belong to the page is left to the code under
// test. The commands are copied out at the end because the scripted server goes away with this
// function.
Run list(const std::vector<Exchange>& server, const std::string& payload, mail::mail_list::KnownMessages known = {}) {
  ScriptedImap imap(server);
  Run run;
  // The lookup captures run and known by reference, which holds because it is called before this
  // function returns.
  mail::mail_list::Lookup lookup = [&](std::uint32_t validity, const std::vector<std::uint32_t>& uids)
      -> core::Result<mail::mail_list::KnownMessages> {
    EXPECT_EQ(validity, 7u);
    run.lookups.push_back(uids);
    return known;
  };
  run.answer = mail::mail_list::list_with_lookup("list", imap.session(),
                                                 core::json::Value(nlohmann::json::parse(payload)), {}, lookup);
  run.sent = imap.commands();
  return run;
}

TEST(MailList, PayloadChecksAndTheirSentences) {
  struct Case {
    std::string payload;
    std::vector<Exchange> server;
    const char* sentence;
    std::size_t commands;
  };
  // The limit of 500 counts UTF-8 bytes: 99 + 201 * 2 = 501, so these 300 characters are refused,
  // while 500 ASCII characters pass further down.
  const std::string long_umlauts = std::string(99, 'a') + [] {
    std::string s;
    for (int i = 0; i < 201; ++i) s += "ä";
    return s;
  }();  // 300 characters, 501 bytes
  const Case cases[] = {
      {R"({"folder":"INBOX","unreadOnly":null})", {}, "Ungültiger Ungelesen-Filter.", 0},
      {R"({"folder":"INBOX","unreadOnly":"true"})", {}, "Ungültiger Ungelesen-Filter.", 0},
      {R"({"folder":"Nirgends"})", {{"", "NO no such mailbox"}}, "Der Mailordner konnte nicht geöffnet werden.", 1},
      {R"({"folder":"INBOX"})", {{"* 0 EXISTS\r\n"}}, "Der Server liefert keine gültige Ordnerkennung.", 1},
      {R"({"folder":"INBOX","query":5})", {{kExamined}}, "Ungültige Suchanfrage.", 1},
      {R"({"folder":"INBOX","query":")" + long_umlauts + "\"}", {{kExamined}},
       "Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden.", 1},
      {R"({"folder":"INBOX","query":"a\u0085b"})", {{kExamined}},
       "Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden.", 1},
      {R"({"folder":"INBOX","query":"Käse"})", {{kExamined}, {"", "NO [BADCHARSET (US-ASCII)] no"}},
       "Die Serversuche ist fehlgeschlagen. Bei Umlauten unterstützt der Anbieter möglicherweise keine UTF-8-Suche.", 2},
      {R"({"folder":"INBOX"})", {{kExamined}, {"", "BAD"}}, "Nachrichten konnten nicht geladen werden.", 2},
      {R"({"folder":"INBOX","unreadOnly":true})", {{kExamined}, {"* SEARCH 3\r\n"}, {"", "NO"}},
       "Ordnerstand konnte nicht abgeglichen werden.", 3},
      {R"({"folder":"INBOX","cursor":"7:x"})", {{kExamined}, {"* SEARCH 3\r\n"}}, "Ungültige Nachrichten-ID.", 2},
      {R"({"folder":"INBOX","cursor":"6:3"})", {{kExamined}, {"* SEARCH 3\r\n"}},
       "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.", 2},
      {R"({"folder":"INBOX","loadedIds":null})", {{kExamined}, {"* SEARCH 3\r\n"}}, "Ungültiger Mail-Ladestand.", 2},
      {R"({"folder":"INBOX","loadedIds":)" + nlohmann::json(std::vector<std::string>(1001, "7:1")).dump() + "}",
       {{kExamined}, {"* SEARCH 3\r\n"}}, "Zu viele vorgeladene Nachrichten.", 2},
      {R"({"folder":"INBOX"})", {{kExamined}, {"* SEARCH 3\r\n"}, {"", "NO fetch"}},
       "Nachrichten konnten nicht geladen werden.", 3},
  };
  for (const auto& c : cases) {
    auto run = list(c.server, c.payload);
    ASSERT_FALSE(run.answer) << c.payload;
    EXPECT_EQ(run.answer.error(), c.sentence) << c.payload;
    // The count pins where the request stopped; a check moved before or after a command would keep
    // its sentence but change this number.
    EXPECT_EQ(run.sent.size(), c.commands) << c.payload;
  }
  // A query of 500 ASCII characters, or of spaces only, is fine.
  auto spaces = list({{kExamined}, {"* SEARCH\r\n"}}, R"({"folder":"INBOX","query":"   "})");
  ASSERT_TRUE(spaces.answer) << spaces.answer.error();
  // The query is trimmed first, so three spaces leave no TEXT criterion and one search is enough.
  EXPECT_EQ(spaces.sent[1], "UID SEARCH UNDELETED");
  // A real query takes two searches, one for the matches and one for the undeleted set, hence the
  // third exchange.
  auto ascii = list({{kExamined}, {"* SEARCH\r\n"}, {"* SEARCH\r\n"}},
                    R"({"folder":"INBOX","query":")" + std::string(500, 'x') + "\"}");
  ASSERT_TRUE(ascii.answer) << ascii.answer.error();
}

TEST(MailList, EmptyFolder) {
  // A null query counts as no query, unlike a number, which is refused.
  auto run = list({{kExamined}, {"* SEARCH\r\n"}}, R"({"folder":"INBOX","query":null})");
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.answer->get(), nlohmann::json::parse(R"({"_sync":{"all":[],"selected":[]},"completeLoaded":true,
      "messages":[],"next":null,"total":0,"validity":7})"));
  // The lookup is still called once, with no UIDs, but no FETCH follows: an empty UID set would
  // not be valid IMAP.
  EXPECT_EQ(run.lookups, (std::vector<std::vector<std::uint32_t>>{{}}));
  EXPECT_EQ(run.sent, (std::vector<std::string>{"EXAMINE \"INBOX\"", "UID SEARCH UNDELETED"}));
}

// One FETCH response with header and text as IMAP literals. The number in braces must be the exact
// count of bytes that follow, which size() gives for umlauts too: "Hallo" is announced as {5},
// "später" as {7}.
std::string fetch_new(std::uint32_t seq, std::uint32_t uid, const char* flags, const std::string& header,
                      const std::string& text) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags + ") BODY[HEADER] {" +
         std::to_string(header.size()) + "}\r\n" + header + " BODY[TEXT]<0> {" + std::to_string(text.size()) +
         "}\r\n" + text + ")\r\n";
}

// Four UIDs are found and one is known. The known one costs a short flags fetch, the other three a
// fetch with content, of which one yields a message.
TEST(MailList, KnownMessagesCostOnlyTheirFlagsAndDroppedOnesLowerTheTotal) {
  mail::mail_list::KnownMessages known;
  // The stored record says unread and unstarred, while the server will answer \Seen and \Flagged;
  // the checks below expect the server's flags on the stored subject.
  known[9].record = core::json::Value(nlohmann::json::parse(
      R"({"id":"7:9","folder":"INBOX","subject":"Gespeichert","read":false,"starred":false,"attachments":[]})"));
  const std::string header = "From: Bob <bob@example.test>\r\nSubject: Neu\r\n\r\n";
  auto run = list(
      {{kExamined},
       {"* SEARCH 5 9 4 3\r\n"},  // server order; the list sorts
       {"* 2 FETCH (UID 9 FLAGS (\\Seen \\Flagged))\r\n* 9 FETCH (UID 77 FLAGS ())\r\n"},
       {fetch_new(1, 5, "", header, "Hallo") + fetch_new(3, 4, "\\Deleted", header, "weg") +
        "* 4 FETCH (UID 3 FLAGS ())\r\n"}},
      R"({"folder":"INBOX"})", known);
  ASSERT_TRUE(run.answer) << run.answer.error();
  const auto& answer = run.answer->get();
  // The lookup gets the UIDs newest first, not in the order of the search response.
  EXPECT_EQ(run.lookups, (std::vector<std::vector<std::uint32_t>>{{9, 5, 4, 3}}));
  EXPECT_EQ(run.sent[2], "UID FETCH 9 (UID FLAGS)");
  // PEEK keeps the server from setting \Seen, and <0.4096> limits the text to its first 4096
  // bytes.
  EXPECT_EQ(run.sent[3], "UID FETCH 5,4,3 (UID FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.4096>)");
  ASSERT_EQ(answer["messages"].size(), 2u);  // 4 deleted, 3 without a header, 77 not asked for
  EXPECT_EQ(answer["messages"][0]["id"], "7:9");
  // This subject was never sent by the script, so it can come from the lookup alone.
  EXPECT_EQ(answer["messages"][0]["subject"], "Gespeichert");
  EXPECT_TRUE(answer["messages"][0]["read"].get<bool>());
  EXPECT_TRUE(answer["messages"][0]["starred"].get<bool>());
  EXPECT_EQ(answer["messages"][1]["id"], "7:5");
  EXPECT_EQ(answer["messages"][1]["subject"], "Neu");
  EXPECT_EQ(answer["messages"][1]["body"], "Hallo");
  // A preview has no stableId; the opened message has one, a hash over all its bytes.
  EXPECT_FALSE(answer["messages"][1].contains("stableId"));
  // Two of the four are missing from the messages, yet the total falls by one, from 4 to 3. The
  // selected set below still names all four as the search gave them.
  EXPECT_EQ(answer["total"], 3);
  EXPECT_EQ(answer["_sync"]["selected"], nlohmann::json({9, 5, 4, 3}));
  EXPECT_EQ(answer["next"], nullptr);
}

// The flags go in twice, inside the record and beside it, so a test can tell if either copy
// outlives the server's answer.
mail::StoredPreview stored(std::uint32_t uid, const char* subject, bool read, bool starred) {
  nlohmann::json record = {{"id", "7:" + std::to_string(uid)}, {"folder", "INBOX"}, {"subject", subject},
                           {"read", read}, {"starred", starred}, {"attachments", nlohmann::json::array()}};
  return {core::json::Value(std::move(record)), read, starred};
}

// Which of the lookup's previews join the answer, and with which flags.
TEST(MailList, TheLookupsPreviewsJoinOnlyForTheirPageAndShowTheLiveFlags) {
  // One folder state and what must come of it: asked holds the UIDs the lookup should receive,
  // fetch the command that follows for them.
  struct Case {
    const char* name;
    std::string payload;
    std::string search;
    mail::mail_list::KnownMessages known;
    std::vector<std::uint32_t> asked;
    std::string flags;  // the answer to the known messages' fetch
    const char* fetch;
    nlohmann::json messages;  // [id, subject, read, starred]
  };
  // In the second row the cursor 7:9 starts the page below UID 9, so 5 is the one UID left. The
  // lookup still returns 9 and 77, and the server even volunteers flags for 77, but neither may
  // reach the answer.
  const Case cases[] = {
      {"the stored flags give way to the server's",
       R"({"folder":"INBOX"})",
       "* SEARCH 9\r\n",
       {{9, stored(9, "Gespeichert", false, true)}},
       {9},
       "* 1 FETCH (UID 9 FLAGS (\\Seen))\r\n",
       "UID FETCH 9 (UID FLAGS)",
       nlohmann::json::array({{"7:9", "Gespeichert", true, false}})},
      {"previews of UIDs off the page are passed over",
       R"({"folder":"INBOX","cursor":"7:9"})",
       "* SEARCH 5 9\r\n",
       {{9, stored(9, "Neun", false, false)}, {5, stored(5, "Fünf", true, true)}, {77, stored(77, "Fremd", false, false)}},
       {5},
       "* 1 FETCH (UID 5 FLAGS (\\Flagged))\r\n* 2 FETCH (UID 77 FLAGS ())\r\n",
       "UID FETCH 5 (UID FLAGS)",
       nlohmann::json::array({{"7:5", "Fünf", false, true}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three exchanges suffice because each UID on these pages is known, so no fetch of headers and
    // text follows.
    auto run = list({{kExamined}, {c.search}, {c.flags}}, c.payload, c.known);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.lookups, (std::vector<std::vector<std::uint32_t>>{c.asked}));
    ASSERT_EQ(run.sent.size(), 3u);
    EXPECT_EQ(run.sent[2], c.fetch);
    nlohmann::json shown = nlohmann::json::array();
    for (const auto& message : run.answer->get()["messages"])
      shown.push_back({message["id"], message["subject"], message["read"], message["starred"]});
    // Comparing the whole array also pins the order and that nothing extra joined.
    EXPECT_EQ(shown, c.messages);
  }
}

// UID 8 matched UNSEEN in the search but is \Seen by the time of the fetch, as if read elsewhere
// in between. It is dropped from the messages and the total falls from 2 to 1.
TEST(MailList, UnreadFilterAndSearchReadTheUndeletedSetAndDropSeenMessages) {
  const std::string header = "Subject: x\r\n";
  auto run = list({{kExamined},
                   {"* SEARCH 8 6\r\n"},
                   {"* SEARCH 8 6 2\r\n"},
                   {fetch_new(3, 8, "\\Seen", header, "") + fetch_new(2, 6, "", header, "")}},
                  R"({"folder":"INBOX","unreadOnly":true,"query":" Käse "})");
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.sent[1], "UID SEARCH CHARSET UTF-8 UNSEEN UNDELETED TEXT \"Käse\"");
  // The second search has neither filter nor query. It fills _sync.all, so UID 2 appears there
  // although it did not match.
  EXPECT_EQ(run.sent[2], "UID SEARCH UNDELETED");
  const auto& answer = run.answer->get();
  ASSERT_EQ(answer["messages"].size(), 1u);
  EXPECT_EQ(answer["messages"][0]["id"], "7:6");
  EXPECT_EQ(answer["total"], 1);
  EXPECT_EQ(answer["_sync"]["all"], nlohmann::json({8, 6, 2}));
  // The selected set stays as the search gave it, UID 8 included.
  EXPECT_EQ(answer["_sync"]["selected"], nlohmann::json({8, 6}));
}

TEST(MailList, AHeaderWithoutItsBlankLineKeepsTheText) {
  // The header section is joined to the text with the blank line it lacks.
  const std::string header = "Subject: Ohne Leerzeile\r\n";
  // Joined directly, the text would run on as part of the header block and the body would come out
  // empty.
  auto run = list({{kExamined}, {"* SEARCH 2\r\n"}, {fetch_new(1, 2, "\\Seen", header, "Text")}},
                  R"({"folder":"INBOX"})");
  ASSERT_TRUE(run.answer) << run.answer.error();
  const auto& message = run.answer->get()["messages"][0];
  EXPECT_EQ(message["subject"], "Ohne Leerzeile");
  EXPECT_EQ(message["body"], "Text");
  EXPECT_TRUE(message["read"].get<bool>());
}

// A failing lookup ends the request with its own sentence. The two commands are EXAMINE and
// SEARCH, so nothing is fetched after it.
TEST(MailList, LookupSentenceEndsTheList) {
  ScriptedImap imap({{kExamined}, {"* SEARCH 2\r\n"}});
  auto answer = mail::mail_list::list_with_lookup(
      "list", imap.session(), core::json::Value(nlohmann::json::parse(R"({"folder":"INBOX"})")), {},
      [](std::uint32_t, const std::vector<std::uint32_t>&) -> core::Result<mail::mail_list::KnownMessages> {
        return core::fail("Mailablage ist beschäftigt.");
      });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Mailablage ist beschäftigt.");
  EXPECT_EQ(imap.commands().size(), 2u);
}

}  // namespace

namespace {

// One message no parser can read must not make the folder unlistable; opening it still fails.
TEST(MailList, AnUnreadableMessageGetsAMinimalPreview) {
  // A first line without a colon is no header field, which makes the message unreadable while its
  // UID and flags still arrive.
  const std::string broken = "kein Header\r\n\r\n";
  auto run = list({{kExamined},
                   {"* SEARCH 2 3\r\n"},
                   {fetch_new(1, 2, "\\Flagged", broken, "Text") + fetch_new(2, 3, "", "Subject: Gut\r\n\r\n", "")}},
                  R"({"folder":"INBOX"})");
  ASSERT_TRUE(run.answer) << run.answer.error();
  const auto& messages = run.answer->get()["messages"];
  ASSERT_EQ(messages.size(), 2u);
  // The higher UID comes first, so the readable message 3 stands before the broken 2.
  EXPECT_EQ(messages[0]["subject"], "Gut");
  const auto& minimal = messages[1];
  EXPECT_EQ(minimal["id"], "7:2");
  EXPECT_EQ(minimal["folder"], "INBOX");
  EXPECT_EQ(minimal["subject"], "");
  EXPECT_EQ(minimal["body"], "");
  EXPECT_EQ(minimal["from"], nlohmann::json({{"address", ""}, {"name", ""}}));
  EXPECT_FALSE(minimal["read"].get<bool>());
  // The flags come from the FETCH response and do not depend on parsing, so the star survives.
  EXPECT_TRUE(minimal["starred"].get<bool>());
  EXPECT_TRUE(core::ends_with(minimal["date"].get<std::string>(), "+00:00"));

  // 11 characters and CRLF make the 13 bytes that the size and the literal below announce.
  const std::string raw = "kein Header\r\n";
  // Opening reads the message in pieces: the size, the 13 bytes from offset 0, an empty string at
  // offset 13, then the flags. The refusal comes from parsing, not from a failed fetch.
  ScriptedImap imap({{kExamined},
                     {"* 1 FETCH (UID 2 RFC822.SIZE 13)\r\n"},
                     {"* 1 FETCH (UID 2 BODY[]<0> {13}\r\n" + raw + ")\r\n"},
                     {"* 1 FETCH (UID 2 BODY[]<13> \"\")\r\n"},
                     {"* 1 FETCH (UID 2 FLAGS ())\r\n"}});
  auto opened = mail::mail_list::list_with_lookup(
      "get", imap.session(), core::json::Value(nlohmann::json::parse(R"({"folder":"INBOX","id":"7:2"})")), {},
      mail::mail_list::empty_lookup());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Diese Nachricht konnte nicht gelesen werden.");
}

}  // namespace

namespace {

// A full page of new messages: every preview is the one its message gives alone, in UID order;
// a repeated response replaces the earlier one, and deleted or unasked messages stay out.
TEST(MailList, AFullPageOfNewMessagesReadsAsEachMessageAlone) {
  // Header and text are built apart, as the server sends them, and joined again for the comparison
  // with the message read alone.
  const auto header_of = [](std::uint32_t uid) {
    const std::string n = std::to_string(uid);
    return "From: Absender " + n + " <a" + n + "@example.test>\r\nSubject: Nachricht " + n +
           "\r\nDate: Mon, 6 Jan 2025 10:00:00 +0100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  };
  const auto text_of = [](std::uint32_t uid) { return "Grüße Nummer " + std::to_string(uid) + "\r\n"; };
  std::string search = "* SEARCH";
  std::string fetched;
  for (std::uint32_t uid = 1; uid <= 60; ++uid) {
    search += " " + std::to_string(uid);
    // Deleted is tested first, so 21 and 42, divisible by both 7 and 3, count as deleted. Of the
    // 60 messages 8 are deleted and 52 remain.
    const char* flags = uid % 7 == 0 ? "\\Deleted" : uid % 3 == 0 ? "\\Seen" : "";
    fetched += fetch_new(uid, uid, flags, header_of(uid), text_of(uid));
  }
  const std::string repeated = "Subject: Wiederholt\r\nDate: Tue, 7 Jan 2025 10:00:00 +0100\r\n\r\n";
  // A second response for UID 10, with other content and a star, arrives after all the first ones.
  // The later response must win as a whole, content and flags together.
  fetched += fetch_new(61, 10, "\\Flagged", repeated, "später\r\n");
  fetched += fetch_new(62, 99, "", "Subject: Nicht gefragt\r\n\r\n", "");
  auto run = list({{kExamined}, {search + "\r\n"}, {fetched}}, R"({"folder":"INBOX"})");
  ASSERT_TRUE(run.answer) << run.answer.error();
  const auto& messages = run.answer->get()["messages"];

  std::vector<std::uint32_t> expected_uids;
  // The countdown ends at 0, which fails the condition before the unsigned value could wrap.
  for (std::uint32_t uid = 60; uid >= 1; --uid)
    if (uid % 7 != 0) expected_uids.push_back(uid);
  ASSERT_EQ(messages.size(), expected_uids.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint32_t uid = expected_uids[i];
    SCOPED_TRACE(uid);
    const std::string id = "7:" + std::to_string(uid);
    // The last argument, false, asks for the preview form. The texts are far shorter than 4096
    // bytes, so the partial fetch loses nothing and the records can be equal in each member.
    const auto alone =
        uid == 10 ? mail::message_to_json(repeated + "später\r\n", id, "INBOX", false, true, false)
                  : mail::message_to_json(header_of(uid) + text_of(uid), id, "INBOX", uid % 3 == 0, false, false);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(messages[i], alone->get());
  }
}

}  // namespace
