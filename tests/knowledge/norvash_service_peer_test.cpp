// The settings in force for one use: the capability question, its cache per key on a test clock,
// and the answers that grant nothing.
#include "knowledge/norvash_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "net/host_override.hpp"
#include "support/fake_norvash.hpp"
#include "support/fake_norvash_suite.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using norvash_service::Instant;

constexpr const char* kPath = "/api/mail/capabilities";
// The extra field shows that unknown members do no harm. The three others must match in type as
// well as value, as the refused variants below show.
constexpr const char* kGranted = R"({"apiVersion":"1","kind":"personal","knowledgeAllowed":true,"extra":[1]})";

// Each test puts settings into state_ with unlock(), moves clock_ by hand and counts requests with
// sent() to tell a cached permission from a fresh question.
class Capabilities : public qv_test::FakeNorvashSuite {
 protected:
  // The cache lives outside state_, so an entry from an earlier test could answer for the service
  // and spoil the counts.
  void SetUp() override {
    service_->reset();
    service_->route();
    (*norvash_service::capability_cache().lock())->clear();
    norvash_service::testing::set_clock([this] { return clock_; });
  }
  void TearDown() override {
    // The clock function holds a pointer to this fixture and must be gone before the fixture is.
    norvash_service::testing::set_clock({});
    net::testing::clear_host_overrides();
  }

  // Knowledge storage on and knowledge use asked for, under key `seed`.
  void unlock(unsigned seed = 1, bool storage = true) {
    vault::Data data;
    norvash::Config settings = qv_test::norvash_settings(seed);
    settings.knowledge_storage = storage;
    settings.use_knowledge = true;
    data.norvash = settings;
    // Can be called again within a test to replace the settings, which is how the tests switch
    // keys.
    qv_test::hold_unlocked(state_, std::move(data));
  }
  core::Result<norvash::Config> ask() { return norvash_service::capabilities(state_); }
  std::size_t sent() const { return service_->requests().size(); }

  // Has to stay above state_, which is built from its path and is destroyed before it.
  qv_test::TempDir dir_;
  core_state::AppState state_{dir_.path()};
  Instant clock_ = Instant{} + 1000h;
};

TEST_F(Capabilities, APermissionIsReusedForLessThanThirtySeconds) {
  unlock();
  const Instant start = clock_;
  // One answer more than needed, so a cache that forgot too early would show as a wrong count and
  // not as a failed exchange.
  for (int i = 0; i < 3; ++i) service_->push(kPath, 200, kGranted);
  // Offsets count from start, not from each other. The permission from 0 s still serves 5 s and
  // 29.9 s; 31 s is past the 30 seconds and asks again, which makes two requests.
  for (auto offset : {0ms, 5000ms, 29'900ms, 31'000ms}) {
    SCOPED_TRACE(offset.count());
    clock_ = start + offset;
    auto settings = ask();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_TRUE(settings->knowledge_allowed);
    EXPECT_TRUE(settings->use_knowledge);
  }
  EXPECT_EQ(sent(), 2u);
  const auto seen = service_->requests();
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, kPath);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + qv_test::norvash_key(1));
}

TEST_F(Capabilities, AnythingButThePermissionGrantsNothingAndIsAskedAgain) {
  unlock();
  // The 503 carries the full granting body, so only its status stands in the way.
  const std::vector<std::pair<const char*, qv_test::NorvashAnswer>> answers = {
      {"apiVersion a number", {200, R"({"apiVersion":1,"kind":"personal","knowledgeAllowed":true})"}},
      {"another kind", {200, R"({"apiVersion":"1","kind":"team","knowledgeAllowed":true})"}},
      {"permission as text", {200, R"({"apiVersion":"1","kind":"personal","knowledgeAllowed":"true"})"}},
      {"permission missing", {200, R"({"apiVersion":"1","kind":"personal"})"}},
      {"an array", {200, R"([{"apiVersion":"1","kind":"personal","knowledgeAllowed":true}])"}},
      {"503", {503, kGranted}},
  };
  std::size_t expected = 0;
  for (const auto& [what, given] : answers) {
    SCOPED_TRACE(what);
    service_->push(kPath, given);
    auto settings = ask();
    // A refusal is not an error: the settings come back usable, with both knowledge flags off
    // although unlock() had asked for use.
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_FALSE(settings->knowledge_allowed);
    EXPECT_FALSE(settings->use_knowledge);
    // The clock stands still, so a count that rises in each round proves that refusals are not
    // cached.
    EXPECT_EQ(sent(), ++expected);
  }
  // The next call asks again, and a permission now counts.
  service_->push(kPath, 200, kGranted);
  EXPECT_TRUE(ask()->knowledge_allowed);
  EXPECT_EQ(sent(), ++expected);
}

