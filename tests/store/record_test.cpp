// Recording live answers into the store, and the recording step of a live request.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "store/cache_file.hpp"
#include "store/mail_cache.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using mail_cache::store::row_name;
using mail_cache::store::Store;
using nlohmann::json;
using Uids = std::vector<std::int64_t>;

namespace {

// Feeds hand-built mail server answers into the recording code and reads the database back to see
// which rows, flags, bodies, attachments and folder states resulted. Tests on the first fixture
// open a Store themselves and pass it to record. Those on the second go through record_live, which
// takes the shared state and the requesting account and uses a connection kept between calls. A
// test records an answer, may move clock_ms forward, records again and compares the rows, so a
// changed saved_at or changed sealed bytes show what was written.
class Recording : public qv_test::StoreFixture {
 protected:
  // Opens one sealed value of a row, with last choosing between the preview and the body and also
  // forming the end of the row name given to unseal. A missing row or a value that does not open
  // comes back as a marker string, so a comparison fails with readable text. Indexing such a
  // marker by member name throws instead.
  json unsealed(Store& store, std::string_view folder, std::uint32_t validity, std::uint32_t uid,
                std::string_view last = "preview") {
    auto stored = row(store, folder, validity, uid);
    if (!stored) return "<no row>";
    // One arm is a temporary and the other a member of stored, so the conditional yields a
    // temporary vector, which the const reference keeps alive until the return. A row without a
    // body is passed on as an empty blob.
    const auto& blob = last == "body" ? stored->body.value_or(std::vector<std::uint8_t>{}) : stored->preview;
    auto value = store.unseal(row_name(folder, validity, uid, last), blob);
    return value ? value->get() : json("<does not open>");
  }
  // Tells two outcomes apart: a failed read is reported as a test failure, while an entry that
  // does not exist is a normal result and gives "<absent>". The streamed error() is evaluated only
  // when the expectation fails, so it is not asked for on success.
  json meta(Store& store, std::string_view name) {
    auto value = store.meta(name);
    EXPECT_TRUE(value) << value.error();
    return value && *value ? (*value)->get() : json("<absent>");
  }
  // Records a small fixed attachment for a message of INBOX under validity 7. The message must
  // have been listed before, because an attachment without its row is dropped and still reported
  // as success.
  static core::Status attach(Store& store, std::uint32_t uid, std::int64_t index = 0) {
    return record(store, "attachment", {{"folder", "INBOX"}, {"id", "7:" + std::to_string(uid)}, {"index", index}},
                  json{{"base64", "eA=="}, {"contentType", "text/plain"}});
  }
};

TEST_F(Recording, ListWritesPreviewsFlagsAndTheFolderState) {
  Store store = open();
  json first = message(7, 1, "Erste", true, true);
  // 300 characters, two bytes each: the preview keeps 250 characters, not bytes.
  std::string body;
  // Each round adds one two-byte character, so the body has 600 bytes and its first 250 characters
  // end at byte 500. A limit counted in bytes would stop after 125 characters.
  for (int i = 0; i < 300; ++i) body += "\xC3\xA4";
  first["body"] = body;
  first["bodyHtml"] = "<p>lang</p>";
  first["calendar"] = {{"items", json::array()}, {"issues", json::array()}};
  json second = message(7, 2, "Zweite");
  second.erase("body");
  second["read"] = "true";  // only the JSON value true counts
  json broken = message(7, 3);
  // A third part makes the id unusable, so this message gets no row although its UID 3 is in the
  // complete set recorded below.
  broken["id"] = "7:3:1";

  ASSERT_TRUE(
      record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {first, second, broken}, json::array({1, 2, 3, 4}))));
  EXPECT_EQ(uids(store, "INBOX"), (Uids{1, 2})) << "messages without a usable id are skipped";

  // Builds the expected preview from the message: the HTML and calendar members are gone and the
  // body is cut. Both flags are false although the message had them true, because the current
  // flags live in the row's own columns and a flag change must not alter the preview.
  json want = first;
  want.erase("bodyHtml");
  want.erase("calendar");
  want["body"] = body.substr(0, 500);
  want["read"] = false;
  want["starred"] = false;
  EXPECT_EQ(unsealed(store, "INBOX", 7, 1), want);
  // A message that came without a body gets an empty one in its preview, so the member is present
  // either way.
  EXPECT_EQ(unsealed(store, "INBOX", 7, 2)["body"], "");
  auto one = row(store, "INBOX", 7, 1);
  EXPECT_TRUE(one->read);
  EXPECT_TRUE(one->starred);
  EXPECT_FALSE(one->body) << "a list stores no body";
  EXPECT_EQ(one->saved_at, clock_ms);
  EXPECT_FALSE(row(store, "INBOX", 7, 2)->read);

  // Two rows were stored but the complete set names four UIDs, so the total is 4. The set counts
  // messages beyond the page as well.
  EXPECT_EQ(meta(store, "folder:INBOX"), json({{"validity", 7}, {"total", 4}, {"savedAt", clock_ms}}))
      << "the total is the size of the complete set";
}

TEST_F(Recording, FolderTotalWithoutTheCompleteSet) {
  Store store = open();
  // Without a complete set the total is taken from the answer. A non-negative integer passes
  // through, as 12 does, while a negative number, text, a fraction and null become 0 without
  // failing the recording.
  const std::pair<json, json> cases[] = {{12, 12}, {-1, 0}, {"9", 0}, {2.5, 0}, {nullptr, 0}};
  for (const auto& [total, want] : cases) {
    json answer = list_answer(7, json::array());
    answer["total"] = total;
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, answer));
    EXPECT_EQ(meta(store, "folder:INBOX")["total"], want) << total.dump();
  }
}

