/*
 * Covers the two directions of the IMAP wire format: building command arguments (quoted,
 * append_quoted, is_atom, literal_marker) and taking responses apart. On the receiving side Framer
 * finds where a response ends in a growing buffer, and parse_response then reads that one complete
 * response. Both have to treat literal bytes as opaque, so several cases hide line ends and fake
 * markers inside literals. Most tests are tables, and SCOPED_TRACE or the failure message names
 * the failing row.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "net/imap/response.hpp"
#include "net/imap/wire.hpp"

namespace {

using net::imap::Condition;
using net::imap::Framer;
using net::imap::Limits;
using net::imap::parse_response;
using net::imap::Response;
using net::imap::Value;

TEST(ImapWire, QuotedStringsEscapeAndRefuseLineBreaks) {
  struct Case {
    std::string_view in;
    const char* out;  // null: refused
  };
  // Quote and backslash are escaped, spaces and UTF-8 pass through. CR, LF and NUL are refused,
  // even a lone CR or LF, because a quoted string has no way to carry them.
  const Case cases[] = {
      {"INBOX", "\"INBOX\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"Entwürfe", "\"Entwürfe\""},
      {"pa ss(word)", "\"pa ss(word)\""},
      {"line\r\nA2 DELETE INBOX", nullptr},
      {"cr\r", nullptr},
      {"lf\n", nullptr},
      {std::string_view("nul\0x", 5), nullptr},
  };
  for (const auto& c : cases) {
    auto q = net::imap::quoted(c.in);
    if (c.out) {
      ASSERT_TRUE(q) << c.in;
      EXPECT_EQ(*q, c.out);
    } else {
      EXPECT_FALSE(q) << c.in;
      std::string untouched = "x";
      // The appending form must not leave a half-written argument behind: on refusal the target
      // still reads "x", without so much as an opening quote.
      EXPECT_FALSE(net::imap::append_quoted(untouched, c.in));
      EXPECT_EQ(untouched, "x");
    }
  }
}

TEST(ImapWire, AtomsAndLiteralContent) {
  EXPECT_TRUE(net::imap::is_atom("XOAUTH2"));
  EXPECT_TRUE(net::imap::is_atom("Seen"));
  // The empty string is no atom. The others each contain one character with a meaning in the IMAP
  // grammar or, for the last, bytes outside ASCII.
  for (std::string_view bad : {"", "a b", "a(b", "a\"b", "a{b", "a\\b", "a*", "a]", "ä"}) {
    EXPECT_FALSE(net::imap::is_atom(bad)) << bad;
  }
  // A literal may hold line ends, since its length is announced beforehand. NUL stays forbidden
  // even there.
  EXPECT_TRUE(net::imap::is_literal_content("From: a\r\n\r\nbody\r\n"));
  EXPECT_FALSE(net::imap::is_literal_content(std::string_view("a\0b", 3)));
  EXPECT_EQ(net::imap::literal_marker(42), "{42}");
  // This check is for text sent unquoted, such as search criteria. Quotes and UTF-8 are allowed, a
  // line break is not.
  EXPECT_FALSE(net::imap::is_safe_text("UNDELETED\r\nA9 LOGOUT"));
  EXPECT_TRUE(net::imap::is_safe_text("CHARSET UTF-8 UNDELETED TEXT \"Grüße\""));
}

// One framed response per case, parsed; `check` looks at the result.
struct ParseCase {
  const char* name;
  std::string raw;
  bool ok;
  // A plain function pointer, so the lambdas below cannot capture and see just the Response. Null
  // in the rows that expect a refusal.
  void (*check)(const Response&);
};

// The marker counts bytes, not characters or lines. "Subject: {3}\r\nX: )\r\n\r\n" has 14 + 6 + 2
// = 22 bytes and is announced as {22}.
std::string with_literal(std::string_view before, std::string_view content, std::string_view after) {
  return std::string(before) + "{" + std::to_string(content.size()) + "}\r\n" + std::string(content) +
         std::string(after);
}

TEST(ImapTokenizer, ParsesResponses) {
  const ParseCase cases[] = {
      {"status with code", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", true,
       [](const Response& r) {
         EXPECT_EQ(r.kind, Response::Kind::untagged);
         EXPECT_EQ(r.condition, Condition::ok);
         ASSERT_TRUE(r.code);
         EXPECT_EQ(r.code->name, "UIDVALIDITY");
         ASSERT_EQ(r.code->args.size(), 1u);
         // Above 2147483647, so reading it as a signed 32-bit number would fail.
         EXPECT_EQ(r.code->args[0].as_u32(), 3857529045u);
         EXPECT_EQ(r.text, "UIDs valid");
       }},
      {"tagged with code", "A7 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", true,
       [](const Response& r) {
         EXPECT_TRUE(r.is_tagged());
         EXPECT_EQ(r.tag, "A7");
         EXPECT_EQ(r.condition, Condition::no);
         ASSERT_TRUE(r.code);
         EXPECT_EQ(r.code->name, "AUTHENTICATIONFAILED");
         EXPECT_TRUE(r.code->args.empty());
       }},
      {"tagged without text", "A2 OK\r\n", true,
       [](const Response& r) {
         EXPECT_EQ(r.condition, Condition::ok);
         // The text may be missing altogether; it is then empty and the response still valid.
         EXPECT_EQ(r.text, "");
       }},
      {"code with a list", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n", true,
       [](const Response& r) {
         ASSERT_TRUE(r.code);
         ASSERT_EQ(r.code->args.size(), 1u);
         ASSERT_TRUE(r.code->args[0].is_list());
         ASSERT_EQ(r.code->args[0].items.size(), 3u);
         // The asterisk is accepted after a backslash in a flag, though is_atom refuses it.
         EXPECT_EQ(r.code->args[0].items[2].text, "\\*");
       }},
      {"bracket in text is no code", "* OK hello [world\r\n", true,
       [](const Response& r) {
         // A code is recognised at the start of the text only. A bracket further on, even
         // unclosed, is ordinary text.
         EXPECT_FALSE(r.code);
         EXPECT_EQ(r.text, "hello [world");
       }},
      {"literal holding CRLF and a fake marker",
       with_literal("* 12 FETCH (UID 5 BODY[HEADER] ", "Subject: {3}\r\nX: )\r\n\r\n", ")\r\n"), true,
       [](const Response& r) {
         EXPECT_EQ(r.number, 12u);
         EXPECT_EQ(r.keyword, "FETCH");
         ASSERT_EQ(r.data.size(), 1u);
         const auto& items = r.data[0].items;
         // Names and values alternate in one flat list: UID, 5, BODY[HEADER], literal. The
         // parenthesis and the {3} inside the literal must not add items or close the list.
         ASSERT_EQ(items.size(), 4u);
         EXPECT_EQ(items[2].text, "BODY[HEADER]");
         EXPECT_TRUE(items[3].is_string());
         EXPECT_EQ(items[3].text, "Subject: {3}\r\nX: )\r\n\r\n");
       }},
      {"empty literal", "* 1 FETCH (BODY[] {0}\r\n)\r\n", true,
       [](const Response& r) {
         ASSERT_EQ(r.data[0].items.size(), 2u);
         // {0} gives an empty string, which is a value of its own and not NIL.
         EXPECT_TRUE(r.data[0].items[1].is_string());
         EXPECT_EQ(r.data[0].items[1].text, "");
       }},
      {"quoted escapes", "* LIST (\\HasNoChildren) \"/\" \"a \\\"b\\\" \\\\c\"\r\n", true,
       [](const Response& r) {
         ASSERT_EQ(r.data.size(), 3u);
         EXPECT_EQ(r.data[1].text, "/");
         // Both escapes are undone, so text holds the real characters and needs no further
         // unescaping.
         EXPECT_EQ(r.data[2].text, "a \"b\" \\c");
       }},
      {"NIL in any case", "* LIST (\\Noselect) nil \"\"\r\n", true,
       [](const Response& r) {
         ASSERT_EQ(r.data.size(), 3u);
         // Unquoted nil in lower case counts as NIL, while the empty quoted string beside it stays
         // a string.
         EXPECT_TRUE(r.data[1].is_nil());
         EXPECT_TRUE(r.data[2].is_string());
       }},
      {"nested lists without spaces",
       "* 1 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(\"text\" \"html\" NIL NIL NIL "
       "\"7bit\" 1 1) \"alternative\"))\r\n",
       true,
       [](const Response& r) {
         // Index 0 is the name BODYSTRUCTURE, index 1 its value. The two inner lists touch, so a
         // closing parenthesis has to end an item even with no space after it.
         const Value& structure = r.data[0].items[1];
         ASSERT_TRUE(structure.is_list());
         ASSERT_EQ(structure.items.size(), 3u);
         EXPECT_TRUE(structure.items[0].is_list());
         EXPECT_TRUE(structure.items[1].is_list());
         EXPECT_EQ(structure.items[2].text, "alternative");
       }},
      {"section with a field list and origin", "* 3 FETCH (BODY[HEADER.FIELDS (FROM TO)]<0> \"x\")\r\n", true,
       [](const Response& r) {
         // The space and parentheses inside the brackets do not split the name. Section and origin
         // stay one text, for a later reader to take apart.
         EXPECT_EQ(r.data[0].items[0].text, "BODY[HEADER.FIELDS (FROM TO)]<0>");
         EXPECT_EQ(r.data[0].items[1].text, "x");
       }},
      {"search", "* SEARCH 3 1 4294967295\r\n", true,
       [](const Response& r) { EXPECT_EQ(r.numbers, (std::vector<std::uint32_t>{3, 1, 4294967295u})); }},
      {"empty search", "* SEARCH\r\n", true, [](const Response& r) { EXPECT_TRUE(r.numbers.empty()); }},
      {"search with modifier", "* SEARCH 2 5 (MODSEQ 917162500)\r\n", true,
       [](const Response& r) { EXPECT_EQ(r.numbers, (std::vector<std::uint32_t>{2, 5})); }},
      {"continuation with text", "+ dGVzdA==\r\n", true,
       [](const Response& r) {
         EXPECT_TRUE(r.is_continuation());
         EXPECT_EQ(r.text, "dGVzdA==");
       }},
      {"bare continuation", "+\r\n", true,
       [](const Response& r) {
         EXPECT_TRUE(r.is_continuation());
         // The space after the plus sign may be missing too; the text is then empty.
         EXPECT_EQ(r.text, "");
       }},
      {"bare LF line end", "* 4 EXISTS\n", true,
       [](const Response& r) {
         EXPECT_EQ(r.number, 4u);
         EXPECT_EQ(r.keyword, "EXISTS");
       }},
      {"unknown data with odd syntax is passed over", "* XWEIRD [[ \"open ((\r\n", true,
       [](const Response& r) {
         // An unknown keyword with unreadable data is accepted and marked by parsed, so a server
         // extension does not break the session. A known one such as LIST with the same kind of
         // damage is refused further down.
         EXPECT_EQ(r.keyword, "XWEIRD");
         EXPECT_FALSE(r.parsed);
       }},
      {"unknown data that parses", "* ID (\"name\" \"Dovecot\")\r\n", true,
       [](const Response& r) {
         EXPECT_TRUE(r.parsed);
         ASSERT_EQ(r.data.size(), 1u);
       }},
      {"known data malformed", "* LIST (\\HasNoChildren \"/\" INBOX\r\n", false, nullptr},
      {"unterminated quoted", "* LIST () \"/\" \"INBOX\r\n", false, nullptr},
      {"truncated without line end", "* 1 FETCH (UID 5", false, nullptr},
      {"literal longer than the bytes there", "* 1 FETCH (BODY[] {10}\r\nabc)\r\n", false, nullptr},
      {"literal claiming 2^40 bytes", "* 1 FETCH (BODY[] {1099511627776}\r\nabc)\r\n", false, nullptr},
      {"literal size beyond 64 bits", "* 1 FETCH (BODY[] {99999999999999999999999}\r\n)\r\n", false, nullptr},
      {"number beyond 32 bits", "* 4294967296 EXISTS\r\n", false, nullptr},
      {"search number beyond 32 bits", "* SEARCH 4294967296\r\n", false, nullptr},
      {"search zero", "* SEARCH 0\r\n", false, nullptr},
      {"unknown tagged condition", "A1 MAYBE fine\r\n", false, nullptr},
      {"tagged without condition", "A1\r\n", false, nullptr},
      {"star without space", "*OK hi\r\n", false, nullptr},
      {"trailing bytes after the line", "A1 OK done\r\nA2 OK more\r\n", false, nullptr},
      {"unclosed section", "* 1 FETCH (BODY[HEADER \"x\")\r\n", false, nullptr},
      {"nesting beyond the limit", "* 1 FETCH (X " + std::string(100, '(') + std::string(100, ')') + ")\r\n",
       false, nullptr},
      {"empty input", "", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_response(c.raw);
    // Fatal, because the check below dereferences r. The refused rows cover truncation, sizes and
    // numbers out of range, SEARCH 0, bytes after the first line and nesting that is too deep.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok && c.check) c.check(*r);
  }
}

TEST(ImapTokenizer, FramerFindsResponseEndsAcrossPieces) {
  // The ten literal bytes contain a CRLF and "{2}". A scan that searched for line ends without
  // skipping the literal would stop too early or wait for two bytes more.
  const std::string first = with_literal("* 1 FETCH (BODY[] ", "a\r\n{2}\r\nbc", ")\r\n");
  const std::string stream = first + "A1 OK done\r\n";
  // Delivered one byte at a time, the first response ends exactly after its own line.
  Framer framer;
  std::string buffer;
  std::size_t complete_at = 0;
  for (char c : stream) {
    buffer.push_back(c);
    // The scan gets the buffer from the start of the response each time, not just the new byte.
    // Until the final LF the state must be incomplete; invalid at some prefix would fail the test.
    auto state = framer.scan(buffer);
    ASSERT_NE(state, Framer::State::invalid);
    if (state == Framer::State::complete) {
      complete_at = buffer.size();
      break;
    }
  }
  // Stays 0 if no prefix is ever complete, so this check also catches a framer that waits forever.
  EXPECT_EQ(complete_at, first.size());
  EXPECT_EQ(framer.length(), first.size());

  // All at once: the same length, and after a reset the next response follows.
  Framer whole;
  ASSERT_EQ(whole.scan(stream), Framer::State::complete);
  // The length covers the first response alone; the bytes of the next one stay in the buffer for
  // the caller.
  EXPECT_EQ(whole.length(), first.size());
  whole.reset();
  // After reset the view must begin at the next response, so the consumed bytes are cut off first.
  // The new length is 12, counted from there.
  ASSERT_EQ(whole.scan(std::string_view(stream).substr(first.size())), Framer::State::complete);
  EXPECT_EQ(whole.length(), std::string_view("A1 OK done\r\n").size());
}

TEST(ImapTokenizer, FramerRefusesOversizedAnnouncementsAtOnce) {
  Limits limits;
  // The cap is inclusive: {1000} is accepted and waits for its bytes, {1001} is invalid as soon as
  // the marker has been read.
  limits.max_literal = 1000;
  // Limits the text outside literals. 65 bytes without a line end already exceed it, so an endless
  // line is refused without waiting for its end.
  limits.max_text = 64;
  struct Case {
    const char* name;
    std::string bytes;
    Framer::State state;
  };
  const Case cases[] = {
      {"2^40 bytes announced", "* 1 FETCH (BODY[] {1099511627776}\r\n", Framer::State::invalid},
      {"just above the cap", "* 1 FETCH (BODY[] {1001}\r\n", Framer::State::invalid},
      {"at the cap, waiting", "* 1 FETCH (BODY[] {1000}\r\nabc", Framer::State::incomplete},
      {"line longer than allowed", std::string(65, 'a'), Framer::State::invalid},
      {"long line in pieces still counted", "* OK " + std::string(70, 'x') + "\r\n", Framer::State::invalid},
      {"no line end yet", "* OK still coming", Framer::State::incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new framer per row, so no state carries over from an invalid one.
    Framer framer(limits);
    EXPECT_EQ(framer.scan(c.bytes), c.state);
  }
}

}  // namespace
