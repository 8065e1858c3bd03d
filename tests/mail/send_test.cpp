// Sending and drafts without real servers: the send log's reading and refusals before any
// connection, and the draft steps on a scripted IMAP session, command by command.
#include "mail/send.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "net/host_override.hpp"
#include "support/dovecot.hpp"
#include "support/scripted_imap.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"

namespace {

using nlohmann::json;
using qv_test::Exchange;
using qv_test::ScriptedImap;
namespace fs = std::filesystem;

constexpr const char* kKey = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
constexpr const char* kUnconfirmed =
    "Der Versand konnte nicht bestätigt werden. Bitte prüfe Gesendet, um einen doppelten Versand zu vermeiden.";
constexpr const char* kUnclear =
    "Der Versandstatus ist unklar. Bitte prüfe den Ordner Gesendet, bevor du eine neue Nachricht erstellst.";
constexpr const char* kLogUnreadable = "Versandprotokoll konnte nicht gelesen werden.";
constexpr const char* kAlreadySent = "Diese Nachricht wurde bereits gesendet. Sie wird nicht erneut verschickt.";

// Every SMTP connection of these tests goes to a closed port: reaching it shows as kUnconfirmed.
class SendLog : public ::testing::Test {
 protected:
  // The account would be usable as it stands; tests spoil one member at a time. The override sends
  // the SMTP name to a free loopback port where nobody listens, so a connection fails at once and
  // without any name lookup outside.
  void SetUp() override {
    core::crypto::init();
    net::testing::override_host("smtp.example.test", "127.0.0.1", qv_test::free_loopback_port());
    account_.name = "Alice";
    account_.email = "alice@example.test";
    account_.username = "alice@example.test";
    account_.password = core::Secret("Sesam-993");
    account_.imap_host = "imap.example.test";
    account_.imap_port = 993;
    account_.smtp_host = "smtp.example.test";
    account_.smtp_port = 465;
  }
  // Host overrides and the write failure are set outside the fixture and would otherwise carry
  // over into the next test.
  void TearDown() override {
    net::testing::clear_host_overrides();
    vault::testing::set_failure(vault::testing::Fail::none);
  }

  fs::path log() const { return dir_ / "mail" / "mailbox-x" / "send-receipts.json"; }
  // Fills in the key only if the member is absent. A null or a number counts as present and
  // reaches the tested code unchanged, which the refusal cases need. Success comes back as JSON
  // text and failure as the bare sentence, so both compare as strings.
  std::string send(json payload, const std::string& key = kKey) {
    if (!payload.contains("idempotencyKey")) payload["idempotencyKey"] = key;
    auto answer = mail::send_or_draft(account_, "send", core::json::Value(payload), log().parent_path());
    return answer ? answer->get().dump() : answer.error();
  }
  std::string send(const std::string& key = kKey) { return send(json{{"to", "bob@example.test"}, {"body", "Hallo"}}, key); }
  // The directory has to be made first, since nothing creates it before a send writes its log.
  void store(const std::string& text) {
    fs::create_directories(log().parent_path());
    qv_test::write_file(log(), text);
  }
  // Takes the name from the durable writer's own backup_path, so the test follows the naming that
  // the reader uses.
  void store_backup(const std::string& text) {
    fs::create_directories(log().parent_path());
    qv_test::write_file(vault::backup_path(log()), text);
  }
  std::string stored() const { return qv_test::read_file(log()); }

  qv_test::TempDir dir_;
  mail::AccountConfig account_;
};

TEST_F(SendLog, RefusalsBeforeTheLogWriteLeaveNoTrace) {
  struct Case {
    const char* what;
    json payload;
    const char* sentence;
  };
  // The first case has two faults, no recipient and a numeric key; the recipient's sentence wins,
  // so the message is composed before the key is checked. The last key has 31 hex digits, one
  // fewer than a UUID.
  const std::vector<Case> cases = {
      {"composition first", {{"to", ""}, {"idempotencyKey", 5}}, "Bitte gib mindestens einen Empfänger an."},
      {"no key", {{"to", "bob@example.test"}, {"idempotencyKey", nullptr}}, "Das Feld idempotencyKey fehlt."},
      {"key a number", {{"to", "bob@example.test"}, {"idempotencyKey", 7}}, "Das Feld idempotencyKey fehlt."},
      {"key no UUID", {{"to", "bob@example.test"}, {"idempotencyKey", "nachricht-1"}}, "Ungültige Versandkennung."},
      {"key too short", {{"to", "bob@example.test"}, {"idempotencyKey", "6f9619ff8b864d01b42d00c04fc964f"}},
       "Ungültige Versandkennung."},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.payload), c.sentence) << c.what;