TEST_F(Recording, ValidityChangeAndCompleteSetRemoveRowsWithTheirAttachments) {
  Store store = open();
  ASSERT_TRUE(
      record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1), message(7, 2), message(7, 3)})));
  ASSERT_TRUE(record(store, "list", {{"folder", "Archiv"}}, list_answer(7, {message(7, 1)})));
  ASSERT_TRUE(attach(store, 1));
  ASSERT_TRUE(attach(store, 2));
  EXPECT_EQ(count(store, "attachments"), 2);

  // UID 2 left the folder.
  ASSERT_TRUE(
      record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1)}, json::array({1, 3, "5", -4}))));
  // UID 3 stays although this answer lists only message 1, since the complete set and not the page
  // decides what is removed. The text "5" and the number -4 in the set are passed over. UID 2 goes
  // and takes its attachment along, so one attachment of two is left.
  EXPECT_EQ(uids(store, "INBOX"), (Uids{1, 3}));
  EXPECT_EQ(count(store, "attachments"), 1);

  // A new UIDVALIDITY: the old rows go before the new previews come.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(8, {message(8, 3)})));
  // UID 3 existed under validity 7 too. Only the row of validity 8 remains, as the same number
  // under another validity means another message, and the attachment of the old UID 1 is gone with
  // its row.
  EXPECT_EQ(uids(store, "INBOX"), (Uids{3}));
  EXPECT_TRUE(row(store, "INBOX", 8, 3));
  EXPECT_EQ(count(store, "attachments"), 0);
  EXPECT_EQ(uids(store, "Archiv"), (Uids{1})) << "other folders stay";

  // A lower one replaces a higher one alike.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(5, {message(5, 4)})));
  EXPECT_EQ(uids(store, "INBOX"), (Uids{4}));
  EXPECT_TRUE(row(store, "INBOX", 5, 4));
  EXPECT_EQ(uids(store, "Archiv"), (Uids{1}));
  // Brings the folder back to validity 8 with one row, so that the next step has something to
  // empty under an unchanged validity.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(8, {message(8, 3)})));

  // An empty complete set empties the folder.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(8, json::array(), json::array())));
  EXPECT_TRUE(uids(store, "INBOX").empty());
  EXPECT_EQ(meta(store, "folder:INBOX")["total"], 0);
}

TEST_F(Recording, CompleteSetKeepsExactlyItsUids) {
  // The UIDs stored first, the complete set recorded afterwards, and the UIDs that must survive.
  // Each result is the part of stored that also occurs in all as a usable UID, whatever order the
  // set comes in.
  struct Case {
    const char* what;
    std::vector<std::uint32_t> stored;
    json all;
    Uids kept;
  };
  // The sets come falling, rising, mixed and with repeats, so a removal that relies on one order
  // is caught. In the mixed case 5 is dropped, since neither the text "5" nor the floating point
  // 5.0 counts as a UID, and 4294967296 is one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"nothing left", {1, 2, 3}, json::array(), {}},
      {"all still there", {1, 2, 3}, json::array({3, 2, 1}), {1, 2, 3}},
      {"gaps at both ends and inside", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, json::array({9, 8, 6, 5, 4, 2}),
       {2, 4, 5, 6, 8, 9}},
      {"a set far wider than the store", {500, 501, 502},
       [] {
         json all = json::array();
         // Adds the 1000 even UIDs from 2000 down to 2. Of the stored 500, 501 and 502 the odd one
         // is missing from the set and has to go.
         for (int uid = 2000; uid >= 1; uid -= 2) all.push_back(uid);
         return all;
       }(),
       {500, 502}},
      {"unordered, repeated and unusable elements", {4, 5, 6, 7},
       json::array({7, "5", 4, 7, -5, 5.0, 4294967296, nullptr}), {4, 7}},
      {"newest first with unusable elements between", {3, 4, 5, 6}, json::array({6, "4", 5, -1, nullptr, 3}),
       {3, 5, 6}},
      {"newest first, then a repeat", {1, 2, 3, 4}, json::array({4, 2, 1, 2}), {1, 2, 4}},
      {"no overlap", {10, 11}, json::array({1, 2, 30}), {}},
      {"stored rows beyond the set's highest", {1, 2, 90, 91}, json::array({2, 1}), {1, 2}},
      // A server's search answers oldest first.
      {"oldest first, gaps at both ends and inside", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       json::array({2, 4, 5, 6, 8, 9}), {2, 4, 5, 6, 8, 9}},
      {"oldest first, one long run broken once", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       json::array({1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 40}), {1, 2, 3, 4, 5, 8, 9, 10, 11, 12}},
      {"a single UID", {1, 2, 3}, json::array({2}), {2}},
      {"falling, then rising", {3, 4, 5, 6}, json::array({6, 3, 5}), {3, 5, 6}},
      {"rising, then a repeat", {3, 4, 5, 6}, json::array({3, 4, 6, 6}), {3, 4, 6}},
  };
  // The cases share one store file, so each round first has to undo what the round before left in
  // INBOX.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = location().path;
    Store store = open();
    // An explicit empty complete set removes every row of the folder, which gives each case a
    // clean start. Leaving the argument out would mean that no set is known, and the rows of the
    // previous case would stay.
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, json::array(), json::array())));
    json messages = json::array();
    for (auto uid : c.stored) messages.push_back(message(7, uid));
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, messages)));
    // UIDs 1 and 3 are also used in INBOX by several cases, so a removal that forgot to restrict
    // itself to the folder would show in the last check.
    ASSERT_TRUE(record(store, "list", {{"folder", "Archiv"}}, list_answer(7, {message(7, 1), message(7, 3)})));
    // The answer lists no messages, so the complete set alone causes the change from stored to
    // kept.
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, json::array(), c.all)));
    EXPECT_EQ(uids(store, "INBOX"), c.kept);
    EXPECT_EQ(uids(store, "Archiv"), (Uids{1, 3})) << "another folder's rows stay";
  }
}

