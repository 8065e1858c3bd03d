#include "state/unlock_plugin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

TEST(UnlockPlugin, AnswersOnLockedAndUnlockedVaults) {
  qv_test::TempDir dir;
  core_state::AppState state(dir.path());
  const char* modes[] = {"auto", "device", "password"};
  for (bool unlocked : {false, true}) {
    if (unlocked) qv_test::hold_unlocked(state, {});
    EXPECT_EQ(unlock_plugin::status().get(), json::parse(R"({"mode":"password","supported":false})"));
    EXPECT_EQ(unlock_plugin::unlock(state).error(), unlock_plugin::kAndroidOnly);
    for (const char* mode : modes)
      EXPECT_EQ(unlock_plugin::set(state, mode).error(),
                unlocked ? unlock_plugin::kAndroidOnly : unlock_plugin::kUnlockFirst)
          << mode;
    for (const char* mode : {"Auto", "", "PASSWORD", " device", "password\n", "biometric"})
      EXPECT_EQ(unlock_plugin::set(state, mode).error(), unlock_plugin::kUnknownMode) << mode;
    EXPECT_EQ(unlock_plugin::set(state, std::string_view("auto\0", 5)).error(), unlock_plugin::kUnknownMode);
  }
  // Nothing of the held vault changes.
  EXPECT_TRUE(**state.vault.lock());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  state.vault.lock()->poison();
  EXPECT_EQ(unlock_plugin::set(state, "device").error(), unlock_plugin::kVaultBusy);
  EXPECT_EQ(unlock_plugin::set(state, "Auto").error(), unlock_plugin::kUnknownMode);
  EXPECT_EQ(unlock_plugin::unlock(state).error(), unlock_plugin::kAndroidOnly);
  EXPECT_EQ(unlock_plugin::status().get()["supported"], false);
}

}  // namespace
