/*
 * Checks the mapping between operation names and their enum values, and what a session answers to
 * operations it does not run. Names are matched exactly, and whatever does not match becomes the
 * unknown operation, whose written name is empty. The session tests start from either a name or an
 * enum value and must end in the same sentence.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "mail/executor.hpp"
#include "mail/mail_op.hpp"
#include "support/scripted_imap.hpp"

namespace {

using mail::MailOp;

// The table is read in both directions, so a name that reads correctly but is written differently
// fails too.
TEST(MailOp, EveryNameReadsBackAsItsOperationAndIsWrittenAgain) {
  struct Case {
    const char* name;
    MailOp op;
  };
  const Case cases[] = {
      {"contacts", MailOp::contacts}, {"folders", MailOp::folders}, {"list", MailOp::list},
      {"thread", MailOp::thread},     {"get", MailOp::get},         {"attachment", MailOp::attachment},
      {"flags", MailOp::flags},       {"move", MailOp::move},       {"send", MailOp::send},
      {"draft", MailOp::draft},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mail::read_mail_op(c.name), c.op) << c.name;
    EXPECT_EQ(mail::mail_op_name(c.op), c.name) << c.name;
  }
}

TEST(MailOp, OtherNamesAreUnknownAndWrittenAsNothing) {
  // Case, white space and the page's other names (the store's own road, the address book's
  // operations, a cache entry's view) name no mail operation.
  for (std::string_view name : {"", "Get", "LIST", "get ", " list", "send\n", "cached", "view", "delete", "save",
                                "import", "drafts", "flag"})
    EXPECT_EQ(mail::read_mail_op(name), MailOp::unknown) << name;
  // The explicit length keeps the zero byte in the view. Cut at the zero, it would read as "get"
  // and match.
  EXPECT_EQ(mail::read_mail_op(std::string_view("get\0", 4)), MailOp::unknown);
  EXPECT_EQ(mail::mail_op_name(MailOp::unknown), "");
}

TEST(MailOp, AnOperationTheSessionDoesNotRunAnswersTheUnknownSentenceAfterTheSelection) {
  mail::AccountConfig account;
  account.email = "alice@example.test";
  const auto payload = core::json::Value(nlohmann::json{{"folder", "INBOX"}});
  // The name picks the overload: with a name the text is read first, with nullptr the enum value
  // goes in directly.
  struct Case {
    const char* name;  // nullptr: the operation itself
    MailOp op;
  };
  // Sending and drafts never run on the caller's session.
  const Case cases[] = {{"cached", MailOp::unknown}, {"Get", MailOp::unknown}, {nullptr, MailOp::unknown},
                        {nullptr, MailOp::send},     {"draft", MailOp::draft}};
  for (const auto& c : cases) {
    // One exchange, for the SELECT alone.
    qv_test::ScriptedImap imap({{"* OK [UIDVALIDITY 7] v\r\n"}});
    auto answer = c.name ? mail::mail_list::list_with_lookup(c.name, imap.session(), payload, account,
                                                             mail::mail_list::empty_lookup())
                         : mail::mail_list::list_with_lookup(c.op, imap.session(), payload, account,
                                                             mail::mail_list::empty_lookup());
    const std::string label = c.name ? c.name : std::string(mail::mail_op_name(c.op));
    ASSERT_FALSE(answer) << label;
    EXPECT_EQ(answer.error(), mail::kUnknownMailOp) << label;
    EXPECT_EQ(answer.error(), "Unbekannte Mailaktion.") << label;
    // The folder is selected before the operation is judged, and nothing is sent after that.
    EXPECT_EQ(imap.commands(), std::vector<std::string>{"SELECT \"INBOX\""}) << label;
  }
}

}  // namespace
