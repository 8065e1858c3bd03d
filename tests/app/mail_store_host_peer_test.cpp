// The account's store through the headless host: what a live list and an opened message leave
// behind answers the offline road and opens again with the server gone, from a file that holds
// no mail text in the clear.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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

constexpr const char* kAppPassword = "Tresor-Passwort-1";

// The number appears in subject and body, so a list of subjects tells exactly which messages a
// store knows. The date is the same for all of them.
std::string message(int n) {
  return "From: Bob <bob@example.test>\r\nSubject: Nachricht " + std::to_string(n) +
         "\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nText " + std::to_string(n) + "\r\n";
}

// Both ends are included: append(account, 4, 5) adds two messages. Each call opens its own
// connection, so it can run between two hosts.
void append(const mail::AccountConfig& account, int from, int to) {
  auto session = mail::connect_imap(account);
  ASSERT_TRUE(session) << session.error();
  for (int i = from; i <= to; ++i) ASSERT_TRUE(session->append("INBOX", {}, message(i)));
  (void)session->logout();
}

// Waits for a file another process makes; false when the limit passed first.
bool appears(const std::filesystem::path& file, std::chrono::seconds limit) {
  // Uses the steady clock, so a change of the system time can neither shorten nor prolong the
  // wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  // Existence is tested before the time limit, so a file that appeared during the last sleep still
  // counts.
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// SQLite's own check of the whole file.
std::string integrity(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // Returned unless the check delivers a row, so failing to open, prepare or step can never look
  // like "ok".
  std::string result = "not opened";
  // Without the CREATE flag a missing file is an error and not a new, empty and therefore intact
  // database. Write access lets SQLite recover a write-ahead log that a killed process left
  // behind.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    // The text of the column belongs to the statement, so it was copied into result before this
    // frees it. Finalizing a null statement does nothing, which covers a failed prepare.
    sqlite3_finalize(check);
  }
  sqlite3_close(db);
  return result;
}

