/*
 * Pins how the folder list is built, first in pieces (role, decoded name, badge date) and then as
 * a whole against a scripted server. A full run sends LIST, one STATUS per selectable mailbox in
 * LIST order and, when badge days are asked for and an inbox exists, EXAMINE and possibly UID
 * SEARCH. Scripted replies must follow that order, while the resulting list is sorted by role.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "mail/executor.hpp"
#include "mail/folders.hpp"
#include "support/scripted_imap.hpp"

namespace {

using qv_test::Exchange;
using qv_test::ScriptedImap;
using namespace std::chrono;

// The name INBOX beats an attribute, so "inbox" with \sent stays the inbox. Other names must match
// as a whole in any letter case: "INBOX/Sent" is a plain folder until \sent marks it.
TEST(MailFolders, RolesByAttributeOrWholeName) {
  struct Case {
    const char* name;
    const char* attributes;
    const char* role;
  };
  const Case cases[] = {
      {"INBOX", "", "inbox"},
      {"inbox", "\\sent", "inbox"},
      {"Gesendet", "", "sent"},
      {"Sent Messages", "", "sent"},
      {"Sent", "\\drafts", "sent"},  // the sent test comes first
      {"Postausgang", "\\hasnochildren \\sent", "sent"},
      {"Entwürfe", "", "drafts"},
      {"ENTWÜRFE", "", "drafts"},
      {"Entw\xfc" "rfe", "", "folder"},  // only the UTF-8 spelling is known
      {"Drafts", "", "drafts"},
      {"Deleted Items", "", "trash"},
      {"Deleted Messages", "", "folder"},
      {"Papierkorb", "", "trash"},
      {"Archiv", "", "archive"},
      {"Archives", "", "archive"},
      {"Spam", "", "junk"},
      {"Whatever", "\\junk", "junk"},
      {"INBOX/Sent", "", "folder"},
      {"INBOX/Sent", "\\sent", "sent"},
      {"Projekte", "\\hasnochildren", "folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::folder_role(c.name, c.attributes), c.role) << c.name;
  // A role without a rank of its own sorts with the plain folders, ahead of trash and junk, and
  // not at the end.
  EXPECT_LT(mail::role_rank("archive"), mail::role_rank("folder"));
  EXPECT_LT(mail::role_rank("folder"), mail::role_rank("trash"));
  EXPECT_LT(mail::role_rank("trash"), mail::role_rank("junk"));
  EXPECT_EQ(mail::role_rank("anything"), mail::role_rank("folder"));
}

// Between "&" and "-" stands base64 of UTF-16 in big-endian order: "APw" holds the bytes 00 FC,
// which is "ü". "2D3eAA" holds D83D DE00, the pair for U+1F600, while "2D0" holds D83D alone and
// must fail. "&-" is a plain "&".
TEST(MailFolders, ModifiedUtf7Names) {
  struct Case {
    const char* raw;
    const char* decoded;  // nullptr: not modified UTF-7
  };
  const Case cases[] = {
      {"Entw&APw-rfe", "Entwürfe"},
      {"&ZeVnLIqe-", "日本語"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"&2D3eAA-", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {"Plain", "Plain"},
      {"Entwürfe", nullptr},  // raw UTF-8 is not modified UTF-7
      {"&APw", nullptr},      // no end of the shift
      {"&2D0-", nullptr},     // an unpaired high surrogate
      {"&A/w-", nullptr},     // "/" is not in the modified alphabet
  };
  for (const auto& c : cases) {
    auto decoded = mail::decode_mailbox_name(c.raw);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << c.raw;
      EXPECT_EQ(*decoded, c.decoded) << c.raw;
    } else {
      EXPECT_FALSE(decoded) << c.raw;
    }
  }
}

// The span includes the given day, so the date goes back by days minus one: 7 days from 6 January
// is 31 December, and 3 days from 1 March 2024 is 28 February because of the leap day.
TEST(MailFolders, BadgeSinceDates) {
  const year_month_day jan6{year{2025}, January, day{6}};
  EXPECT_EQ(mail::badge_since(jan6, 1), "06-Jan-2025");
  EXPECT_EQ(mail::badge_since(jan6, 7), "31-Dec-2024");
  EXPECT_EQ(mail::badge_since(jan6, 30), "08-Dec-2024");
  EXPECT_EQ(mail::badge_since(year_month_day{year{2024}, March, day{1}}, 3), "28-Feb-2024");
  // 2 and 5 lie between spans that are accepted, so a mere range check would not pass here.
  for (std::uint64_t days : {0u, 2u, 5u, 31u, 365u}) EXPECT_FALSE(mail::badge_since(jan6, days)) << days;
}

// INBOX, Archiv, Entwürfe (modified UTF-7), Gesendet, Papierkorb, Spam, Projekte and a \Noselect
// parent; one STATUS lacks UNSEEN.
std::vector<Exchange> german_server() {
  // The first entry answers LIST, the others one STATUS each. Kunden has none because a \Noselect
  // mailbox is not asked; an extra entry would shift all replies after it.
  return {
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
       "* LIST (\\HasNoChildren) \"/\" Archiv\r\n"
       "* LIST (\\HasNoChildren) \"/\" \"Entw&APw-rfe\"\r\n"
       "* LIST (\\HasNoChildren) \"/\" Gesendet\r\n"
       "* LIST (\\HasNoChildren) \"/\" Papierkorb\r\n"
       "* LIST (\\HasNoChildren) \"/\" Spam\r\n"
       "* LIST (\\Noselect \\HasChildren) \"/\" Kunden\r\n"
       "* LIST (\\HasNoChildren) \"/\" Kunden/Projekte\r\n"},
      {"* STATUS \"INBOX\" (UNSEEN 4)\r\n"},
      {"* STATUS Archiv (UNSEEN 0)\r\n"},
      {"* STATUS \"Entw&APw-rfe\" (UNSEEN 1)\r\n"},
      {"* STATUS Gesendet (MESSAGES 9)\r\n"},
      {"* STATUS Papierkorb (UNSEEN 2)\r\n"},
      {"", "NO status refused"},
      {"* STATUS Kunden/Projekte (UNSEEN 3)\r\n"},
  };
}

// A STATUS without UNSEEN (Gesendet) or a refused one (Spam) gives unread 0 with unreadKnown false
// and does not fail the list; Archiv shows a real zero. Only the inbox has badge keys, and with 0
// badge days they repeat its STATUS count.
TEST(MailFolders, RoleOrderNamesAndUnreadCounts) {
  ScriptedImap imap(german_server());
  auto list = mail::folders(imap.session(), 0);
  ASSERT_TRUE(list) << list.error();
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"badgeKnown":true,"badgeUnread":4,"name":"INBOX","path":"INBOX","type":"inbox","unread":4,"unreadKnown":true},
    {"name":"Gesendet","path":"Gesendet","type":"sent","unread":0,"unreadKnown":false},
    {"name":"Entwürfe","path":"Entw&APw-rfe","type":"drafts","unread":1,"unreadKnown":true},
    {"name":"Archiv","path":"Archiv","type":"archive","unread":0,"unreadKnown":true},
    {"name":"Projekte","path":"Kunden/Projekte","type":"folder","unread":3,"unreadKnown":true},
    {"name":"Papierkorb","path":"Papierkorb","type":"trash","unread":2,"unreadKnown":true},
    {"name":"Spam","path":"Spam","type":"junk","unread":0,"unreadKnown":false}
  ])");
  EXPECT_EQ(list->get(), expected);
  auto sent = imap.commands();
  // One LIST and seven STATUS commands for eight listed mailboxes, as Kunden is skipped.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[0], "LIST \"\" \"*\"");
  // The server gets its own raw spelling back, not the decoded name.
  EXPECT_EQ(sent[3], "STATUS \"Entw&APw-rfe\" (UNSEEN)");
}

// The first STATUS reply names a mailbox that was not asked for, so Work.Clients stays unknown and
// does not take over the 9. The inbox comes first in the result although it is listed second.
TEST(MailFolders, StatusAnswersForOtherMailboxesDoNotCount) {
  ScriptedImap imap({{"* LIST () \".\" Work.Clients\r\n* LIST () \"/\" inbox\r\n"},
                     {"* STATUS Other (UNSEEN 9)\r\n"},
                     {"* STATUS INBOX (UNSEEN 5)\r\n"}});
  auto list = mail::folders(imap.session(), 0);
  ASSERT_TRUE(list) << list.error();
  const auto& folders = list->get();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]["path"], "inbox");
  EXPECT_EQ(folders[0]["unread"], 5);  // INBOX in any letter case
  EXPECT_EQ(folders[0]["badgeUnread"], 5);
  // The name is cut at the delimiter of its own LIST line, here "." and not "/".
  EXPECT_EQ(folders[1]["name"], "Clients");
  EXPECT_FALSE(folders[1]["unreadKnown"].get<bool>());
}

// With badge days the badge is the number of UIDs found, 3 for "4 8 15", and not the 9 from
// STATUS. An unsupported span of 2 days still opens the inbox but sends no search, and the badge
// is null and marked unknown.
TEST(MailFolders, BadgeOfRecentDays) {
  struct Case {
    std::uint64_t days;
    std::vector<std::string> badge_commands;  // after LIST and STATUS
    nlohmann::json unread;
  };
  const Case cases[] = {
      {1, {"EXAMINE \"INBOX\"", "UID SEARCH UNSEEN UNDELETED SINCE 06-Jan-2025"}, 3},
      {30, {"EXAMINE \"INBOX\"", "UID SEARCH UNSEEN UNDELETED SINCE 08-Dec-2024"}, 3},
      {2, {"EXAMINE \"INBOX\""}, nullptr},
  };
  for (const auto& c : cases) {
    ScriptedImap imap({{"* LIST () \"/\" INBOX\r\n"},
                       {"* STATUS INBOX (UNSEEN 9)\r\n"},
                       {"* OK [UIDVALIDITY 1] v\r\n"},
                       {"* SEARCH 4 8 15\r\n"}});
    auto list = mail::folders(imap.session(), c.days, year_month_day{year{2025}, January, day{6}});
    ASSERT_TRUE(list) << list.error();
    auto sent = imap.commands();
    // Skips LIST and the single STATUS.
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 2, sent.end()), c.badge_commands) << c.days;
    EXPECT_EQ(list->get()[0]["badgeUnread"], c.unread) << c.days;
    EXPECT_EQ(list->get()[0]["badgeKnown"], !c.unread.is_null()) << c.days;
  }
}

// Goes through list_with_lookup() because no date can be passed there, so the day has to come from
// clock and zone.
TEST(MailFolders, BadgeDayComesFromTheClockInTheDeviceZone) {
  // 2025-01-06 03:00 UTC is still 5 January in New York.
  const std::int64_t at = sys_days{year{2025} / January / 6}.time_since_epoch() / milliseconds(1) + 3 * 3600 * 1000;
  core::set_clock_for_tests([at] { return at; });
  const char* old_tz = std::getenv("TZ");
  // Copied at once, since a later setenv may invalidate the text getenv points to. After that
  // old_tz only tells whether TZ was set.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  ScriptedImap imap({{"* LIST () \"/\" INBOX\r\n"}, {"* STATUS INBOX (UNSEEN 1)\r\n"}, {""}, {"* SEARCH\r\n"}});
  auto list = mail::mail_list::list_with_lookup("folders", imap.session(),
                                                core::json::Value(nlohmann::json{{"badgeDays", 1}}), {},
                                                mail::mail_list::empty_lookup());
  // Zone and clock belong to the whole process and are put back before the first ASSERT, which
  // would otherwise return early and leave them changed for later tests.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  core::set_clock_for_tests({});
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(imap.commands().back(), "UID SEARCH UNSEEN UNDELETED SINCE 05-Jan-2025");
  // A search without hits is a known zero, not null.
  EXPECT_EQ(list->get()[0]["badgeUnread"], 0);
}

// Without an inbox the 7 badge days have no effect, and empty STATUS replies do not fail the list.
TEST(MailFolders, NoInboxMeansNoBadgeKeysAndListFailureHasItsSentence) {
  ScriptedImap imap({{"* LIST (\\Sent) \"/\" Sent\r\n* LIST (\\Sent) \"/\" Outbox\r\n"}, {""}, {""}});
  auto list = mail::folders(imap.session(), 7);
  ASSERT_TRUE(list) << list.error();
  for (const auto& folder : list->get()) {
    EXPECT_FALSE(folder.contains("badgeUnread"));
    EXPECT_FALSE(folder.contains("badgeKnown"));
    EXPECT_EQ(folder["type"], "sent");
  }
  EXPECT_EQ(list->get()[0]["path"], "Sent");  // equal roles keep the LIST order
  EXPECT_EQ(imap.commands().size(), 3u);      // no EXAMINE without an inbox

  // A refused LIST fails the whole call, unlike a refused STATUS, which only leaves one count
  // unknown.
  ScriptedImap refused(std::vector<Exchange>{{"", "NO list refused"}});
  auto failed = mail::folders(refused.session(), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Ordner konnten nicht geladen werden.");
}

}  // namespace
