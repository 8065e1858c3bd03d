// The media-type check an attachment's given type passes before it goes into a message: what
// it accepts is sent as written (letter case, parameter names), what it refuses never reaches
// the message builder, whose own parser takes anything.
#include "mime/media_type.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// type/subtype then ;name=value per parameter, or <refused>.
std::string shown(std::string_view text) {
  auto parsed = mail::parse_media_type(text);
  if (!parsed) return "<refused>";
  std::string got = parsed->type + "/" + parsed->subtype;
  for (const auto& [name, value] : parsed->parameters) got += ";" + name + "=" + value;
  return got;
}

TEST(MediaType, ChecksTypesAndParameters) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"application/pdf", "application/pdf"},
      {"text/calendar; method=REPLY; charset=utf-8", "text/calendar;method=REPLY;charset=utf-8"},
      {"  image/png ;name=\"Bild 1.png\" ", "image/png;name=Bild 1.png"},
      {"text/plain;charset=\"a\\\"b\"", "text/plain;charset=a\"b"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"text/plain;", "text/plain"},
      {"x-custom/x-thing", "x-custom/x-thing"},
      {"message/rfc822", "message/rfc822"},
      {"", "<refused>"},
      {"text", "<refused>"},
      {"text/", "<refused>"},
      {"/plain", "<refused>"},
      {"text /plain", "<refused>"},
      {"text/plain garbage", "<refused>"},
      {"text/plain; charset", "<refused>"},
      {"text/plain; charset=", "<refused>"},
      {"text/plain; =utf-8", "<refused>"},
      {"text/plain;; charset=utf-8", "<refused>"},
      {"text/plain; charset=\"utf-8", "<refused>"},
      {"text/plain; charset=utf-8; CHARSET=latin1", "<refused>"},
      {"text/plain; name=\"Grüße\"", "<refused>"},
      {"text/pläin", "<refused>"},
      {"text/plain\r\n", "<refused>"},
      {"text/plain; name=\"a\r\nb\"", "<refused>"},
      {"text/pl(ai)n", "<refused>"},
      {"multipart/mixed", "<refused>"},
      {"Multipart/related; boundary=x", "<refused>"},
      // Letter case and names stay as written; only the multipart check and repeated names
      // ignore case.
      {"Text/HTML; Charset=UTF-8", "Text/HTML;Charset=UTF-8"},
      {"MULTIPART/ALTERNATIVE", "<refused>"},
      {"text/plain; Name=a; nAmE=b", "<refused>"},
      {"text/plain; name=a; filename=a", "text/plain;name=a;filename=a"},
      // Spaces and tabs around every separator, and one ";" at the end with space after it.
      {"\ttext/plain\t;\tcharset\t=\tutf-8\t", "text/plain;charset=utf-8"},
      {"text/plain ; charset = utf-8 ; ", "text/plain;charset=utf-8"},
      {"text/ plain", "<refused>"},
      {"text/plain; charset=utf-8;;", "<refused>"},
      {"text/plain;\r\n charset=utf-8", "<refused>"},
      {"text/plain\n", "<refused>"},
      {"text/plain\v", "<refused>"},
      {" \t ", "<refused>"},
      // Tokens: printable ASCII without the special characters; anything else there is refused.
      {"application/x.y-z+json", "application/x.y-z+json"},
      {"a!#$%&'*+-.^_`{|}~/b", "a!#$%&'*+-.^_`{|}~/b"},
      {"text/plain/extra", "<refused>"},
      {"text/pl@in", "<refused>"},
      {"te[x]t/plain", "<refused>"},
      {"text/plain?", "<refused>"},
      {"text/pl,ain", "<refused>"},
      {"text/plain; charset=a/b", "<refused>"},
      {"text/plain; charset=utf-8=x", "<refused>"},
      {"text/plain; ch@rset=utf-8", "<refused>"},
      {std::string("text/pla\x7fin"), "<refused>"},
      {std::string("text/plain\0", 11), "<refused>"},
      {"text/plain; charset=\xc3\xa4", "<refused>"},
      // A quoted value: any printable ASCII and spaces, a backslash quoting the next of them,
      // and nothing after its closing quote but the separators.
      {"text/plain; name=\"a/b; c=d\"", "text/plain;name=a/b; c=d"},
      {"text/plain; name=\"\"", "text/plain;name="},
      {"text/plain; name=\"a\\\\b\"", "text/plain;name=a\\b"},
      {"text/plain; name=\"a\\b\"", "text/plain;name=ab"},
      {"text/plain; name=\"a\tb\"", "<refused>"},
      {"text/plain; name=\"a\\\tb\"", "<refused>"},
      {"text/plain; name=\"a\\", "<refused>"},
      {"text/plain; name=\"a\"b", "<refused>"},
      {"text/plain; name=\"a\" \"b\"", "<refused>"},
      {"text/plain; name=a\"b\"", "<refused>"},
      {std::string("text/plain; name=\"\x7f\""), "<refused>"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.text), c.expected) << json(c.text).dump();
}

}  // namespace
