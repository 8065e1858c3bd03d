// Offline answers over a store filled through the recording code: paging, unread-only and
// searched lists, stored messages and attachments, and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "store/mail_cache.hpp"
#include "store/store.hpp"
#include "support/store_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qv_test::list_answer;
using qv_test::message_record;
using qv_test::uids_down;

constexpr const char* kBadId = "Ungültige Nachrichtenkennung.";
constexpr const char* kBadAttachment = "Ungültiger Anhang.";
constexpr const char* kBadKind = "Ungültiger Mailablage-Zugriff.";

json all_of(const std::vector<std::uint32_t>& uids) { return json(uids); }

// Tests fill the store through account.record or by direct writes, then ask for answers through
// the account's state, with no server involved.
class Cached : public ::testing::Test {
 protected:
  // {"ok": value} or {"err": sentence}, to compare whole outcomes in tables.
  json ask(const json& payload) const {
    auto answer = mail_cache::cached(account.state, core::json::Value(payload));
    if (!answer) return {{"err", answer.error()}};
    return {{"ok", answer->get()}};
  }
  // Takes the payload by value so that it can add the kind. The folder is filled in only when the
  // caller gave none, which lets a test ask for another one.
  json page(json payload) const {
    payload["kind"] = "list";
    if (!payload.contains("folder")) payload["folder"] = "INBOX";
    return ask(payload);
  }
  // Every UID of a page, newest first.
  static std::vector<std::uint32_t> uids_of(const json& answer) {
    std::vector<std::uint32_t> out;
    // Works only on a successful answer that holds a page: reading "ok" from an error or "value"
    // from null is not valid on a const json.
    for (const json& m : answer["ok"]["value"]["messages"]) {
      const std::string id = m["id"];
      // Ids have the form validity:uid, so "7:151" gives 151.
      out.push_back(static_cast<std::uint32_t>(std::stoul(id.substr(id.find(':') + 1))));
    }
    return out;
  }

  qv_test::TempDir dir;
  qv_test::StoreAccount account{dir / "data"};
};

// Nothing stored is a normal answer, null, and not an error, so a caller can tell it from a
// refused request.
TEST_F(Cached, NothingRecordedAnswersNull) {
  for (const json& payload : {json{{"kind", "list"}, {"folder", "INBOX"}},
                              json{{"kind", "get"}, {"folder", "INBOX"}, {"id", "7:1"}},
                              json{{"kind", "attachment"}, {"folder", "INBOX"}, {"id", "7:1"}, {"index", 0}},
                              json{{"kind", "folders"}}}) {
    EXPECT_EQ(ask(payload), json({{"ok", nullptr}})) << payload.dump();
  }
}

