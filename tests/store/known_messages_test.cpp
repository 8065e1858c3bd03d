// The previews a live list reuses: what the store's lookup hands the mail floor, and the list the
// mail floor then answers with them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "mail/executor.hpp"
#include "mail/stored_preview.hpp"
#include "store/mail_cache.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "support/scripted_imap.hpp"

using mail_cache::store::Store;
using nlohmann::json;
using qv_test::Exchange;

namespace {

// One expected row of a lookup. Lists of these run newest first, by descending uid, and
// expect_known relies on that order.
struct Want {
  std::uint32_t uid;
  const char* subject;
  bool read, starred;
};

// Rows 3, 2 and 1 of folder state 7, each with flags of its own; a sealed preview itself always
// holds both flags cleared.
class KnownMessages : public qv_test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Store store = open();
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}},
                       list_answer(7, json::array({message(7, 3, "Drei", true, false), message(7, 2, "Zwei", false, true),
                                                   message(7, 1, "Eins", true, true)}))));
  }

  // Compares the set of uids first and then each row's content, so missing, surplus and wrong rows
  // all show up. The ids are checked against folder state 7, so it suits only results from that
  // state.
  static void expect_known(const mail::mail_list::KnownMessages& known, const std::vector<Want>& want) {
    std::vector<std::uint32_t> keys;
    for (const auto& [uid, preview] : known) keys.push_back(uid);
    std::vector<std::uint32_t> wanted_keys;
    // Inserting at the front turns the newest-first 3, 2, 1 into 1, 2, 3, the ascending order in
    // which the lookup's result is expected to iterate.
    for (const Want& w : want) wanted_keys.insert(wanted_keys.begin(), w.uid);
    EXPECT_EQ(keys, wanted_keys);
    for (const Want& w : want) {
      SCOPED_TRACE(w.uid);
      auto found = known.find(w.uid);
      // The key comparison above has already failed for a missing uid; skipping it here keeps
      // end() from being dereferenced.
      if (found == known.end()) continue;
      const json& record = found->second.record.get();
      EXPECT_EQ(record["id"], "7:" + std::to_string(w.uid));
      EXPECT_EQ(record["subject"], w.subject);
      // The flags come from the entry beside the record, since the record's own are cleared.
      EXPECT_EQ(found->second.read, w.read);
      EXPECT_EQ(found->second.starred, w.starred);
    }
  }
};

