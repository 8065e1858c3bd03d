// The knowledge-service client gives its failures the kinds callers decide on: a request refused
// for the mail itself, and a 404 that closes a poll; and the 404 decision follows the kind alone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "knowledge/norvash.hpp"
#include "knowledge/norvash_service.hpp"
#include "support/norvash_settings.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

// Full-length stable id; the first case below removes one character to make it too short.
const std::string kStable(64, 'a');

// A mail that passes the checks as it stands, so a failure in a case below comes from the one
// change that case makes.
norvash::MailInput mail() {
  norvash::MailInput m;
  m.stable_id = kStable;
  m.subject = "Hallo";
  m.from = "a@b.de";
  m.to = {"c@d.de"};
  m.received_at = "2024-05-01T10:00:00Z";
  m.text = "Guten Tag";
  return m;
}

TEST(AnalysisRequestKind, TheMailsOwnLimitsAreRefusedTheSettingsNot) {
  struct Case {
    const char* what;
    std::function<void(norvash::Config&, norvash::MailInput&)> change;
    core::Kind kind;
    const char* sentence;
  };
  // Each case breaks one rule. The mail's own faults are expected as refused, while the missing
  // categories belong to the settings and give the kind other.
  const Case cases[] = {
      {"a short stable id", [](auto&, auto& m) { m.stable_id.pop_back(); }, core::Kind::refused, norvash::kNoStableId},
      {"too much text", [](auto&, auto& m) { m.text = std::string(80'001, 'a'); }, core::Kind::refused,
       norvash::kTextLimit},
      {"a long thread", [](auto&, auto& m) { m.thread.assign(21, {"x", "t", std::nullopt}); }, core::Kind::refused,
       norvash::kThreadLimit},
      {"a body above 256 KiB",
       [](auto&, auto& m) {
         // 80,000 characters stay within the text limit, which counts characters, but take 320,000
         // bytes, more than the 262,144 of 256 KiB. The size check is therefore the one that
         // fails, not the text limit.
         m.text.clear();
         for (int i = 0; i < 80'000; ++i) m.text += "\xF0\x9F\x98\x80";  // one character, four bytes
       },
       core::Kind::refused, norvash::kRequestTooLarge},
      {"bytes that are no UTF-8", [](auto&, auto& m) { m.subject = "\xC3\x28"; }, core::Kind::refused,
       norvash::kUnwritable},
      {"no categories", [](auto& c, auto&) { c.categories.clear(); }, core::Kind::other, norvash::kCategoryCount},
  };
  for (const auto& c : cases) {
    // Settings and mail are built anew for each case, because the change works on them by
    // reference.
    norvash::Config settings = qv_test::norvash_settings();
    norvash::MailInput input = mail();
    c.change(settings, input);
    auto request = norvash::analysis_request_with_kind(settings, "konto", input);
    ASSERT_FALSE(request) << c.what;
    EXPECT_EQ(request.error(), (core::Failure{c.kind, c.sentence})) << c.what;
    // The variant without a kind must fail with the same sentence, so the two functions cannot
    // drift apart.
    EXPECT_EQ(norvash::analysis_request(settings, "konto", input), core::Result<Value>(core::fail(c.sentence)))
        << c.what;
  }
}

TEST(CheckSizeKind, BothSentencesAreRefused) {
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. The JSON value holds such
  // bytes without complaint; the failure comes when it is written out as text.
  auto unwritable = norvash::check_size_with_kind(Value(json{{"text", "\xC3\x28"}}));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), (core::Failure{core::Kind::refused, norvash::kUnwritable}));
  // The text alone fills the limit, and the 11 bytes of key, quotes and braces around it push the
  // request over.
  auto large = norvash::check_size_with_kind(Value(json{{"text", std::string(norvash::kMaxRequestBytes, 'a')}}));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), (core::Failure{core::Kind::refused, norvash::kRequestTooLarge}));
}

TEST(ZombiePoll, FollowsTheKindOfTheFailure) {
  const std::string not_found(norvash::status_sentence(404));
  const Value queued(json{{"status", "queued"}});
  const Value running(json{{"status", "running"}});
  const Value completed(json{{"status", "completed"}});
  struct Case {
    core::Kind kind;
    std::string sentence;
    std::optional<Value> analysis;
    bool not_found;
    bool zombie;
  };
  // A poll is a zombie when two things hold: the failure has the kind gone, and the stored
  // analysis is still queued or running. The row with another sentence still counts, while a
  // completed or absent analysis has nothing left to close.
  const Case cases[] = {
      {core::Kind::gone, not_found, queued, true, true},
      {core::Kind::gone, not_found, running, true, true},
      {core::Kind::gone, "Anders gesagt.", queued, true, true},
      {core::Kind::gone, not_found, completed, true, false},
      {core::Kind::gone, not_found, std::nullopt, true, false},
      // The 404 sentence without the kind.
      {core::Kind::other, not_found, queued, false, false},
      {core::Kind::refused, not_found, running, false, false},
      {core::Kind::other, std::string(norvash::status_sentence(503)), queued, false, false},
  };
  for (const auto& c : cases) {
    // Both functions get the same failure, so a row also shows that a 404 can be recognised
    // without the poll being a zombie.
    const core::Failure failure{c.kind, c.sentence};
    EXPECT_EQ(norvash_service::is_not_found(failure), c.not_found) << c.sentence;
    EXPECT_EQ(norvash_service::is_zombie_poll(c.analysis, failure), c.zombie) << c.sentence;
  }
}

}  // namespace