TEST_F(Recording, InvalidValidityRecordsNothing) {
  Store store = open();
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1)})));
  // A validity has to be a non-negative integer within 32 bits. One above the range, a negative,
  // text, a floating point 7.0, null and an array all make the answer unusable.
  const json validities[] = {4294967296, -1, "7", 7.0, nullptr, json::array()};
  for (const json& validity : validities) {
    // Carries a new message and an empty complete set, so an answer wrongly accepted would be
    // noticed: row 1 would be removed or row 2 would appear.
    json answer = list_answer(validity, {message(8, 2)}, json::array());
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, answer)) << validity.dump();
    EXPECT_EQ(uids(store, "INBOX"), (Uids{1})) << validity.dump();
  }
  // An answer without the member and one that is not even an object are treated like an invalid
  // validity: the call succeeds and the rows and the folder state stay as they were.
  json no_validity = list_answer(7, {message(8, 2)}, json::array());
  no_validity.erase("validity");
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, no_validity));
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, json::array()));
  EXPECT_EQ(uids(store, "INBOX"), (Uids{1}));
  EXPECT_EQ(meta(store, "folder:INBOX")["validity"], 7);
}

TEST_F(Recording, UnchangedRowsAreNotWrittenAgain) {
  Store store = open();
  const json answer = list_answer(7, {message(7, 1), message(7, 2)});
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, answer));
  const auto before = row(store, "INBOX", 7, 1);
  clock_ms += 60'000;
  // The same answer a minute later. Row 1 must keep its first saved_at and its sealed bytes, since
  // saved_at tells when the row was last written and not when it was last confirmed.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, answer));
  const auto after = row(store, "INBOX", 7, 1);
  EXPECT_EQ(after->saved_at, before->saved_at);
  EXPECT_EQ(after->preview, before->preview) << "no new sealing";

  // Read on the server now: the row is written with its sealed preview as it was.
  clock_ms += 60'000;
  ASSERT_TRUE(
      record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1, "Betreff", true), message(7, 2)})));
  // Two minutes have passed since the first recording. Row 1 carries the current clock because its
  // read flag changed, while row 2 of the same page still carries the time of the first recording.
  const auto read = row(store, "INBOX", 7, 1);
  EXPECT_TRUE(read->read);
  EXPECT_EQ(read->saved_at, clock_ms);
  EXPECT_EQ(read->preview, before->preview);
  EXPECT_EQ(row(store, "INBOX", 7, 2)->saved_at, before->saved_at);

  // A changed subject is a new preview.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1, "Neu", true)})));
  EXPECT_NE(row(store, "INBOX", 7, 1)->preview, before->preview);
  EXPECT_EQ(unsealed(store, "INBOX", 7, 1)["subject"], "Neu");
}

TEST_F(Recording, OnlyWhatThePreviewKeepsCountsAsAChange) {
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += "\xC3\xA4";
  json base = message(7, 1, "Betreff");
  base["body"] = long_body;
  base["cc"] = json::array({"a@example.org"});
  // What is done to the recorded message before it is listed again, and whether its row has to be
  // sealed anew because of it.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool rewritten;
  };
  // The bodyHtml and calendar members are not part of the preview, so adding them changes nothing.
  // Text added after character 300 lies behind the cut at 250, whereas an "x" in front shifts
  // every kept character. A missing body becomes an empty one, which differs from the stored text.
  const std::vector<Case> cases = {
      {"the same message", [](json&) {}, false},
      {"a full record of it", [](json& m) {
         m["bodyHtml"] = "<p>lang</p>";
         m["calendar"] = {{"items", json::array()}, {"issues", json::array()}};
       }, false},
      {"its body changed beyond the preview", [](json& m) { m["body"] = m["body"].get<std::string>() + "mehr"; }, false},
      {"its body changed inside the preview", [](json& m) { m["body"] = "x" + m["body"].get<std::string>(); }, true},
      {"another subject", [](json& m) { m["subject"] = "Neu"; }, true},
      {"a member more", [](json& m) { m["priority"] = 1; }, true},
      {"a member less", [](json& m) { m.erase("cc"); }, true},
      {"another value of a member", [](json& m) { m["cc"] = json::array({1}); }, true},
      {"no body at all", [](json& m) { m.erase("body"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store store = open();
    // Empties the folder left by the previous case, so that the base message is written afresh and
    // before holds its newly sealed preview.
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, json::array(), json::array())));
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {base})));
    const auto before = row(store, "INBOX", 7, 1);
    clock_ms += 1000;
    json changed = base;
    c.change(changed);
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {changed})));
    const auto after = row(store, "INBOX", 7, 1);
    // The sealed bytes and saved_at must agree: both change or neither does. The clock was moved
    // by one second beforehand, so a needless write could not hide behind an equal time.
    EXPECT_EQ(after->preview != before->preview, c.rewritten);
    EXPECT_EQ(after->saved_at != before->saved_at, c.rewritten);
  }
}

TEST_F(Recording, BodyComesWithGetAndStaysThroughLists) {
  Store store = open();
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1)})));
  json full = message(7, 1, "Betreff", true);
  full["bodyHtml"] = nullptr;
  full["calendar"] = {{"items", json::array()}, {"issues", json::array()}};
  ASSERT_TRUE(record(store, "get", {{"folder", "INBOX"}}, full));
  // The stored body is the whole answer of the get, including the null bodyHtml and the calendar
  // that a preview leaves out.
  EXPECT_EQ(unsealed(store, "INBOX", 7, 1, "body"), full);
  EXPECT_TRUE(row(store, "INBOX", 7, 1)->read);

  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1, "Betreff", false)})));
  EXPECT_EQ(unsealed(store, "INBOX", 7, 1, "body"), full) << "a later list never removes the body";
  // The row now says unread while the sealed body still holds the read value true from the get.
  // The current flags therefore have to be taken from the row and not from the opened body.
  EXPECT_FALSE(row(store, "INBOX", 7, 1)->read);

  // A get without a usable id writes nothing.
  ASSERT_TRUE(record(store, "get", {{"folder", "INBOX"}}, json{{"id", "x"}, {"subject", "s"}}));
  ASSERT_TRUE(record(store, "get", {{"folder", "INBOX"}}, json("kein Objekt")));
  EXPECT_EQ(count(store, "messages"), 1);
}

