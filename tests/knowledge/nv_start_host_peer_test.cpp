// nv_start through the headless host, as the command and as the router's operation, against the
// fake service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/mailbox_key.hpp"
#include "knowledge/norvash.hpp"
#include "support/fake_norvash.hpp"
#include "support/headless_host.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;

constexpr const char* kEmail = "c@d.de";

json mail() {
  return {{"stableId", std::string(64, 'A')}, {"subject", "Hallo"},
          {"from", "a@b.de"},                 {"to", {kEmail}},
          {"receivedAt", "2024-05-01T10:00:00Z"}, {"text", "Guten Tag"},
          {"expectedEmail", kEmail},          {"sourceFolder", "INBOX"},
          {"sourceId", "1:1"}};
}

TEST(NvStartHost, TheCommandAndTheOperationStartAndContinueOneJob) {
  qv_test::TrustedCa ca;
  const qv_test::IssuedCert cert = ca.issue("norvash", {std::string(norvash::kServiceHost)}, {});
  qv_test::FakeNorvash service(cert);
  service.service({{"retry_after", "9"}});

  qv_test::TempDir work;
  const auto data_dir = work / "data";
  vault::Data data;
  data.account = qv_test::sample_account(kEmail, "C");
  data.accounts[core_state::mailbox_key(kEmail)] = *data.account;
  data.norvash = qv_test::norvash_settings();
  ASSERT_TRUE(vault::save(vault::vault_path(data_dir), data, qv_test::kSampleVaultPassword));

  std::vector<std::string> flags = {"--extra-root", ca.ca().cert_path().string()};
  for (const std::string& flag : service.host_flags()) flags.push_back(flag);
  qv_test::HeadlessHost host(data_dir, flags);
  // The host's background tick also reports the mailboxes; those exchanges are not counted.
  auto requests = [&service] {
    std::vector<qv_test::NorvashRequest> seen;
    for (auto& r : service.requests())
      if (r.path != "/api/mail/capabilities" && r.path != "/api/mail/mailboxes") seen.push_back(std::move(r));
    return seen;
  };
  ASSERT_TRUE(host.call("account_unlock", {{"masterPassword", qv_test::kSampleVaultPassword}}).contains("ok"));

  // accountId null is no account named: the state is not narrowed.
  const json first = host.call("nv_start", {{"message", mail()}, {"accountId", nullptr}});
  ASSERT_TRUE(first.contains("ok")) << first << host.log();
  const json& view = first["ok"];
  EXPECT_EQ(view.size(), 6u);
  EXPECT_EQ(view["retryAfter"], 9);
  EXPECT_EQ(view["analysis"]["status"], "queued");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/mail/analyze");
  const std::string key = seen[0].header("Idempotency-Key").value_or("");
  EXPECT_TRUE(key.starts_with("tavolind-") && key.size() == 45) << key;

  // The router's operation, also with accountId null, reaches the same job and polls it.
  const json second = host.request("nv_start", {{"message", mail()}, {"accountId", nullptr}});
  ASSERT_TRUE(second.contains("ok")) << second;
  EXPECT_EQ(second["ok"]["jobKey"], view["jobKey"]);
  seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/api/mail/analyses/" + view["analysis"]["analysisId"].get<std::string>());

  // Named by its id, the account is the same.
  const json third =
      host.call("nv_start", {{"message", mail()}, {"accountId", core_state::mailbox_key(kEmail)}});
  ASSERT_TRUE(third.contains("ok")) << third;
  EXPECT_EQ(third["ok"]["jobKey"], view["jobKey"]);
  // That poll saw the analysis completed, and the mail's sorting went out in the same call.
  ASSERT_EQ(requests().size(), 4u);
  EXPECT_TRUE(requests()[3].header("Idempotency-Key").value_or("").starts_with("tavolind-kind-"));

  // A mail the reader refuses, and an account that does not exist.
  json bad = mail();
  bad["cc"] = json::array();
  EXPECT_TRUE(host.call("nv_start", {{"message", bad}}).contains("err"));
  EXPECT_EQ(host.request("nv_start", {{"message", bad}})["err"], "Ungültiges Feld: message");
  EXPECT_EQ(host.call("nv_start", {{"message", mail()}, {"accountId", "mailbox-none"}})["err"],
            "Bitte verbinde oder entsperre dein Mailkonto.");
  EXPECT_EQ(requests().size(), 4u);
  EXPECT_EQ(host.finish(), 0) << host.log();
}

}  // namespace
