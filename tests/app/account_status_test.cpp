/*
 * Sends account_status to an in-process dispatcher and checks the answer for each state of the
 * vault. Before unlocking, the answer depends on which files lie in the data directory; afterwards
 * it comes from the record held in memory. The tests set up either side directly, by writing
 * placeholder files or by placing a record in the shared state, so no vault is ever sealed or
 * opened here. A poisoned lock has to give an error instead of a status.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/dispatcher.hpp"
#include "dispatch_support.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

using qv_test::sample_account;

class AccountStatus : public ::testing::Test {
 protected:
  json status() {
    const app::Reply reply = qv_test::answer_of(dispatcher, "account_status");
    EXPECT_TRUE(reply.ok) << reply.json;
    return json::parse(reply.json);
  }
  // Puts the record straight into the state; a second call within a test puts another in place of
  // the first.
  void unlock(vault::Data data) { qv_test::hold_unlocked(state, std::move(data)); }

  qv_test::TempDir dir;
  // Declared after dir and before dispatcher, since each is built from the one before it.
  core_state::AppState state{dir.path()};
  app::Dispatcher dispatcher{state};
};

TEST_F(AccountStatus, NewDevice) {
  const app::Reply reply = qv_test::answer_of(dispatcher, "account_status", R"({"ignored":1})");
  EXPECT_EQ(reply.json, R"({"account":null,"aiConfigured":false,"configured":false,"locked":false})");
}

TEST_F(AccountStatus, VaultFileOrBackupBeforeUnlocking) {
  for (const char* name : {"credentials.json", "credentials.bak"}) {
    // The content is no sealed vault, which shows that presence alone decides while the vault is
    // locked.
    qv_test::write_file(dir / name, "{}");
    EXPECT_EQ(status(), json::parse(R"({"account":null,"aiConfigured":false,"configured":true,"locked":true})"))
        << name;
    // Removed so that the next name is tested alone.
    std::filesystem::remove(dir / name);
  }
  // Other files do not count.
  qv_test::write_file(dir / "credentials.tmp", "{}");
  EXPECT_EQ(status()["configured"], false);
}

// Only "does not exist" counts as missing: a data directory reached through a loop of links
// cannot be examined, and may hold a vault, so the page asks for its password.
TEST(AccountStatusLookup, AnEntryThatCannotBeExaminedCountsAsPresent) {
  qv_test::TempDir dir;
  // The link points to itself, so looking up anything below it fails with an error other than "not
  // found".
  std::filesystem::create_directory_symlink("loop", dir / "loop");
  core_state::AppState state{dir / "loop" / "data"};
  app::Dispatcher dispatcher{state};
  const app::Reply reply = qv_test::answer_of(dispatcher, "account_status");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(json::parse(reply.json),
            json::parse(R"({"account":null,"aiConfigured":false,"configured":true,"locked":true})"));
}

TEST_F(AccountStatus, UnlockedVault) {
  qv_test::write_file(dir / "credentials.json", "{}");
  unlock(vault::Data{});
  EXPECT_EQ(status(), json::parse(R"({"account":null,"aiConfigured":false,"configured":true,"locked":false})"));

  vault::Data data;
  data.account = sample_account();
  data.ai = ai::AiConfig{};
  unlock(std::move(data));
  const json answer = status();
  EXPECT_EQ(answer["aiConfigured"], true);
  EXPECT_EQ(answer["locked"], false);
  EXPECT_EQ(answer["account"], sample_account().public_view().get());
  EXPECT_EQ(answer["account"]["email"], "max@example.de");
  EXPECT_FALSE(answer["account"].contains("password"));
}

TEST_F(AccountStatus, PoisonedVaultLock) {
  // The exception leaves the thread's block while the guard is held, and that poisons the lock.
  // Joining first makes sure this has happened before the request.
  std::thread([this] {
    try {
      auto guard = state.vault.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  const app::Reply reply = qv_test::answer_of(dispatcher, "account_status");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, "App-Speicher ist gesperrt.");
}

}  // namespace
