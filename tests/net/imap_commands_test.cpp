/*
 * Feeds raw IMAP response lines through parse_response and hands the result to the readers that
 * turn it into records: read_fetch, read_list, read_status, apply_mailbox_response and
 * capabilities_of. Two kinds of failure are kept apart: a line that does not parse, and a line
 * that parses but whose content a reader refuses. MailboxStatus is the one result built up over
 * several responses, so its test applies a whole SELECT answer to the same object.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/imap/commands.hpp"
#include "net/imap/response.hpp"

namespace {

using namespace net::imap;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed parse
// the test goes on with an empty Response, and the log already names the raw line.
Response parsed(const std::string& raw) {
  auto r = parse_response(raw);
  EXPECT_TRUE(r) << raw;
  return r ? std::move(*r) : Response{};
}

TEST(ImapCommands, FetchRecordWithSectionsOriginsAndUnknownItems) {
  // The two CRLF pairs belong to the content: 21 + 13 + 2 = 36 bytes, so the marker built below
  // reads {36}. Taking it from size() keeps marker and content in step when the text is edited.
  std::string header = "From: a@example.org\r\nSubject: Hi\r\n\r\n";
  std::string raw = "* 7 FETCH (UID 42 FLAGS (\\Seen $Forwarded) RFC822.SIZE 123456 INTERNALDATE "
                    "\"01-Jul-2025 10:00:00 +0200\" ENVELOPE (NIL \"s\" ((NIL NIL \"a\" \"b\")) NIL NIL NIL NIL NIL "
                    "NIL NIL) BODY[HEADER] {" +
                    std::to_string(header.size()) + "}\r\n" + header +
                    " BODY[TEXT]<0> \"body\" BODY[HEADER.FIELDS (FROM TO)]<0> NIL MODSEQ (5))\r\n";
  auto record = read_fetch(parsed(raw));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sequence, 7u);
  EXPECT_EQ(record->uid, 42u);
  EXPECT_EQ(record->rfc822_size, 123456u);
  // The server sent \Seen and the lookup asks for \seen, so flag names compare without regard to
  // case.
  EXPECT_TRUE(record->has_flag("\\seen"));
  EXPECT_FALSE(record->has_flag("\\Flagged"));
  // ENVELOPE and MODSEQ are passed over with their values, nested lists included. BODY[HEADER],
  // BODY[TEXT]<0> and BODY[HEADER.FIELDS (FROM TO)]<0> remain as the three sections.
  ASSERT_EQ(record->sections.size(), 3u);
  const BodySection* h = record->section("header");
  ASSERT_NE(h, nullptr);
  // An absent origin differs from origin 0: BODY[HEADER] has none, while BODY[TEXT]<0> below
  // yields 0.
  EXPECT_FALSE(h->origin);
  EXPECT_EQ(h->data, header);
  const BodySection* t = record->section("TEXT");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->origin, 0u);
  EXPECT_EQ(t->data, "body");
  const BodySection* fields = record->section("HEADER.FIELDS (FROM TO)");
  ASSERT_NE(fields, nullptr);
  // A NIL body keeps its entry with no data. Callers can tell it from a section the server did not
  // send, for which section() returns null.
  EXPECT_FALSE(fields->data);
  EXPECT_EQ(record->section("1.MIME"), nullptr);
}

TEST(ImapCommands, FetchRecordsThatCannotBeRead) {
  const char* cases[] = {
      "* 1 FETCH (UID 0)\r\n",               // UIDs are never 0
      "* 1 FETCH (UID abc)\r\n",
      "* 1 FETCH (UID 5 FLAGS)\r\n",         // a name without its value
      "* 1 FETCH (FLAGS \\Seen)\r\n",        // flags must be a list
      "* 1 FETCH (RFC822.SIZE -1)\r\n",
      "* 1 FETCH (BODY[] (a b))\r\n",        // body data is a string or NIL
      "* 1 FETCH UID 5\r\n",                 // not a list
  };
  for (const char* raw : cases) {
    auto r = parse_response(raw);
    // Must be fatal, since *r is used next. It also proves that the line itself parses, so the
    // refusal below comes from read_fetch.
    ASSERT_TRUE(r) << raw;
    EXPECT_FALSE(read_fetch(std::move(*r))) << raw;
  }
}

TEST(ImapCommands, RFC822ItemsCountAsSections) {
  auto record = read_fetch(parsed("* 2 FETCH (RFC822.HEADER \"h\" RFC822 \"all\")\r\n"));
  ASSERT_TRUE(record);
  ASSERT_NE(record->section("HEADER"), nullptr);
  EXPECT_EQ(record->section("HEADER")->data, "h");
  // Plain RFC822 is the whole message and is stored under the empty section name, the same key
  // BODY[] gets.
  ASSERT_NE(record->section(""), nullptr);
  EXPECT_EQ(record->section("")->data, "all");
}

TEST(ImapCommands, ListEntries) {
  auto sent = read_list(parsed("* LIST (\\HasNoChildren \\Sent) \"/\" \"Gesendete Elemente\"\r\n"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(sent->delimiter, "/");
  EXPECT_EQ(sent->name, "Gesendete Elemente");

  // A NIL delimiter means a flat namespace and comes back as no value, not as an empty string.
  auto flat = read_list(parsed("* LIST () NIL INBOX\r\n"));
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->delimiter);
  EXPECT_EQ(flat->name, "INBOX");

  // The five literal bytes a"b c hold a quote and a space, and both reach the name unchanged.
  auto literal = read_list(parsed("* LIST () \".\" {5}\r\na\"b c\r\n"));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->name, "a\"b c");

  // The delimiter may be NIL but the name may not. The next line fails because its attributes are
  // not in a list.
  EXPECT_FALSE(read_list(parsed("* LIST () \"/\" NIL\r\n")));
  EXPECT_FALSE(read_list(parsed("* LIST \\Noselect \"/\" x\r\n")));
}

TEST(ImapCommands, StatusAnswers) {
  auto status = read_status(parsed("* STATUS \"INBOX\" (MESSAGES 231 unseen 3 HIGHESTMODSEQ 7011231777)\r\n"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->mailbox, "INBOX");
  EXPECT_EQ(status->item("UNSEEN"), 3u);
  // 7011231777 is above 4294967295, so items need more than 32 bits.
  EXPECT_EQ(status->item("HIGHESTMODSEQ"), 7011231777u);
  EXPECT_FALSE(status->item("RECENT"));

  // One unreadable value costs just that item: UNSEEN is absent while MESSAGES still reads 2. An
  // item name with no value, as in the last check, fails the whole answer.
  auto odd = read_status(parsed("* STATUS Drafts (UNSEEN x MESSAGES 2)\r\n"));
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->item("UNSEEN"));
  EXPECT_EQ(odd->item("MESSAGES"), 2u);

  EXPECT_FALSE(read_status(parsed("* STATUS Drafts (UNSEEN)\r\n")));
}

TEST(ImapCommands, MailboxStatusFromSelectAnswers) {
  // Shared by the nine responses below, each of which fills in its own part. The tagged completion
  // has to be applied as well, because READ-ONLY arrives in its code.
  MailboxStatus status;
  for (const char* raw : {
           "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n",
           "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Flags permitted.\r\n",
           "* 18 EXISTS\r\n",
           "* 2 RECENT\r\n",
           "* OK [UNSEEN 17] First unseen.\r\n",
           "* OK [UIDVALIDITY 1719830400] UIDs valid\r\n",
           "* OK [UIDNEXT 4392] Predicted next UID\r\n",
           "* OK [HIGHESTMODSEQ 9] Highest\r\n",
           "A3 OK [READ-ONLY] Examine completed.\r\n",
       }) {
    apply_mailbox_response(parsed(raw), status);
  }
  EXPECT_EQ(status.uid_validity, 1719830400u);
  EXPECT_EQ(status.uid_next, 4392u);
  EXPECT_EQ(status.exists, 18u);
  EXPECT_EQ(status.recent, 2u);
  EXPECT_EQ(status.first_unseen, 17u);
  EXPECT_EQ(status.flags.size(), 5u);
  EXPECT_EQ(status.permanent_flags.size(), 3u);
  EXPECT_TRUE(status.read_only);

  // A zero or unreadable UIDVALIDITY is no folder id; UIDNEXT 0 is still a value.
  MailboxStatus odd;
  apply_mailbox_response(parsed("* OK [UIDVALIDITY 0] zero\r\n"), odd);
  apply_mailbox_response(parsed("* OK [UIDNEXT 0] empty\r\n"), odd);
  EXPECT_FALSE(odd.uid_validity);
  EXPECT_EQ(odd.uid_next, 0u);
  // The number does not fit 32 bits. It must leave the field unset, since a wrapped value would
  // look like a real folder id.
  apply_mailbox_response(parsed("* OK [UIDVALIDITY 99999999999] too big\r\n"), odd);
  EXPECT_FALSE(odd.uid_validity);
}

TEST(ImapCommands, CapabilitiesFromDataOrCode) {
  auto data = capabilities_of(parsed("* CAPABILITY IMAP4rev1 MOVE UIDPLUS AUTH=XOAUTH2\r\n"));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (std::vector<std::string>{"IMAP4rev1", "MOVE", "UIDPLUS", "AUTH=XOAUTH2"}));
  auto code = capabilities_of(parsed("* OK [CAPABILITY IMAP4rev1 LITERAL+ ID] Dovecot ready.\r\n"));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 3u);
  // An OK without a CAPABILITY code gives no value, which differs from an empty list.
  EXPECT_FALSE(capabilities_of(parsed("* OK ready\r\n")));
}

}  // namespace
