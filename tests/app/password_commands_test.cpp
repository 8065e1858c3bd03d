// The app-password and device-unlock commands as the page calls them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "dispatch_support.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"
#include "state/password.hpp"

namespace {

using nlohmann::json;
using qv_test::answer_of;

constexpr const char* kAndroidOnly = "Diese Entsperrmethode ist auf Android verfügbar.";

class PasswordCommands : public ::testing::Test {
 protected:
  void TearDown() override { vault::testing::set_failure(vault::testing::Fail::none); }
  json ok(const char* command, const char* args = "{}") {
    const app::Reply reply = answer_of(dispatcher, command, args);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.json;
    return reply.ok ? json::parse(reply.json) : json();
  }
  std::string err(const char* command, const char* args = "{}") {
    const app::Reply reply = answer_of(dispatcher, command, args);
    EXPECT_FALSE(reply.ok) << command << ": " << reply.json;
    return reply.json;
  }

  qv_test::TempDir dir;
  core_state::AppState state{dir.path()};
  app::Dispatcher dispatcher{state};
};

TEST_F(PasswordCommands, UnlockAndChange) {
  ASSERT_TRUE(vault::save(dir / "credentials.json", {}, "Passwort123"));
  EXPECT_EQ(ok("account_status")["locked"], true);
  EXPECT_EQ(err("account_unlock", R"({"masterPassword":"falsch123"})"),
            "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
  EXPECT_EQ(err("account_change_password", R"({"currentPassword":"Passwort123","newPassword":"Neues-Passwort"})"),
            "Bitte zuerst die App entsperren.");
  EXPECT_TRUE(ok("account_unlock", R"({"masterPassword":"Passwort123"})").is_null());
  EXPECT_EQ(ok("account_status")["locked"], false);

  EXPECT_EQ(ok("account_change_password", R"({"currentPassword":"Passwort123","newPassword":"Neues-Passwort"})"),
            json::parse(R"({"changed":true,"deviceUnlockReset":false,"warning":null})"));
  EXPECT_EQ(answer_of(dispatcher, "account_change_password", R"({"currentPassword":"x","newPassword":"kurz"})").json,
            "Das neue App-Passwort braucht mindestens 8 Zeichen und höchstens 500 Bytes.");
  EXPECT_EQ(err("account_change_password", R"({"currentPassword":"Passwort123","newPassword":"Noch-eines-1"})"),
            "Das bisherige App-Passwort stimmt nicht.");
  EXPECT_TRUE(vault::open(dir / "credentials.json", "Neues-Passwort"));
  EXPECT_TRUE(vault::open(dir / "credentials.bak", "Neues-Passwort"));
}

TEST_F(PasswordCommands, WarningStillGetsTheResetFlag) {
  ASSERT_TRUE(vault::save(dir / "credentials.json", {}, "Passwort123"));
  ok("account_unlock", R"({"masterPassword":"Passwort123"})");
  password::testing::fail_backup_renewal();
  const json answer =
      ok("account_change_password", R"({"currentPassword":"Passwort123","newPassword":"Neues-Passwort"})");
  EXPECT_EQ(answer, json({{"changed", true}, {"deviceUnlockReset", false}, {"warning", password::kBackupNotRenewed}}));
}

TEST_F(PasswordCommands, MissingOrWrongArgumentsAreTheShellsError) {
  for (auto [command, args] : {std::pair{"account_unlock", "{}"}, {"account_unlock", R"({"masterPassword":12345678})"},
                               {"account_change_password", R"({"newPassword":"Neues-Passwort"})"},
                               {"account_change_password", R"({"currentPassword":null,"newPassword":"x"})"},
                               {"device_unlock_set", "{}"}, {"device_unlock_set", R"({"mode":null})"}}) {
    const std::string error = err(command, args);
    EXPECT_NE(error.find("invalid args"), std::string::npos) << command << " " << args << ": " << error;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(PasswordCommands, DeviceUnlock) {
  for (bool unlocked : {false, true}) {
    if (unlocked) qv_test::hold_unlocked(state, {});
    EXPECT_EQ(answer_of(dispatcher, "device_unlock_status").json, R"({"mode":"password","supported":false})");
    EXPECT_EQ(err("device_unlock"), kAndroidOnly);
    EXPECT_EQ(err("device_unlock_set", R"({"mode":"Auto"})"), "Unbekannte Entsperrmethode.");
    EXPECT_EQ(err("device_unlock_set", R"({"mode":""})"), "Unbekannte Entsperrmethode.");
    EXPECT_EQ(err("device_unlock_set", R"({"mode":"password"})"),
              unlocked ? kAndroidOnly : "Bitte zuerst die App entsperren.");
  }
}

}  // namespace
