// The GMime wrapper as the message record, the attachment download and the invitation scan
// use it: one set-up for the process, headers decoded to UTF-8 whatever their bytes, media
// types without parameters in lower case, content with its transfer encoding undone, and text
// converted from its declared character set.
#include "mime/mime.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace {

using nlohmann::json;
namespace mime = mail::mime;

// The part at `path` below the root: each number picks a child of a multipart.
GMimeObject* part_at(const mime::Parsed& parsed, const std::vector<int>& path = {}) {
  // With an empty path the loop never runs and the root itself comes back. The pointers handed out
  // are borrowed, so the Parsed must outlive them.
  GMimeObject* part = parsed.root();
  for (int index : path) {
    // Checked before the cast, on every step: a null root, a leaf or an index past the last child
    // of an outer multipart ends in nullptr here. An index past the end in the last step gives
    // nullptr from GMime itself, so callers test just for null.
    if (part == nullptr || !GMIME_IS_MULTIPART(part)) return nullptr;
    part = g_mime_multipart_get_part(GMIME_MULTIPART(part), index);
  }
  return part;
}

// The caller ends every header with CRLF, because the "\r\n" added here has to be the blank line
// that closes the head. With no headers at all, the From line still stands before that blank line.
std::string message_with(const std::string& headers, const std::string& body) {
  return "From: a@example.test\r\n" + headers + "\r\n" + body;
}

TEST(MimeSetUp, OneSetUpForEveryThread) {
  std::vector<std::thread> threads;
  // Sized before the first thread starts and never resized, so each thread can write its own slot
  // through the reference without a lock.
  std::vector<GMimeParserOptions*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      mime::init();
      seen[i] = mime::parser_options();
    });
  // Joining comes before the slots are read, since it is what makes the threads' writes visible
  // here. A thread destroyed while still joinable would also end the process.
  for (auto& thread : threads) thread.join();
  // Equal pointers collapse into one element. Eight null pointers would collapse just as well, so
  // the null check below is needed beside the size check.
  const std::set<GMimeParserOptions*> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
  // A late call, after the options are already in use, has to leave the same options object in
  // place.
  mime::init();
  EXPECT_EQ(mime::parser_options(), *distinct.begin());
}

// GMime reports odd input through GLib's log; the process writes no log.
TEST(MimeSetUp, GMimeWritesNothing) {
  mime::init();
  testing::internal::CaptureStderr();
  g_log("gmime", G_LOG_LEVEL_WARNING, "odd input %d", 1);
  g_log("gmime", G_LOG_LEVEL_CRITICAL, "odder input");
  g_log("gmime", G_LOG_LEVEL_MESSAGE, "a message");
  // The boundary's quote is never closed, which gives the parser something odd to meet; it must
  // still hand back a message, and quietly.
  auto parsed = mime::Parsed::parse("Content-Type: multipart/mixed; boundary=\"x\r\n\r\n--x\r\n\r\n");
  EXPECT_TRUE(parsed);
  // Fetching the text also ends this capture. Google Test allows one stderr capture at a time, so
  // the second one can start only after this.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The capture sees what another library writes, so the silence above is GMime's.
  testing::internal::CaptureStderr();
  g_log("another-library", G_LOG_LEVEL_WARNING, "visible");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("visible"), std::string::npos);
}

TEST(MimeParse, EmptyBytesAreAMessageWithoutHeadersOrBody) {
  auto parsed = mime::Parsed::parse("");
  ASSERT_TRUE(parsed);
  ASSERT_NE(parsed->message(), nullptr);
  ASSERT_NE(parsed->headers(), nullptr);
  EXPECT_EQ(g_mime_header_list_get_count(parsed->headers()), 0);
  EXPECT_EQ(mime::header(parsed->headers(), "Subject"), std::nullopt);
  // Either no content or empty content is accepted for an empty message; the test does not settle
  // which of the two it is.
  EXPECT_EQ(mime::decoded_content(parsed->root()).value_or(""), "");
}