TEST_F(Recording, UnreadOnlyListRewritesReadFlags) {
  Store store = open();
  json all = json::array();
  // Only UID 5 starts as read, so the selection used below has to turn flags in both directions.
  for (std::uint32_t uid : {3, 5, 9, 12}) all.push_back(message(7, uid, "Betreff", uid == 5));
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, all)));
  const auto saved = row(store, "INBOX", 7, 3)->saved_at;
  clock_ms += 1000;

  // The selection of an unread-only list names the unread messages of the folder, so stored rows
  // in it become unread and the others read. With 5 and 9 selected, 5 turns unread and 3 and 12
  // turn read. The text "3" does not count, or row 3 would have stayed unread.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}, {"unreadOnly", true}},
                     list_answer(7, json::array(), std::nullopt, json::array({5, 9, "3", -3}))));
  for (std::uint32_t uid : {3u, 12u}) EXPECT_TRUE(row(store, "INBOX", 7, uid)->read) << uid;
  for (std::uint32_t uid : {5u, 9u}) EXPECT_FALSE(row(store, "INBOX", 7, uid)->read) << uid;
  EXPECT_EQ(row(store, "INBOX", 7, 3)->saved_at, saved) << "flag rewrites keep saved_at";

  // The selection in either order, as the executor or a server hands it over.
  for (const json& selected : {json::array({3, 12}), json::array({12, 3})}) {
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}, {"unreadOnly", true}},
                       list_answer(7, json::array(), std::nullopt, selected)));
    for (std::uint32_t uid : {3u, 12u}) EXPECT_FALSE(row(store, "INBOX", 7, uid)->read) << selected.dump();
    for (std::uint32_t uid : {5u, 9u}) EXPECT_TRUE(row(store, "INBOX", 7, uid)->read) << selected.dump();
  }
  // Puts 5 and 9 back to unread and 3 and 12 to read. If the searched list below did touch the
  // flags, its selection of 3 alone would visibly turn both rows that are checked.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}, {"unreadOnly", true}},
                     list_answer(7, json::array(), std::nullopt, json::array({5, 9}))));

  // A searched unread-only list leaves the flags alone.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}, {"unreadOnly", true}, {"query", "x"}},
                     list_answer(7, json::array(), std::nullopt, json::array({3}))));
  EXPECT_FALSE(row(store, "INBOX", 7, 5)->read);
  EXPECT_TRUE(row(store, "INBOX", 7, 3)->read);
}

TEST_F(Recording, FilteredListsAndTheFolderState) {
  Store store = open();
  // No complete set and no folder state yet: written with an unknown total.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}, {"unreadOnly", true}}, list_answer(7, {message(7, 1)})));
  EXPECT_EQ(meta(store, "folder:INBOX"), json({{"validity", 7}, {"total", nullptr}, {"savedAt", clock_ms}}));

  // A plain list with a complete set of two UIDs stores a total of 2, the state which the filtered
  // lists below must leave untouched.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1)}, json::array({1, 2}))));
  const json plain_state = meta(store, "folder:INBOX");
  clock_ms += 1000;
  // A filtered list without the complete set leaves an existing state alone ...
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}, {"query", "  "}, {"unreadOnly", true}},
                     list_answer(7, {message(7, 1)})));
  EXPECT_EQ(meta(store, "folder:INBOX"), plain_state);
  // ... a query of blanks counts as a filter here (not trimmed), yet it is no search.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}, {"query", " "}}, list_answer(7, {message(7, 1)})));
  EXPECT_EQ(meta(store, "folder:INBOX"), plain_state);
  // A selection entry belongs to a real search. Neither the unread-only list nor the lists whose
  // query is all blanks leave one behind.
  EXPECT_EQ(meta(store, Store::selection_key({{"folder", "INBOX"}, {"unreadOnly", true}})), "<absent>");
  EXPECT_EQ(meta(store, Store::selection_key({{"folder", "INBOX"}})), "<absent>");
  // ... while one with the complete set replaces it.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}, {"unreadOnly", true}},
                     list_answer(7, {message(7, 1)}, json::array({1}), json::array({1}))));
  // The complete set describes the whole folder even when the list is filtered, so the total drops
  // from 2 to 1 and savedAt moves to the current clock.
  EXPECT_EQ(meta(store, "folder:INBOX")["total"], 1);
  EXPECT_EQ(meta(store, "folder:INBOX")["savedAt"], clock_ms);
}

TEST_F(Recording, SearchedListWritesTheSelection) {
  Store store = open();
  const json payload = {{"folder", "INBOX"}, {"query", " Rechnung "}};
  json answer = list_answer(7, {message(7, 9), message(7, 4)}, json::array({1, 4, 9}), json::array({9, 4, 1}));
  answer["total"] = 3;
  ASSERT_TRUE(record(store, "list", payload, answer));
  EXPECT_EQ(meta(store, "folder:INBOX")["total"], 3);
  // The key is a JSON array with the folder and the query, whose surrounding blanks are gone. The
  // ids keep the order of the selection, 9, 4, 1, and include UID 1 although the page did not list
  // that message.
  EXPECT_EQ(meta(store, R"(["selection","INBOX",false,"Rechnung"])"),
            json({{"validity", 7}, {"ids", {9, 4, 1}}, {"total", 3}, {"savedAt", clock_ms}}));

  // Without a selection set the ids are the listed messages' UIDs, in answer order.
  json bare = list_answer(7, {message(7, 9), json{{"id", "kaputt"}}, message(7, 4)});
  // Without a total the selection stores null, so it stays visible that the number is unknown.
  bare.erase("total");
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}, {"query", "Mahnung"}}, bare));
  EXPECT_EQ(meta(store, R"(["selection","INBOX",false,"Mahnung"])"),
            json({{"validity", 7}, {"ids", {9, 4}}, {"total", nullptr}, {"savedAt", clock_ms}}));
}

