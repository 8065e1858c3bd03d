// The HTTP client against a scripted HTTPS server: what is sent, status and body answered
// as they come, redirects not followed, the size cap, trust and address pinning.
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "net/host_override.hpp"
#include "support/fake_identity.hpp"
#include "support/trusted_ca.hpp"

namespace {

using net::http::Request;
using qv_test::FakeIdentity;
using qv_test::IdentityAnswer;

// Names under .test are reserved and never resolve publicly, so requests reach the local server
// through the override alone.
constexpr const char* kHost = "api.example.test";

// The CA, certificate and server are shared by the whole suite, while host overrides last for one
// test. The server's request list keeps growing from test to test, so tests compare it with a
// count taken at their start.
class HttpPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new qv_test::TrustedCa();
    // The pinned name is in the certificate too, so the pinning test passes the name check and
    // depends on the address alone.
    cert_ = new qv_test::IssuedCert(ca_->issue("http-peer", {kHost, "pinned.example.test"}, {"127.0.0.1"}));
    server_ = new FakeIdentity(*cert_);
  }
  static void TearDownTestSuite() {
    // Torn down in reverse order of creation: the server was built from the certificate, and the
    // certificate was issued by the CA.
    delete server_;
    delete cert_;
    delete ca_;
  }
  // The override supplies the port as well, so URLs for this host can be written without one.
  // Clearing in TearDown also drops overrides a test adds or redirects itself.
  void SetUp() override { net::testing::override_host(kHost, "127.0.0.1", server_->port()); }
  void TearDown() override { net::testing::clear_host_overrides(); }

  // The four sentences differ, so the error text alone tells which kind of failure occurred. The
  // endpoint is the last path segment and matches the name under which answers are pushed.
  static Request request(const std::string& endpoint = "token") {
    Request r;
    r.url = std::string("https://") + kHost + "/tenant/oauth2/v2.0/" + endpoint;
    r.sentences = {"setup", "unreachable", "unreadable", "too large"};
    return r;
  }

  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* cert_ = nullptr;
  static inline FakeIdentity* server_ = nullptr;
};

TEST_F(HttpPeer, PostsTheBodyAndAnswersAnyStatus) {
  const std::size_t before = server_->requests().size();
  server_->push("token", {400, R"({"error":"invalid_grant"})", "application/json", {{"X-Trace", "a b"}}});
  Request r = request();
  r.method = "POST";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The value holds a space, "&" and "=", which travel as geheim+%26%3D. It comes back whole below
  // only if it is encoded exactly once.
  r.body = net::http::form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "geheim &="}});
  auto answer = net::http::perform(r);
  ASSERT_TRUE(answer) << answer.error();
  // A 400 is an answer like any other, not an error; the caller has to look at the status.
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body.view(), R"({"error":"invalid_grant"})");
  EXPECT_EQ(answer->header("x-trace"), "a b");
  EXPECT_EQ(answer->header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(answer->header("location"));

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().path, "/tenant/oauth2/v2.0/token");
  EXPECT_EQ(seen.back().content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.back().form.at("refresh_token"), "geheim &=");
}

TEST_F(HttpPeer, RedirectsAreAnsweredNotFollowed) {
  const std::size_t before = server_->requests().size();
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    IdentityAnswer moved{status, R"({"moved":true})"};
    // The target is on the same host, so a followed redirect would reach this server and show up
    // in its list.
    moved.headers = {{"Location", std::string("https://") + kHost + "/elsewhere/token"}};
    server_->push("token", moved);
    Request r = request();
    r.method = "POST";
    auto answer = net::http::perform(r);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body.view(), R"({"moved":true})");
  }
  // One request per call: the Location was never visited.
  auto seen = server_->requests();
  // One request for each of the four statuses; extending the list above means changing this
  // number.
  ASSERT_EQ(seen.size(), before + 4);
  for (std::size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].path, "/tenant/oauth2/v2.0/token");
}

TEST_F(HttpPeer, TheBodyCapHoldsForEveryFraming) {
  for (bool chunked : {false, true}) {
    for (std::size_t size : {std::size_t{1000}, std::size_t{1001}, std::size_t{70000}}) {
      SCOPED_TRACE(std::string(chunked ? "chunked " : "sized ") + std::to_string(size));
      IdentityAnswer big{200, "{}"};
      // The body "{}" already has two bytes, so a size of 1000 needs a pad of 998. That size sits
      // exactly on the cap and passes, while 1001 is refused. A chunked answer announces no total
      // length, so the cap has to be counted as data arrives.
      big.pad = size - 2;
      big.chunked = chunked;
      server_->push("token", big);
      Request r = request();
      r.max_body = 1000;
      auto answer = net::http::perform(r);
      if (size <= 1000) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->body.size(), size);
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "too large");
      }
    }
  }
}

