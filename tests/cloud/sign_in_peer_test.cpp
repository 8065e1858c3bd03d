// Signing in, renewing and signing out through the headless host against the fake account
// server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/cloud.hpp"
#include "cloud/sign_in.hpp"
#include "cloud_hosts.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
using qv_test::kCloudEmail;
using qv_test::kCloudPassword;

class SignIn : public qv_test::CloudHosts {};

TEST_F(SignIn, ANewDeviceUploadsItsProfileAndStaysQuiet) {
  const std::string first = server_revision();
  server->clear();
  auto host = host_on("a");
  EXPECT_EQ(login(*host), json({{"ok", {{"account", nullptr}, {"changed", true}, {"connected", true}}}}));

  EXPECT_EQ(exchanges(), (std::vector<std::string>{"POST /api/auth/login", "GET /api/profile", "PUT /api/profile"}));
  const json login_body = json::parse(server->requests_to("/api/auth/login").at(0)["body"].get<std::string>());
  EXPECT_EQ(login_body, json({{"device", "Desktop-App"}, {"email", kCloudEmail}, {"otp", ""}, {"password", kCloudPassword}}));
  const json put = json::parse(server->requests_to("/api/profile").at(1)["body"].get<std::string>());
  EXPECT_EQ(put["expectedRevision"], first);
  EXPECT_NE(server_revision(), first);

  // The vault made here opens with the account password.
  const std::filesystem::path file = dir / "a" / "credentials.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(vault::open(file, kCloudPassword));
  EXPECT_EQ(host->call("cloud_status")["ok"]["connected"], true);

  const auto written = std::filesystem::last_write_time(file);
  const std::string bytes = vault_bytes("a");
  server->clear();
  EXPECT_EQ(sync(*host), json({{"ok", {{"changed", false}, {"uploaded", false}}}}));
  EXPECT_EQ(exchanges(), std::vector<std::string>{"GET /api/profile"});
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  EXPECT_EQ(vault_bytes("a"), bytes);
}

TEST_F(SignIn, RefusalsLeaveNoVaultAndNoSession) {
  // An account password too short for an app password: the server accepts it, the vault not.
  server->add_account("kurz@example.de", "1234567");
  server->clear();
  auto fresh = host_on("short");
  EXPECT_EQ(login(*fresh, "1234567", "kurz@example.de"), json({{"err", "Das App-Passwort braucht mindestens 8 Zeichen."}}));
  EXPECT_EQ(server->requests_to("/api/auth/login").size(), 1u);
  EXPECT_FALSE(vault::vault_exists(dir / "short"));
  EXPECT_EQ(fresh->call("cloud_status")["ok"]["connected"], false);

  // A locked vault on disk: nothing is sent.
  std::filesystem::create_directories(dir / "locked");
  ASSERT_TRUE(vault::save(vault::vault_path(dir / "locked"), vault::Data{}, qv_test::kSampleVaultPassword));
  auto locked = host_on("locked");
  server->clear();
  EXPECT_EQ(login(*locked), json({{"err", cloud::kUnlockBeforeSignIn}}));
  EXPECT_TRUE(server->requests().empty());

  // The session cookie only in the second Set-Cookie header.
  server->push("/api/auth/login", {{"json", {{"authenticated", true}, {"email", kCloudEmail}}},
                                   {"headers", json::array({json::array({"Set-Cookie", "theme=dark; Path=/"}),
                                                            json::array({"Set-Cookie", "tavolind_session=abc; Path=/"})})}});
  EXPECT_EQ(login(*fresh), json({{"err", cloud::kNoSession}}));
  server->push("/api/auth/login", {{"json", {{"authenticated", "true"}}},
                                   {"headers", {{"Set-Cookie", "tavolind_session=abc"}}}});
  EXPECT_EQ(login(*fresh), json({{"err", cloud::kNotConfirmed}}));
  // The server's own refusal comes through unchanged.
  EXPECT_EQ(login(*fresh, "falsch-falsch"), json({{"err", "E-Mail-Adresse oder Passwort ist falsch."}}));

  // A profile answer without a snapshot, and one without a revision (the vault is made by then).
  server->push("/api/profile", {{"json", {{"revision", "r1"}}}});
  EXPECT_EQ(login(*fresh), json({{"err", cloud::kBadServerProfile}}));
  EXPECT_FALSE(vault::vault_exists(dir / "short"));
  server->push("/api/profile", {{"json", {{"snapshot", server_snapshot()}}}});
  EXPECT_EQ(login(*fresh), json({{"err", cloud::kNoRevision}}));
  EXPECT_TRUE(vault::vault_exists(dir / "short"));
  EXPECT_EQ(fresh->call("cloud_status")["ok"]["connected"], false);
}

