// The session record in a real vault: reading what is stored, saving and clearing it, and the
// sign-in state cloud_status shows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "cloud/cloud.hpp"
#include "cloud/cloud_commands.hpp"
#include "state/vault_changes.hpp"
#include "support/sample_account.hpp"
#include "vault/durable.hpp"

namespace {

using core::json::Value;
using nlohmann::json;
using vault::testing::Fail;

constexpr const char* kPoisoned = "App-Speicher ist gesperrt.";
constexpr const char* kLocked = "Bitte anmelden oder den App-Speicher entsperren.";

cloud::Config sample_config() {
  cloud::Config config;
  config.base_url = "https://konto.example";
  config.cookie = core::Secret("tavolind_session=geheim-wert");
  config.email = "max@example.de";
  config.remote_revision = "r1";
  config.local_revision = "l1";
  config.local_base = cloud::Snapshot(1, Value(json{{"accounts", json::object()}}), Value(json::array()));
  return config;
}

class CloudSession : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  void TearDown() override { vault::testing::set_failure(Fail::none); }

  // Unlocks a vault whose member `cloud` holds `stored`.
  void store(const json& stored) {
    vault::Data data;
    data.cloud = Value(stored);
    unlock(std::move(data));
  }
};

json stored_session(const std::string& extra = "") {
  return json::parse(R"({"baseUrl":"https://konto.example","cookie":"tavolind_session=abc","email":"max@example.de",)"
                     R"("remoteRevision":"r","localRevision":"")" + extra + "}");
}

TEST_F(CloudSession, WhatReadsAsSignedIn) {
  // Locked: nobody is signed in, and no sentence reaches cloud_status.
  EXPECT_EQ(cloud::load_session(state).error(), cloud::kSignInFirst);
  EXPECT_EQ(cloud_commands::status(state).get(),
            json::parse(R"({"connected":false,"defaultBaseUrl":"https://konto.quiravelle.de"})"));

  const std::string huge_cookie = "tavolind_session=" + std::string(cloud::kMaxCookieBytes, 'x');
  json without_cookie = stored_session();
  without_cookie.erase("cookie");
  json wrong_type = stored_session();
  wrong_type["remoteRevision"] = 7;
  json huge = stored_session();
  huge["cookie"] = huge_cookie;
  for (const json& bad : {json::object(), without_cookie, wrong_type, huge, json("x"), json::array(), json(5)}) {
    SCOPED_TRACE(bad.dump().substr(0, 80));
    store(bad);
    EXPECT_EQ(cloud::load_session(state).error(), cloud::kSignInFirst);
    EXPECT_EQ(cloud_commands::status(state).get()["connected"], false);
    // Never repaired: the stored value stays as it was, through other vault changes too.
    ASSERT_TRUE(core_api::set_ai_enabled(state, Value(json{{"enabled", false}})));
    EXPECT_EQ(from_file().cloud, Value(bad));
  }

  store(stored_session());
  auto session = cloud::load_session(state);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->cookie.view(), "tavolind_session=abc");
  EXPECT_FALSE(session->local_base);
  EXPECT_FALSE(session->remote_base);

  store(stored_session(R"(,"localBase":{"version":1,"credentials":{},"calendar":[]},"remoteBase":null)"));
  session = cloud::load_session(state);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(session->local_base);
  EXPECT_FALSE(session->remote_base);

  state.vault.lock()->poison();
  EXPECT_EQ(cloud::load_session(state).error(), kPoisoned);
  EXPECT_EQ(cloud_commands::status(state).get()["connected"], false);
}

TEST_F(CloudSession, StatusShowsAddressAndEmailNeverTheCookie) {
  unlock();
  ASSERT_TRUE(cloud::save_session(state, sample_config()));
  const json view = cloud_commands::status(state).get();
  EXPECT_EQ(view, json::parse(R"({"baseUrl":"https://konto.example","connected":true,)"
                              R"("defaultBaseUrl":"https://konto.quiravelle.de","email":"max@example.de"})"));
  EXPECT_EQ(view.dump().find("geheim-wert"), std::string::npos);
}

TEST_F(CloudSession, SaveAndClearChangeMemoryOnlyAfterTheFile) {
  EXPECT_EQ(cloud::save_session(state, sample_config()).error(), kLocked);
  EXPECT_EQ(cloud::clear_session(state).error(), kLocked);

  unlock();
  ASSERT_TRUE(cloud::save_session(state, sample_config()));
  auto loaded = cloud::load_session(state);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, sample_config());
  // The file holds all seven members, an absent base as null.
  ASSERT_TRUE(from_file().cloud);
  EXPECT_EQ(from_file().cloud->get(),
            json::parse(R"({"baseUrl":"https://konto.example","cookie":"tavolind_session=geheim-wert",)"
                        R"("email":"max@example.de","remoteRevision":"r1","localRevision":"l1",)"
                        R"("localBase":{"calendar":[],"credentials":{"accounts":{}},"version":1},"remoteBase":null})"));

  cloud::Config next = sample_config();
  next.remote_revision = "r2";
  vault::testing::set_failure(Fail::write);
  EXPECT_FALSE(cloud::save_session(state, next));
  EXPECT_EQ(cloud::load_session(state)->remote_revision, "r1");
  EXPECT_EQ(cloud::load_session(state)->remote_revision, from_file().cloud->get()["remoteRevision"]);

  vault::testing::set_failure(Fail::write);
  EXPECT_FALSE(cloud::clear_session(state));
  EXPECT_TRUE(cloud::load_session(state));

  // A record that cannot become JSON text is refused before the vault is touched.
  next.email = "kaputt\xff";
  EXPECT_EQ(cloud::save_session(state, next).error(), cloud::kNotSaved);
  EXPECT_EQ(cloud::load_session(state)->email, "max@example.de");

  ASSERT_TRUE(cloud::clear_session(state));
  EXPECT_EQ(cloud::load_session(state).error(), cloud::kSignInFirst);
  EXPECT_FALSE(from_file().cloud);

  state.vault.lock()->poison();
  EXPECT_EQ(cloud::save_session(state, sample_config()).error(), kPoisoned);
  EXPECT_EQ(cloud::clear_session(state).error(), kPoisoned);
}

}  // namespace