TEST(MimeParse, HeadersAreTheFirstOfTheirNameDecodedToUtf8) {
  struct Case {
    const char* label;
    std::string raw_headers;
    std::string name;
    std::optional<std::string> value;
  };
  // Literals are split before a letter such as "e" because a hex escape takes every hex digit that
  // follows: "\x9fe" would be read as one escape. An absent header is nullopt while "Subject:"
  // gives an empty string, and the blank between two adjacent encoded words is dropped, so a and b
  // become "ab".
  const std::vector<Case> cases = {
      {"plain", "Subject: Hallo\r\n", "Subject", "Hallo"},
      {"name without letter case", "SUBJECT: Hallo\r\n", "subject", "Hallo"},
      {"the first of two", "Subject: eins\r\nSubject: zwei\r\n", "Subject", "eins"},
      {"absent", "Subject: Hallo\r\n", "Date", std::nullopt},
      {"present and empty", "Subject:\r\n", "Subject", ""},
      {"an encoded word", "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n", "Subject", "Grüße"},
      {"an encoded word in Latin-1", "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\n", "Subject", "Grüße"},
      {"encoded words side by side", "Subject: =?UTF-8?Q?a?= =?UTF-8?Q?b?=\r\n", "Subject", "ab"},
      {"folded", "Subject: eine\r\n lange Zeile\r\n", "Subject", "eine lange Zeile"},
      {"raw UTF-8", "Subject: Gr\xc3\xbc\xc3\x9f" "e\r\n", "Subject", "Grüße"},
      {"raw Latin-1", "Subject: Gr\xfc\xdf" "e\r\n", "Subject", "Grüße"},
      {"a name that only starts alike", "Subject-X: nein\r\n", "Subject", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = mime::Parsed::parse(message_with(c.raw_headers, "Text\r\n"));
    ASSERT_TRUE(parsed) << c.label;
    const auto value = mime::header(parsed->headers(), c.name);
    EXPECT_EQ(value, c.value) << c.label;
    // Absent headers have no bytes to check. For the others the UTF-8 check stands apart from the
    // comparison, so a wrong expectation in the table cannot hide broken encoding.
    if (value) {
      EXPECT_TRUE(core::is_valid_utf8(*value)) << c.label;
    }
  }
  EXPECT_EQ(mime::header(nullptr, "Subject"), std::nullopt);
}

TEST(MimeParse, MediaTypesInLowerCaseWithoutParameters) {
  struct Case {
    std::string content_type;  // empty: no Content-Type header
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"text/plain", "text/plain"},
      {"TEXT/HTML; charset=UTF-8", "text/html"},
      {"Application/PDF; name=\"Rechnung.pdf\"", "application/pdf"},
      {"text/calendar; method=REQUEST", "text/calendar"},
      {"message/rfc822", "message/rfc822"},
      {"", "text/plain"},
  };
  for (const Case& c : cases) {
    // The empty row leaves the whole header line out instead of sending an empty value, so it
    // exercises the text/plain default.
    const std::string headers = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
    auto parsed = mime::Parsed::parse(message_with(headers, "x\r\n"));
    ASSERT_TRUE(parsed) << c.content_type;
    EXPECT_EQ(mime::media_type(parsed->root()), c.expected) << c.content_type;
  }
  // No part at all gives an empty string, distinct from the text/plain given for a part without
  // the header.
  EXPECT_EQ(mime::media_type(nullptr), "");
}