TEST_F(SignIn, RenewalAndSignOut) {
  auto host = host_on("a");
  server->clear();
  EXPECT_EQ(host->call("cloud_touch"), json({{"ok", {{"connected", false}}}}));
  EXPECT_EQ(host->call("cloud_logout"), json({{"err", cloud::kSignInFirst}}));
  EXPECT_TRUE(server->requests().empty());

  ASSERT_TRUE(login(*host).contains("ok"));
  EXPECT_EQ(host->call("cloud_touch"), json({{"ok", {{"connected", true}}}}));

  // An expired session: the server's sentence, and the session stays.
  server->push("/api/profile", {{"status", 401}, {"json", {{"error", "Bitte erneut anmelden."}}}});
  EXPECT_EQ(sync(*host), json({{"err", "Bitte erneut anmelden."}}));
  server->push("/api/session", {{"json", {{"authenticated", false}}}});
  EXPECT_EQ(host->call("cloud_touch"), json({{"ok", {{"connected", false}}}}));
  EXPECT_EQ(host->call("cloud_status")["ok"]["connected"], true);

  EXPECT_EQ(host->call("cloud_logout"), json({{"ok", {{"loggedOut", true}}}}));
  EXPECT_EQ(host->call("cloud_status")["ok"]["connected"], false);
  EXPECT_EQ(server->requests_to("/api/auth/logout").size(), 1u);
}

TEST_F(SignIn, ServerDownKeepsTheSession) {
  auto host = host_on("a");
  ASSERT_TRUE(login(*host).contains("ok"));
  server.reset();
  EXPECT_EQ(host->call("cloud_touch"), json({{"err", cloud::kUnreachable}}));
  EXPECT_EQ(host->call("cloud_logout"), json({{"err", cloud::kUnreachable}}));
  EXPECT_EQ(host->call("cloud_status")["ok"]["connected"], true);
}

TEST_F(SignIn, AJoinedDeviceTakesTheAccountsProfile) {
  // A's contacts reach the server; B, a new device, takes them.
  auto a = signed_in("a");
  save(*a, contact("a", "Anna"));
  ASSERT_EQ(sync(*a)["ok"]["uploaded"], true);
  const std::string revision = server_revision();

  auto b = host_on("b");
  server->clear();
  EXPECT_EQ(login(*b), json({{"ok", {{"account", nullptr}, {"changed", true}, {"connected", true}}}}));
  EXPECT_EQ(names(*b), std::vector<std::string>{"Anna"});
  // Nothing new for the server: no upload.
  EXPECT_EQ(server->requests_to("/api/profile").size(), 1u);
  EXPECT_EQ(server_revision(), revision);
}

// Empty means a new account's profile: anything to keep makes it a join.
TEST(EmptyProfile, OnlyANewAccountsProfileIsEmpty) {
  const json empty = {{"accounts", json::object()},      {"address_book", json::array()},
                      {"calendars", json::array()},      {"managed_ai_examples", json::array()},
                      {"norvash_jobs", json::array()},   {"knowledge_exclusions", json::array()},
                      {"auto_summary_suppressed", json::array()}};
  const auto with = [&](const std::string& key, const json& value) {
    json credentials = empty;
    credentials[key] = value;
    return credentials;
  };
  const auto without = [&](const std::string& key) {
    json credentials = empty;
    credentials.erase(key);
    return credentials;
  };
  struct Case {
    const char* name;
    json credentials;
    json calendar;
    bool is_empty;
  } cases[] = {
      {"the new account's profile", empty, json::array(), true},
      {"switches off and nulls", with("managed_ai", false), json::array(), true},
      {"ai_disabled false", with("ai_disabled", false), json::array(), true},
      {"ai null", with("ai", nullptr), json::array(), true},
      {"empty display choices", with("ui_preferences", json::object()), json::array(), true},
      {"display choices as text", with("ui_preferences", "x"), json::array(), true},
      {"an event", empty, json::array({{{"id", "e"}}}), false},
      {"a display choice", with("ui_preferences", {{"theme", "dark"}}), json::array(), false},
      {"an account", with("account", {{"email", "x@example.de"}}), json::array(), false},
      {"an assistant", with("ai", json::object()), json::array(), false},
      {"knowledge settings", with("norvash", json::object()), json::array(), false},
      {"managed AI on", with("managed_ai", true), json::array(), false},
      {"AI off", with("ai_disabled", true), json::array(), false},
      {"a mailbox", with("accounts", {{"k", json::object()}}), json::array(), false},
      {"no accounts", without("accounts"), json::array(), false},
      {"no address book", without("address_book"), json::array(), false},
      {"no suppressed summaries", without("auto_summary_suppressed"), json::array(), false},
      {"a contact", with("address_book", json::array({json::object()})), json::array(), false},
      {"credentials not an object", json::array(), json::array(), false},
      {"calendar not an array", empty, json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cloud::is_empty_profile(cloud::Snapshot(1, core::json::Value(c.credentials), core::json::Value(c.calendar))),
              c.is_empty);
  }
}

}  // namespace