TEST_F(KnownMessages, TheLookupAnswersTheAskedRowsOfTheAskedFolderStateWithTheirStoredFlags) {
  struct Case {
    const char* folder;
    std::uint32_t validity;
    std::vector<std::uint32_t> uids;
    std::vector<Want> want;  // newest first
  };
  // Uid 9 was never stored and is simply left out, without spoiling the other three. State 8 and
  // folder Archiv get nothing, although the same uids are stored for INBOX in state 7.
  const Case cases[] = {
      {"INBOX", 7, {3, 2, 1, 9}, {{3, "Drei", true, false}, {2, "Zwei", false, true}, {1, "Eins", true, true}}},
      {"INBOX", 7, {2}, {{2, "Zwei", false, true}}},
      {"INBOX", 7, {}, {}},
      {"INBOX", 8, {3, 2, 1}, {}},
      {"Archiv", 7, {3, 2, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + std::to_string(c.validity) + " " + std::to_string(c.uids.size()));
    expect_known(mail_cache::known_messages(state, c.folder, c.validity, c.uids), c.want);
  }
}

TEST_F(KnownMessages, AnUnreadablePreviewEmptiesTheLookupOnlyWhereItIsAsked) {
  {
    Store store = open();
    // Only the preview is overwritten, with a single byte that cannot be opened; the row stays and
    // is still found by its uid.
    ASSERT_TRUE(store.exec("UPDATE messages SET preview=x'00' WHERE uid=2"));
  }
  struct Case {
    std::vector<std::uint32_t> uids;
    std::vector<Want> want;
  };
  // Asking for 2 along with 3 and 1 loses all three, not just the broken row; without 2 the others
  // answer as usual.
  const Case cases[] = {
      {{3, 2, 1}, {}},
      {{3, 1}, {{3, "Drei", true, false}, {1, "Eins", true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uids.size());
    expect_known(mail_cache::known_messages(state, "INBOX", 7, c.uids), c.want);
  }
}

// Builds one untagged FETCH reply with the uid doubling as sequence number. The literal's length
// must match the header's bytes exactly or the reply is misparsed: "Neu drei" gives 9 + 8 + 4 =
// 21, so {21}.
std::string fetch_new(std::uint32_t uid, const char* flags, const std::string& subject) {
  const std::string header = "Subject: " + subject + "\r\n\r\n";
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags + ") BODY[HEADER] {" +
         std::to_string(header.size()) + "}\r\n" + header + " BODY[TEXT]<0> \"\")\r\n";
}

// The road between the floors: the store's lookup feeds a live list, which reuses exactly the
// previews of its own folder state and shows the server's flags on them.
TEST_F(KnownMessages, AListReusesTheStoredPreviewsOfItsFolderStateWithTheLiveFlags) {
  // examined is the UIDVALIDITY the scripted server reports, fetched its reply to the third
  // command, and fetch the text that command must have.
  struct Case {
    const char* name;
    std::uint32_t examined;
    bool unreadable;  // row 2's preview no longer opens
    std::string fetched;
    const char* fetch;
    json messages;  // [id, subject, read, starred], newest first
  };
  // Every row's live flags differ from its stored ones: row 2 is stored as unread and starred but
  // arrives as read and unstarred. A stored flag leaking into the list would therefore fail.
  const std::string flags_only = "* 1 FETCH (UID 1 FLAGS (\\Flagged))\r\n* 2 FETCH (UID 2 FLAGS (\\Seen))\r\n"
                                 "* 3 FETCH (UID 3 FLAGS ())\r\n";
  const std::string all_new = fetch_new(3, "", "Neu drei") + fetch_new(2, "\\Seen", "Neu zwei") +
                              fetch_new(1, "\\Flagged", "Neu eins");
  const json live_on_stored = {{"7:3", "Drei", false, false}, {"7:2", "Zwei", true, false}, {"7:1", "Eins", false, true}};
  // The unreadable case has to stay last, because its damage to row 2 remains in the store shared
  // by all cases.
  const Case cases[] = {
      {"stored previews, live flags", 7, false, flags_only, "UID FETCH 3,2,1 (UID FLAGS)", live_on_stored},
      {"another folder state", 8, false, all_new, "UID FETCH 3,2,1 (UID FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.4096>)",
       {{"8:3", "Neu drei", false, false}, {"8:2", "Neu zwei", true, false}, {"8:1", "Neu eins", false, true}}},
      {"an unreadable preview", 7, true, all_new,
       "UID FETCH 3,2,1 (UID FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.4096>)",
       {{"7:3", "Neu drei", false, false}, {"7:2", "Neu zwei", true, false}, {"7:1", "Neu eins", false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unreadable) {
      Store store = open();
      ASSERT_TRUE(store.exec("UPDATE messages SET preview=x'00' WHERE uid=2"));
    }
    qv_test::ScriptedImap imap(
        {{"* OK [UIDVALIDITY " + std::to_string(c.examined) + "] v\r\n"}, {"* SEARCH 1 2 3\r\n"}, {c.fetched}});
    int lookups = 0;
    // The list supplies the validity it learned from the server, so a reported 8 finds nothing
    // among rows stored under 7 and leads to a full fetch.
    mail::mail_list::Lookup lookup = [&](std::uint32_t validity, const std::vector<std::uint32_t>& uids)
        -> core::Result<mail::mail_list::KnownMessages> {
      ++lookups;
      return mail_cache::known_messages(state, "INBOX", validity, uids);
    };
    auto answer = mail::mail_list::list_with_lookup("list", imap.session(),
                                                    core::json::Value(json{{"folder", "INBOX"}}), {}, lookup);
    ASSERT_TRUE(answer) << answer.error();
    // One call covers the whole page; the uids are not looked up one by one.
    EXPECT_EQ(lookups, 1);
    const auto sent = imap.commands();
    // Must hold before sent[2] is read.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], c.fetch);
    json shown = json::array();
    for (const json& message : answer->get()["messages"])
      shown.push_back({message["id"], message["subject"], message["read"], message["starred"]});
    EXPECT_EQ(shown, c.messages);
  }
}

}  // namespace
