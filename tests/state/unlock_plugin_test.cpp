/*
 * Checks which refusal each unlock call gives as one AppState goes from locked to unlocked to
 * poisoned. For set, the mode is judged first, then whether the vault can be used, and the
 * platform sentence comes last. The blocks build on each other, so their order matters.
 */
#include "state/unlock_plugin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

constexpr const char* kAndroidOnly = "Diese Entsperrmethode ist auf Android verfügbar.";
constexpr const char* kUnknownMode = "Unbekannte Entsperrmethode.";
constexpr const char* kVaultBusy = "App-Speicher beschäftigt.";
constexpr const char* kUnlockFirst = "Bitte zuerst die App entsperren.";

TEST(UnlockPlugin, AnswersOnLockedAndUnlockedVaults) {
  qv_test::TempDir dir;
  core_state::AppState state(dir.path());
  const char* modes[] = {"auto", "device", "password"};
  for (bool unlocked : {false, true}) {
    if (unlocked) qv_test::hold_unlocked(state, {});
    EXPECT_EQ(unlock_plugin::status().get(), json::parse(R"({"mode":"password","supported":false})"));
    EXPECT_EQ(unlock_plugin::unlock(state).error(), kAndroidOnly);
    for (const char* mode : modes)
      EXPECT_EQ(unlock_plugin::set(state, mode).error(),
                unlocked ? kAndroidOnly : kUnlockFirst)
          << mode;
    for (const char* mode : {"Auto", "", "PASSWORD", " device", "password\n", "biometric"})
      EXPECT_EQ(unlock_plugin::set(state, mode).error(), kUnknownMode) << mode;
    // The explicit length 5 keeps the trailing NUL in the view; a comparison that stopped at the
    // NUL would take this for "auto".
    EXPECT_EQ(unlock_plugin::set(state, std::string_view("auto\0", 5)).error(), kUnknownMode);
  }
  // Nothing of the held vault changes.
  EXPECT_TRUE(**state.vault.lock());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Status and unlock answer as before over a poisoned vault, so neither result depends on reading
  // it.
  state.vault.lock()->poison();
  EXPECT_EQ(unlock_plugin::set(state, "device").error(), kVaultBusy);
  EXPECT_EQ(unlock_plugin::set(state, "Auto").error(), kUnknownMode);
  EXPECT_EQ(unlock_plugin::unlock(state).error(), kAndroidOnly);
  EXPECT_EQ(unlock_plugin::status().get()["supported"], false);
}

}  // namespace