TEST_F(Cached, PagesOfAFolder) {
  // 250 stored messages; the even UIDs are read.
  json answer = list_answer(7, uids_down(250, 1), all_of(uids_down(250, 1)), nullptr, 250);
  for (json& m : answer["messages"]) {
    const std::string id = m["id"];
    // Skips the two characters "7:" to reach the UID. Even ones are read, which leaves the 125 odd
    // ones unread.
    m["read"] = std::stoul(id.substr(2)) % 2 == 0;
  }
  account.record("list", {{"folder", "INBOX"}}, answer);

  struct Case {
    const char* name;
    json payload;
    std::size_t count;
    std::uint32_t first;
    json next;
    std::uint64_t total;
  };
  // A cursor names the last message already shown: after "7:151" the next page starts at 150.
  // Unread pages step over odd UIDs, so 100 of them run from 249 down to 51 and the other 25 from
  // 49 down to 1. A limit that is negative, fractional or text falls back to 100, while 0 is
  // raised to 1.
  const std::vector<Case> cases = {
      {"first page", json::object(), 100, 250, "7:151", 250},
      {"second page", {{"cursor", "7:151"}}, 100, 150, "7:51", 250},
      {"last page", {{"cursor", "7:51"}}, 50, 50, nullptr, 250},
      {"signs are accepted", {{"cursor", "+7:+151"}}, 100, 150, "7:51", 250},
      {"a non-text cursor is no cursor", {{"cursor", 12}}, 100, 250, "7:151", 250},
      {"limit 0 means 1", {{"limit", 0}}, 1, 250, "7:250", 250},
      {"limit 30", {{"limit", 30}}, 30, 250, "7:221", 250},
      {"negative limit", {{"limit", -5}}, 100, 250, "7:151", 250},
      {"fractional limit", {{"limit", 2.5}}, 100, 250, "7:151", 250},
      {"limit as text", {{"limit", "20"}}, 100, 250, "7:151", 250},
      {"query of spaces lists the folder", {{"query", "   "}}, 100, 250, "7:151", 250},
      {"unread only", {{"unreadOnly", true}}, 100, 249, "7:51", 125},
      {"unread only, second page", {{"unreadOnly", true}, {"cursor", "7:51"}}, 25, 49, nullptr, 125},
      {"unreadOnly that is no boolean", {{"unreadOnly", 1}}, 100, 250, "7:151", 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json got = page(c.payload);
    ASSERT_TRUE(got.contains("ok") && got["ok"].is_object()) << got.dump();
    const json& value = got["ok"]["value"];
    // Stops the case when the count is off, because front() below must not be called on an empty
    // list.
    ASSERT_EQ(value["messages"].size(), c.count);
    EXPECT_EQ(uids_of(got).front(), c.first);
    EXPECT_EQ(value["next"], c.next);
    EXPECT_EQ(value["total"], c.total);
    EXPECT_EQ(value["validity"], 7);
    EXPECT_EQ(value["completeLoaded"], true);
    EXPECT_TRUE(got["ok"]["savedAt"].is_number_integer());
  }

  // Newest first, flags from the row, the preview's body.
  json first = page(json::object());
  const json& top = first["ok"]["value"]["messages"][0];
  EXPECT_EQ(top["subject"], "Rechnung Nummer 250");
  EXPECT_EQ(top["read"], true);
  EXPECT_EQ(first["ok"]["value"]["messages"][1]["read"], false);
  const auto uids = uids_of(first);
  // Read from the back the UIDs must rise, which means they fall from the front.
  EXPECT_TRUE(std::is_sorted(uids.rbegin(), uids.rend()));

  EXPECT_EQ(page({{"cursor", "4711:99"}}), json({{"ok", nullptr}}));  // another validity
  // A malformed cursor is an error, unlike the well-formed one above that names another validity.
  // A plus sign is accepted but needs digits after it, a minus is refused, and 4294967296 is one
  // more than a 32-bit UID can hold.
  for (const char* cursor : {"7151", "7:1:2", "7:", "-7:1", "7:4294967296", "+:1"})
    EXPECT_EQ(page({{"cursor", cursor}}), json({{"err", kBadId}})) << cursor;
  EXPECT_EQ(page({{"folder", "Archiv"}}), json({{"ok", nullptr}}));
}

TEST_F(Cached, NextFollowsTheServerTotal) {
  // Without the complete UID set the folder's total is the answer's.
  json answer = list_answer(7, uids_down(100, 1), nullptr, nullptr, 100);
  // Removing this part takes the complete UID set out of the answer, so the totals below come from
  // its "total" field.
  answer.erase("_sync");
  account.record("list", {{"folder", "INBOX"}}, answer);
  json exact = page(json::object());
  EXPECT_EQ(exact["ok"]["value"]["messages"].size(), 100u);
  EXPECT_EQ(exact["ok"]["value"]["next"], nullptr);

  // The server now reports 80 more messages than are stored. The page therefore still offers a
  // cursor, "7:1", although no stored row lies below it.
  answer["total"] = 180;
  account.record("list", {{"folder", "INBOX"}}, answer);
  json more = page(json::object());
  EXPECT_EQ(more["ok"]["value"]["messages"].size(), 100u);
  EXPECT_EQ(more["ok"]["value"]["next"], "7:1");
  EXPECT_EQ(more["ok"]["value"]["total"], 180);
  // Unread-only totals never take the server's.
  EXPECT_EQ(page({{"unreadOnly", true}})["ok"]["value"]["total"], 100);

  // A row of an older validity (opened before the folder changed) is neither listed nor counted.
  json old = message_record(6, 500);
  old["bodyHtml"] = nullptr;
  account.record("get", {{"folder", "INBOX"}, {"id", "6:500"}}, old);
  for (const json& filter : {json::object(), json{{"unreadOnly", true}}}) {
    json got = page(filter);
    EXPECT_EQ(got["ok"]["value"]["messages"][0]["id"], "7:100") << filter.dump();
    EXPECT_EQ(got["ok"]["value"]["total"], filter.empty() ? 180 : 100) << filter.dump();
  }
  // The limit equals the number of unread rows, so the page is full and yet nothing follows it.
  EXPECT_EQ(page({{"unreadOnly", true}, {"limit", 100}})["ok"]["value"]["next"], nullptr);
}

TEST_F(Cached, PageSizeIsCappedAtTenThousand) {
  // Rows written straight, sealed as the recording seals them: recording 10,001 rows one by one
  // is the slow part of this test, not what it is about.
  {
    auto store = account.open();
    // One transaction holds all the rows and the folder record, which spares SQLite a commit for
    // every insert.
    auto transaction = store.begin();
    ASSERT_TRUE(transaction);
    // The values are given by position, so this line depends on the column order of the messages
    // table.
    auto insert = store.prepare("INSERT INTO messages VALUES (?1,?2,?3,?4,NULL,0,0,1)");
    ASSERT_TRUE(insert);
    const std::string digest = mail_cache::hashed_name("INBOX");
    for (std::uint32_t uid = 1; uid <= 10'001; ++uid) {
      // The seal is made under a name built from folder, validity, UID and "preview", so each row
      // needs its own; one sealed text cannot be reused for all of them.
      auto sealed = store.seal(mail_cache::store::row_name("INBOX", 3, uid, "preview"), message_record(3, uid));
      ASSERT_TRUE(sealed);
      // SQLite refuses to bind values to a statement that has run and was not reset.
      insert->reset();
      insert->bind(1, std::string_view(digest)).bind(2, std::int64_t{3}).bind(3, std::int64_t{uid}).bind_blob(4, *sealed);
      ASSERT_TRUE(insert->run());
    }
    // The validity has to be the 3 used for the rows, because rows of another validity are not
    // listed.
    ASSERT_TRUE(store.put_meta("folder:INBOX", json{{"validity", 3}, {"total", 10'001}, {"savedAt", 1}}));
    ASSERT_TRUE(transaction->commit());
  }
  json got = page({{"limit", 50'000}});
  EXPECT_EQ(got["ok"]["value"]["messages"].size(), 10'000u);
  // Of the UIDs 10001 down to 1 the page takes 10,000 and ends at 2, which leaves one row for the
  // next page.
  EXPECT_EQ(got["ok"]["value"]["next"], "3:2");
}

TEST_F(Cached, SearchedListsAnswerTheStoredSelection) {
  account.record("list", {{"folder", "INBOX"}}, list_answer(7, uids_down(20, 1), all_of(uids_down(20, 1)), nullptr, 20));
  // The answer brings messages 15 and 12 only, but the search result also names 3, which the plain
  // list has already stored. The text "x" and the negative number are skipped and do not spoil the
  // selection.
  account.record("list", {{"folder", "INBOX"}, {"query", " Rechnung "}},
                 list_answer(7, {15, 12}, all_of(uids_down(20, 1)), json::array({15, 12, 3, "x", -1}), 3));
  account.record("list", {{"folder", "INBOX"}, {"query", "Nichts"}},
                 list_answer(7, {}, all_of(uids_down(20, 1)), json::array(), nullptr));

  json hits = page({{"query", "Rechnung"}});  // trimmed alike when recorded and when asked
  EXPECT_EQ(uids_of(hits), (std::vector<std::uint32_t>{15, 12, 3}));
  EXPECT_EQ(hits["ok"]["value"]["total"], 3);
  EXPECT_EQ(hits["ok"]["value"]["next"], nullptr);

  json paged = page({{"query", "Rechnung"}, {"limit", 2}});
  EXPECT_EQ(uids_of(paged), (std::vector<std::uint32_t>{15, 12}));
  EXPECT_EQ(paged["ok"]["value"]["next"], "7:12");
  // The cursor moves inside the selection: of 15, 12 and 3 only 3 lies below 12, although the
  // folder has 11 stored messages there.
  EXPECT_EQ(uids_of(page({{"query", "Rechnung"}, {"cursor", "7:12"}})), (std::vector<std::uint32_t>{3}));

  json none = page({{"query", "Nichts"}});
  EXPECT_TRUE(none["ok"]["value"]["messages"].empty());
  EXPECT_EQ(none["ok"]["value"]["next"], nullptr);
  EXPECT_EQ(none["ok"]["value"]["total"], 20);  // no stored search total: the folder's count

  EXPECT_EQ(page({{"query", "Zahlung"}}), json({{"ok", nullptr}}));  // never searched
  // The selection belongs to the plain list, not to the unread-only one.
  EXPECT_EQ(page({{"query", "Rechnung"}, {"unreadOnly", true}}), json({{"ok", nullptr}}));

  // A new UIDVALIDITY makes the stored search stale.
  account.record("list", {{"folder", "INBOX"}}, list_answer(8, {30}, all_of({30}), nullptr, 1));
  EXPECT_EQ(page({{"query", "Rechnung"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(uids_of(page(json::object())), (std::vector<std::uint32_t>{30}));
}

TEST_F(Cached, StoredMessagesAndAttachments) {
  account.record("list", {{"folder", "INBOX"}}, list_answer(7, {6, 5}, all_of({6, 5}), nullptr, 2));
  const json get5 = {{"kind", "get"}, {"folder", "INBOX"}, {"id", "7:5"}};
  EXPECT_EQ(ask(get5), json({{"ok", nullptr}}));  // listed, but no body yet
  EXPECT_EQ(page(json::object())["ok"]["value"]["messages"].size(), 2u);

  json full = message_record(7, 5, true, false);
  // Longer than the 250 characters a preview keeps, so the full body and the shortened one can be
  // told apart below.
  full["body"] = std::string(400, 'a');
  full["bodyHtml"] = nullptr;
  full["stableId"] = "abc";
  account.record("get", {{"folder", "INBOX"}, {"id", "7:5"}}, full);
  // Recorded after the message itself, so the row and the stored body now disagree about the flags
  // and the answer shows which one is used.
  account.record("flags", {{"folder", "INBOX"}, {"ids", {"7:5"}}, {"read", false}, {"starred", true}}, {{"ok", true}});
  json got = ask(get5);
  ASSERT_TRUE(got["ok"].is_object()) << got.dump();
  json expected = full;
  expected["read"] = false;  // the row's flags, not the recorded ones
  expected["starred"] = true;
  EXPECT_EQ(got["ok"]["value"], expected);
  EXPECT_TRUE(got["ok"]["savedAt"].is_number_integer());
  // The list keeps the short preview.
  EXPECT_EQ(page(json::object())["ok"]["value"]["messages"][1]["body"], std::string(250, 'a'));
  EXPECT_EQ(ask({{"kind", "get"}, {"folder", "Archiv"}, {"id", "7:5"}}), json({{"ok", nullptr}}));

  const json attachment = {{"base64", "SGFsbG8="}, {"contentType", "text/plain"}};
  // Attachments are stored by index, so recording number 1 says nothing about number 0, which
  // still answers null.
  account.record("attachment", {{"folder", "INBOX"}, {"id", "7:5"}, {"index", 1}}, attachment);
  json stored = ask({{"kind", "attachment"}, {"folder", "INBOX"}, {"id", "7:5"}, {"index", 1}});
  EXPECT_EQ(stored["ok"]["value"], attachment);
  EXPECT_TRUE(stored["ok"]["savedAt"].is_number_integer());
  EXPECT_EQ(ask({{"kind", "attachment"}, {"folder", "INBOX"}, {"id", "7:5"}, {"index", 0}}), json({{"ok", nullptr}}));

  // The message and its attachment 1 exist, so each refusal comes from the index alone: it has to
  // be a whole number that is not negative, and the text "1" is not converted.
  for (const json& index : {json(-1), json(2.5), json("1"), json(nullptr)})
    EXPECT_EQ(ask({{"kind", "attachment"}, {"folder", "INBOX"}, {"id", "7:5"}, {"index", index}}),
              json({{"err", kBadAttachment}}))
        << index.dump();
  // Both parts must be present, unsigned and separated by exactly one colon. Values that are not
  // text get the same sentence.
  for (const json& id : {json("75"), json("7:"), json(":5"), json("7:5:1"), json("-7:5"), json("7:4294967296"),
                         json(75), json(nullptr)}) {
    EXPECT_EQ(ask({{"kind", "get"}, {"folder", "INBOX"}, {"id", id}}), json({{"err", kBadId}})) << id.dump();
    // The index is a valid one here, so the id is the only reason left for refusing.
    EXPECT_EQ(ask({{"kind", "attachment"}, {"folder", "INBOX"}, {"id", id}, {"index", 1}}), json({{"err", kBadId}}))
        << id.dump();
  }
}

TEST_F(Cached, FoldersAnswerTheStoredRecordUnchanged) {
  const json folders = json::array({{{"path", "INBOX"}, {"type", "inbox"}}, {{"path", "Sent"}, {"type", "sent"}}});
  account.record("folders", json::object(), folders);
  json got = ask({{"kind", "folders"}});
  ASSERT_TRUE(got["ok"].is_object()) << got.dump();
  EXPECT_EQ(got["ok"]["value"], folders);
  EXPECT_TRUE(got["ok"]["savedAt"].is_number_integer());
  // Just value and savedAt: the folder list is not paged, so it carries no cursor or total around
  // the record.
  EXPECT_EQ(got["ok"].size(), 2u);
}

TEST_F(Cached, RefusalsAndUnreadableRows) {
  // Covers an unknown kind, one that is not text, none at all and payloads that are not objects;
  // they all give the same sentence and no JSON exception gets out.
  for (const json& payload : {json{{"kind", "thread"}}, json{{"kind", 5}}, json::object(), json("list"), json(nullptr)})
    EXPECT_EQ(ask(payload), json({{"err", kBadKind}})) << payload.dump();

  account.record("list", {{"folder", "INBOX"}}, list_answer(7, {2, 1}, all_of({2, 1}), nullptr, 2));
  {
    // A preview that no longer opens fails the page instead of answering part of it.
    auto store = account.open();
    // Forty zero bytes are long enough to look like a sealed value but do not pass the tag check.
    ASSERT_TRUE(store.exec("UPDATE messages SET preview=zeroblob(40) WHERE uid=1"));
  }
  EXPECT_EQ(page(json::object()), json({{"err", "Eintrag in der Mailablage konnte nicht entschlüsselt werden."}}));
  // A limit of 1 shows only UID 2. That more follows is known without opening the preview of UID
  // 1.
  EXPECT_EQ(page({{"limit", 1}})["ok"]["value"]["next"], "7:2");  // the bad row is not read

  {
    // The inner block gives the lock back before page() asks for it, so the busy answer comes from
    // the poisoning and not from a lock still held by this test.
    auto held = account.state.store_lock.lock();
    held->poison();
  }
  EXPECT_EQ(page(json::object()), json({{"err", "Mailablage ist beschäftigt."}}));
  EXPECT_EQ(ask({{"kind", "thread"}}), json({{"err", kBadKind}}));  // checked first
}

TEST_F(Cached, LockedVaultAnswersItsSentence) {
  **account.state.vault.lock() = std::nullopt;
  // A locked vault is an error and not null, so it cannot be mistaken for a folder without stored
  // mail.
  EXPECT_EQ(page(json::object()), json({{"err", "Bitte verbinde oder entsperre dein Mailkonto."}}));
}

TEST_F(Cached, StoreFileHoldsNoPlainNames) {
  json answer = list_answer(7, {9}, all_of({9}), nullptr, 1);
  answer["messages"][0]["subject"] = "Streng vertraulich: Quartalszahlen";
  account.record("list", {{"folder", "Vorstand/Geheim"}}, answer);
  std::string bytes;
  // SQLite may keep recent writes in the -wal file until they are moved into the main one, so
  // searching the main file alone could miss plain text.
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    auto file = account.store_file();
    file += suffix;
    if (std::filesystem::exists(file, ec)) bytes += qv_test::read_file(file);
  }
  // Without any bytes the searches below would find nothing and pass for the wrong reason.
  ASSERT_FALSE(bytes.empty());
  for (const char* plain : {"Quartalszahlen", "Vorstand/Geheim", "bob@example.test", "Rechnung"})
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
}

}  // namespace
