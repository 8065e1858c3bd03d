// Contact suggestions against Dovecot, in process and through the headless host's mail_request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/mailbox_key.hpp"
#include "mail/contacts.hpp"
#include "mailbox_peer.hpp"
#include "support/headless_host.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;

// The vault is saved and the host unlocked with this same value, so the two steps must keep
// sharing it.
constexpr const char* kAppPassword = "Tresor-Passwort-1";

// Joins a whole message with CRLF line ends; the Cc line is left out when `cc` is empty, and the
// empty line after Date ends the header.
std::string mail(const std::string& from, const std::string& to, const std::string& date,
                 const std::string& cc = "") {
  return "From: " + from + "\r\nTo: " + to + "\r\n" + (cc.empty() ? "" : "Cc: " + cc + "\r\n") +
         "Subject: Hallo\r\nDate: " + date + "\r\n\r\nText\r\n";
}

// Keeps the order of the answer, so comparing the list also checks the ranking.
std::vector<std::string> addresses(const json& answer) {
  std::vector<std::string> list;
  for (const auto& c : answer["contacts"]) list.push_back(c["address"].get<std::string>());
  return list;
}

class ContactsPeer : public qv_test::MailboxPeer {
 protected:
  // Tests depend on the exact set of messages here: five in INBOX and one in Sent are the six that
  // a search for "sa" scans. Another message matching "sa" in either folder changes that count.
  void fill() {
    auto s = session();
    const std::string me = "Alice <alice@example.test>";
    append(s, "INBOX", mail("Sabine =?utf-8?q?M=C3=BCller?= <s.mueller@firma.de>", me, "Mon, 6 Jan 2025 09:00:00 +0100"));
    // Lisa gets the most messages on purpose: she still has to rank last for "sa", which stands
    // only inside her name and address.
    for (int day = 1; day <= 3; ++day) {
      append(s, "INBOX", mail("Lisa Krause <lisa@firma.de>", me, "Fri, " + std::to_string(day) + " Jan 2025 10:00:00 +0100"));
    }
    // Sent by the account but kept in the inbox: its recipients count, the account never.
    append(s, "INBOX", mail("ALICE@EXAMPLE.TEST", "Sascha <sascha@x.de>", "Tue, 7 Jan 2025 10:00:00 +0100",
                            "alice@example.test, Alicia <alicia@x.de>"));
    append(s, "Sent", mail(me, "Sam Gesendet <sam@x.de>", "Wed, 8 Jan 2025 10:00:00 +0100"));
    // Names in Trash, Junk, Spam and Drafts also begin with "Sa", so scanning one of these folders
    // by mistake would add a contact to the result.
    append(s, "Trash", mail("Samuel <samuel@x.de>", me, "Wed, 8 Jan 2025 10:00:00 +0100"));
    append(s, "Junk", mail("Sandra <sandra@x.de>", me, "Wed, 8 Jan 2025 10:00:00 +0100"));
    append(s, "Spam", mail("Saskia <saskia@x.de>", me, "Wed, 8 Jan 2025 10:00:00 +0100"));
    append(s, "Drafts", mail(me, "Salome <salome@x.de>", "Wed, 8 Jan 2025 10:00:00 +0100"));
    (void)s.logout();
  }
};

TEST_F(ContactsPeer, SuggestsRankedCorrespondents) {
  fill();
  // The spaces and capitals check that the query is trimmed and compared without regard to case.
  const json answer = ok("contacts", {{"query", " SA "}});
  EXPECT_EQ(answer["partial"], false);
  EXPECT_EQ(answer["available"], true);
  EXPECT_EQ(answer["scanned"], 6);
  // Prefix matches first (by messages, then date); "lisa" only contains the text.
  EXPECT_EQ(addresses(answer), (std::vector<std::string>{"sam@x.de", "sascha@x.de", "s.mueller@firma.de", "lisa@firma.de"}));
  EXPECT_EQ(answer["contacts"][2]["name"], "Sabine Müller");

  // "Alic" also fits the account's own name and address, which must not be suggested; only Alicia
  // from the Cc line remains.
  const json own = ok("contacts", {{"query", "Alic"}});
  EXPECT_EQ(addresses(own), (std::vector<std::string>{"alicia@x.de"}));

  // Dovecot searches in UTF-8.
  const json umlaut = ok("contacts", {{"query", "MÜL"}});
  EXPECT_EQ(umlaut["partial"], false);
  EXPECT_EQ(addresses(umlaut), (std::vector<std::string>{"s.mueller@firma.de"}));

  auto refused = mail::request_with_cache(account_, "contacts", core::json::Value(json{{"query", "a"}}), ca_->scratch());
  EXPECT_EQ(refused.error(), "Bitte zwischen 2 und 100 Zeichen für die Kontaktsuche eingeben.");
}

TEST_F(ContactsPeer, SmallBudgetsSetPartial) {
  fill();
  auto s = session();
  // Two batches of one message use up the total while six messages match, so the search ends
  // early, reports partial and has scanned 2.
  mail::contacts::Limits limits;
  limits.total = 2;
  limits.batch = 1;
  auto cut = mail::contacts::search(s, account_.email, "sa", limits);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->get()["partial"], true);
  EXPECT_EQ(cut->get()["scanned"], 2);
  (void)s.logout();
}

TEST_F(ContactsPeer, ThroughTheHeadlessHost) {
  fill();
  qv_test::TempDir work;
  vault::Data data;
  data.account = account_;
  // The map key must equal the `accountId` sent to the host below, so both come from
  // `mailbox_key`.
  data.accounts.emplace(core_state::mailbox_key(account_.email), account_);
  // The credentials file has to exist in the work directory before the unlock call, which needs
  // the same password.
  ASSERT_TRUE(vault::save(work / "credentials.json", data, kAppPassword));
  qv_test::HeadlessHost host(work.path(), {"--extra-root", ca_->ca().cert_path().string()});
  ASSERT_TRUE(host.call("account_unlock", {{"masterPassword", kAppPassword}}).contains("ok"));
  const json args = {{"accountId", core_state::mailbox_key(account_.email)},
                     {"operation", "contacts"},
                     {"payload", {{"query", "lisa"}}}};
  const json answer = host.call("mail_request", args);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // Three messages from Lisa give one entry, and an entry carries just the address and the name.
  EXPECT_EQ(answer["ok"]["contacts"], json::parse(R"([{"address":"lisa@firma.de","name":"Lisa Krause"}])"));
  // A refused operation answers with its message under "err" instead of "ok".
  const json thread = host.call("mail_request", {{"accountId", args["accountId"]},
                                                 {"operation", "thread"},
                                                 {"payload", {{"folder", "INBOX"}, {"id", "1:1"}}}});
  EXPECT_EQ(thread["err"], "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.");
}

}  // namespace