TEST_F(Recording, FlagsAndMoves) {
  Store store = open();
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}},
                     list_answer(7, {message(7, 1, "a", true, true), message(7, 2, "b", true, true), message(7, 3)})));
  const auto saved = row(store, "INBOX", 7, 1)->saved_at;
  clock_ms += 1000;
  // The first two ids name rows, as the parser accepts a plus sign before either number and reads
  // "+7:+2" as validity 7 and UID 2. The others lack the colon, have a part too many, are no
  // number, exceed 32 bits or are not text, and are skipped without failing the call.
  const json ids = {"7:1", "+7:+2", "71", "7:1:1", "7:x", "7:4294967296", 5, nullptr};
  ASSERT_TRUE(record(store, "flags", {{"folder", "INBOX"}, {"ids", ids}, {"read", false}}, json{{"ok", true}}));
  for (std::uint32_t uid : {1u, 2u}) {
    const auto r = row(store, "INBOX", 7, uid);
    EXPECT_FALSE(r->read) << uid;
    EXPECT_TRUE(r->starred) << "starred is left alone";
    // A flag change is no new record of the message, so saved_at stays although the clock has
    // moved on by a second.
    EXPECT_EQ(r->saved_at, saved);
  }
  ASSERT_TRUE(
      record(store, "flags", {{"folder", "INBOX"}, {"ids", {"7:3"}}, {"read", "ja"}, {"starred", true}}, nullptr));
  // The text "ja" is not a JSON boolean, so read is left as it was while starred from the same
  // request is applied. The answer is null here, as the change is taken from the request and not
  // from the answer.
  EXPECT_FALSE(row(store, "INBOX", 7, 3)->read);
  EXPECT_TRUE(row(store, "INBOX", 7, 3)->starred);
  ASSERT_TRUE(record(store, "flags", {{"folder", "Archiv"}, {"ids", {"7:3"}}, {"starred", false}}, nullptr));
  EXPECT_TRUE(row(store, "INBOX", 7, 3)->starred) << "another folder's rows";

  ASSERT_TRUE(attach(store, 2));
  // Removes the row and attachment of UID 2 only. The id "8:3" has the right UID but another
  // validity, so row 3 stays, and the last two ids are unusable.
  ASSERT_TRUE(record(store, "move", {{"folder", "INBOX"}, {"ids", {"7:2", "8:3", "x", 1}}}, json{{"ok", true}}));
  EXPECT_EQ(uids(store, "INBOX"), (Uids{1, 3}));
  EXPECT_EQ(count(store, "attachments"), 0);
  // A single text instead of an array of ids moves nothing, and neither does the unknown operation
  // after it. Both report success.
  ASSERT_TRUE(record(store, "move", {{"folder", "INBOX"}, {"ids", "7:1"}}, nullptr));
  ASSERT_TRUE(record(store, "unbekannt", {{"folder", "INBOX"}, {"ids", {"7:1"}}}, nullptr));
  EXPECT_EQ(uids(store, "INBOX"), (Uids{1, 3}));
}

TEST_F(Recording, AttachmentsAndFolders) {
  Store store = open();
  ASSERT_TRUE(attach(store, 1)) << "no row: nothing stored, no failure";
  EXPECT_EQ(count(store, "attachments"), 0);

  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1)})));
  const json first = {{"base64", "eA=="}, {"contentType", "text/plain"}};
  const json second = {{"base64", "eQ=="}, {"contentType", "text/plain"}};
  ASSERT_TRUE(record(store, "attachment", {{"folder", "INBOX"}, {"id", "7:1"}, {"index", 2}}, first));
  ASSERT_TRUE(record(store, "attachment", {{"folder", "INBOX"}, {"id", "7:1"}, {"index", 2}}, second));
  auto select = store.prepare("SELECT part,value FROM attachments");
  // An error while stepping counts as no row and fails the test here. The later check turns the
  // default round, so there an error counts as a further row and fails as well.
  ASSERT_TRUE(select && select->step().value_or(false));
  EXPECT_EQ(select->column_int(0), 2);
  // The index is part of the row name under which the attachment was sealed, so opening it needs
  // "attachment:2", the same number as in the part column.
  auto value = store.unseal(row_name("INBOX", 7, 1, "attachment:2"), select->column_blob(0 + 1));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->get(), second);
  EXPECT_FALSE(select->step().value_or(true)) << "replaced, not added";

  // Unlike a get, an attachment request with unusable input is refused with a sentence for the
  // user. The row 7:1 exists, so the refusals for the index come from the index alone: it must be
  // present, an integer and not negative, and true does not pass as 1.
  const std::pair<json, const char*> refused[] = {
      {{{"folder", "INBOX"}, {"id", "71"}, {"index", 0}}, "Ungültige Nachrichtenkennung."},
      {{{"folder", "INBOX"}, {"index", 0}}, "Ungültige Nachrichtenkennung."},
      {{{"folder", "INBOX"}, {"id", "7:1"}, {"index", -1}}, "Ungültiger Anhang."},
      {{{"folder", "INBOX"}, {"id", "7:1"}, {"index", 1.5}}, "Ungültiger Anhang."},
      {{{"folder", "INBOX"}, {"id", "7:1"}, {"index", "1"}}, "Ungültiger Anhang."},
      {{{"folder", "INBOX"}, {"id", "7:1"}, {"index", true}}, "Ungültiger Anhang."},
      {{{"folder", "INBOX"}, {"id", "7:1"}}, "Ungültiger Anhang."},
  };
  for (const auto& [payload, sentence] : refused) {
    auto r = record(store, "attachment", payload, first);
    ASSERT_FALSE(r) << payload.dump();
    EXPECT_EQ(r.error(), sentence) << payload.dump();
  }

  const json folders = json::array({{{"path", "INBOX"}, {"name", "Posteingang"}}});
  ASSERT_TRUE(record(store, "folders", json::object(), folders));
  // The folder list is stored unchanged under value, next to the time of saving, and does not
  // depend on any one folder or validity.
  EXPECT_EQ(meta(store, "folders"), json({{"value", folders}, {"savedAt", clock_ms}}));
}

TEST_F(Recording, FolderNamesAreKeptApartByTheirDigests) {
  Store store = open();
  ASSERT_TRUE(record(store, "list", json::object(), list_answer(7, {message(7, 1)})));
  ASSERT_TRUE(record(store, "list", {{"folder", 5}}, list_answer(7, {message(7, 2)})));
  EXPECT_EQ(uids(store, ""), (Uids{1, 2})) << "a missing or non-text folder is the empty name";
  // Reads the folder column itself, which holds the digest of the name and not its text. That goes
  // for the empty name too, so both recordings above share one digest.
  auto folders = store.prepare("SELECT DISTINCT folder FROM messages");
  ASSERT_TRUE(folders && folders->step().value_or(false));
  EXPECT_EQ(folders->column_text(0), mail_cache::hashed_name(""));
}

