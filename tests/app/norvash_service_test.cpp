// Storing the knowledge settings: the vault chosen (or created), the key kept or replaced, what a
// new key or a change of customer-mail sync resets, and what a failure leaves behind.
#include "knowledge/norvash_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>

#include "app/core_api.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvash::Config;
using norvash_service::configure;
using qv_test::norvash_key;
using qv_test::norvash_settings;

constexpr const char* kShortPassword = "Das App-Passwort braucht mindestens 8 Zeichen.";

// A stored job; only its presence matters here.
norvash::Job stored_job(std::string fingerprint) {
  norvash::Job job;
  job.fingerprint = std::move(fingerprint);
  return job;
}

// `store` calls the function under test; `held` then shows the data in memory and `from_file` what
// reached the disk. Each `norvash_settings(n)` carries its own key, so a different number means a
// change of key.
class Configure : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  // A vault with settings under key 1, one job and one customer-mail cursor.
  void unlock_with_settings(Config settings = norvash_settings(1)) {
    vault::Data data;
    data.norvash = std::move(settings);
    data.norvash_jobs = {stored_job("f")};
    data.customer_mail_cursors = {{"mailbox-a", {1, 2}}};
    data.incoming_cursors = {{"mailbox-a", {3, 4}}};
    data.knowledge_exclusions = {"mailbox-a:x"};
    unlock(std::move(data));
  }
  core::Status store(Config settings, std::string_view password = "") {
    return configure(std::move(settings), password, state);
  }
  // Success becomes a fixed text, so comparing with a sentence fails readably and `error()` is not
  // called on a success.
  static std::string fail_text(const core::Status& s) { return s ? "(stored)" : s.error(); }
};

TEST_F(Configure, CreatesTheVaultOnANewDevice) {
  // Seven characters are one short of the minimum, and the directory must stay empty. Eight are
  // enough, and the file then opens with that password.
  EXPECT_EQ(fail_text(store(norvash_settings(), "1234567")), kShortPassword);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(**state.vault.lock());

  ASSERT_TRUE(store(norvash_settings(), "12345678"));
  const auto& held = **state.vault.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->password.view(), "12345678");
  EXPECT_EQ(held->data.norvash, norvash_settings());
  auto opened = vault::open(vault_file(), "12345678");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->norvash, norvash_settings());
}

