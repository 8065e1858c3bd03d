// The request road without a reachable server: what the store answers first, the fallback copy,
// and the checks that come before any connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "store/mail_cache.hpp"
#include "support/store_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qv_test::list_answer;
using qv_test::message_record;

class MailCacheRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    account.record("list", {{"folder", "INBOX"}}, list_answer(7, {3, 2, 1}, json::array({3, 2, 1}), nullptr, 3));
  }
  json request(const std::string& operation, const json& payload) const {
    auto answer = mail_cache::request(account.state, operation, core::json::Value(payload));
    if (!answer) return {{"err", answer.error()}};
    return {{"ok", answer->get()}};
  }
  // What an unreachable server answers, to tell "went online" from "answered before".
  json unreachable() const { return request("list", {{"folder", "INBOX"}}); }

  qv_test::TempDir dir;
  qv_test::StoreAccount account{dir / "data"};  // its IMAP port 1 on loopback refuses
};

TEST_F(MailCacheRequest, StoredCopiesAnswerBeforeTheServer) {
  const json offline = unreachable();
  ASSERT_TRUE(offline.contains("err"));

  json full = message_record(7, 3, true, true);
  full["bodyHtml"] = nullptr;  // a full record, even without HTML
  account.record("get", {{"folder", "INBOX"}, {"id", "7:3"}}, full);
  EXPECT_EQ(request("get", {{"folder", "INBOX"}, {"id", "7:3"}}), json({{"ok", full}}));

  json partial = message_record(7, 2, false, true);  // no bodyHtml: only the fallback
  account.record("get", {{"folder", "INBOX"}, {"id", "7:2"}}, partial);
  EXPECT_EQ(request("get", {{"folder", "INBOX"}, {"id", "7:2"}}), json({{"ok", partial}}));

  const json attachment = {{"base64", "SGFsbG8="}, {"contentType", "text/plain"}};
  account.record("attachment", {{"folder", "INBOX"}, {"id", "7:3"}, {"index", 0}}, attachment);
  EXPECT_EQ(request("attachment", {{"folder", "INBOX"}, {"id", "7:3"}, {"index", 0}}), json({{"ok", attachment}}));

  // Nothing stored, or another operation: online, and so the server's sentence.
  for (const auto& [operation, payload] : std::vector<std::pair<std::string, json>>{
           {"get", {{"folder", "INBOX"}, {"id", "7:1"}}},
           {"attachment", {{"folder", "INBOX"}, {"id", "7:3"}, {"index", 1}}},
           {"get", {{"folder", "INBOX"}, {"id", "kaputt"}}},
           {"get", json("INBOX")},
           {"thread", {{"folder", "INBOX"}, {"id", "7:3"}}},
           {"folders", json::object()}}) {
    EXPECT_EQ(request(operation, payload), offline) << operation << " " << payload.dump();
  }
}

TEST_F(MailCacheRequest, ContactQueriesAreCheckedBeforeConnecting) {
  const json too_short = {{"err", "Bitte zwischen 2 und 100 Zeichen für die Kontaktsuche eingeben."}};
  for (const json& query : {json("a"), json(" a "), json("ab\ncd"), json(std::string(101, 'x'))})
    EXPECT_EQ(request("contacts", {{"query", query}}), too_short) << query.dump();
  EXPECT_EQ(request("contacts", {{"folder", "INBOX"}}), json({{"err", "Das Feld query fehlt."}}));
  EXPECT_EQ(request("contacts", {{"query", "ab"}}), unreachable());
}

}  // namespace