TEST_F(Capabilities, AStalledServiceGrantsNothing) {
  unlock();
  // The capability step runs on the exchange's own 30 s; the service goes away instead, which is
  // the same for the caller: no answer head.
  net::testing::override_host(norvash::kServiceHost, "127.0.0.1", 1);
  auto settings = ask();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_FALSE(settings->knowledge_allowed);

  // Undoes the override above by pointing the host back at the test service.
  service_->route();
  qv_test::NorvashAnswer stall;
  stall.body = kGranted;
  // The head with its 200 arrives, but only 10 bytes of the granting body do. A partial answer
  // must not count as a permission.
  stall.stall_after = 10;
  service_->push(kPath, stall);
  auto stalled = norvash_service::capabilities(state_, norvash::testing::transport(std::chrono::seconds(1)));
  ASSERT_TRUE(stalled) << stalled.error();
  EXPECT_FALSE(stalled->knowledge_allowed);
  EXPECT_FALSE(stalled->use_knowledge);
  service_->push(kPath, 200, kGranted);
  EXPECT_TRUE(ask()->knowledge_allowed);  // asked again
}

TEST_F(Capabilities, WithoutKnowledgeStorageNothingIsAsked) {
  unlock(1, false);
  auto settings = ask();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_FALSE(settings->knowledge_allowed);
  EXPECT_FALSE(settings->use_knowledge);
  // Storage counts as unsupported only when it is known to be.
  unlock(1, true);
  // Known, with support still false, is the one combination that blocks. In the earlier tests
  // support is false too, but not known, and the question is asked.
  state_.knowledge_storage_known = true;
  EXPECT_FALSE(ask()->knowledge_allowed);
  state_.knowledge_storage_supported = true;
  service_->push(kPath, 200, kGranted);
  EXPECT_TRUE(ask()->knowledge_allowed);
  // Covers the whole test: the two refused rounds sent nothing.
  EXPECT_EQ(sent(), 1u);
}

TEST_F(Capabilities, NotSetUpAnswersBeforeAnythingIsSent) {
  EXPECT_EQ(ask().error(), norvash_service::kNotSetUp);  // locked
  qv_test::hold_unlocked(state_, {});
  EXPECT_EQ(ask().error(), norvash_service::kNotSetUp);  // no settings
  // A poisoned vault cannot be read, so it gets its own sentence instead of being taken for one
  // that is not set up.
  state_.vault.lock()->poison();
  EXPECT_EQ(ask().error(), norvash_service::kVaultBusy);
  EXPECT_EQ(sent(), 0u);
}

TEST_F(Capabilities, EachKeyHasItsOwnEntry) {
  unlock(1);
  service_->push(kPath, 200, kGranted);
  EXPECT_TRUE(ask()->knowledge_allowed);
  unlock(2);
  service_->push(kPath, 200, R"({"apiVersion":"1","kind":"personal","knowledgeAllowed":false})");
  EXPECT_FALSE(ask()->knowledge_allowed);  // the first key's permission grants nothing here
  unlock(1);
  EXPECT_TRUE(ask()->knowledge_allowed);  // still cached
  EXPECT_EQ(sent(), 2u);
  const auto seen = service_->requests();
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + qv_test::norvash_key(2));

  auto guard = norvash_service::capability_cache().lock();
  ASSERT_TRUE(guard);
  // Only the permission is stored; the refusal under key 2 left no entry. The entry is filed under
  // the SHA-256 of the key, so the key itself is not kept there.
  ASSERT_EQ((*guard)->size(), 1u);
  EXPECT_EQ((*guard)->begin()->first, core::crypto::sha256_hex(qv_test::norvash_key(1)));
}

TEST_F(Capabilities, OldEntriesGoWithTheNextExchange) {
  unlock(1);
  service_->push(kPath, 200, kGranted);
  EXPECT_TRUE(ask()->knowledge_allowed);
  // Past the 30 seconds, so the first key's entry is out of date but still in the cache.
  clock_ += 40s;
  unlock(2);
  service_->push(kPath, 503, "{}");
  EXPECT_FALSE(ask()->knowledge_allowed);
  // The 503 stores nothing, yet the exchange under the second key removed the first key's old
  // entry.
  EXPECT_TRUE((*norvash_service::capability_cache().lock())->empty());
}

}  // namespace
