// Which failures the take-over of an old cache file passes over: decided on the kind the store's
// own checks give, never on the sentence's wording.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "store/store.hpp"
#include "store_fixture.hpp"

using mail_cache::store::Store;
using nlohmann::json;

namespace {

constexpr const char* kBadMessageId = "Ungültige Nachrichtenkennung.";
constexpr const char* kBadAttachment = "Ungültiger Anhang.";
constexpr const char* kStorage = "Die lokale Mailablage konnte nicht gelesen oder gespeichert werden.";

TEST(ReplayKind, OnlyRefusedEntriesArePassedOver) {
  struct Case {
    core::Kind kind;
    const char* sentence;
    bool skipped;
  };
  const Case cases[] = {
      {core::Kind::refused, kBadMessageId, true},
      {core::Kind::refused, kBadAttachment, true},
      {core::Kind::refused, "Anders formuliert.", true},
      // The same sentences without the kind end the take-over.
      {core::Kind::other, kBadMessageId, false},
      {core::Kind::other, kBadAttachment, false},
      {core::Kind::store_full, kBadAttachment, false},
      {core::Kind::gone, kBadMessageId, false},
      {core::Kind::other, kStorage, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mail_cache::store::skipped_on_replay(core::Failure{c.kind, c.sentence}), c.skipped)
        << static_cast<int>(c.kind) << " " << c.sentence;
}

class RecordKind : public qv_test::StoreFixture {};

// The store's own checks give their refusals the kind, with the sentence record answers.
TEST_F(RecordKind, OwnChecksRefuse) {
  struct Case {
    const char* label;
    json payload;
    const char* sentence;
  };
  const Case cases[] = {
      {"no id", {{"folder", "INBOX"}, {"index", 0}}, kBadMessageId},
      {"an id that is no message key", {{"folder", "INBOX"}, {"id", "7"}, {"index", 0}}, kBadMessageId},
      {"no index", {{"folder", "INBOX"}, {"id", "7:1"}}, kBadAttachment},
      {"a negative index", {{"folder", "INBOX"}, {"id", "7:1"}, {"index", -1}}, kBadAttachment},
  };
  const json answer = {{"base64", "eA=="}, {"contentType", "text/plain"}};
  Store store = open();
  for (const auto& c : cases) {
    auto transaction = store.begin();
    ASSERT_TRUE(transaction) << transaction.error();
    auto recorded = store.record_with_kind(mail::MailOp::attachment, c.payload, answer);
    ASSERT_FALSE(recorded) << c.label;
    EXPECT_EQ(recorded.error(), (core::Failure{core::Kind::refused, c.sentence})) << c.label;
    EXPECT_EQ(store.record("attachment", c.payload, answer), core::Status(core::fail(c.sentence))) << c.label;
  }
}

}  // namespace
