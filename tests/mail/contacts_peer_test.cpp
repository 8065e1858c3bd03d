// Contact suggestions against Dovecot, in process and through the headless host's mail_request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/mailbox_key.hpp"
#include "mail/contacts.hpp"
#include "mailbox_peer.hpp"
#include "support/headless_host.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;

constexpr const char* kAppPassword = "Tresor-Passwort-1";

std::string mail(const std::string& from, const std::string& to, const std::string& date,
                 const std::string& cc = "") {
  return "From: " + from + "\r\nTo: " + to + "\r\n" + (cc.empty() ? "" : "Cc: " + cc + "\r\n") +
         "Subject: Hallo\r\nDate: " + date + "\r\n\r\nText\r\n";
}

std::vector<std::string> addresses(const json& answer) {
  std::vector<std::string> list;
  for (const auto& c : answer["contacts"]) list.push_back(c["address"].get<std::string>());
  return list;
}

class ContactsPeer : public qv_test::MailboxPeer {
 protected:
  void fill() {
    auto s = session();
    const std::string me = "Alice <alice@example.test>";
    append(s, "INBOX", mail("Sabine =?utf-8?q?M=C3=BCller?= <s.mueller@firma.de>", me, "Mon, 6 Jan 2025 09:00:00 +0100"));
    for (int day = 1; day <= 3; ++day) {
      append(s, "INBOX", mail("Lisa Krause <lisa@firma.de>", me, "Fri, " + std::to_string(day) + " Jan 2025 10:00:00 +0100"));
    }
    // Sent by the account but kept in the inbox: its recipients count, the account never.
    append(s, "INBOX", mail("ALICE@EXAMPLE.TEST", "Sascha <sascha@x.de>", "Tue, 7 Jan 2025 10:00:00 +0100",
                            "alice@example.test, Alicia <alicia@x.de>"));
    append(s, "Sent", mail(me, "Sam Gesendet <sam@x.de>", "Wed, 8 Jan 2025 10:00:00 +0100"));
    append(s, "Trash", mail("Samuel <samuel@x.de>", me, "Wed, 8 Jan 2025 10:00:00 +0100"));
    append(s, "Junk", mail("Sandra <sandra@x.de>", me, "Wed, 8 Jan 2025 10:00:00 +0100"));
    append(s, "Spam", mail("Saskia <saskia@x.de>", me, "Wed, 8 Jan 2025 10:00:00 +0100"));
    append(s, "Drafts", mail(me, "Salome <salome@x.de>", "Wed, 8 Jan 2025 10:00:00 +0100"));
    (void)s.logout();
  }
};

TEST_F(ContactsPeer, SuggestsRankedCorrespondents) {
  fill();
  const json answer = ok("contacts", {{"query", " SA "}});
  EXPECT_EQ(answer["partial"], false);
  EXPECT_EQ(answer["available"], true);
  EXPECT_EQ(answer["scanned"], 6);
  // Prefix matches first (by messages, then date); "lisa" only contains the text.
  EXPECT_EQ(addresses(answer), (std::vector<std::string>{"sam@x.de", "sascha@x.de", "s.mueller@firma.de", "lisa@firma.de"}));
  EXPECT_EQ(answer["contacts"][2]["name"], "Sabine Müller");

  const json own = ok("contacts", {{"query", "Alic"}});
  EXPECT_EQ(addresses(own), (std::vector<std::string>{"alicia@x.de"}));

  // Dovecot searches in UTF-8.
  const json umlaut = ok("contacts", {{"query", "MÜL"}});
  EXPECT_EQ(umlaut["partial"], false);
  EXPECT_EQ(addresses(umlaut), (std::vector<std::string>{"s.mueller@firma.de"}));

  auto refused = mail::request_with_cache(account_, "contacts", core::json::Value(json{{"query", "a"}}), dir_->path());
  EXPECT_EQ(refused.error(), "Bitte zwischen 2 und 100 Zeichen für die Kontaktsuche eingeben.");
}

