// The thread operation against Dovecot: a conversation spread over several folders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mail/conversation.hpp"
#include "mailbox_peer.hpp"

namespace {

using nlohmann::json;

std::string mail(const std::string& ids, const std::string& date, const std::string& subject = "Angebot") {
  return "From: Bob <bob@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\n" + ids + "\r\nText\r\n";
}

std::vector<std::string> taken(const json& answer) {
  std::vector<std::string> list;
  for (const auto& m : answer["messages"]) list.push_back(m["folder"].get<std::string>() + " " + m["subject"].get<std::string>());
  return list;
}

class ConversationPeer : public qv_test::MailboxPeer {
 protected:
  void fill() {
    auto s = session();
    start_ = append(s, "INBOX", mail("Message-ID: <s@t>\r\n", "Wed, 1 Jan 2025 10:00:00 +0100", "Start"));
    bare_ = append(s, "INBOX", mail("", "Wed, 1 Jan 2025 11:00:00 +0100", "Ohne"));
    append(s, "INBOX", mail("Message-ID: <u@t>\r\n", "Wed, 1 Jan 2025 12:00:00 +0100", "Fremd"));
    // The reply, kept in Sent and in INBOX.
    const std::string reply = mail("Message-ID: <r1@t>\r\nIn-Reply-To: <s@t>\r\n", "Thu, 2 Jan 2025 10:00:00 +0100", "R1");
    append(s, "Sent", reply);
    append(s, "INBOX", reply, {"\\Seen"});
    append(s, "Archive", mail("Message-ID: <r2@t>\r\nReferences: <s@t> <r1@t>\r\n", "Fri, 3 Jan 2025 10:00:00 +0100", "R2"));
    // A copy of the start message, and one that only a later pass links in.
    append(s, "Archive", mail("Message-ID: <s@t>\r\n", "Wed, 1 Jan 2025 10:00:00 +0100", "Start-Kopie"));
    last_ = append(s, "Projekte", mail("Message-ID: <r3@t>\r\nIn-Reply-To: <r2@t>\r\n", "Sat, 4 Jan 2025 10:00:00 +0100", "R3"));
    // Never searched: junk, drafts and trash, by special use or by name.
    for (const char* folder : {"Junk", "Drafts", "Trash", "Spam"}) {
      append(s, folder, mail("Message-ID: <" + std::string(folder) + "@t>\r\nIn-Reply-To: <s@t>\r\n",
                             "Sun, 5 Jan 2025 10:00:00 +0100", folder));
    }
    (void)s.logout();
  }
  std::string start_, bare_, last_;
};

TEST_F(ConversationPeer, GathersTheThreadAcrossFolders) {
  fill();
  const json answer = ok("thread", {{"folder", "INBOX"}, {"id", start_}});
  EXPECT_EQ(answer["partial"], false);
  // The reply once, from INBOX (the given folder comes first); nothing of the start message.
  EXPECT_EQ(taken(answer), (std::vector<std::string>{"INBOX R1", "Archive R2", "Projekte R3"}));
  EXPECT_EQ(answer["messages"][0]["read"], true);
  EXPECT_EQ(answer["messages"][0]["body"], "");
  EXPECT_EQ(answer["messages"][0]["attachments"], json::array());

  // From the last reply: keys found on the way bring in the rest; Sent comes before INBOX.
  const json back = ok("thread", {{"folder", "Projekte"}, {"id", last_}});
  EXPECT_EQ(back["partial"], false);
  EXPECT_EQ(taken(back), (std::vector<std::string>{"INBOX Start", "Sent R1", "Archive R2"}));

  // The scan only reads: the INBOX copy of the start message is still unseen.
  auto s = session();
  ASSERT_TRUE(s.examine("INBOX"));
  auto flags = s.uid_fetch(start_.substr(start_.find(':') + 1), "(FLAGS)");
  ASSERT_TRUE(flags && flags->size() == 1);
  EXPECT_FALSE(flags->front().has_flag("\\Seen"));
  (void)s.logout();
}

TEST_F(ConversationPeer, StartWithoutIdsAndSmallBudgets) {
  fill();
  EXPECT_EQ(ok("thread", {{"folder", "INBOX"}, {"id", bare_}}), json::parse(R"({"messages":[],"partial":false})"));

  auto s = session();
  mail::conversation::Limits limits;
  limits.messages = 2;
  auto cut = mail::conversation::scan(s, "INBOX", start_, limits);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->get()["partial"], true);
  EXPECT_EQ(taken(cut->get()), (std::vector<std::string>{"INBOX R1", "Archive R2"}));

  limits = {};
  limits.folders = 2;  // INBOX and Sent
  auto two = mail::conversation::scan(s, "INBOX", start_, limits);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->get()["partial"], true);
  EXPECT_EQ(taken(two->get()), (std::vector<std::string>{"INBOX R1"}));
  (void)s.logout();
}

TEST_F(ConversationPeer, Refusals) {
  fill();
  auto gone = mail::request_with_cache(account_, "thread", core::json::Value(json{{"folder", "INBOX"}, {"id", start_ + "9"}}),
                                       ca_->scratch() / "mail");
  EXPECT_EQ(gone.error(), "Die Nachricht ist nicht mehr vorhanden.");
  auto folder = mail::request_with_cache(account_, "thread", core::json::Value(json{{"folder", "Nirgends"}, {"id", start_}}),
                                         ca_->scratch() / "mail");
  EXPECT_EQ(folder.error(), "Der Mailordner konnte nicht geöffnet werden.");
  auto changed = mail::request_with_cache(account_, "thread", core::json::Value(json{{"folder", "INBOX"}, {"id", "1:1"}}),
                                          ca_->scratch() / "mail");
  EXPECT_EQ(changed.error(), "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.");
}

}  // namespace