TEST(MimeParse, ContentWithItsTransferEncodingUndone) {
  struct Case {
    const char* label;
    std::string headers;
    std::string body;
    std::string content;
  };
  // In base64, AAEC stands for the bytes 0, 1, 2 and /w== for 0xff, with the line break between
  // them ignored. The expected string needs its explicit length 4, as it begins with a zero byte.
  // In quoted-printable, =FC and =DF become single bytes and "=" at a line's end joins the two
  // lines.
  const std::vector<Case> cases = {
      {"base64 with line breaks", "Content-Transfer-Encoding: base64\r\n", "AAEC\r\n/w==\r\n", std::string("\0\1\2\xff", 4)},
      {"quoted-printable", "Content-Transfer-Encoding: quoted-printable\r\n", "Gr=FC=DFe =\r\nweiter\r\n",
       "Gr\xfc\xdf" "e weiter\r\n"},
      // No character-set conversion here: the bytes as they were sent.
      {"8bit Latin-1", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n",
       "Gr\xfc\xdf" "e\r\n", "Gr\xfc\xdf" "e\r\n"},
      {"no encoding named", "", "Zeile\r\n", "Zeile\r\n"},
  };
  for (const Case& c : cases) {
    auto parsed = mime::Parsed::parse(message_with(c.headers, c.body));
    ASSERT_TRUE(parsed) << c.label;
    EXPECT_EQ(mime::decoded_content(parsed->root()), c.content) << c.label;
  }
  EXPECT_EQ(mime::decoded_content(nullptr), std::nullopt);
}

TEST(MimeParse, AnAttachedMessageGivesItsOwnBytes) {
  // The last CRLF belongs to the boundary line that follows in the multipart, not to the attached
  // message. The content is therefore searched for its pieces and not compared with this string as
  // a whole.
  const std::string inner = "Subject: Innen\r\n\r\nInnerer Text\r\n";
  const std::string raw = message_with("Content-Type: multipart/mixed; boundary=\"b\"\r\n",
                                       "--b\r\nContent-Type: text/plain\r\n\r\nAussen\r\n"
                                       "--b\r\nContent-Type: message/rfc822\r\n\r\n" + inner +
                                       "--b--\r\n");
  auto parsed = mime::Parsed::parse(raw);
  ASSERT_TRUE(parsed);
  // Index 1 is the second child, the attached message; index 0 is the plain text before it.
  GMimeObject* attached = part_at(*parsed, {1});
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(mime::media_type(attached), "message/rfc822");
  const auto content = mime::decoded_content(attached);
  ASSERT_TRUE(content);
  EXPECT_NE(content->find("Subject: Innen"), std::string::npos) << *content;
  EXPECT_NE(content->find("Innerer Text"), std::string::npos) << *content;
  // The attached bytes read again as the message they are.
  auto again = mime::Parsed::parse(*content);
  ASSERT_TRUE(again);
  EXPECT_EQ(mime::header(again->headers(), "Subject"), "Innen");
  // No line break is expected after "Aussen": the CRLF before the next boundary counts as part of
  // the boundary.
  EXPECT_EQ(mime::decoded_text(part_at(*parsed, {0})), "Aussen");
}