TEST_F(ContactsPeer, SmallBudgetsSetPartial) {
  fill();
  auto s = session();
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
  data.accounts.emplace(core_state::mailbox_key(account_.email), account_);
  ASSERT_TRUE(vault::save(work / "credentials.json", data, kAppPassword));
  qv_test::HeadlessHost host(work.path(), {"--extra-root", ca_->cert_path().string()});
  ASSERT_TRUE(host.call("account_unlock", {{"masterPassword", kAppPassword}}).contains("ok"));
  const json args = {{"accountId", core_state::mailbox_key(account_.email)},
                     {"operation", "contacts"},
                     {"payload", {{"query", "lisa"}}}};
  const json answer = host.call("mail_request", args);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["contacts"], json::parse(R"([{"address":"lisa@firma.de","name":"Lisa Krause"}])"));
  const json thread = host.call("mail_request", {{"accountId", args["accountId"]},
                                                 {"operation", "thread"},
                                                 {"payload", {{"folder", "INBOX"}, {"id", "1:1"}}}});
  EXPECT_EQ(thread["err"], "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.");
}

// Benchmark, run by hand: 20 folders of 1,000 messages each, contact searches through the
// headless host; prints the median. --gtest_also_run_disabled_tests --gtest_filter=*Benchmark*
TEST_F(ContactsPeer, DISABLED_Benchmark) {
  {
    auto s = session();
    for (int f = 0; f < 20; ++f) {
      const std::string folder = f == 0 ? "INBOX" : "Ordner" + std::to_string(f);
      if (f > 0) {
        ASSERT_TRUE(s.command("CREATE " + folder));
      }
      for (int i = 0; i < 1000; ++i) {
        const std::string who = "Person" + std::to_string((f * 1000 + i) % 700);
        append(s, folder, mail(who + " <" + who + "@beispiel" + std::to_string(i % 13) + ".de>",
                               "Alice <alice@example.test>", "Mon, 6 Jan 2025 09:00:00 +0100"));
      }
    }
    (void)s.logout();
  }
  qv_test::TempDir work;
  vault::Data data;
  data.account = account_;
  data.accounts.emplace(core_state::mailbox_key(account_.email), account_);
  ASSERT_TRUE(vault::save(work / "credentials.json", data, kAppPassword));
  qv_test::HeadlessHost host(work.path(), {"--extra-root", ca_->cert_path().string()});
  ASSERT_TRUE(host.call("account_unlock", {{"masterPassword", kAppPassword}}).contains("ok"));
  std::vector<double> times;
  for (const char* query : {"pe", "person1", "beispiel3", "son12", "zz", "person", "erson6", "beis", "xy", "n12"}) {
    double slowest = 0;
    json answer;
    for (int round = 0; round < 3; ++round) {
      const auto begin = std::chrono::steady_clock::now();
      answer = host.call("mail_request", {{"accountId", core_state::mailbox_key(account_.email)},
                                          {"operation", "contacts"},
                                          {"payload", {{"query", query}}}});
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      slowest = std::max(slowest, times.back());
    }
    std::printf("%-10s scanned %s, slowest %.1f ms\n", query, answer["ok"]["scanned"].dump().c_str(), slowest);
  }
  // The same search in process, and the server's share alone: the same commands without reading.
  {
    auto s = session();
    const auto begin = std::chrono::steady_clock::now();
    auto answer = mail::contacts::search(s, account_.email, "pe");
    const double whole = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_TRUE(answer);
    const auto raw_begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.list("", "*"));
    std::size_t left = 1000;
    for (int f = 0; f < 20 && left > 0; ++f) {
      ASSERT_TRUE(s.examine(f == 0 ? "INBOX" : "Ordner" + std::to_string(f)));
      auto uids = s.uid_search(mail::contacts::criteria(false, "\"pe\"", "\"alice@example.test\""));
      ASSERT_TRUE(uids);
      std::sort(uids->begin(), uids->end(), std::greater<>());
      uids->resize(std::min<std::size_t>({uids->size(), 200, left}));
      for (std::size_t i = 0; i < uids->size(); i += 50) {
        std::string set;
        for (std::size_t j = i; j < std::min(i + 50, uids->size()); ++j) {
          if (!set.empty()) set += ',';
          set += std::to_string((*uids)[j]);
        }
        ASSERT_TRUE(s.uid_fetch(set, "(UID BODY.PEEK[HEADER.FIELDS (FROM REPLY-TO TO CC DATE)]<0.16384>)"));
      }
      left -= uids->size();
    }
    const double raw = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - raw_begin).count();
    std::printf("in process: search %.1f ms, its commands alone %.1f ms\n", whole, raw);
    (void)s.logout();
  }
  std::sort(times.begin(), times.end());
  std::printf("contact search: median %.1f ms, min %.1f ms, max %.1f ms over %zu calls\n", times[times.size() / 2],
              times.front(), times.back(), times.size());
}

}  // namespace
