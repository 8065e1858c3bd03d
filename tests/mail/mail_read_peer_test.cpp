/*
 * Runs mail requests end to end against a real Dovecot server, and once against a fake one that
 * records the lines it gets. A test starts its server, fills the mailbox over a session of its
 * own, logs out, and then sends requests as the application would, comparing the JSON or the
 * sentence that comes back. Where a request should or should not change flags, a fresh session
 * reads them from the server. Certificates are made once for the suite, servers for each test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "mail/executor.hpp"
#include "mail/imap.hpp"
#include "net/host_override.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap.hpp"
#include "support/sample_account.hpp"
#include "support/trusted_ca.hpp"

namespace {

using qv_test::Dovecot;
using qv_test::DovecotOptions;

// Owner of the mailbox, used to find its maildir when a test puts a file there directly.
constexpr const char* kUser = "alice@example.test";

// Special-use folders with German names; Dovecot lists them in modified UTF-7.
constexpr const char* kFolders =
    "namespace inbox {\n"
    "  inbox = yes\n"
    "  separator = /\n"
    "  mailbox Gesendet {\n    special_use = \\Sent\n    auto = create\n  }\n"
    "  mailbox Entwürfe {\n    special_use = \\Drafts\n    auto = create\n  }\n"
    "  mailbox Archiv {\n    special_use = \\Archive\n    auto = create\n  }\n"
    "  mailbox Papierkorb {\n    special_use = \\Trash\n    auto = create\n  }\n"
    "  mailbox Spam {\n    special_use = \\Junk\n    auto = create\n  }\n"
    "  mailbox Projekte {\n    auto = create\n  }\n"
    "}\n";

// Tests call start() themselves, because some pass their own server configuration and one uses the
// fake server instead. start() must come before session() and request(), which need the account it
// fills in.
class MailReadPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    core::crypto::init();
    ca_ = new qv_test::TrustedCa();
    // The certificate is valid for the local address Dovecot is reached at and for the Microsoft
    // host name, which a later test redirects to this machine.
    server_ = new qv_test::IssuedCert(ca_->issue("imap-server", {"outlook.office365.com"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    // Released in the reverse order of creation, since the certificate was issued by the
    // authority.
    delete server_;
    delete ca_;
  }
  // Clears the redirected host names so that a test's override does not reach the next one.
  void TearDown() override { net::testing::clear_host_overrides(); }

  void start(std::string extra_config = kFolders) {
    DovecotOptions options{*server_};
    options.extra_config = std::move(extra_config);
    dovecot_ = std::make_unique<Dovecot>(options);
    // The account is derived from the running server, so it can be filled in only after Dovecot is
    // up.
    account_ = qv_test::dovecot_account(*dovecot_);
  }

  // A session of the test's own, for filling and inspecting the mailbox.
  mail::ImapSession session() {
    auto s = mail::connect_imap(account_);
    if (!s) ADD_FAILURE() << s.error() << "\n" << dovecot_->log();
    return std::move(*s);
  }

  // In a fresh mailbox the messages get the UIDs 1, 2, 3 in the order they are appended, and the
  // tests build their ids on that. A failed ASSERT here leaves this helper but not the calling
  // test.
  void append(mail::ImapSession& s, const std::string& folder, const std::string& message,
              std::vector<std::string> flags = {}) {
    auto appended = s.append(folder, flags, message);
    ASSERT_TRUE(appended) << appended.error();
  }

  // The directory for stored mail lies in the suite's scratch space and is therefore shared by its
  // tests.
  core::Result<core::json::Value> request(const char* operation, const nlohmann::json& payload) {
    return mail::request_with_cache(account_, operation, core::json::Value(payload), ca_->scratch() / "mail");
  }

  // For requests that should succeed. A failure is recorded with operation and payload, and null
  // comes back in place of an answer.
  nlohmann::json ok(const char* operation, const nlohmann::json& payload) {
    auto answer = request(operation, payload);
    if (!answer) {
      ADD_FAILURE() << operation << " " << payload.dump() << ": " << answer.error();
      return nullptr;
    }
    return answer->get();
  }

  // Ids need the folder's UIDVALIDITY, which the server chooses, so tests read it here. EXAMINE
  // opens the folder read-only. On failure the result is 0.
  std::uint32_t validity(mail::ImapSession& s, const std::string& folder) {
    auto examined = s.examine(folder);
    EXPECT_TRUE(examined && examined->uid_validity);
    return examined && examined->uid_validity ? *examined->uid_validity : 0;
  }

  // \Seen and \Flagged of one message as the server holds them.
  std::pair<bool, bool> flags_of(const std::string& folder, std::uint32_t uid) {
    // A new session each time, so the flags are those the server has kept and not what an earlier
    // session remembers.
    auto s = session();
    EXPECT_TRUE(s.examine(folder));
    auto records = s.uid_fetch(std::to_string(uid), "(UID FLAGS)");
    EXPECT_TRUE(records && records->size() == 1);
    (void)s.logout();
    // The failed expectation above is already recorded; this return just avoids reading a record
    // that is not there.
    if (!records || records->empty()) return {false, false};
    return {records->front().has_flag("\\Seen"), records->front().has_flag("\\Flagged")};
  }

  // All messages carry the same date, so the order in a list has to come from the UIDs. The number
  // in the subject tells them apart.
  static std::string message(int n, const std::string& body = "Text") {
    return "From: Bob <bob@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: Nachricht " +
           std::to_string(n) + "\r\nDate: Mon, 6 Jan 2025 10:00:00 +0100\r\nMessage-ID: <m" + std::to_string(n) +
           "@example.test>\r\n\r\n" + body + "\r\n";
  }

  // Shared by all tests of the suite and owned by its setup and teardown.
  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* server_ = nullptr;
  std::unique_ptr<Dovecot> dovecot_;
  mail::AccountConfig account_;
};

// The ids in the order of the answer, so comparing them checks the order as well.
std::vector<std::string> ids_of(const nlohmann::json& list) {
  std::vector<std::string> ids;
  for (const auto& m : list["messages"]) ids.push_back(m["id"].get<std::string>());
  return ids;
}

TEST_F(MailReadPeer, PagesOfAFolderOf250MessagesNewestFirst) {
  start();
  auto s = session();
  // Each fifth message is seen, which makes 50 read and 200 unread; 250 itself is read and 249 is
  // not.
  for (int i = 1; i <= 250; ++i) append(s, "INBOX", message(i), i % 5 == 0 ? std::vector<std::string>{"\\Seen"}
                                                                           : std::vector<std::string>{});
  const std::uint32_t v = validity(s, "INBOX");
  (void)s.logout();
  auto id = [v](int uid) { return std::to_string(v) + ":" + std::to_string(uid); };

  auto first = ok("list", {{"folder", "INBOX"}});
  ASSERT_EQ(first["messages"].size(), 100u);
  EXPECT_EQ(first["messages"][0]["id"], id(250));
  EXPECT_EQ(first["messages"][0]["subject"], "Nachricht 250");
  EXPECT_TRUE(first["messages"][0]["read"].get<bool>());
  EXPECT_FALSE(first["messages"][1]["read"].get<bool>());
  // The cursor is the last id shown, and the next page starts below it: 250 to 151, then 150 to
  // 51, then 50 to 1.
  EXPECT_EQ(first["next"], id(151));
  EXPECT_EQ(first["total"], 250);
  EXPECT_EQ(first["validity"], v);
  // The sync part names the whole folder, not just the page.
  EXPECT_EQ(first["_sync"]["all"].size(), 250u);

  auto second = ok("list", {{"folder", "INBOX"}, {"cursor", first["next"]}});
  ASSERT_EQ(second["messages"].size(), 100u);
  EXPECT_EQ(second["messages"][0]["id"], id(150));
  EXPECT_EQ(second["next"], id(51));
  EXPECT_EQ(second["total"], 250);

  auto third = ok("list", {{"folder", "INBOX"}, {"cursor", second["next"]}});
  ASSERT_EQ(third["messages"].size(), 50u);
  EXPECT_EQ(third["messages"][49]["id"], id(1));
  // With UID 1 shown nothing lies below, so there is no cursor.
  EXPECT_EQ(third["next"], nullptr);
  EXPECT_EQ(third["total"], 250);

  // A refresh that names what the page shows reaches down to the lowest of it.
  auto reload = ok("list", {{"folder", "INBOX"}, {"loadedIds", {id(250), id(101), "1:1", 7}}});
  // The lowest usable id is 101, so the page grows to 250 - 101 + 1 = 150 messages. The id with a
  // foreign validity and the bare number 7 are passed over without an error.
  ASSERT_EQ(reload["messages"].size(), 150u);
  EXPECT_EQ(reload["next"], id(101));
  auto near = ok("list", {{"folder", "INBOX"}, {"loadedIds", {id(231)}}});
  // Down to 231 would be 20 messages, but a page does not shrink below its usual 100.
  EXPECT_EQ(near["messages"].size(), 100u);

  auto unread = ok("list", {{"folder", "INBOX"}, {"unreadOnly", true}});
  EXPECT_EQ(unread["total"], 200);
  EXPECT_EQ(unread["messages"][0]["id"], id(249));
  // The filter narrows the selected set to 200, while the full set keeps its 250.
  EXPECT_EQ(unread["_sync"]["all"].size(), 250u);
  EXPECT_EQ(unread["_sync"]["selected"].size(), 200u);

  // Listing is read-only.
  EXPECT_EQ(flags_of("INBOX", 249), std::make_pair(false, false));
}

TEST_F(MailReadPeer, SearchWithUmlautsUsesUtf8) {
  start();
  auto s = session();
  append(s, "INBOX", message(1, "Der Käse ist reif."));
  append(s, "INBOX", message(2, "Das Brot ist frisch."));
  // Differs from the first message's word just in the umlaut, so a search that dropped it or fell
  // back to ASCII would be noticed.
  append(s, "INBOX", message(3, "Kein \"Kase\" hier."));
  (void)s.logout();
  auto found = ok("list", {{"folder", "INBOX"}, {"query", "  Käse "}});
  // The spaces around the word are trimmed; sent along, they would become part of the text to
  // find.
  EXPECT_EQ(found["total"], 1);
  ASSERT_EQ(found["messages"].size(), 1u);
  EXPECT_EQ(found["messages"][0]["subject"], "Nachricht 1");
  // Here the quotes belong to the search text and have to arrive at the server escaped.
  auto quoted = ok("list", {{"folder", "INBOX"}, {"query", "\"Kase\""}});
  EXPECT_EQ(quoted["total"], 1);
  auto none = ok("list", {{"folder", "INBOX"}, {"query", "Schokolade"}});
  EXPECT_EQ(none["messages"], nlohmann::json::array());
  // A search without matches still reports all three messages of the folder for syncing.
  EXPECT_EQ(none["_sync"]["all"].size(), 3u);
}

TEST_F(MailReadPeer, GetOpensALargeMessageAndLeavesItUnread) {
  start();
  std::string big = message(1, "");
  // Removes the line end of the empty body, so the filler starts right after the header's blank
  // line.
  big.resize(big.size() - 2);
  while (big.size() < 2'500'000) big += "Zeile mit etwas Text, damit die Nachricht gross wird.\r\n";
  // Cut two bytes short and closed with CRLF, the message is exactly 2,500,000 bytes and ends in a
  // full line.
  big.resize(2'500'000 - 2);
  big += "\r\n";
  ASSERT_EQ(big.size(), 2'500'000u);
  auto s = session();
  append(s, "INBOX", big);
  const std::uint32_t v = validity(s, "INBOX");
  (void)s.logout();
  const std::string id = std::to_string(v) + ":1";

  auto record = ok("get", {{"folder", "INBOX"}, {"id", id}});
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["stableId"], core::crypto::sha256_hex(big));  // every byte arrived
  EXPECT_EQ(record["subject"], "Nachricht 1");
  EXPECT_FALSE(record["read"].get<bool>());
  // A plain BODY[] fetch would set \Seen, so this checks that opening reads without marking.
  EXPECT_EQ(flags_of("INBOX", 1), std::make_pair(false, false));

  // Two ways for an id to fail: the right validity with a UID that does not exist, and a validity
  // the folder does not have. The user gets a different sentence for each, since the second calls
  // for a reload of the list.
  auto gone = request("get", {{"folder", "INBOX"}, {"id", std::to_string(v) + ":2"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Diese Nachricht ist nicht mehr vorhanden.");
  auto stale = request("get", {{"folder", "INBOX"}, {"id", std::to_string(v + 1) + ":1"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.");
}

TEST_F(MailReadPeer, AttachmentComesBackAsTheOriginalBytes) {
  start();
  // The fixed seed gives the same bytes in each run.
  std::mt19937 random(7);
  // 300,001 is one more than a multiple of 3, so the base64 text of 400,004 characters ends in
  // padding, and a decoder that mishandles the last group is caught.
  std::string bytes(300'001, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  std::string encoded = core::crypto::base64_encode(bytes);
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  const std::string mail =
      "From: Bob <bob@example.test>\r\nSubject: Daten\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"grenze\"\r\n\r\n"
      "--grenze\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAnbei die Daten.\r\n"
      "--grenze\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"daten.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      wrapped + "--grenze--\r\n";
  auto s = session();
  append(s, "INBOX", mail);
  const std::string id = std::to_string(validity(s, "INBOX")) + ":1";
  (void)s.logout();

  auto record = ok("get", {{"folder", "INBOX"}, {"id", id}});
  ASSERT_EQ(record["attachments"].size(), 1u);
  EXPECT_EQ(record["attachments"][0]["filename"], "daten.bin");
  // The size is that of the decoded bytes, not of the longer base64 text.
  EXPECT_EQ(record["attachments"][0]["size"], bytes.size());
  auto attachment = ok("attachment", {{"folder", "INBOX"}, {"id", id}, {"index", 0}});
  EXPECT_EQ(attachment["contentType"], "application/octet-stream");
  // The answer is base64 without the line breaks of the mail. Comparing to a bool keeps both long
  // strings out of the failure message.
  EXPECT_TRUE(attachment["base64"] == encoded);
  // The index counts from 0, so 1 is already past the one attachment.
  auto missing = request("attachment", {{"folder", "INBOX"}, {"id", id}, {"index", 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Der Anhang wurde nicht gefunden.");
}

TEST_F(MailReadPeer, FoldersWithRolesRoleOrderAndCounts) {
  start();
  auto s = session();
  append(s, "INBOX", message(1));
  append(s, "INBOX", message(2));
  append(s, "INBOX", message(3), {"\\Seen"});
  append(s, "Projekte", message(4));
  (void)s.logout();
  // One unread inbox message that arrived 60 days ago (maildir keeps the arrival as mtime).
  namespace fs = std::filesystem;
  // A file in the maildir's new directory is a delivered message without flags, hence unread.
  const fs::path old_mail = dovecot_->maildir(kUser) / "new" / "1000000000.M1P1.old";
  qv_test::write_file(old_mail, message(5));
  // Hands the file to the numeric user and group 65534, so that the server process is not kept out
  // of it. Changing the owner needs root rights.
  ASSERT_EQ(::chown(old_mail.c_str(), 65534, 65534), 0);
  // 24 * 60 hours are 60 days. The time is set after writing, because writing the file would renew
  // it.
  const auto past = std::chrono::system_clock::now() - std::chrono::hours(24 * 60);
  const ::time_t at = std::chrono::system_clock::to_time_t(past);
  struct utimbuf times{at, at};
  ASSERT_EQ(::utime(old_mail.c_str(), &times), 0);

  // With badgeDays 0 age does not matter: two appended messages and the old one make 3 unread.
  auto list = ok("folders", {{"badgeDays", 0}});
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> types, names, paths;
  for (const auto& f : list) {
    types.push_back(f["type"]);
    names.push_back(f["name"]);
    paths.push_back(f["path"]);
  }
  // The plain folder stands between the archive and the trash, so the order follows the roles and
  // not the names or the configuration.
  EXPECT_EQ(types, (std::vector<std::string>{"inbox", "sent", "drafts", "archive", "folder", "trash", "junk"}));
  EXPECT_EQ(names,
            (std::vector<std::string>{"INBOX", "Gesendet", "Entwürfe", "Archiv", "Projekte", "Papierkorb", "Spam"}));
  // In modified UTF-7 the ü, U+00FC, becomes the bytes 00 FC, in base64 APw, set between & and -.
  EXPECT_EQ(paths[2], "Entw&APw-rfe");  // sent back as the server named it
  EXPECT_EQ(list[0]["unread"], 3);
  EXPECT_EQ(list[0]["badgeUnread"], 3);
  EXPECT_TRUE(list[0]["badgeKnown"].get<bool>());
  EXPECT_EQ(list[4]["unread"], 1);
  EXPECT_TRUE(list[4]["unreadKnown"].get<bool>());
  // The badge members appear on the inbox but not on the sent folder.
  EXPECT_FALSE(list[1].contains("badgeKnown"));

  auto week = ok("folders", {{"badgeDays", 7}});
  EXPECT_EQ(week[0]["badgeUnread"], 2);  // the old one is not from this week
  auto odd = ok("folders", {{"badgeDays", 2}});
  // A badge period of 2 days is not accepted. The count is then null and marked as not known, so
  // it cannot be taken for zero, and the folder list itself still arrives.
  EXPECT_EQ(odd[0]["badgeUnread"], nullptr);
  EXPECT_FALSE(odd[0]["badgeKnown"].get<bool>());
}

TEST_F(MailReadPeer, FlagsAndMove) {
  start();
  auto s = session();
  for (int i = 1; i <= 3; ++i) append(s, "INBOX", message(i), {"\\Seen"});
  const std::uint32_t v = validity(s, "INBOX");
  (void)s.logout();
  auto id = [v](int uid) { return std::to_string(v) + ":" + std::to_string(uid); };

  // One request sets both flags in opposite directions on two messages. The third stays as it was,
  // which shows that the change is limited to the given ids.
  EXPECT_EQ(ok("flags", {{"folder", "INBOX"}, {"ids", {id(1), id(2)}}, {"read", false}, {"starred", true}}),
            nlohmann::json({{"ok", true}}));
  EXPECT_EQ(flags_of("INBOX", 1), std::make_pair(false, true));
  EXPECT_EQ(flags_of("INBOX", 2), std::make_pair(false, true));
  EXPECT_EQ(flags_of("INBOX", 3), std::make_pair(true, false));

  // Refused with a sentence of its own, before the real move below.
  auto same = request("move", {{"folder", "INBOX"}, {"ids", {id(1)}}, {"target", "INBOX"}});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "Die Nachricht liegt bereits in diesem Ordner.");

  EXPECT_EQ(ok("move", {{"folder", "INBOX"}, {"ids", {id(2), id(1)}}, {"target", "Archiv"}}),
            nlohmann::json({{"ok", true}}));
  auto inbox = ok("list", {{"folder", "INBOX"}});
  EXPECT_EQ(ids_of(inbox), (std::vector<std::string>{id(3)}));
  auto archive = ok("list", {{"folder", "Archiv"}});
  ASSERT_EQ(archive["messages"].size(), 2u);
  // The star set above went along with the move. The ids are not compared, because moved messages
  // get new UIDs in the target folder.
  EXPECT_TRUE(archive["messages"][0]["starred"].get<bool>());

  // One id is valid and one has a foreign validity. The whole request is refused, and message 3
  // keeps its \Seen flag, so nothing is applied in part.
  auto stale = request("flags", {{"folder", "INBOX"}, {"ids", {id(3), std::to_string(v + 1) + ":3"}}, {"read", false}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.");
  EXPECT_EQ(flags_of("INBOX", 3), std::make_pair(true, false));

  auto nowhere = request("move", {{"folder", "INBOX"}, {"ids", {id(3)}}, {"target", "Nirgends"}});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "Nachrichten konnten nicht verschoben werden. Bitte aktualisiere den Ordner.");
}

TEST_F(MailReadPeer, AServerWithoutMoveIsRefusedAndNothingMoves) {
  // The configured capability list leaves out MOVE but keeps UIDPLUS, so copying and deleting
  // would be possible.
  start(std::string(kFolders) +
        "imap_capability = IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT UIDPLUS CHILDREN NAMESPACE\n");
  auto s = session();
  append(s, "INBOX", message(1));
  const std::uint32_t v = validity(s, "INBOX");
  (void)s.logout();
  auto refused = request("move", {{"folder", "INBOX"}, {"ids", {std::to_string(v) + ":1"}}, {"target", "Archiv"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Dieser Server unterstützt das sichere Verschieben per IMAP MOVE nicht.");
  // Both folders are counted, to rule out a copy left in the archive as well as a loss from the
  // inbox.
  EXPECT_EQ(ok("list", {{"folder", "INBOX"}})["total"], 1);
  EXPECT_EQ(ok("list", {{"folder", "Archiv"}})["total"], 0);
}

TEST_F(MailReadPeer, UnknownFolderAndOperationSentences) {
  start();
  // Opening a message selects the folder and listing examines it; both ways must end in the same
  // sentence.
  auto select = request("get", {{"folder", "Nirgends"}, {"id", "1:1"}});
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error(), "Der Mailordner konnte nicht geöffnet werden.");
  auto examine = request("list", {{"folder", "Nirgends"}});
  ASSERT_FALSE(examine);
  EXPECT_EQ(examine.error(), "Der Mailordner konnte nicht geöffnet werden.");
  auto unknown = request("delete", {{"folder", "INBOX"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unbekannte Mailaktion.");
  // The account belongs to this test's fixture object, so the wrong password stays within this
  // test. It is set last because the requests above need a working login.
  account_.password = core::Secret("falsch");
  auto login = request("list", {{"folder", "INBOX"}});
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(),
            "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein App-Passwort benötigt.");
}

// The scripted server refuses SELECT: the failed operation still ends with LOGOUT.
TEST_F(MailReadPeer, LogoutAlsoAfterAFailedOperation) {
  qv_test::FakeImapOptions options;
  options.cert = *server_;
  qv_test::FakeImap fake(options);
  const mail::AccountConfig microsoft = qv_test::sample_microsoft_account("max@contoso.example", "token");
  // Connections to the Microsoft host now go to the fake server's port on this machine.
  net::testing::override_host(outlook_auth::kImapHost, "127.0.0.1", fake.port());

  // The payload has no message id, which does not matter here, since the refused SELECT ends the
  // operation first.
  auto answer = mail::request_with_cache(microsoft, "get", core::json::Value(nlohmann::json{{"folder", "INBOX"}}),
                                         ca_->scratch() / "mail");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Der Mailordner konnte nicht geöffnet werden.");
  auto lines = fake.lines();
  // Guards the access to the last but one line below, which would otherwise reach before the start
  // of the list.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[lines.size() - 2].find("SELECT \"INBOX\""), std::string::npos);
  EXPECT_NE(lines.back().find("LOGOUT"), std::string::npos);

  // Sending never opens a session here.
  const auto before = fake.lines().size();
  (void)mail::request_with_cache(microsoft, "send", core::json::Value(nlohmann::json::object()),
                                       ca_->scratch() / "mail");
  // An unchanged count means the fake server received no further line, not even a login.
  EXPECT_EQ(fake.lines().size(), before);
}

}  // namespace
