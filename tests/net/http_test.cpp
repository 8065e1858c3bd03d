// The HTTP client's own refusals and the form encoding; answers from a server are in
// http_peer_test.cpp.
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net::http::Request;

// Encoding works byte by byte: a space becomes "+", "*" stays, "~" becomes %7E and the two UTF-8
// bytes of "ü" become %C3%BC. Names are encoded like values, and an empty value keeps its "=".
TEST(HttpForm, EncodesPairsInOrder) {
  const std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"client_id", "9e5f94bc-e8a4"},
      {"scope", "offline_access https://outlook.office.com/SMTP.Send"},
      {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
      {"x", "a+b&c=d%e*f~g"},
      {"ü", "\xff\x01"},
      {"empty", ""},
  };
  EXPECT_EQ(net::http::form_encode(pairs).view(),
            "client_id=9e5f94bc-e8a4"
            "&scope=offline_access+https%3A%2F%2Foutlook.office.com%2FSMTP.Send"
            "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
            "&x=a%2Bb%26c%3Dd%25e*f%7Eg"
            "&%C3%BC=%FF%01"
            "&empty=");
  EXPECT_EQ(net::http::form_encode({}).view(), "");
}

TEST(HttpRequest, RefusesWhatItCannotSendSafely) {
  struct Case {
    std::string name;
    Request request;
  };
  // Every case starts from a request that passes the checks and changes only what its name says.
  // The base URL points at port 1, so a request that slipped through would end as "unreachable"
  // and not as "setup".
  auto with = [](auto change) {
    Request r;
    r.url = "https://127.0.0.1:1/";
    r.sentences.setup = "setup";
    r.sentences.unreachable = "unreachable";
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"not a URL", with([](Request& r) { r.url = "not a url"; })},
      {"relative", with([](Request& r) { r.url = "/oauth2/v2.0/token"; })},
      {"plain http", with([](Request& r) { r.url = "http://127.0.0.1:1/"; })},
      {"other scheme", with([](Request& r) { r.url = "ftp://127.0.0.1:1/"; })},
      {"credentials", with([](Request& r) { r.url = "https://user:pw@127.0.0.1:1/"; })},
      {"header value with CRLF", with([](Request& r) { r.headers = {{"Accept", "a\r\nX-Evil: 1"}}; })},
      {"header name with colon", with([](Request& r) { r.headers = {{"X-A: b", "c"}}; })},
      {"empty header name", with([](Request& r) { r.headers = {{"", "c"}}; })},
      {"method with space", with([](Request& r) { r.method = "GET /x"; })},
      {"pinned address with CRLF", with([](Request& r) { r.pinned_address = "127.0.0.1\r\n"; })},
      {"fallback without a pin", with([](Request& r) { r.pinned_fallbacks = {"::1"}; })},
      {"fallback that is a list", with([](Request& r) {
         // The pin itself is valid here, so the refusal is due to the comma: each fallback has to
         // be a single address.
         r.pinned_address = "127.0.0.1";
         r.pinned_fallbacks = {"::1,10.0.0.1"};
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = net::http::perform(c.request);
    // The refusal comes back as an error value carrying the caller's own setup sentence.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "setup");
  }
}

// The counterpart to the refusals above: a well-formed request gets past the checks and fails at
// the connection, with a different sentence.
TEST(HttpRequest, NobodyListeningIsUnreachable) {
  Request r;
  r.url = "https://127.0.0.1:1/";
  r.sentences.unreachable = "unreachable";
  auto answer = net::http::perform(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "unreachable");
  // Plain http where allowed goes the same way.
  r.url = "http://127.0.0.1:1/";
  // Without this flag the same URL is refused with the setup sentence, as in the plain http case
  // above. Reaching "unreachable" shows that the flag lifted that refusal.
  r.allow_http = true;
  answer = net::http::perform(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "unreachable");
}

}  // namespace
