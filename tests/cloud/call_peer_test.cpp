// One exchange with the account server, against the fake: every answer the server may give
// and the sentence it becomes, the request's form, the cookie capture, loopback pinning and
// the two-phase time-out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cloud/account_actions.hpp"
#include "cloud/cloud.hpp"
#include "cloud_peer.hpp"

namespace {

using core::json::Value;
using nlohmann::json;
using qv_test::FakeAccount;

// Header lists as the fake takes them: pairs in order, a name may come twice.
json headers(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  json out = json::array();
  for (const auto& [name, value] : pairs) out.push_back(json::array({name, value}));
  return out;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class CloudCall : public qv_test::CloudPeer {
 protected:
  cloud::Answer team() { return cloud::team_action(state, Value(payload("list"))); }

  // The answer of one exchange whose answer is scripted.
  core::Result<cloud::Exchange> scripted(const json& answer, const std::string& method = "GET") {
    server->push("/api/session", answer);
    return cloud::call(server->base_url(), "/api/session", method, std::nullopt, nullptr);
  }
};

TEST_F(CloudCall, EveryAnswerOfTheServerAndItsSentence) {
  const std::string redirect_to = server->base_url() + "/elsewhere";
  struct Case {
    const char* what;
    json answer;
    std::string sentence;
  };
  const Case cases[] = {
      {"200, empty body", {{"status", 200}, {"body", ""}}, cloud::kNotJson},
      {"200, white space only", {{"status", 200}, {"body", " \r\n"}}, cloud::kNotJson},
      {"500, long error", {{"status", 500}, {"json", {{"error", repeated("\xc3\xa4", 600)}}}},
       repeated("\xc3\xa4", 500)},
      {"500, error of 500", {{"status", 500}, {"json", {{"error", std::string(500, 'e')}}}}, std::string(500, 'e')},
      {"500, html", {{"status", 500}, {"body", "<html><body>Fehler</body></html>"}, {"content_type", "text/html"}},
       cloud::kNotJson},
      {"500, numeric error", {{"status", 500}, {"json", {{"error", 5}}}}, cloud::kFailed},
      {"500, no error", {{"status", 500}, {"json", {{"message", "x"}}}}, cloud::kFailed},
      {"400, array", {{"status", 400}, {"json", json::array({"error"})}}, cloud::kFailed},
      {"302, JSON without error",
       {{"status", 302}, {"json", {{"moved", true}}}, {"headers", headers({{"Location", redirect_to}})}}, cloud::kFailed},
      {"302, empty", {{"status", 302}, {"body", ""}, {"headers", headers({{"Location", redirect_to}})}}, cloud::kNotJson},
      {"302, html",
       {{"status", 302}, {"body", "<a href=x>moved</a>"}, {"content_type", "text/html"},
        {"headers", headers({{"Location", redirect_to}})}},
       cloud::kNotJson},
      {"one byte over the cap", {{"status", 200}, {"size", cloud::kMaxAnswerBytes + 1}}, cloud::kTooLarge},
      {"over the cap, chunked", {{"status", 200}, {"size", cloud::kMaxAnswerBytes + 1}, {"chunked", true}},
       cloud::kTooLarge},
      {"cut short", {{"status", 200}, {"json", {{"a", std::string(1000, 'a')}}}, {"cut_at", 500}}, cloud::kBrokenOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->push("/api/team", c.answer);
    auto answer = team();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.sentence);
  }
  // Redirects are answers: the target was never asked.
  EXPECT_EQ(server->requests_to("/elsewhere").size(), 0u);

  // Exactly at the cap: the whole document comes back.
  server->push("/api/team", {{"status", 200}, {"size", cloud::kMaxAnswerBytes}});
  auto whole = team();
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->get()["pad"].get_ref<const std::string&>().size(), cloud::kMaxAnswerBytes - 10);

  // The server's own answer goes back unchanged.
  server->control({{"op", "team"}, {"name", "Support"}, {"email", "support@example.de"}, {"owner", qv_test::kCloudEmail}});
  auto listed = team();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->get(), json::parse(R"([{"email":"support@example.de","id":"team:1","name":"Support","role":"owner"}])"));
}

