// The quick commands that are more than a call of the router: their arguments, the vault
// switch, and the views that never answer a sentence.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/mailbox_key.hpp"
#include "dispatch_support.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;

constexpr const char* kLocked = "Bitte anmelden oder den App-Speicher entsperren.";
constexpr const char* kPassword = qv_test::kSampleVaultPassword;

// Calls the dispatcher in process, without a host. `state` comes from the SampleVault base, which
// is constructed before the `dispatcher` member that refers to it.
class QuickCommands : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  // The failure switch is not part of the fixture and would otherwise stay armed for the next
  // test.
  void TearDown() override { vault::testing::set_failure(vault::testing::Fail::none); }

  app::Reply call(const std::string& name, const json& args = json::object()) {
    return qv_test::answer_of(dispatcher, name, args.dump());
  }

  app::Dispatcher dispatcher{state};
};

TEST_F(QuickCommands, AiSetEnabled) {
  EXPECT_EQ(call("ai_set_enabled", {{"enabled", false}}).json, kLocked);
  EXPECT_FALSE(vault::vault_exists(dir.path()));
  // Its argument is the shell's to check.
  for (const json& bad : {json::object(), json{{"enabled", "false"}}, json{{"enabled", nullptr}}}) {
    // Only the mention of the key is checked, so the shell's wording may change freely.
    const app::Reply reply = call("ai_set_enabled", bad);
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.json.find("enabled"), std::string::npos) << reply.json;
  }

  unlock();
  const app::Reply off = call("ai_set_enabled", {{"enabled", false}});
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.json, "null");
  EXPECT_TRUE(held().ai_disabled);
  EXPECT_TRUE(vault::open(dir / "credentials.json", kPassword)->ai_disabled);

  // Taken after the successful switch-off. The failed save has to leave both the record in memory
  // and these bytes as they were, otherwise the two would disagree.
  const std::string bytes = qv_test::read_file(dir / "credentials.json");
  vault::testing::set_failure(vault::testing::Fail::write);
  EXPECT_FALSE(call("ai_set_enabled", {{"enabled", true}}).ok);
  EXPECT_TRUE(held().ai_disabled);
  EXPECT_EQ(qv_test::read_file(dir / "credentials.json"), bytes);
}

// A missing `examples` keeps the stored list, so "bleibt" survives the first call. An array
// replaces the list: afterwards it holds "neu" alone.
TEST_F(QuickCommands, ManagedSetPassesNullForMissingExamples) {
  vault::Data data;
  data.managed_ai_examples = {"bleibt"};
  unlock(std::move(data));
  EXPECT_EQ(call("ai_managed_set", {{"enabled", true}}).json, "null");
  EXPECT_EQ(held().managed_ai_examples, std::vector<std::string>{"bleibt"});
  EXPECT_TRUE(held().managed_ai);
  EXPECT_EQ(call("ai_managed_set", {{"enabled", true}, {"examples", json::array({"neu"})}}).json, "null");
  EXPECT_EQ(held().managed_ai_examples, std::vector<std::string>{"neu"});
  EXPECT_EQ(json::parse(call("ai_preferences").json)["managedExamples"], json::array({"neu"}));
}

TEST_F(QuickCommands, ViewsWithoutTheirServices) {
  // No cloud sign-in: not connected, never a sentence.
  const app::Reply cloud = call("cloud_status");
  ASSERT_TRUE(cloud.ok) << cloud.json;
  const json status = json::parse(cloud.json);
  // Two members and no more, so an added one has to be entered here too.
  EXPECT_EQ(status.size(), 2u);
  EXPECT_EQ(status["connected"], false);
  EXPECT_TRUE(status["defaultBaseUrl"].get<std::string>().starts_with("https://"));

  // nv_status narrows first; while locked both knowledge views answer their locked forms.
  EXPECT_EQ(call("nv_status", {{"accountId", "mailbox-0"}}).json, "Bitte verbinde oder entsperre dein Mailkonto.");
  EXPECT_EQ(json::parse(call("nv_status").json), json::parse(R"({"configured":false,"job":null})"));
  EXPECT_EQ(json::parse(call("nv_summaries", {{"folder", "INBOX"}, {"ids", json::array()}}).json),
            json::parse(R"({"automaticSummaries":false,"configured":false,"messages":{}})"));
  // Without its arguments the command has to fail; the sentence is left open.
  EXPECT_FALSE(call("calendar_save").ok);
}

}  // namespace
