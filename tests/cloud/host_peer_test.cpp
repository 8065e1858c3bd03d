// The cloud commands through the headless host: the test CA trusted with --extra-root, the
// session in a vault file that the host unlocks, and the commands that need no session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "cloud/cloud.hpp"
#include "cloud_peer.hpp"
#include "support/headless_host.hpp"
#include "support/temp_dir.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
using qv_test::HeadlessHost;

class CloudHost : public qv_test::CloudPeer {
 protected:
  // A host on a data directory of its own whose vault file holds the fixture's session.
  std::unique_ptr<HeadlessHost> signed_in_host(const std::vector<std::string>& flags = {}) {
    const std::filesystem::path data = dir / "host-data";
    std::filesystem::create_directories(data);
    vault::Data seeded = held();
    EXPECT_TRUE(vault::save(vault::vault_path(data), seeded, qv_test::kSampleVaultPassword));
    auto host = host_on(data, flags);
    const json unlocked = host->call("account_unlock", {{"masterPassword", qv_test::kSampleVaultPassword}});
    EXPECT_TRUE(unlocked.contains("ok")) << unlocked.dump();
    return host;
  }

  std::unique_ptr<HeadlessHost> host_on(const std::filesystem::path& data, std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"--extra-root", ca_->ca().cert_path().string()});
    return std::make_unique<HeadlessHost>(data, flags);
  }
};

TEST_F(CloudHost, ASessionFromTheVaultFile) {
  auto host = signed_in_host();
  const json status = host->call("cloud_status");
  EXPECT_EQ(status, json({{"ok",
                           {{"baseUrl", server->base_url()},
                            {"connected", true},
                            {"defaultBaseUrl", cloud::kDefaultBaseUrl},
                            {"email", qv_test::kCloudEmail}}}}));

  server->control({{"op", "team"}, {"name", "Support"}, {"email", "support@example.de"}, {"owner", qv_test::kCloudEmail}});
  const json team = host->call("cloud_team", {{"payload", {{"operation", "list"}}}});
  ASSERT_TRUE(team.contains("ok")) << team.dump();
  EXPECT_EQ(team["ok"][0]["id"], "team:1");
  EXPECT_EQ(qv_test::header_of(server->requests_to("/api/team").at(0), "Cookie"), cookie);

  // A text id is this device's default calendar too; an answer without one leaves it alone.
  const json chosen = host->call("cloud_calendar_preferences", {{"payload", {{"id", "local"}}}});
  EXPECT_EQ(chosen, json({{"ok", {{"id", "local"}}}}));
  server->control({{"op", "config"}, {"calendar_id", "none"}});
  const json unchanged = host->call("cloud_calendar_preferences", {{"payload", json::object()}});
  EXPECT_EQ(unchanged, json({{"ok", {{"saved", true}}}}));
  EXPECT_EQ(qv_test::read_file(dir / "host-data" / "calendar-preferences.json"), R"({"id":"local"})");

  // The AI switch comes before the session.
  EXPECT_TRUE(host->call("ai_set_enabled", {{"enabled", false}}).contains("ok"));
  const std::size_t before = server->requests().size();
  EXPECT_EQ(host->call("cloud_managed_ai", {{"payload", {{"operation", "start"}}}}),
            json({{"err", "KI-Funktionen sind ausgeschaltet."}}));
  EXPECT_EQ(server->requests().size(), before);

  const json security = host->call("cloud_security", {{"payload", {{"operation", "status"}}}});
  ASSERT_TRUE(security.contains("ok")) << security.dump();
  EXPECT_EQ(security["ok"]["totpEnabled"], false);
}

TEST_F(CloudHost, RecoveryWithoutAVaultAndWithALockedOne) {
  server->add_account("erika@example.de", "Vergessen-1", {{"recoveryKey", "KEY-1"}});
  const json payload{{"email", "erika@example.de"}, {"recoveryKey", "KEY-1"}, {"newPassword", "Wieder-da-2"}};

  auto fresh = host_on(dir / "no-vault");
  EXPECT_EQ(fresh->call("cloud_recover", {{"url", server->base_url()}, {"payload", payload}}),
            json({{"ok", {{"recovered", true}}}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "no-vault" / "credentials.json"));

  std::filesystem::create_directories(dir / "locked");
  ASSERT_TRUE(vault::save(vault::vault_path(dir / "locked"), vault::Data{}, qv_test::kSampleVaultPassword));
  auto locked = host_on(dir / "locked");
  EXPECT_EQ(locked->call("cloud_recover", {{"url", server->base_url()}, {"payload", payload}}),
            json({{"ok", {{"recovered", true}}}}));
  EXPECT_EQ(locked->call("cloud_team", {{"payload", {{"operation", "list"}}}}),
            json({{"err", cloud::kSignInFirst}}));

  // Plain http away from this machine: refused before anything is sent.
  const std::size_t before = server->requests().size();
  EXPECT_EQ(locked->call("cloud_recover", {{"url", "http://192.0.2.10"}, {"payload", payload}}),
            json({{"err", cloud::kAddressRules}}));
  EXPECT_EQ(server->requests().size(), before);
}

// A server that sends its head and then a byte every half second would hold the sync (and
// the cloud lock with it) for the 200 seconds it drips; with one-second waits the sync ends
// after about one wait. The 30-second limit on the answer is a guard, not a measurement.
TEST_F(CloudHost, ADrippingProfileEndsTheSyncAndASlowSteadyAnswerStillArrives) {
  auto host = signed_in_host({"--cloud-timeout", "1000"});
  server->push("/api/profile", {{"status", 200}, {"size", 400}, {"trickle_bytes", 1}, {"trickle_ms", 500}});
  const int id = host->send("cloud_sync", {{"direction", "auto"}});
  const std::string line = host->next_line(std::chrono::seconds(30));
  ASSERT_FALSE(line.empty()) << "the sync still waits on the drip";
  EXPECT_EQ(HeadlessHost::answer_to(id, line), json({{"err", cloud::kBrokenOff}}));

  // 6,000 bytes a second for longer than a wait: above the floor, so it is read to its end.
  server->push("/api/team", {{"status", 200}, {"size", 12000}, {"trickle_bytes", 1500}, {"trickle_ms", 250}});
  const json team = host->call("cloud_team", {{"payload", {{"operation", "list"}}}});
  ASSERT_TRUE(team.contains("ok")) << team.dump().substr(0, 200);
  EXPECT_EQ(team["ok"]["pad"].get_ref<const std::string&>().size(), 11990u);
}

TEST_F(CloudHost, TheHeadWaitIsAFlagOfTheHost) {
  auto host = signed_in_host({"--cloud-timeout", "1000"});
  server->push("/api/team", {{"status", 200}, {"json", json::array()}, {"hold", true}});
  EXPECT_EQ(host->call("cloud_team", {{"payload", {{"operation", "list"}}}}), json({{"err", cloud::kUnreachable}}));
  server->release();
}

}  // namespace