TEST_F(Configure, ALockedVaultFileIsNeverReplaced) {
  // Only the backup exists, yet it counts as a vault. Creating a new one here could cost the user
  // the data in it, so the backup's content is compared afterwards.
  qv_test::write_file(dir / "credentials.bak", "alt");
  EXPECT_EQ(fail_text(store(norvash_settings(), "12345678")), norvash_service::kUnlockExisting);
  EXPECT_EQ(qv_test::read_file(dir / "credentials.bak"), "alt");
  EXPECT_FALSE(fs::exists(dir / "credentials.json"));
  fs::remove(dir / "credentials.bak");

  // A file whose status cannot be read (here a loop of links) may be a vault.
  fs::create_symlink("credentials.json", dir / "credentials.json");
  EXPECT_TRUE(vault::vault_exists(dir.path()));
  EXPECT_EQ(fail_text(store(norvash_settings(), "12345678")), norvash_service::kUnlockExisting);
  EXPECT_TRUE(fs::is_symlink(dir / "credentials.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "credentials.bak")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "credentials.tmp")));
  EXPECT_FALSE(**state.vault.lock());
}

TEST_F(Configure, ABlankKeyKeepsTheStoredOne) {
  unlock_with_settings();
  // Starts from key 7 and blanks it, so finding key 1 afterwards shows that the stored key was
  // taken over while the reply style changed.
  Config next = norvash_settings(7);
  next.api_key = core::Secret(" \t\xe2\x80\x83");  // blanks only (an em space among them)
  next.reply_style = "neutral";
  ASSERT_TRUE(store(next));
  const vault::Data data = held();
  EXPECT_EQ(data.norvash->api_key.view(), norvash_key(1));
  EXPECT_EQ(data.norvash->reply_style, "neutral");
  EXPECT_EQ(data.norvash_jobs.size(), 1u);  // same key: jobs and cursors stay
  EXPECT_EQ(data.customer_mail_cursors.size(), 1u);
  EXPECT_EQ(from_file().norvash, data.norvash);
}

TEST_F(Configure, WithoutStoredSettingsAKeyIsNeeded) {
  unlock();
  Config blank = norvash_settings();
  blank.api_key = core::Secret("   ");
  EXPECT_EQ(fail_text(store(blank)), norvash_service::kNoKey);
  // Blanks around a key are trimmed before it is stored; a key of blanks alone counts as missing
  // when there is no stored one to keep.
  Config padded = norvash_settings();
  padded.api_key = core::Secret("  " + norvash_key() + "\n");
  ASSERT_TRUE(store(padded));
  EXPECT_EQ(held().norvash->api_key.view(), norvash_key());
}

TEST_F(Configure, ANewKeyDropsJobsAndCursorsTheSameSettingsKeepThem) {
  unlock_with_settings();
  // Saving equal settings twice must not count as a change. Key 2 then does, and clears the jobs
  // and the customer-mail cursors.
  ASSERT_TRUE(store(norvash_settings(1)));
  EXPECT_EQ(held().norvash_jobs.size(), 1u);
  EXPECT_EQ(held().customer_mail_cursors.size(), 1u);
  ASSERT_TRUE(store(norvash_settings(1)));
  EXPECT_EQ(held().norvash_jobs.size(), 1u);

  ASSERT_TRUE(store(norvash_settings(2)));
  const vault::Data data = held();
  EXPECT_TRUE(data.norvash_jobs.empty());
  EXPECT_TRUE(data.customer_mail_cursors.empty());
  // Nothing else moves.
  EXPECT_EQ(data.incoming_cursors.size(), 1u);
  EXPECT_EQ(data.knowledge_exclusions.size(), 1u);
  EXPECT_EQ(data.norvash->api_key.view(), norvash_key(2));
}

TEST_F(Configure, TheFirstSettingsRestartTheCustomerMailCursors) {
  vault::Data data;
  data.customer_mail_cursors = {{"mailbox-a", {1, 2}}};
  data.norvash_jobs = {stored_job("f")};
  unlock(std::move(data));
  Config first = norvash_settings();
  // Sync is off in these settings, so the cursors are cleared because there were no settings
  // before, not because sync was switched on.
  ASSERT_FALSE(first.customer_mail_sync);
  ASSERT_TRUE(store(first));
  EXPECT_TRUE(held().customer_mail_cursors.empty());
  EXPECT_EQ(held().norvash_jobs.size(), 1u);  // no stored key to differ from
}

TEST_F(Configure, CustomerMailSyncNeedsKnowledgeStorage) {
  unlock_with_settings();
  Config sync = norvash_settings(1);
  // The wish is stored as off without an error. Off before and off after is no change, so the
  // cursor stays; with knowledge storage on, off becomes on and the cursor goes.
  sync.customer_mail_sync = true;  // knowledge storage stays off
  ASSERT_TRUE(store(sync));
  EXPECT_FALSE(held().norvash->customer_mail_sync);
  EXPECT_EQ(held().customer_mail_cursors.size(), 1u);  // it was off before too

  sync.knowledge_storage = true;
  ASSERT_TRUE(store(sync));
  EXPECT_TRUE(held().norvash->customer_mail_sync);
  EXPECT_TRUE(held().customer_mail_cursors.empty());  // switched on: the job starts over
}

TEST_F(Configure, AnUnlockedVaultKeepsItsPassword) {
  unlock_with_settings();
  // With an unlocked vault the password argument has no effect: the file still opens with the old
  // one, and an empty one is accepted.
  ASSERT_TRUE(store(norvash_settings(1), "ein ganz anderes Passwort"));
  EXPECT_TRUE(vault::open(vault_file(), qv_test::kSampleVaultPassword));
  EXPECT_FALSE(vault::open(vault_file(), "ein ganz anderes Passwort"));
  EXPECT_TRUE(store(norvash_settings(1), ""));
}

TEST_F(Configure, FailuresLeaveEverythingAsItWas) {
  unlock_with_settings();
  const vault::Data before = held();
  const std::string file_before = qv_test::read_file(vault_file());

  // Key 2 would drop the jobs if it were applied before the check, so the comparison with `before`
  // also shows that validation comes first.
  Config invalid = norvash_settings(2);
  invalid.reply_style = "Formal";
  EXPECT_EQ(fail_text(store(invalid)), norvash::kBadReplyStyle);
  EXPECT_EQ(held(), before);

  // The failure stays set until it is reset, so it is switched off before anything else. Memory
  // and file must both still hold the old state.
  vault::testing::set_failure(vault::testing::Fail::write);
  EXPECT_FALSE(store(norvash_settings(2)));
  vault::testing::set_failure(vault::testing::Fail::none);
  EXPECT_EQ(held(), before);
  EXPECT_EQ(qv_test::read_file(vault_file()), file_before);
}

TEST(ConfigureNewDevice, AFailedFirstSaveLeavesTheVaultLocked) {
  qv_test::TempDir dir;
  core_state::AppState state{dir.path()};
  // Fails at the commit of the very first save. The state must not hold an unlocked vault that has
  // no file behind it.
  vault::testing::set_failure(vault::testing::Fail::commit);
  EXPECT_FALSE(configure(norvash_settings(), "12345678", state));
  vault::testing::set_failure(vault::testing::Fail::none);
  EXPECT_FALSE(**state.vault.lock());
  EXPECT_FALSE(fs::exists(dir / "credentials.json"));
}

TEST_F(Configure, PoisonedLocks) {
  // An exception that leaves while the guard is held poisons the lock. It is caught inside the
  // thread, because an uncaught one would end the program, and the join makes sure the poison is
  // set before `store` runs.
  std::thread([this] {
    try {
      auto held = state.norvash_lock.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_EQ(fail_text(store(norvash_settings(), "12345678")), norvash_service::kBusy);

  // A second state is needed because the first is already stopped by its settings lock and would
  // not get as far as the vault.
  core_state::AppState other{dir.path()};
  other.vault.lock()->poison();
  EXPECT_EQ(fail_text(configure(norvash_settings(), "12345678", other)), norvash_service::kVaultBusy);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Configure, TheRouterStoresLikeTheCommandOnlyWhileUnlocked) {
  const json payload{{"config", qv_test::norvash_settings_json(3)}};
  // Locked on a new device: the empty password never creates a vault.
  EXPECT_EQ(core_api::command(state, "nv_configure", core::json::Value(payload)).error(), kShortPassword);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The content is no usable vault, but the mere presence of the file changes the sentence from
  // password length to unlocking.
  qv_test::write_file(dir / "credentials.json", "{}");
  EXPECT_EQ(core_api::command(state, "nv_configure", core::json::Value(payload)).error(),
            norvash_service::kUnlockExisting);
  fs::remove(dir / "credentials.json");

  unlock_with_settings();
  auto answer = core_api::command(state, "nv_configure", core::json::Value(payload));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->get().is_null());
  // Key 3 replaces key 1, so the jobs are dropped here just as they are through the direct call.
  EXPECT_EQ(held().norvash, norvash_settings(3));
  EXPECT_TRUE(held().norvash_jobs.empty());

  // A missing, null or incomplete config and a payload that is no object share one sentence that
  // names the field.
  for (const json& bad : {json::object(), json{{"config", nullptr}}, json{{"config", {{"apiKey", "x"}}}},
                          json("config")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(core_api::command(state, "nv_configure", core::json::Value(bad)).error(), "Ungültiges Feld: config");
  }
}

}  // namespace