class RecordLive : public qv_test::StoreFixture {
 protected:
  // A live list answer as the executor gives it for a page it knew: the stored previews with
  // the live flags, and the folder's complete set.
  json known_page(std::uint32_t validity, const std::vector<std::uint32_t>& page, const json& all) {
    // Looks the page up as a request does before it asks the server. The result maps each UID to
    // its opened preview and its current flags.
    const auto known = mail_cache::known_messages(state, "INBOX", validity, page);
    json messages = json::array();
    for (auto uid : page) {
      auto found = known.find(uid);
      // An expectation is used because an assertion would need a function that returns nothing.
      // The UID is therefore skipped by hand, as the end iterator must not be followed.
      EXPECT_NE(found, known.end()) << uid;
      if (found == known.end()) continue;
      // Works on a copy and lays the row's flags over it, since the stored preview has both flags
      // as false. Without this step the page would look as if every message had become unread.
      json row = found->second.record.get();
      row["read"] = found->second.read;
      row["starred"] = found->second.starred;
      messages.push_back(std::move(row));
    }
    return list_answer(validity, messages, all);
  }
};

// The row writes a recording makes, counted by triggers in the store file itself, so that
// every connection's writes count.
class WriteCounter {
 public:
  // The tables and triggers stay in the file, so repeating the setup has to be harmless, which IF
  // NOT EXISTS and OR IGNORE ensure. Writes made before the first setup are not counted. Inserts
  // and updates count for all three tables, deletes for messages and attachments but not for meta.
  explicit WriteCounter(Store& store) : store_(store) {
    EXPECT_TRUE(store_.exec(
        "CREATE TABLE IF NOT EXISTS written(what TEXT PRIMARY KEY, n INTEGER NOT NULL);"
        "INSERT OR IGNORE INTO written VALUES ('messages',0),('meta',0),('attachments',0);"
        "CREATE TRIGGER IF NOT EXISTS m_i AFTER INSERT ON messages BEGIN UPDATE written SET n=n+1 WHERE what='messages'; END;"
        "CREATE TRIGGER IF NOT EXISTS m_u AFTER UPDATE ON messages BEGIN UPDATE written SET n=n+1 WHERE what='messages'; END;"
        "CREATE TRIGGER IF NOT EXISTS m_d AFTER DELETE ON messages BEGIN UPDATE written SET n=n+1 WHERE what='messages'; END;"
        "CREATE TRIGGER IF NOT EXISTS t_i AFTER INSERT ON meta BEGIN UPDATE written SET n=n+1 WHERE what='meta'; END;"
        "CREATE TRIGGER IF NOT EXISTS t_u AFTER UPDATE ON meta BEGIN UPDATE written SET n=n+1 WHERE what='meta'; END;"
        "CREATE TRIGGER IF NOT EXISTS a_i AFTER INSERT ON attachments BEGIN UPDATE written SET n=n+1 WHERE what='attachments'; END;"
        "CREATE TRIGGER IF NOT EXISTS a_u AFTER UPDATE ON attachments BEGIN UPDATE written SET n=n+1 WHERE what='attachments'; END;"
        "CREATE TRIGGER IF NOT EXISTS a_d AFTER DELETE ON attachments BEGIN UPDATE written SET n=n+1 WHERE what='attachments'; END;"));
  }
  // Writes since the last call, per table.
  json take() {
    json out = json::object();
    {
      // The scope ends the reading statement before the same connection resets the counters.
      auto select = store_.prepare("SELECT what,n FROM written");
      EXPECT_TRUE(select);
      while (select->step().value_or(false)) out[select->column_text(0)] = select->column_int(1);
    }
    EXPECT_TRUE(store_.exec("UPDATE written SET n=0"));
    return out;
  }

 private:
  Store& store_;
};

// The open descriptors of this process on the store file and its journal.
std::size_t descriptors_on(const fs::path& file) {
  std::size_t n = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(file.string())) ++n;
  }
  return n;
}


TEST_F(RecordLive, RecordsTheAnswerInOneTransaction) {
  const auto account = qv_test::store_account();
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}},
                                      list_answer(7, {message(7, 1), message(7, 2)})));
  {
    // The scope closes the test's own connection before record_live is called again.
    Store store = open();
    EXPECT_EQ(uids(store, "INBOX"), (Uids{1, 2}));
  }

  // The second message cannot be sealed: the whole answer stays out, the first message too.
  json bad = message(7, 4);
  // A lone 0xFF byte is not valid UTF-8, so the message cannot be turned into JSON text. It stands
  // behind a good message, so the failure comes when the first one may already have been written
  // and has to be rolled back.
  bad["subject"] = std::string("\xff", 1);
  auto r = mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}},
                                   list_answer(7, {message(7, 3), bad}, json::array({1, 2, 3, 4})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ungültige Maildaten.");
  Store store = open();
  EXPECT_EQ(uids(store, "INBOX"), (Uids{1, 2}));
  auto state_meta = store.meta("folder:INBOX");
  ASSERT_TRUE(state_meta && *state_meta);
  // The failed answer had a complete set of four, so a total of 4 here would mean that the folder
  // state was written outside the transaction.
  EXPECT_EQ((*state_meta)->get()["total"], 2) << "the folder state of the first answer";
}

TEST_F(RecordLive, SkipsWhenTheAccountChangedMeanwhile) {
  const auto requesting = qv_test::store_account();
  auto changed = requesting;
  changed.imap_host = "imap2.example.org";
  // The host belongs to the account's identity. The answer was fetched for the former account, so
  // it is dropped and the call still succeeds, as nothing went wrong for the request.
  unlock(changed);
  ASSERT_TRUE(mail_cache::record_live(state, requesting, "get", {{"folder", "INBOX"}}, message(7, 1)));
  EXPECT_FALSE(fs::exists(dir / "mail-cache")) << "no store was even opened";

  // A new password keeps the account's store.
  auto password = requesting;
  password.password = core::Secret("anderes-passwort");
  unlock(password);
  // The request still carries the old password while the unlocked account has the new one. The
  // answer is recorded all the same, because the password does not take part in the comparison.
  ASSERT_TRUE(mail_cache::record_live(state, requesting, "get", {{"folder", "INBOX"}}, message(7, 1)));
  Store store = open();
  EXPECT_EQ(uids(store, "INBOX"), (Uids{1}));
}

