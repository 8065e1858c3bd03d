// The host's way out while background work still runs: after a list, the body prefetch is held
// at its first session until the input ends, then fetches over TLS while the process ends; it
// must still end cleanly.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "records/account.hpp"
#include "mail/imap.hpp"
#include "support/dovecot.hpp"
#include "support/headless_host.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "support/sample_account.hpp"

namespace {

using nlohmann::json;

// A guard, far above the few seconds the steps below take.
constexpr auto kGuard = std::chrono::seconds(120);

bool appears(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(HostExit, EndsCleanlyWhileThePrefetchIsFetching) {
  qv_test::TrustedCa ca;
  qv_test::IssuedCert cert = ca.issue("mail-imap", {}, {"127.0.0.1"});
  qv_test::Dovecot dovecot(qv_test::DovecotOptions{cert});
  qv_test::SmtpPeer smtp(ca.ca());

  const mail::AccountConfig account = qv_test::dovecot_account(dovecot, "Alice Beispiel", &smtp);

  auto filler = mail::connect_imap(account);
  ASSERT_TRUE(filler) << filler.error() << dovecot.log();
  const std::string text(200'000, 'x');  // bodies big enough to keep the worker busy
  for (int i = 1; i <= 60; ++i) {
    const std::string message = "From: Bob <bob@example.test>\r\nSubject: Nummer " + std::to_string(i) +
                                "\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\n" + text + "\r\n";
    ASSERT_TRUE(filler->append("INBOX", {}, message));
  }
  (void)filler->logout();

  qv_test::TempDir work;
  const auto gate = work / "prefetch-waiting";
  qv_test::HeadlessHost host(work / "data",
                             {"--extra-root", ca.ca().cert_path().string(), "--prefetch-gate", gate.string()});
  auto connected = host.call("account_connect", {{"config", mail::account_to_value(account).get()},
                                                 {"masterPassword", "Tresor-Passwort-1"}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  auto list = host.call("mail_request", {{"accountId", nullptr}, {"operation", "list"}, {"payload", {{"folder", "INBOX"}}}});
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  EXPECT_EQ(list["ok"]["messages"].size(), 60u);

  // The worker is at its first session, every body still to fetch, when the input ends.
  ASSERT_TRUE(appears(gate)) << "the prefetch never started\n" << host.log();
  const auto status = host.finish(kGuard);
  ASSERT_TRUE(status) << "the host did not end after its input\n" << host.log();
  EXPECT_EQ(*status, 0) << host.log();
  const std::string log = host.log();
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

}  // namespace