TEST(MimeParse, TextIsConvertedFromItsCharset) {
  struct Case {
    const char* label;
    std::string content_type;
    std::string body;  // sent as 8bit
    std::string text;
  };
  // The euro sign is 0x80 in windows-1252 and 0xa4 in ISO-8859-15, so these rows fail if the
  // declared charset is swapped for Latin-1. In shift_jis, 0xa0 is replaced and conversion resumes
  // at "b"; a lone lead byte 0x82 at the end gives one replacement. In iso-2022-jp, the escape
  // sequences switch the character set, and the two bytes between them form one kana.
  const std::vector<Case> cases = {
      {"utf-8", "text/plain; charset=utf-8", "Gr\xc3\xbc\xc3\x9f" "e", "Grüße"},
      {"Latin-1", "text/plain; charset=iso-8859-1", "Gr\xfc\xdf" "e", "Grüße"},
      {"Windows-1252's euro sign", "text/plain; charset=windows-1252", "10 \x80", "10 €"},
      {"charset in capitals", "text/plain; charset=ISO-8859-15", "\xa4", "€"},
      {"no charset: UTF-8", "text/plain", "Gr\xc3\xbc\xc3\x9f" "e", "Grüße"},
      {"US-ASCII holding UTF-8", "text/plain; charset=US-ASCII", "Gr\xc3\xbc\xc3\x9f" "e", "Grüße"},
      {"an unknown charset reads as UTF-8", "text/plain; charset=x-unbekannt", "Gr\xc3\xbc\xc3\x9f" "e", "Grüße"},
      {"malformed UTF-8", "text/plain; charset=utf-8", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"an unknown charset with malformed bytes", "text/plain; charset=x-unbekannt", "a\xc3", "a\xef\xbf\xbd"},
      {"a byte the charset lacks goes on after it", "text/plain; charset=shift_jis", "a\xa0" "b", "a\xef\xbf\xbd" "b"},
      {"a sequence cut off at the end", "text/plain; charset=shift_jis", "a\x82", "a\xef\xbf\xbd"},
      {"a stateful charset", "text/plain; charset=iso-2022-jp", "\x1b$B$\"\x1b(B", "\xe3\x81\x82"},
  };
  for (const Case& c : cases) {
    auto parsed = mime::Parsed::parse(
        message_with("Content-Type: " + c.content_type + "\r\nContent-Transfer-Encoding: 8bit\r\n", c.body));
    ASSERT_TRUE(parsed) << c.label;
    const auto text = mime::decoded_text(parsed->root());
    // The failure text escapes non-ASCII and replaces malformed bytes, because dump would
    // otherwise throw on invalid UTF-8 just when a conversion has gone wrong.
    EXPECT_EQ(text, c.text) << c.label << ": " << json(text.value_or("<none>")).dump(-1, ' ', true, json::error_handler_t::replace);
  }
  EXPECT_EQ(mime::decoded_text(nullptr), std::nullopt);
}

TEST(MimeText, AnyBytesBecomeValidUtf8) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xef\xbf\xbd";
  // In these rows every byte that is not part of a valid sequence gets its own replacement: the
  // cut-off \xe2\x82 gives two, the surrogate \xed\xa0\x80 three, and \xf4\x90\x80\x80, beyond
  // U+10FFFF, four. A zero byte is valid and stays, hence the explicit lengths.
  const std::vector<Case> cases = {
      {"", ""},
      {"Grüße \xf0\x9f\x98\x80", "Grüße \xf0\x9f\x98\x80"},
      {"a\x80" "b", "a" + r + "b"},
      {"\xc3", r},
      {"\xe2\x82", r + r},
      {"\xc0\x80", r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // The bytes are shown as a JSON binary value, which prints as numbers, so malformed input cannot
  // make the failure message throw.
  for (const Case& c : cases) EXPECT_EQ(mime::utf8_or_replacement(c.bytes), c.text) << json::binary({c.bytes.begin(), c.bytes.end()}).dump();

  // Random bytes: always valid, and valid text is kept as it is.
  std::uint32_t seed = 20260318;
  // The fixed seed gives the same strings on every run, so a failure can be repeated. The unsigned
  // arithmetic wraps at 32 bits by definition.
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    seed = seed * 1103515245u + 12345u;
    // Lengths run from 0 to 11. The low bits of such a generator repeat after short cycles, so
    // length and bytes are taken from the upper bits.
    const std::size_t length = (seed >> 16) % 12;
    for (std::size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      bytes.push_back(static_cast<char>(seed >> 24));
    }
    const std::string text = mime::utf8_or_replacement(bytes);
    ASSERT_TRUE(core::is_valid_utf8(text)) << json::binary({bytes.begin(), bytes.end()}).dump();
    // Equality can be asked only of input that was valid already, such as the empty string; other
    // input has to change.
    if (core::is_valid_utf8(bytes)) {
      ASSERT_EQ(text, bytes);
    }
  }
}

}  // namespace