TEST_F(RecordLive, LockAndAccountFailures) {
  const auto account = qv_test::store_account();
  {
    // The guard lives in its own block so that the vault is released again before record_live has
    // to look at it.
    auto guard = state.vault.lock();
    **guard = std::nullopt;
  }
  auto r = mail_cache::record_live(state, account, "get", {{"folder", "INBOX"}}, message(7, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Bitte verbinde oder entsperre dein Mailkonto.");

  unlock(account);
  // The index is missing, and the refusal from the recording step reaches the caller unchanged.
  r = mail_cache::record_live(state, account, "attachment", {{"folder", "INBOX"}, {"id", "7:1"}}, json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ungültiger Anhang.");

  // The temporary guard is released at the end of the statement, but the lock stays marked as
  // poisoned and record_live then refuses to use the store. Nothing in this test undoes the mark,
  // so this check comes last.
  state.store_lock.lock()->poison();
  r = mail_cache::record_live(state, account, "get", {{"folder", "INBOX"}}, message(7, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Mailablage beschäftigt.");
}

TEST_F(RecordLive, AnUnchangedPageWritesNoRow) {
  const auto account = qv_test::store_account();
  const json all = json::array({5, 4, 3, 2, 1});
  json first = json::array();
  // Builds the page newest first, from UID 5 down to 1, in the same order as the complete set.
  for (std::uint32_t uid = 5; uid >= 1; --uid) first.push_back(message(7, uid, "Betreff " + std::to_string(uid)));
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}}, list_answer(7, first, all)));
  Store counting = open();
  // Set up after the first recording, so its five new rows are not part of the counts below.
  WriteCounter written(counting);

  // The same page again, from the lookup as a warm refresh has it.
  clock_ms += 60'000;
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}},
                                      known_page(7, {5, 4, 3, 2, 1}, all)));
  EXPECT_EQ(written.take(), json({{"messages", 0}, {"meta", 1}, {"attachments", 0}}))
      << "only the folder state moves on";
  auto folder_state = counting.meta("folder:INBOX");
  ASSERT_TRUE(folder_state && *folder_state);
  EXPECT_EQ((*folder_state)->get()["savedAt"], clock_ms);

  // And without a lookup before it: the stored previews are opened to compare them.
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}}, list_answer(7, first, all)));
  EXPECT_EQ(written.take()["messages"], 0);

  // One message read on the server meanwhile: exactly its row.
  json page = known_page(7, {5, 4, 3, 2, 1}, all);
  // The page runs 5, 4, 3, 2, 1, so position 2 is UID 3. The other four rows are unchanged and
  // must not be written.
  page["messages"][2]["read"] = true;
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}}, page));
  EXPECT_EQ(written.take()["messages"], 1);
  EXPECT_TRUE(row(counting, "INBOX", 7, 3)->read);
}

// What the body prefetch is handed after a recorded list: the listed rows left without a body,
// in the answer's order; nothing known where nothing was recorded.
TEST_F(RecordLive, AListTellsWhichOfItsRowsHaveNoBody) {
  const auto account = qv_test::store_account();
  // A get stores the body of UID 2, which is why the page below reports only 3 and 1 as lacking
  // theirs.
  ASSERT_TRUE(mail_cache::record_live(state, account, "get", {{"folder", "INBOX"}}, message(7, 2)));
  const json page = list_answer(7, {message(7, 3), message(7, 2), message(7, 1), json{{"id", "kaputt"}}},
                                json::array({3, 2, 1}));
  struct Case {
    const char* what;
    std::string operation;
    json answer;
    bool known;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"new rows and one with its body", "list", page, true, {"7:3", "7:1"}},
      {"the same page again, nothing written", "list", page, true, {"7:3", "7:1"}},
      {"a page of stored bodies only", "list", list_answer(7, {message(7, 2)}, json::array({3, 2, 1})), true, {}},
      {"no usable validity", "list", list_answer(4294967296, {message(7, 3)}), false, {}},
      {"no list", "get", message(7, 3), false, {}},
  };
  // The cases share one store and their order matters. The last one is a get that stores the body
  // of UID 3, so placed earlier it would take 7:3 out of the expected ids.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with values left over from an earlier use. The cases that expect nothing known pass
    // only if record_live resets both the flag and the ids.
    mail_cache::WithoutBody without_body{true, {"alt"}};
    ASSERT_TRUE(mail_cache::record_live(state, account, c.operation, {{"folder", "INBOX"}}, c.answer, &without_body));
    EXPECT_EQ(without_body.known, c.known);
    EXPECT_EQ(without_body.ids, c.ids);
  }

  // The account changed meanwhile: nothing recorded, nothing known.
  auto changed = account;
  changed.imap_host = "imap2.example.org";
  unlock(changed);
  mail_cache::WithoutBody without_body;
  // The same page would have given two ids for the active account. Here it succeeds without
  // recording, and the caller must not take the empty result as a sign that every body is present.
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}}, page, &without_body));
  EXPECT_FALSE(without_body.known);
}