  // The transport is built before "pending" is written: an unusable account leaves no entry.
  account_.smtp_port = 25;
  EXPECT_EQ(send(), "Bitte prüfe Benutzername, Passwort und Ports.");
  // The port is valid again, which leaves the empty label between the two dots as the account's
  // sole fault.
  account_.smtp_port = 465;
  account_.smtp_host = "smtp..example.test";
  EXPECT_EQ(send(), "Ungültiger SMTP-Server.");
  // Checks the directory and not just the file: none of the refusals above got as far as preparing
  // the log.
  EXPECT_FALSE(fs::exists(log().parent_path()));
}

TEST_F(SendLog, TheKeyMovesToPendingBeforeTheServerIsAsked) {
  // This sentence shows that the checks and the log write were passed and the connection was
  // tried; an earlier stop would give another one.
  EXPECT_EQ(send(), kUnconfirmed);
  EXPECT_EQ(stored(), std::string("{\"") + kKey + "\":\"pending\"}");
  // The changed sentence means that the log answered this time and the port was not tried again.
  EXPECT_EQ(send(), kUnclear);
  // Another textual form of the same UUID is another key.
  const std::string braced = std::string("{") + kKey + "}";
  EXPECT_EQ(send(braced), kUnconfirmed);
  EXPECT_EQ(stored(), "{\"" + std::string(kKey) + "\":\"pending\",\"" + braced + "\":\"pending\"}");
}