TEST_F(HttpPeer, AnOversizedHeadIsCutOffToo) {
  IdentityAnswer bloated{200, "{}"};
  // The header value alone is 71680 bytes and the body just two, so the size error comes from the
  // head and not from the body cap.
  bloated.headers = {{"X-Filler", std::string(70 * 1024, 'f')}};
  server_->push("token", bloated);
  auto answer = net::http::perform(request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "too large");
}

TEST_F(HttpPeer, ABodyBrokenOffIsUnreadable) {
  IdentityAnswer cut{200, R"({"error":"x"})"};
  cut.cut = true;
  server_->push("token", cut);
  // The status was 200, yet no answer is given: a partial body is not passed on as if it were
  // complete.
  auto answer = net::http::perform(request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "unreadable");
}

TEST_F(HttpPeer, OnRequestAnUnsuccessfulAnswerEndsWithItsHead) {
  struct Row {
    const char* what;
    int status;
    bool cut;
    bool chunked;
    std::size_t pad;
  };
  // The first three rows would otherwise fail as unreadable or too large: 13 bytes of JSON plus a
  // pad of 5000 is well over the cap of 1000 set below. The redirect's body is intact and shows
  // that any status outside success skips the body.
  const Row rows[] = {{"cut off", 429, true, false, 0},
                      {"oversized", 503, false, false, 5000},
                      {"oversized, chunked", 503, false, true, 5000},
                      {"redirect", 302, false, false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    IdentityAnswer answer{row.status, R"({"error":"x"})", "application/json", {{"Retry-After", "7"}}};
    answer.cut = row.cut;
    answer.chunked = row.chunked;
    answer.pad = row.pad;
    server_->push("token", answer);
    Request r = request();
    r.max_body = 1000;
    r.body_only_on_success = true;
    auto got = net::http::perform(r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, row.status);
    EXPECT_TRUE(got->body.empty());
    // Retry-After has to survive, because status and headers are all the caller gets from such an
    // answer.
    EXPECT_EQ(got->header("retry-after"), "7");
  }
  // A successful answer is read as always, and its faults are still faults.
  IdentityAnswer cut{200, R"({"ok":true})"};
  cut.cut = true;
  server_->push("token", cut);
  Request r = request();
  r.body_only_on_success = true;
  EXPECT_EQ(net::http::perform(r).error(), "unreadable");
  server_->push("token", IdentityAnswer{200, R"({"ok":true})"});
  auto ok = net::http::perform(r);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body.view(), R"({"ok":true})");
}

TEST_F(HttpPeer, UntrustedOrMismatchedCertificatesGetNoRequestThrough) {
  // A certificate for another name.
  net::testing::override_host("other.example.test", "127.0.0.1", server_->port());
  Request r = request();
  r.url = "https://other.example.test/tenant/oauth2/v2.0/token";
  // Taken before both attempts and compared after the second, so one check covers them together.
  const std::size_t before = server_->requests().size();
  auto mismatched = net::http::perform(r);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), "unreachable");

  // A CA nobody trusts.
  qv_test::TestCa stranger = qv_test::TestCa::create(ca_->scratch() / "stranger");
  FakeIdentity untrusted(stranger.issue("untrusted", {kHost}, {"127.0.0.1"}));
  // This replaces the mapping from SetUp. The stranger's certificate carries the right name, which
  // leaves the unknown issuer as the one reason to refuse it.
  net::testing::override_host(kHost, "127.0.0.1", untrusted.port());
  auto refused = net::http::perform(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unreachable");
  // The certificate is checked during the TLS handshake, before any HTTP data is sent, so not even
  // a request line may arrive.
  EXPECT_EQ(untrusted.requests().size(), 0u);
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(HttpPeer, APinnedAddressIsUsedInsteadOfResolving) {
  // The name does not resolve anywhere; the pin alone leads to the server.
  server_->push("token", 200, R"({"pinned":1})");
  Request r = request();
  // No override exists for this name, so the port has to stand in the URL.
  r.url = "https://pinned.example.test:" + std::to_string(server_->port()) + "/p/token";
  r.pinned_address = "127.0.0.1";
  auto answer = net::http::perform(r);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body.view(), R"({"pinned":1})");

  // The same URL without the pin must fail. An address remembered from the first call would make
  // it succeed.
  r.pinned_address.reset();
  auto unpinned = net::http::perform(r);
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error(), "unreachable");
}

TEST_F(HttpPeer, ProxySettingsOfTheEnvironmentAreIgnored) {
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Nothing is expected to listen on port 1, so a client that obeyed any of these variables would
  // fail to connect.
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:1", 1);
  server_->push("token", 200, R"({"direct":true})");
  auto answer = net::http::perform(request());
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
  // variables set for later tests.
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body.view(), R"({"direct":true})");
}

}  // namespace