// Previews once seen are remembered for later requests, on any thread; a row written anew by
// another connection must be read as it is now, both by the lookup and by the recording.
TEST_F(RecordLive, ARowWrittenElsewhereIsNotAnsweredFromMemory) {
  const auto account = qv_test::store_account();
  const json all = json::array({2, 1});
  const json first = json::array({message(7, 2, "Alt zwei"), message(7, 1, "Alt eins")});
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}}, list_answer(7, first, all)));
  // Keeps the page with the old subjects, which the end of the test records again after the row
  // has changed.
  const json remembered = known_page(7, {2, 1}, all);

  // Another connection writes one preview anew behind the remembered value.
  {
    Store other = open();
    // Goes through a separate Store, so record_live does not learn of the new preview by having
    // written it itself.
    ASSERT_TRUE(record(other, "get", {{"folder", "INBOX"}}, message(7, 2, "Neu zwei")));
  }
  std::string seen_elsewhere;
  // The subject is handed back through a variable and checked after join, which also makes reading
  // it free of a race.
  std::thread([&] {
    const auto known = mail_cache::known_messages(state, "INBOX", 7, {2, 1});
    if (auto it = known.find(2); it != known.end()) seen_elsewhere = it->second.record.get().value("subject", "");
  }).join();
  EXPECT_EQ(seen_elsewhere, "Neu zwei") << "another thread's lookup";
  const auto known = mail_cache::known_messages(state, "INBOX", 7, {2, 1});
  ASSERT_TRUE(known.contains(2));
  EXPECT_EQ(known.at(2).record.get()["subject"], "Neu zwei");
  EXPECT_EQ(known.at(1).record.get()["subject"], "Alt eins");

  // The page as the lookup knew it before: the row that changed meanwhile is written back.
  Store counting = open();
  WriteCounter written(counting);
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}}, remembered));
  // Row 2 holds "Neu zwei" while the page says "Alt zwei", so it is written. Row 1 is equal and
  // stays, which gives one write. Comparing with the remembered value instead of the stored row
  // would have found no difference and given none.
  EXPECT_EQ(written.take()["messages"], 1);
  const auto back = mail_cache::known_messages(state, "INBOX", 7, {2});
  ASSERT_TRUE(back.contains(2));
  EXPECT_EQ(back.at(2).record.get()["subject"], "Alt zwei");
}

TEST_F(RecordLive, TheKeptConnectionFollowsItsFile) {
  const auto account = qv_test::store_account();
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1)})));
  // The file is named after the digest of the account, so the test can find the store without
  // opening it.
  const fs::path file = dir / "mail-cache" / (mail_cache::account_digest(account) + ".sqlite3");
  ASSERT_GT(descriptors_on(file), 0u) << "kept open after the recording";

  // The file is removed under the kept connection: the next recording makes a new one and
  // writes there, not into the removed file.
  for (const char* extension : {"", "-wal", "-shm"}) fs::remove(file.string() + extension);
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 2)})));
  {
    Store store = open();
    // UID 1 was in the removed file. Finding it here would mean the old content had come back, and
    // a missing UID 2 would mean the write went into the old file.
    EXPECT_EQ(uids(store, "INBOX"), (Uids{2}));
  }

  // A recording that fails leaves the kept connection neither in a transaction nor reading:
  // another connection writes at once, and the next recording goes through.
  json bad = message(7, 4);
  bad["subject"] = std::string("\xff", 1);
  ASSERT_FALSE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 3), bad})));
  {
    Store other = open();
    // A write transaction left open by the failed recording would hold the lock and stop this
    // connection from writing its entry.
    auto transaction = other.begin();
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(other.put_meta("fremd", json(1)));
    ASSERT_TRUE(transaction->commit());
  }
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 3)})));
  Store store = open();
  EXPECT_EQ(uids(store, "INBOX"), (Uids{2, 3}));
}

TEST_F(RecordLive, KeptConnectionsCloseOnceTheEpochMovesOn) {
  const auto first = qv_test::store_account();
  ASSERT_TRUE(mail_cache::record_live(state, first, "get", {{"folder", "INBOX"}}, message(7, 1)));
  const fs::path file = dir / "mail-cache" / (mail_cache::account_digest(first) + ".sqlite3");
  const std::size_t open_now = descriptors_on(file);
  ASSERT_GT(open_now, 0u);
  // Used again: the same connection, no second one.
  ASSERT_TRUE(mail_cache::record_live(state, first, "get", {{"folder", "INBOX"}}, message(7, 2)));
  EXPECT_EQ(descriptors_on(file), open_now);

  // Another account made active: this thread closes the old store's connection at its next
  // store use, whichever store that is.
  auto second = first;
  // The port belongs to the account's identity as the host does, so the second account gets a
  // store file of its own.
  second.imap_port = 1993;
  unlock(second);
  // Ends the connections by moving the epoch on. The one kept by this thread is closed when the
  // thread next uses a store, which is why the descriptors are counted after the next recording.
  state.end_store_connections();
  ASSERT_TRUE(mail_cache::record_live(state, second, "get", {{"folder", "INBOX"}}, message(7, 1)));
  EXPECT_EQ(descriptors_on(file), 0u);
}

TEST_F(RecordLive, AForgottenMessageLeavesOnlyItsOwnRow) {
  const auto account = qv_test::store_account();
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "INBOX"}},
                                      list_answer(7, {message(7, 1), message(7, 2), message(7, 3)})));
  ASSERT_TRUE(mail_cache::record_live(state, account, "list", {{"folder", "Archiv"}}, list_answer(7, {message(7, 2)})));
  // Another folder state, another folder and a UID without a row keep every row.
  for (const mail::MessageRef& other : {mail::MessageRef{"INBOX", 6, 2}, mail::MessageRef{"Entwürfe", 7, 2},
                                        mail::MessageRef{"INBOX", 7, 9}})
    ASSERT_TRUE(mail_cache::forget_live(state, account, other)) << other.folder;
  ASSERT_TRUE(mail_cache::forget_live(state, account, {"INBOX", 7, 2}));
  {
    Store store = open();
    EXPECT_EQ(uids(store, "INBOX"), (Uids{1, 3}));
    EXPECT_EQ(uids(store, "Archiv"), (Uids{2}));
  }

  auto changed = account;
  changed.imap_host = "imap2.example.org";
  unlock(changed);
  // The unlocked account is another one, so the call does nothing and succeeds, and UID 1 is still
  // there in the last check.
  ASSERT_TRUE(mail_cache::forget_live(state, account, {"INBOX", 7, 1})) << "another account's store stays";
  // Makes the first account active again before its store is opened for the final look.
  unlock(account);
  Store store = open();
  EXPECT_EQ(uids(store, "INBOX"), (Uids{1, 3}));
}

}  // namespace