TEST_F(SendLog, ReadingTheLog) {
  // Another key's entry and a nested member that is no entry at all. Both must survive the
  // rewrite, and kKey has to land between them because "0", "6" and "z" sort in that order.
  const std::string other = "{\"0f9619ff-8b86-4d01-b42d-00c04fc964ff\":\"sent\",\"z\":[1,{\"a\":null}]}";
  struct Case {
    const char* what;
    // No value means that the file does not exist before the send, which is different from an
    // empty file.
    std::optional<std::string> file;
    std::optional<std::string> backup;
    std::string answer;
    std::optional<std::string> after;  // the file afterwards
  };
  const std::string sent_entry = std::string("{\"") + kKey + "\":\"sent\"}";
  const std::string pending_entry = std::string("{\"") + kKey + "\":\"pending\"}";
  // A log that parses as null counts as empty, and an unknown value such as "gesendet" is
  // overwritten with pending. Anything that is not an object stops the send and stays on disk
  // unchanged, because starting afresh would forget which keys were used. A lone backup is read,
  // but the main file is not restored from it.
  const std::vector<Case> cases = {
      {"sent", sent_entry, std::nullopt, json{{"ok", true}, {"warning", kAlreadySent}}.dump(), sent_entry},
      {"pending", pending_entry, std::nullopt, kUnclear, pending_entry},
      {"null is empty", "null", std::nullopt, kUnconfirmed, pending_entry},
      {"other values are no entry", std::string("{\"") + kKey + "\":\"gesendet\"}", std::nullopt, kUnconfirmed,
       pending_entry},
      {"other members stay", other, std::nullopt, kUnconfirmed,
       "{\"0f9619ff-8b86-4d01-b42d-00c04fc964ff\":\"sent\",\"" + std::string(kKey) + "\":\"pending\",\"z\":[1,{\"a\":null}]}"},
      {"garbage", "{\"a\":", std::nullopt, kLogUnreadable, "{\"a\":"},
      {"an array", "[]", std::nullopt, kLogUnreadable, "[]"},
      {"a text", "\"sent\"", std::nullopt, kLogUnreadable, "\"sent\""},
      // A crash between the durable write's renames leaves only the backup: it counts.
      {"only the backup", std::nullopt, pending_entry, kUnclear, std::nullopt},
      {"only the backup, sent", std::nullopt, sent_entry, json{{"ok", true}, {"warning", kAlreadySent}}.dump(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share kKey, so a file or backup from the previous one would decide the next
    // answer.
    fs::remove_all(log().parent_path());
    if (c.file) store(*c.file);
    if (c.backup) store_backup(*c.backup);
    EXPECT_EQ(send(), c.answer);
    if (c.after) {
      EXPECT_EQ(stored(), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(log()));
    }
  }
}

TEST_F(SendLog, AFailedPendingWriteSendsNothing) {
  store("{}");
  vault::testing::set_failure(vault::testing::Fail::write);
  // The sentence of the failed write, not kUnconfirmed: the send ends before it connects. Without
  // a stored pending entry, a crash after delivery would leave nothing to block a second send.
  EXPECT_EQ(send(), "Speichern fehlgeschlagen.");  // the durable write's own sentence
  EXPECT_EQ(stored(), "{}");
}

// ---------------------------------------------------------------------------------------------
// Drafts on a scripted server: LIST and one STATUS per folder come first.

constexpr const char* kDraft = "From: a@example.test\r\nSubject: Entwurf\r\n\r\nText\r\n";

// The opening replies, in the order the tested code asks: one LIST, then a STATUS for each of the
// two folders. INBOX has no role, and the second folder is found by its \Drafts attribute.
std::vector<Exchange> folder_list() {
  return {{"* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Drafts) \"/\" \"Entw&APw-rfe\"\r\n"},
          {"* STATUS INBOX (UNSEEN 0)\r\n"},
          {"* STATUS \"Entw&APw-rfe\" (UNSEEN 0)\r\n"}};
}

// Puts the folder replies before those of the case, so a test lists just the exchanges that matter
// to it.
std::vector<Exchange> script(std::vector<Exchange> rest) {
  auto all = folder_list();
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// The message text is passed in ready-made, so the payload needs no more than the id and folder of
// the version to replace.
std::string draft(ScriptedImap& imap, const json& payload) {
  auto answer = mail::save_draft(imap.session(), core::json::Value(payload), kDraft);
  return answer ? answer->get().dump() : answer.error();
}

// Drops LIST and the two STATUS commands. The minimum keeps the iterator within the vector if the
// session ended before three commands were sent.
std::vector<std::string> after_folders(const ScriptedImap& imap) {
  auto commands = imap.commands();
  return std::vector<std::string>(commands.begin() + std::min<std::size_t>(3, commands.size()), commands.end());
}

// Validity 7 and UID 5, matching the UIDVALIDITY in kSelect and the UID in kDraftFlags. The
// refusal cases change one of these at a time.
const json kReplace = {{"draftId", "7:5"}, {"folder", "Entw&APw-rfe"}};
const Exchange kSelect{"* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n"};
const Exchange kUidplus{"* CAPABILITY IMAP4rev1 UIDPLUS\r\n"};
const Exchange kDraftFlags{"* 1 FETCH (UID 5 FLAGS (\\Seen \\Draft))\r\n"};
// The server first invites the literal, then confirms it. APPENDUID 7 6 gives the new version UID
// 6, so a removal aimed at UID 5 cannot hit it.
const Exchange kAppend{"+ go ahead\r\n", "OK [APPENDUID 7 6] done"};

TEST(Drafts, ANewDraftIsAppendedWithTheDraftFlag) {
  ScriptedImap imap(script({kAppend, {"* BYE\r\n"}}));
  EXPECT_EQ(draft(imap, json::object()), R"({"ok":true,"warning":null})");
  // With nothing to replace, no folder is selected and no capability asked. The number in braces
  // is the literal's length in bytes and must equal the size of the text that follows.
  EXPECT_EQ(after_folders(imap), (std::vector<std::string>{"APPEND \"Entw&APw-rfe\" (\\Draft) {" +
                                                               std::to_string(std::string(kDraft).size()) + "}",
                                                           "LOGOUT"}));
  EXPECT_NE(imap.written().find(kDraft), std::string::npos);
}

TEST(Drafts, ReplacingRemovesExactlyThePreviousVersion) {
  // The order protects the text: the old version is checked first, the new one appended next, and
  // the old one removed last. A failure at any step leaves at least one version on the server.
  ScriptedImap imap(script({kSelect, kUidplus, kDraftFlags, kAppend, {""}, {""}, {"* BYE\r\n"}}));
  EXPECT_EQ(draft(imap, kReplace), R"({"ok":true,"warning":null})");
  const auto sent = after_folders(imap);
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0], "SELECT \"Entw&APw-rfe\"");
  EXPECT_EQ(sent[1], "CAPABILITY");
  EXPECT_EQ(sent[2], "UID FETCH 5 (UID FLAGS)");
  // The first 30 characters end with the flag list, which leaves out the literal's size.
  EXPECT_EQ(sent[3].substr(0, 30), "APPEND \"Entw&APw-rfe\" (\\Draft)");
  EXPECT_EQ(sent[4], "UID STORE 5 +FLAGS.SILENT (\\Deleted)");
  // Names the UID, so other messages marked deleted in the folder are not removed with it.
  EXPECT_EQ(sent[5], "UID EXPUNGE 5");
  EXPECT_EQ(sent[6], "LOGOUT");
}

TEST(Drafts, AFailedRemovalKeepsBothVersionsWithAWarning) {
  const std::string warning = "Neuer Entwurf gespeichert. Die vorige Version konnte nicht entfernt werden.";
  {
    // The new version is already stored when EXPUNGE is refused, so the answer is a success with a
    // warning; reported as an error, it would invite another save and a further copy.
    ScriptedImap imap(script({kSelect, kUidplus, kDraftFlags, kAppend, {""}, {"", "NO expunge failed"}, {""}}));
    EXPECT_EQ(draft(imap, kReplace), json({{"ok", true}, {"warning", warning}}).dump());
    EXPECT_EQ(after_folders(imap).back(), "LOGOUT");
  }
  {
    // If the old version could not be marked deleted, there is nothing to expunge and that step is
    // skipped. The session still ends with LOGOUT.
    ScriptedImap imap(script({kSelect, kUidplus, kDraftFlags, kAppend, {"", "NO store failed"}, {""}}));
    EXPECT_EQ(draft(imap, kReplace), json({{"ok", true}, {"warning", warning}}).dump());
    const auto sent = after_folders(imap);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "UID EXPUNGE 5"), 0);
    EXPECT_EQ(sent.back(), "LOGOUT");
  }
}

