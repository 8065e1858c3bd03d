// The account's store through the headless host: what a live list and an opened message leave
// behind answers the offline road and opens again with the server gone, from a file that holds
// no mail text in the clear.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "records/account.hpp"
#include "mail/imap.hpp"
#include "store/cache_file.hpp"
#include "support/dovecot.hpp"
#include "support/headless_host.hpp"
#include "support/sample_account.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

namespace {

using nlohmann::json;

TEST(MailStoreHost, LiveAnswersAreStoredSealedAndAnsweredWithTheServerGone) {
  qv_test::TrustedCa ca;
  qv_test::IssuedCert cert = ca.issue("mail-imap", {}, {"127.0.0.1"});
  auto dovecot = std::make_unique<qv_test::Dovecot>(qv_test::DovecotOptions{cert});
  qv_test::SmtpPeer smtp(ca.ca());
  const mail::AccountConfig account = qv_test::dovecot_account(*dovecot, "Alice Beispiel", &smtp);

  auto filler = mail::connect_imap(account);
  ASSERT_TRUE(filler) << filler.error() << dovecot->log();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(filler->append("INBOX", {}, "From: Bob <bob@example.test>\r\nSubject: Geheimprojekt " +
                                                std::to_string(i) +
                                                "\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nStreng vertraulich.\r\n"));
  }
  (void)filler->logout();

  qv_test::TempDir work;
  qv_test::HeadlessHost host(work / "data", {"--extra-root", ca.ca().cert_path().string()});
  auto connected = host.call("account_connect", {{"config", mail::account_to_value(account).get()},
                                                 {"masterPassword", "Tresor-Passwort-1"}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  auto mail = [&](const char* operation, const json& payload) {
    return host.call("mail_request", {{"accountId", nullptr}, {"operation", operation}, {"payload", payload}});
  };

  auto live = mail("list", {{"folder", "INBOX"}});
  ASSERT_TRUE(live.contains("ok")) << live.dump();
  ASSERT_EQ(live["ok"]["messages"].size(), 3u);
  const std::string newest = live["ok"]["messages"][0]["id"];
  auto opened = mail("get", {{"folder", "INBOX"}, {"id", newest}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();

  auto stored = mail("cached", {{"kind", "list"}, {"folder", "INBOX"}});
  ASSERT_TRUE(stored["ok"].is_object()) << stored.dump();
  EXPECT_EQ(stored["ok"]["value"]["messages"].size(), 3u);
  EXPECT_EQ(stored["ok"]["value"]["messages"][0]["subject"], live["ok"]["messages"][0]["subject"]);
  EXPECT_EQ(stored["ok"]["value"]["next"], live["ok"]["next"]);
  EXPECT_EQ(stored["ok"]["value"]["total"], live["ok"]["total"]);

  dovecot.reset();
  auto again = mail("get", {{"folder", "INBOX"}, {"id", newest}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"], opened["ok"]);
  auto stored_get = mail("cached", {{"kind", "get"}, {"folder", "INBOX"}, {"id", newest}});
  ASSERT_TRUE(stored_get["ok"].is_object()) << stored_get.dump();
  EXPECT_EQ(stored_get["ok"]["value"], opened["ok"]);
  // The live road does fail.
  EXPECT_EQ(mail("list", {{"folder", "INBOX"}}), json({{"err", "Der IMAP-Server ist nicht erreichbar."}}));

  // The scan must see the store's own rows: the folder's hashed name (SHA-256 of "INBOX") is
  // kept in the clear, the mail is not.
  const auto file = work / "data" / "mail-cache" / (mail_cache::account_digest(account) + ".sqlite3");
  ASSERT_TRUE(std::filesystem::exists(file));
  bool folder_seen = false;
  for (const auto& path : {file, std::filesystem::path(file.string() + "-wal")}) {
    if (!std::filesystem::exists(path)) continue;
    const std::string bytes = qv_test::read_file(path);
    folder_seen = folder_seen ||
                  bytes.find("83ecb521bf320f677287e8b923809bb34d74bad9628f713ed0e0ce4cfe04f2f8") != std::string::npos;
    EXPECT_EQ(bytes.find("Geheimprojekt"), std::string::npos) << path;
    EXPECT_EQ(bytes.find("vertraulich"), std::string::npos) << path;
    EXPECT_EQ(bytes.find("bob@example.test"), std::string::npos) << path;
  }
  EXPECT_TRUE(folder_seen) << "no row of the store in " << file;
}

}  // namespace
