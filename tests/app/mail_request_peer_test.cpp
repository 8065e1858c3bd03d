// mail_request end to end: an account connected through the headless host reads and changes
// its mail in Dovecot.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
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

// "auto = create" makes Dovecot provide the folders without a client creating them, and
// special_use gives them their roles. There is deliberately no Drafts folder in this list: the
// test asks the store for it later and expects no answer.
constexpr const char* kFolders =
    "namespace inbox {\n"
    "  inbox = yes\n"
    "  separator = /\n"
    "  mailbox Sent {\n    special_use = \\Sent\n    auto = create\n  }\n"
    "  mailbox Archive {\n    special_use = \\Archive\n    auto = create\n  }\n"
    "  mailbox Trash {\n    special_use = \\Trash\n    auto = create\n  }\n"
    "}\n";

// CA, certificate, IMAP server and SMTP peer are made once and shared by the suite; the headless
// host is started by the test itself. Mail is put into Dovecot over a direct IMAP connection, and
// after that the test talks only to the host, through account_connect and mail_request. What it
// checks is therefore the JSON that the page would receive.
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
    // Torn down in the reverse order of creation, so a server goes before the certificate and the
    // CA it was set up with.
    delete smtp_;
    delete dovecot_;
    delete cert_;
    delete ca_;
  }

  // Built at each call, because the servers it describes exist only once SetUpTestSuite has run.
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
    // All three messages carry the same Date, so a list order that puts number 3 first cannot come
    // from that header. The subject holds a raw UTF-8 letter and must arrive unchanged.
    const std::string message = "From: Bob <bob@example.test>\r\nSubject: Gruß " + std::to_string(i) +
                                "\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nHallo Alice.\r\n";
    ASSERT_TRUE(filler->append("INBOX", {}, message));
  }
  auto examined = filler->examine("INBOX");
  ASSERT_TRUE(examined && examined->uid_validity);
  // The UIDVALIDITY is the first half of every message id; v + ":2" names the second message
  // appended.
  const std::string v = std::to_string(*examined->uid_validity);
  (void)filler->logout();

  qv_test::TempDir work;
  // The host runs with its own data directory and is told to accept the test CA as an additional
  // root, without which its TLS connections to the test servers would be refused.
  qv_test::HeadlessHost host(work / "data", {"--extra-root", ca_->ca().cert_path().string()});
  auto connected = host.call("account_connect", {{"config", mail::account_to_value(account()).get()},
                                                 {"masterPassword", "Tresor-Passwort-1"}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  const std::string id = connected["ok"]["id"];
  // The account id is passed as JSON rather than as a string, so the test can send a real id, null
  // or an empty string. These are three different cases: null means the active account, while ""
  // is refused.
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
  // Opening a message must not mark it as read. The unread count of 3 in the folder list below
  // depends on that too.
  EXPECT_FALSE(record["ok"]["read"].get<bool>());

  auto folders = mail("folders", {{"badgeDays", 0}}, id);
  ASSERT_TRUE(folders.contains("ok")) << folders.dump();
  // INBOX and the three configured folders. The expectations below also fix their order, so a
  // change in sorting shows up here.
  ASSERT_EQ(folders["ok"].size(), 4u);
  EXPECT_EQ(folders["ok"][0]["badgeUnread"], 3);
  EXPECT_EQ(folders["ok"][1]["type"], "sent");
  EXPECT_EQ(folders["ok"][2]["type"], "archive");
  EXPECT_EQ(folders["ok"][3]["type"], "trash");

  // The answer is compared as a whole, so an extra field such as a warning would fail as well.
  EXPECT_EQ(mail("flags", {{"folder", "INBOX"}, {"ids", {v + ":2"}}, {"read", true}}, id), json({{"ok", {{"ok", true}}}}));
  EXPECT_EQ(mail("move", {{"folder", "INBOX"}, {"ids", {v + ":1"}}, {"target", "Archive"}}, id),
            json({{"ok", {{"ok", true}}}}));
  auto after = mail("list", {{"folder", "INBOX"}, {"unreadOnly", true}}, id);
  // Message 2 was marked as read and message 1 has moved away, which leaves only message 3.
  ASSERT_EQ(after["ok"]["messages"].size(), 1u);
  EXPECT_EQ(after["ok"]["messages"][0]["id"], v + ":3");
  auto archive = mail("list", {{"folder", "Archive"}}, id);
  EXPECT_EQ(archive["ok"]["total"], 1);

  // The store-only road answers what the live requests recorded: the moved message is gone.
  auto stored = mail("cached", {{"kind", "list"}, {"folder", "INBOX"}}, id);
  ASSERT_TRUE(stored["ok"].is_object()) << stored.dump();
  // The list with unreadOnly ran after the full one and had a single message. The stored list
  // still has two, so the filtered answer did not replace it.
  ASSERT_EQ(stored["ok"]["value"]["messages"].size(), 2u);
  EXPECT_EQ(stored["ok"]["value"]["messages"][0]["id"], v + ":3");
  // The list was never fetched again in full after the flag change, so the change itself must have
  // reached the store.
  EXPECT_EQ(stored["ok"]["value"]["messages"][1]["read"], true);
  // A folder that was never recorded gives "ok" with null. This is not an error, and it lets a
  // caller tell an empty store from a request that was refused.
  EXPECT_EQ(mail("cached", {{"kind", "list"}, {"folder", "Drafts"}}, id), json({{"ok", nullptr}}));
  EXPECT_EQ(mail("cached", {{"kind", "thread"}}, id), json({{"err", "Ungültiger Mailablage-Zugriff."}}));
  // The empty id does not fall back to the active account, on the live road or on the store-only
  // one.
  EXPECT_EQ(mail("list", {{"folder", "INBOX"}}, ""), json({{"err", "Bitte verbinde oder entsperre dein Mailkonto."}}));
  EXPECT_EQ(mail("cached", {{"kind", "list"}}, ""), json({{"err", "Bitte verbinde oder entsperre dein Mailkonto."}}));
  // Operation names are matched exactly, including their case.
  EXPECT_EQ(mail("LIST", {{"folder", "INBOX"}}, id), json({{"err", "Unbekannte Mailaktion."}}));
}

// ---------------------------------------------------------------------------------------------
// The kinds of server users bring: folders under "INBOX." with "." as separator, marked the way
// Cyrus marks them or not at all as on Courier, beside Dovecot as usually set up.

constexpr const char* kNoDraftsFolder = "Kein Entwurfsordner vorhanden. Bitte richte ihn beim Mailanbieter ein.";
// The message has already gone out when the copy fails, so this sentence comes as a warning inside
// an "ok" answer and not as an "err".
constexpr const char* kCopyFailed = "Nachricht gesendet. Die Kopie konnte nicht im Ordner Gesendet abgelegt werden.";
constexpr const char* kNoMove = "Dieser Server unterstützt das sichere Verschieben per IMAP MOVE nicht.";

// One folder of a server: as LIST announces it, as the folder list answers it, and the subjects
// it holds once the mail operations have run.
struct ShapedFolder {
  std::string path;
  std::vector<std::string> marks;  // the special-use attributes of LIST, exactly as the server wrote them
  std::string name;
  std::string type;
  // Subjects in UID order. An empty list is a claim too: the folder must exist and hold nothing.
  std::vector<std::string> held;
};

// One row of the test's table: how the server is set up and what every operation must answer
// there. The answers are whole JSON values, so success, success with a warning and refusal can
// stand in the same field.
struct ServerShape {
  const char* name;
  qv_test::DovecotFolders folders;
  std::vector<ShapedFolder> answered;  // in the folder list's order
  json draft;                          // mail_request's answers
  json send;
  std::string other;                   // an ordinary folder to move a message into
  json moved;
};

// The suite shares the CA, the certificate and the SMTP peer, but no IMAP server, because each
// server shape needs a Dovecot configured in its own way. on_server reads the result over a
// separate IMAP connection. The host's answers are thereby checked against what the server really
// holds and not against the host's own view.
class ServerShapesPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new qv_test::TrustedCa();
    cert_ = new qv_test::IssuedCert(ca_->issue("shaped-imap", {}, {"127.0.0.1"}));
    smtp_ = new qv_test::SmtpPeer(ca_->ca());
  }
  static void TearDownTestSuite() {
    delete smtp_;
    delete cert_;
    delete ca_;
  }

  // What the server holds, by path: the special-use marks of LIST (RFC 6154; Dovecot adds
  // \Marked and \UnMarked as it happens to know them) and the subjects in UID order.
  static std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> on_server(
      const mail::AccountConfig& account) {
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> out;
    auto s = mail::connect_imap(account);
    if (!s) {
      ADD_FAILURE() << s.error();
      // The empty map cannot equal the expected one, so the comparison in the test fails as well.
      return out;
    }
    // The pattern "*" also matches across the separator, so nested folders such as INBOX.Sent are
    // listed.
    auto listed = s->list("", "*");
    if (!listed) {
      ADD_FAILURE() << listed.error();
      return out;
    }
    for (const auto& entry : *listed) {
      // Indexing creates the entry at once, so a folder without messages still appears in the
      // result with an empty list.
      auto& [marks, held] = out[entry.name];
      for (const std::string& attribute : entry.attributes) {
        // The comparison ignores case, but the attribute is stored as the server wrote it. "\sent"
        // is recognised as a mark and stays in lower case, as the Cyrus row expects.
        for (const char* special : {"\\All", "\\Archive", "\\Drafts", "\\Flagged", "\\Junk", "\\Sent", "\\Trash"})
          if (core::ascii_iequals(attribute, special)) marks.push_back(attribute);
      }
      // EXAMINE opens the folder read-only, so this look changes no flags.
      if (!s->examine(entry.name)) {
        ADD_FAILURE() << "examine " << entry.name;
        continue;
      }
      auto uids = s->uid_search("ALL");
      // An empty folder is done here, because UID FETCH needs at least one number in its set.
      if (!uids || uids->empty()) continue;
      std::string set;
      // Joins the UIDs with commas: 1, 2 and 3 become "1,2,3".
      for (auto uid : *uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
      auto records = s->uid_fetch(set, "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
      if (!records) {
        ADD_FAILURE() << "fetch " << entry.name;
        continue;
      }
      for (const auto& record : *records) {
        const std::string header = !record.sections.empty() && record.sections[0].data ? *record.sections[0].data : "";
        const auto start = header.find(": ");
        const auto end = header.find("\r\n");
        // Cuts the value out of the header line. In "Subject: Bericht\r\n" the ": " is at 7 and
        // the line end at 16, so 16 - 7 - 2 = 7 characters from position 9 give "Bericht". A
        // header without ": " is kept whole, so that it shows up in the failed comparison.
        held.push_back(start == std::string::npos ? header : header.substr(start + 2, end - start - 2));
      }
    }
    (void)s->logout();
    return out;
  }

  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* cert_ = nullptr;
  static inline qv_test::SmtpPeer* smtp_ = nullptr;
};

// Every shape goes through the same sequence: three messages are put in the inbox, one draft is
// saved, one message is sent, and the three are moved to trash, archive and an ordinary folder.
// Only the expected answers and final contents differ.
TEST_F(ServerShapesPeer, FoldersDraftsSentCopiesAndMovesFollowWhatTheServerAnnounces) {
  using qv_test::DovecotFolders;
  const json done = {{"ok", {{"ok", true}}}};
  // The null warning is part of the expected answer; leaving the key out would not be equal.
  const json saved = {{"ok", {{"ok", true}, {"warning", nullptr}}}};
  // The last list of each folder follows from the sequence below. With roles, "Eins" ends in the
  // trash, "Zwei" in the archive, "Drei" in the ordinary folder, and draft and sent copy in
  // theirs. On the Courier row all three stay in the inbox, and neither "Entwurf" nor "Bericht" is
  // found anywhere.
  const std::vector<ServerShape> shapes = {
      {"special-use folders at the root",
       DovecotFolders::special_use,
       {{"INBOX", {}, "INBOX", "inbox", {}},
        {"Sent", {"\\Sent"}, "Sent", "sent", {"Bericht"}},
        {"Drafts", {"\\Drafts"}, "Drafts", "drafts", {"Entwurf"}},
        {"Archive", {"\\Archive"}, "Archive", "archive", {"Zwei"}},
        {"Projekte", {}, "Projekte", "folder", {"Drei"}},
        {"Trash", {"\\Trash"}, "Trash", "trash", {"Eins"}}},
       saved,
       saved,
       "Projekte",
       done},
      // Cyrus: the marks in lower case are still marks.
      {"Cyrus, INBOX. and lower-case marks",
       DovecotFolders::cyrus,
       {{"INBOX", {}, "INBOX", "inbox", {}},
        {"INBOX.Sent", {"\\sent"}, "Sent", "sent", {"Bericht"}},
        {"INBOX.Drafts", {"\\drafts"}, "Drafts", "drafts", {"Entwurf"}},
        {"INBOX.Archive", {"\\archive"}, "Archive", "archive", {"Zwei"}},
        {"INBOX.Projekte", {}, "Projekte", "folder", {"Drei"}},
        {"INBOX.Trash", {"\\trash"}, "Trash", "trash", {"Eins"}}},
       saved,
       saved,
       "INBOX.Projekte",
       done},
      // Courier: names are whole paths, so INBOX.Sent is no sent folder; nothing gets a role,
      // and without MOVE nothing moves.
      {"Courier, INBOX. without marks or MOVE",
       DovecotFolders::courier,
       {{"INBOX", {}, "INBOX", "inbox", {"Eins", "Zwei", "Drei"}},
        {"INBOX.Sent", {}, "Sent", "folder", {}},
        {"INBOX.Drafts", {}, "Drafts", "folder", {}},
        {"INBOX.Archive", {}, "Archive", "folder", {}},
        {"INBOX.Trash", {}, "Trash", "folder", {}},
        {"INBOX.Projekte", {}, "Projekte", "folder", {}}},
       {{"err", kNoDraftsFolder}},
       {{"ok", {{"ok", true}, {"warning", kCopyFailed}}}},
       "INBOX.Projekte",
       {{"err", kNoMove}}},
  };
  for (const ServerShape& shape : shapes) {
    // Adds the shape's name to each failure message, since all rows fail on the same source lines.
    SCOPED_TRACE(shape.name);
    qv_test::DovecotOptions options{*cert_};
    options.folders = shape.folders;
    // The server lives for one round of the loop, so each shape starts with an empty inbox and the
    // ids end in :1, :2 and :3 again.
    qv_test::Dovecot dovecot(options);
    const mail::AccountConfig account = qv_test::dovecot_account(dovecot, "Alice Beispiel", smtp_);
    std::string v;
    {
      auto filler = mail::connect_imap(account);
      ASSERT_TRUE(filler) << filler.error() << dovecot.log();
      for (const char* subject : {"Eins", "Zwei", "Drei"})
        ASSERT_TRUE(filler->append("INBOX", {}, std::string("From: Bob <bob@example.test>\r\nSubject: ") + subject +
                                                    "\r\n\r\nHallo Alice.\r\n"));
      auto examined = filler->examine("INBOX");
      ASSERT_TRUE(examined && examined->uid_validity);
      v = std::to_string(*examined->uid_validity);
      (void)filler->logout();
    }

    qv_test::TempDir work;
    // A fresh data directory per round, so the host meets no vault or stored mail from the
    // previous shape.
    qv_test::HeadlessHost host(work / "data", {"--extra-root", ca_->ca().cert_path().string()});
    auto connected = host.call("account_connect", {{"config", mail::account_to_value(account).get()},
                                                   {"masterPassword", "Tresor-Passwort-1"}});
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    const std::string id = connected["ok"]["id"];
    auto mail = [&](const char* operation, const json& payload) {
      return host.call("mail_request", {{"accountId", id}, {"operation", operation}, {"payload", payload}});
    };

    auto folders = mail("folders", {{"badgeDays", 0}});
    ASSERT_TRUE(folders.contains("ok")) << folders.dump();
    json answered = json::array();
    for (const json& folder : folders["ok"])
      answered.push_back({{"path", folder["path"]}, {"name", folder["name"]}, {"type", folder["type"]}});
    json expected = json::array();
    for (const ShapedFolder& folder : shape.answered)
      expected.push_back({{"path", folder.path}, {"name", folder.name}, {"type", folder.type}});
    EXPECT_EQ(answered, expected);

    EXPECT_EQ(mail("draft", {{"subject", "Entwurf"}, {"body", "Noch nicht fertig."}}), shape.draft);

    // The SMTP peer is shared by all rounds and keeps earlier deliveries, so the test counts from
    // the current number.
    const std::size_t delivered = smtp_->deliveries().size();
    // The idempotency key is the same in every round, and the count below requires a delivery each
    // time.
    EXPECT_EQ(mail("send", {{"to", "bob@example.test"},
                            {"subject", "Bericht"},
                            {"body", "Anbei der Bericht."},
                            {"idempotencyKey", "6f9619ff-8b86-4d01-b42d-00c04fc964ff"}}),
              shape.send);
    const auto deliveries = smtp_->deliveries();
    // Exactly one delivery is due on Courier too, where the copy fails: the failed copy must
    // neither stop nor repeat the sending.
    ASSERT_EQ(deliveries.size(), delivered + 1);
    EXPECT_NE(deliveries.back().content.find("Subject: Bericht\r\n"), std::string::npos);

    // Trash and archive as the page does them: a move into the first folder of that role. Where
    // there is none the page refuses with a sentence of its own and nothing goes to the server.
    for (const auto& [role, uid] : {std::pair<std::string, const char*>{"trash", ":1"}, {"archive", ":2"}}) {
      // Stops at the first folder with the role. On the Courier row no folder has type trash or
      // archive, so the loop ends without a request and messages 1 and 2 stay in the inbox.
      for (const json& folder : folders["ok"]) {
        if (folder["type"] != role) continue;
        EXPECT_EQ(mail("move", {{"folder", "INBOX"}, {"ids", {v + uid}}, {"target", folder["path"]}}), done) << role;
        break;
      }
    }
    // Names its target directly and needs no role, so on the Courier row it is the one move that
    // reaches the host and is refused for lack of MOVE.
    EXPECT_EQ(mail("move", {{"folder", "INBOX"}, {"ids", {v + ":3"}}, {"target", shape.other}}), shape.moved);

    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> wanted;
    for (const ShapedFolder& folder : shape.answered) wanted[folder.path] = {folder.marks, folder.held};
    // Comparing whole maps also catches a folder the host created on its own, a message left in
    // its old place and a copy stored twice.
    EXPECT_EQ(on_server(account), wanted);
  }
}

}  // namespace