// First fills the store through a live list and an opened message, then stops the server and asks
// for the same things again. At the end it searches the raw bytes of the store's files. Equal
// answers show that the store is complete, and the search shows that it is sealed.
TEST(MailStoreHost, LiveAnswersAreStoredSealedAndAnsweredWithTheServerGone) {
  qv_test::TrustedCa ca;
  qv_test::IssuedCert cert = ca.issue("mail-imap", {}, {"127.0.0.1"});
  // Held by pointer so that the server can be stopped in the middle of the test while the account
  // data stays in use.
  auto dovecot = std::make_unique<qv_test::Dovecot>(qv_test::DovecotOptions{cert});
  qv_test::SmtpPeer smtp(ca.ca());
  const mail::AccountConfig account = qv_test::dovecot_account(*dovecot, "Alice Beispiel", &smtp);

  auto filler = mail::connect_imap(account);
  ASSERT_TRUE(filler) << filler.error() << dovecot->log();
  for (int i = 1; i <= 3; ++i) {
    // The words "Geheimprojekt" and "vertraulich" occur nowhere else in the test's mail and are
    // what the scan at the end looks for.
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
  // The list alone does not bring the body. Opening the message is what puts it into the store, so
  // only this one can be opened again offline.
  auto opened = mail("get", {{"folder", "INBOX"}, {"id", newest}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();

  auto stored = mail("cached", {{"kind", "list"}, {"folder", "INBOX"}});
  ASSERT_TRUE(stored["ok"].is_object()) << stored.dump();
  EXPECT_EQ(stored["ok"]["value"]["messages"].size(), 3u);
  // The stored list is compared with the live answer and not with constants, so both roads have to
  // agree on subject, next and total.
  EXPECT_EQ(stored["ok"]["value"]["messages"][0]["subject"], live["ok"]["messages"][0]["subject"]);
  EXPECT_EQ(stored["ok"]["value"]["next"], live["ok"]["next"]);
  EXPECT_EQ(stored["ok"]["value"]["total"], live["ok"]["total"]);

  dovecot.reset();
  // The same operation as before, with the server gone: "get" falls back to the stored message,
  // and the answer must be identical to the live one.
  auto again = mail("get", {{"folder", "INBOX"}, {"id", newest}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"], opened["ok"]);
  // The store-only road wraps the message in "value", while "get" returns it directly; the content
  // has to be the same.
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
  // The host is still running, so fresh rows may be only in the write-ahead log and not yet in the
  // main file. Both are read; the log may be absent.
  for (const auto& path : {file, std::filesystem::path(file.string() + "-wal")}) {
    if (!std::filesystem::exists(path)) continue;
    const std::string bytes = qv_test::read_file(path);
    // It is enough to find the name in one of the two files. The mail texts, in contrast, must be
    // missing from each.
    folder_seen = folder_seen ||
                  bytes.find("83ecb521bf320f677287e8b923809bb34d74bad9628f713ed0e0ce4cfe04f2f8") != std::string::npos;
    EXPECT_EQ(bytes.find("Geheimprojekt"), std::string::npos) << path;
    EXPECT_EQ(bytes.find("vertraulich"), std::string::npos) << path;
    EXPECT_EQ(bytes.find("bob@example.test"), std::string::npos) << path;
  }
  EXPECT_TRUE(folder_seen) << "no row of the store in " << file;
}

// Three hosts use the same data directory one after another. The first records three messages and
// ends normally, the second is killed while recording five, and the third must find the three from
// before and then be able to record all five.
TEST(MailStoreHost, AHostKilledInTheMiddleOfARecordingLeavesAStoreThatOpensAndAnswers) {
  qv_test::TrustedCa ca;
  qv_test::Dovecot dovecot(qv_test::DovecotOptions{ca.issue("mail-imap", {}, {"127.0.0.1"})});
  qv_test::SmtpPeer smtp(ca.ca());
  const mail::AccountConfig account = qv_test::dovecot_account(dovecot, "Alice", &smtp);
  append(account, 1, 3);
  qv_test::TempDir work;
  const std::vector<std::string> trust{"--extra-root", ca.ca().cert_path().string()};
  const json list_args{{"accountId", nullptr}, {"operation", "list"}, {"payload", {{"folder", "INBOX"}}}};
  const json stored_args{
      {"accountId", nullptr}, {"operation", "cached"}, {"payload", {{"kind", "list"}, {"folder", "INBOX"}}}};
  // Returns the subjects of the stored list, newest first. If the store has no list or the request
  // fails, the whole answer is returned instead, so the failed comparison prints it.
  const auto stored_subjects = [&](qv_test::HeadlessHost& host) {
    auto stored = host.call("mail_request", stored_args);
    json subjects = json::array();
    if (stored.contains("ok") && stored["ok"].is_object())
      for (const auto& m : stored["ok"]["value"]["messages"]) subjects.push_back(m["subject"]);
    else
      subjects = stored;
    return subjects;
  };

  {
    qv_test::HeadlessHost host(work / "data", trust);
    auto connected =
        host.call("account_connect", {{"config", mail::account_to_value(account).get()}, {"masterPassword", kAppPassword}});
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    ASSERT_TRUE(host.call("mail_request", list_args).contains("ok"));
    // A regular end with status 0 makes the first recording a finished one, the state the store
    // has to fall back to later.
    ASSERT_EQ(host.finish(), 0) << host.log();
  }

  // Two new messages; the next host stops inside the recording of the list that brings them,
  // its rows written but not committed, and is killed there.
  append(account, 4, 5);
  const auto marker = work / "recording-held";
  {
    auto flags = trust;
    flags.insert(flags.end(), {"--hold-recording", marker.string()});
    qv_test::HeadlessHost host(work / "data", flags);
    // The vault exists from the first host, so this one unlocks it with the same password instead
    // of connecting the account again.
    ASSERT_TRUE(host.call("account_unlock", {{"masterPassword", kAppPassword}}).contains("ok"));
    // Sent without waiting for the answer: the host stops inside the recording, so a call would
    // block here.
    host.send("mail_request", list_args);
    // The marker file shows that the host has reached the hold. Killing it earlier would test only
    // a host that had not yet written anything.
    ASSERT_TRUE(appears(marker, std::chrono::seconds(120))) << host.log();
    host.kill();
  }

  const auto file = work / "data" / "mail-cache" / (mail_cache::account_digest(account) + ".sqlite3");
  // Checked before the third host starts, so the result describes the file as the kill left it and
  // not after the host has worked on it.
  EXPECT_EQ(integrity(file), "ok");
  qv_test::HeadlessHost host(work / "data", trust);
  ASSERT_TRUE(host.call("account_unlock", {{"masterPassword", kAppPassword}}).contains("ok"));
  // Messages 4 and 5 were written but not committed, so they must be gone completely, while the
  // three older ones remain.
  EXPECT_EQ(stored_subjects(host), json({"Nachricht 3", "Nachricht 2", "Nachricht 1"}))
      << "the store as the last finished recording left it";
  auto live = host.call("mail_request", list_args);
  ASSERT_TRUE(live.contains("ok")) << live.dump();
  // The answer has to come without a warning, so the killed recording left nothing behind that
  // troubles the next one.
  EXPECT_FALSE(live["ok"].contains("warning")) << live.dump();
  // All five are now in the store, which shows that it can be written again and not merely read.
  EXPECT_EQ(stored_subjects(host),
            json({"Nachricht 5", "Nachricht 4", "Nachricht 3", "Nachricht 2", "Nachricht 1"}));
  EXPECT_EQ(host.finish(), 0) << host.log();
}

}  // namespace
