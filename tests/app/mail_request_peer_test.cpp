// mail_request end to end: an account connected through the headless host reads and changes
// its mail in Dovecot.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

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

constexpr const char* kFolders =
    "namespace inbox {\n"
    "  inbox = yes\n"
    "  separator = /\n"
    "  mailbox Sent {\n    special_use = \\Sent\n    auto = create\n  }\n"
    "  mailbox Archive {\n    special_use = \\Archive\n    auto = create\n  }\n"
    "  mailbox Trash {\n    special_use = \\Trash\n    auto = create\n  }\n"
    "}\n";

class MailRequestPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new qv_test::TrustedCa();
    cert_ = new qv_test::IssuedCert(ca_->issue("mail-imap", {}, {"127.0.0.1"}));
    qv_test::DovecotOptions options{*cert_};
    options.extra_config = kFolders;
    dovecot_ = new qv_test::Dovecot(options);
    smtp_ = new qv_test::SmtpPeer(ca_->ca());
  }
  static void TearDownTestSuite() {
    delete smtp_;
    delete dovecot_;
    delete cert_;
    delete ca_;
  }

  static mail::AccountConfig account() { return qv_test::dovecot_account(*dovecot_, "Alice Beispiel", smtp_); }

  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* cert_ = nullptr;
  static inline qv_test::Dovecot* dovecot_ = nullptr;
  static inline qv_test::SmtpPeer* smtp_ = nullptr;
};

TEST_F(MailRequestPeer, ListGetFoldersFlagsAndMoveThroughTheHost) {
  auto filler = mail::connect_imap(account());
  ASSERT_TRUE(filler) << filler.error() << dovecot_->log();
  for (int i = 1; i <= 3; ++i) {
    const std::string message = "From: Bob <bob@example.test>\r\nSubject: Gruß " + std::to_string(i) +
                                "\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nHallo Alice.\r\n";
    ASSERT_TRUE(filler->append("INBOX", {}, message));
  }
  auto examined = filler->examine("INBOX");
  ASSERT_TRUE(examined && examined->uid_validity);
  const std::string v = std::to_string(*examined->uid_validity);
  (void)filler->logout();

  qv_test::TempDir work;
  qv_test::HeadlessHost host(work / "data", {"--extra-root", ca_->ca().cert_path().string()});
  auto connected = host.call("account_connect", {{"config", mail::account_to_value(account()).get()},
                                                 {"masterPassword", "Tresor-Passwort-1"}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  const std::string id = connected["ok"]["id"];
  auto mail = [&](const char* operation, const json& payload, const json& account_id) {
    return host.call("mail_request", {{"accountId", account_id}, {"operation", operation}, {"payload", payload}});
  };

  auto list = mail("list", {{"folder", "INBOX"}}, id);
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  EXPECT_FALSE(list["ok"].contains("_sync"));  // for the store only, never for the page
  EXPECT_EQ(list["ok"]["total"], 3);
  ASSERT_EQ(list["ok"]["messages"].size(), 3u);
  EXPECT_EQ(list["ok"]["messages"][0]["subject"], "Gruß 3");
  EXPECT_EQ(list["ok"]["messages"][0]["date"], "2025-07-01T10:00:00+02:00");

  auto record = mail("get", {{"folder", "INBOX"}, {"id", v + ":2"}}, nullptr);
  ASSERT_TRUE(record.contains("ok")) << record.dump();  // the active account without an id
  EXPECT_EQ(record["ok"]["body"], "Hallo Alice.\r\n");
  EXPECT_FALSE(record["ok"]["read"].get<bool>());

  auto folders = mail("folders", {{"badgeDays", 0}}, id);
  ASSERT_TRUE(folders.contains("ok")) << folders.dump();
  ASSERT_EQ(folders["ok"].size(), 4u);
  EXPECT_EQ(folders["ok"][0]["badgeUnread"], 3);
  EXPECT_EQ(folders["ok"][1]["type"], "sent");
  EXPECT_EQ(folders["ok"][2]["type"], "archive");
  EXPECT_EQ(folders["ok"][3]["type"], "trash");

  EXPECT_EQ(mail("flags", {{"folder", "INBOX"}, {"ids", {v + ":2"}}, {"read", true}}, id), json({{"ok", {{"ok", true}}}}));
  EXPECT_EQ(mail("move", {{"folder", "INBOX"}, {"ids", {v + ":1"}}, {"target", "Archive"}}, id),
            json({{"ok", {{"ok", true}}}}));
  auto after = mail("list", {{"folder", "INBOX"}, {"unreadOnly", true}}, id);
  ASSERT_EQ(after["ok"]["messages"].size(), 1u);
  EXPECT_EQ(after["ok"]["messages"][0]["id"], v + ":3");
  auto archive = mail("list", {{"folder", "Archive"}}, id);
  EXPECT_EQ(archive["ok"]["total"], 1);

  // The store-only road answers what the live requests recorded: the moved message is gone.
  auto stored = mail("cached", {{"kind", "list"}, {"folder", "INBOX"}}, id);
  ASSERT_TRUE(stored["ok"].is_object()) << stored.dump();
  ASSERT_EQ(stored["ok"]["value"]["messages"].size(), 2u);
  EXPECT_EQ(stored["ok"]["value"]["messages"][0]["id"], v + ":3");
  EXPECT_EQ(stored["ok"]["value"]["messages"][1]["read"], true);
  EXPECT_EQ(mail("cached", {{"kind", "list"}, {"folder", "Drafts"}}, id), json({{"ok", nullptr}}));
  EXPECT_EQ(mail("cached", {{"kind", "thread"}}, id), json({{"err", "Ungültiger Mailablage-Zugriff."}}));
  EXPECT_EQ(mail("list", {{"folder", "INBOX"}}, ""), json({{"err", "Bitte verbinde oder entsperre dein Mailkonto."}}));
  EXPECT_EQ(mail("cached", {{"kind", "list"}}, ""), json({{"err", "Bitte verbinde oder entsperre dein Mailkonto."}}));
  EXPECT_EQ(mail("LIST", {{"folder", "INBOX"}}, id), json({{"err", "Unbekannte Mailaktion."}}));
}

}  // namespace