TEST_F(CloudCall, HostileAnswersGetTheSentences) {
  struct Case {
    const char* what;
    json answer;
    std::string sentence;
  };
  const Case cases[] = {
      {"deeply nested", {{"status", 200}, {"body", std::string(100000, '[') + std::string(100000, ']')}},
       cloud::kNotJson},
      {"nested error", {{"status", 500}, {"body", R"({"error":)" + std::string(5000, '[') + std::string(5000, ']') + "}"}},
       cloud::kNotJson},
      {"10 MB error", {{"status", 500}, {"json", {{"error", std::string(10'000'000, 'x')}}}}, std::string(500, 'x')},
      {"invalid UTF-8 in error", {{"status", 500}, {"body_base64", "eyJlcnJvciI6ImH/YiJ9"}}, cloud::kNotJson},
      {"raw NUL", {{"status", 500}, {"body_base64", "eyJlcnJvciI6ImEAYiJ9"}}, cloud::kNotJson},
      {"escaped NUL", {{"status", 500}, {"body", R"({"error":"a\u0000b"})"}}, std::string("a\0b", 3)},
      {"header flood", {{"status", 200}, {"json", json::object()}, {"header_flood", 200000}}, cloud::kUnreachable},
      {"two documents", {{"status", 200}, {"body", "{} {}"}}, cloud::kNotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->push("/api/team", c.answer);
    auto answer = team();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.sentence);
  }
  // Nothing of it reached the stored session.
  EXPECT_EQ(cloud::load_session(state)->cookie.view(), cookie);
}

TEST_F(CloudCall, TheRequestsForm) {
  json body = payload("list");
  body["nested"] = {{"z", 1}, {"a", "\xc3\xa4/"}};
  ASSERT_TRUE(cloud::team_action(state, Value(body)));
  ASSERT_TRUE(cloud::call(server->base_url(), "/api/session", "GET", cookie, nullptr));
  ASSERT_TRUE(cloud::call(server->base_url(), "/api/auth/logout", "POST", cookie, nullptr));
  const Value empty(json::object());
  EXPECT_EQ(cloud::call(server->base_url(), "/api/auth/recover", "POST", std::nullopt, &empty).error(),
            "Bitte E-Mail-Adresse, Wiederherstellungsschlüssel und neues Passwort angeben.");

  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const json& r : seen) EXPECT_EQ(qv_test::header_of(r, "X-Tavolind-Request"), "1") << r["path"];

  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/api/team");
  EXPECT_EQ(qv_test::header_of(seen[0], "Cookie"), cookie);
  EXPECT_EQ(qv_test::header_of(seen[0], "Content-Type"), "application/json");
  // Compact, keys ascending at every depth, raw UTF-8.
  EXPECT_EQ(seen[0]["body"], "{\"nested\":{\"a\":\"\xc3\xa4/\",\"z\":1},\"operation\":\"list\"}");

  EXPECT_EQ(seen[1]["method"], "GET");
  EXPECT_EQ(qv_test::header_of(seen[1], "Cookie"), cookie);
  EXPECT_FALSE(qv_test::has_header(seen[1], "Content-Type"));
  EXPECT_EQ(seen[1]["body"], "");

  EXPECT_EQ(seen[2]["method"], "POST");
  EXPECT_FALSE(qv_test::has_header(seen[2], "Content-Type"));
  EXPECT_EQ(seen[2]["body"], "");

  EXPECT_FALSE(qv_test::has_header(seen[3], "Cookie"));
  EXPECT_EQ(seen[3]["body"], "{}");

  // Methods are tokens; nothing is sent otherwise.
  EXPECT_EQ(cloud::call(server->base_url(), "/api/session", "GE T", std::nullopt, nullptr).error(), cloud::kBadRequest);
  EXPECT_EQ(cloud::call(server->base_url(), "/api/session", "", std::nullopt, nullptr).error(), cloud::kBadRequest);
  EXPECT_EQ(cloud::call(server->base_url(), "/api/session", "GET", "tavolind_session=a\r\nX: 1", nullptr).error(),
            cloud::kUnreachable);
  EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(CloudCall, OnlyTheFirstSetCookieCounts) {
  const std::string session = "tavolind_session=0123abc";
  struct Case {
    const char* what;
    json headers;
    std::vector<std::string> raw;
    std::optional<std::string> cookie;
  };
  const Case cases[] = {
      {"attributes dropped", headers({{"Set-Cookie", session + "; Path=/; HttpOnly; Max-Age=3600"}}), {}, session},
      {"no attributes", headers({{"Set-Cookie", session}}), {}, session},
      {"first of two", headers({{"Set-Cookie", session + "; Secure"}, {"Set-Cookie", "other=1"}}), {}, session},
      {"ours second", headers({{"Set-Cookie", "other=1; Path=/"}, {"Set-Cookie", session}}), {}, std::nullopt},
      // The fake sends header texts as Latin-1: U+00E9 is the byte 0xE9.
      {"byte above 126", headers({{"Set-Cookie", session + "\xc3\xa9"}}), {}, std::nullopt},
      {"byte above 126 in an attribute", headers({{"Set-Cookie", session + "; Path=/\xc3\xa9"}}), {}, std::nullopt},
      {"another name", headers({{"Set-Cookie", "Tavolind_session=x"}}), {}, std::nullopt},
      {"empty value", headers({{"Set-Cookie", "tavolind_session="}}), {}, "tavolind_session="},
      {"carriage return inside", json::array(), {"Set-Cookie: " + session + "\rX-Evil: 1"}, std::nullopt},
      {"too long", headers({{"Set-Cookie", "tavolind_session=" + std::string(cloud::kMaxCookieBytes, 'c')}}), {},
       std::nullopt},
      {"none", json::array(), {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto exchange = scripted({{"status", 200}, {"json", json::object()}, {"headers", c.headers}, {"raw_headers", c.raw}});
    ASSERT_TRUE(exchange) << exchange.error();
    ASSERT_EQ(exchange->cookie.has_value(), c.cookie.has_value());
    if (c.cookie) {
      EXPECT_EQ(exchange->cookie->view(), *c.cookie);
    }
  }
}

TEST_F(CloudCall, TheHeadWaitAndTheStallWait) {
  cloud::testing::set_timeout(std::chrono::milliseconds(1500));

  // A head held past the limit.
  server->push("/api/team", {{"status", 200}, {"json", json::object()}, {"hold", true}});
  auto held = team();
  server->release();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), cloud::kUnreachable);

  // A body that stops midway.
  server->push("/api/team", {{"status", 200}, {"size", 1000}, {"stall_at", 500}, {"stall", true}});
  auto stalled = team();
  server->release();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), cloud::kBrokenOff);

  // Chunks that never end.
  server->push("/api/team", {{"status", 200}, {"json", {{"a", 1}}}, {"chunked", true}, {"chunked_end", false}});
  auto unended = team();
  server->release();
  ASSERT_FALSE(unended);
  EXPECT_EQ(unended.error(), cloud::kBrokenOff);

  // Longer than the limit in all, never a stall that long, and well above the floor rate
  // (8,000 bytes a second): no cap on the whole exchange.
  server->push("/api/team", {{"status", 200}, {"size", 24000}, {"trickle_bytes", 2000}, {"trickle_ms", 250}});
  auto trickled = team();
  ASSERT_TRUE(trickled) << trickled.error();
  EXPECT_EQ(trickled->get()["pad"].get_ref<const std::string&>().size(), 23990u);

  // A byte at a time meets every stall wait but stays far below the floor: broken off after
  // one wait instead of the 15 seconds the drip lasts.
  server->push("/api/team", {{"status", 200}, {"size", 50}, {"trickle_bytes", 1}, {"trickle_ms", 300}});
  auto dripped = team();
  ASSERT_FALSE(dripped);
  EXPECT_EQ(dripped.error(), cloud::kBrokenOff);
}