TEST(Drafts, RefusalsStoreNothingAndSendNoLogout) {
  struct Case {
    const char* what;
    json payload;
    std::vector<Exchange> rest;
    const char* sentence;
  };
  // The cases follow the order of the checks. A wrong folder is refused without a SELECT, and the
  // UTF-8 name does not count as the encoded one. The id is read after the SELECT: "8:5" fails
  // against validity 7. UIDPLUSX shows that the capability must match as a whole word, and a reply
  // about UID 4 does not vouch for UID 5.
  const std::vector<Case> cases = {
      {"another folder", {{"draftId", "7:5"}, {"folder", "Entwürfe"}}, {}, "Der bisherige Entwurf gehört nicht zum Entwurfsordner."},
      {"no folder", {{"draftId", "7:5"}}, {}, "Der bisherige Entwurf gehört nicht zum Entwurfsordner."},
      {"select refused", kReplace, {{"", "NO nope"}}, "Entwurfsordner konnte nicht geöffnet werden."},
      {"no validity", kReplace, {{"* 2 EXISTS\r\n"}}, "Ordnerkennung fehlt."},
      {"bad id", {{"draftId", "7:x"}, {"folder", "Entw&APw-rfe"}}, {kSelect}, "Ungültige Nachrichten-ID."},
      {"other validity", {{"draftId", "8:5"}, {"folder", "Entw&APw-rfe"}}, {kSelect},
       "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste."},
      {"capability refused", kReplace, {kSelect, {"", "BAD"}}, "Serverfähigkeiten konnten nicht geprüft werden."},
      {"no UIDPLUS", kReplace, {kSelect, {"* CAPABILITY IMAP4rev1 MOVE UIDPLUSX\r\n"}},
       "Dieser Anbieter unterstützt kein sicheres Ersetzen von Entwürfen (UIDPLUS). Der bisherige Entwurf bleibt erhalten."},
      {"fetch refused", kReplace, {kSelect, kUidplus, {"", "NO"}}, "Der bisherige Entwurf konnte nicht geprüft werden."},
      {"draft flag gone", kReplace, {kSelect, kUidplus, {"* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n"}},
       "Der bisherige Entwurf wurde verändert oder entfernt. Bitte neu öffnen."},
      {"message gone", kReplace, {kSelect, kUidplus, {"* 1 FETCH (UID 4 FLAGS (\\Draft))\r\n"}},
       "Der bisherige Entwurf wurde verändert oder entfernt. Bitte neu öffnen."},
      {"append refused", json::object(), {{"", "NO [OVERQUOTA] full"}}, "Der Entwurf konnte nicht gespeichert werden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedImap imap(script(c.rest));
    // The sentence names the step that stopped the save, so a check moved to another place shows
    // up here.
    EXPECT_EQ(draft(imap, c.payload), c.sentence);
    for (const auto& command : imap.commands()) {
      EXPECT_NE(command, "LOGOUT");
      EXPECT_EQ(command.find("STORE"), std::string::npos);
      // This one case fails at the APPEND itself, so the command has been sent; in the others it
      // must not appear.
      if (std::string(c.what) != "append refused") {
        EXPECT_EQ(command.find("APPEND"), std::string::npos);
      }
    }
  }

  // No folder of role drafts; a drafts folder listed only as a \Noselect parent does not count.
  ScriptedImap none({{"* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Noselect \\Drafts) \"/\" Drafts\r\n"},
                     {"* STATUS INBOX (UNSEEN 0)\r\n"}});
  // The \Noselect folder gets no STATUS, so the script holds one for INBOX alone.
  EXPECT_EQ(draft(none, json::object()), "Kein Entwurfsordner vorhanden. Bitte richte ihn beim Mailanbieter ein.");
  // A refused LIST has its own sentence, so a server error is not reported as a missing drafts
  // folder.
  ScriptedImap refused(std::vector<Exchange>{{"", "NO list refused"}});
  EXPECT_EQ(draft(refused, json::object()), "Ordner konnten nicht geladen werden.");
}

}  // namespace