TEST_F(CloudCall, AServerThatIsGone) {
  std::string gone;
  {
    FakeAccount stopped(FakeAccount::Options{cert_, "127.0.0.1"});
    gone = stopped.base_url();
  }
  sign_in(gone);
  auto answer = team();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), cloud::kUnreachable);

  // An address that is no URL, or plain http away from this machine, is never tried.
  for (const char* base : {"https://konto example", "http://192.0.2.1", "http://konto.example", "ftp://127.0.0.1"}) {
    EXPECT_EQ(cloud::call(base, "/api/session", "GET", std::nullopt, nullptr).error(), cloud::kUnreachable) << base;
  }
}

TEST_F(CloudCall, LocalhostGoesToLoopbackOnly) {
  FakeAccount plain;
  const std::string local = "http://localhost:" + std::to_string(plain.port());
  auto reached = cloud::call(local, "/api/session", "GET", std::nullopt, nullptr);
  ASSERT_TRUE(reached) << reached.error();
  EXPECT_EQ(reached->document.get(), json::parse(R"({"authenticated":false})"));
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(qv_test::header_of(plain.requests()[0], "Host"), "localhost:" + std::to_string(plain.port()));
  ASSERT_TRUE(cloud::call(plain.base_url(), "/api/session", "GET", std::nullopt, nullptr));

  // A development server bound to the IPv6 loopback alone stays reachable under the name.
  std::unique_ptr<FakeAccount> v6;
  try {
    v6 = std::make_unique<FakeAccount>(FakeAccount::Options{nullptr, "::1"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  auto via_name = cloud::call("http://localhost:" + std::to_string(v6->port()), "/api/session", "GET", std::nullopt,
                              nullptr);
  ASSERT_TRUE(via_name) << via_name.error();
  auto via_literal = cloud::call(v6->base_url(), "/api/session", "GET", std::nullopt, nullptr);
  ASSERT_TRUE(via_literal) << via_literal.error();
  EXPECT_EQ(v6->requests().size(), 2u);
}

}  // namespace
