// The knowledge-service exchange against the test service: what each answer gives, the retry
// hint, time-outs, request sizes and bytes, exactly the headers sent, and the knowledge guard.
#include "knowledge/norvash.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/host_override.hpp"
#include "support/fake_norvash.hpp"
#include "support/fake_norvash_suite.hpp"
#include "support/norvash_settings.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

namespace {

using nlohmann::json;
using qv_test::NorvashAnswer;
using Value = core::json::Value;

constexpr const char* kPath = "/api/mail/capabilities";
// The id is "ma_" and 32 hex digits of either case, 35 characters in all, the same length the test
// service's own ids have further down.
const std::string kAnalysis = "/api/mail/analyses/ma_0123456789abcdef0123456789ABCDEF";

// Most tests queue an answer for a path with push(), send with norvash::call and then compare both
// the result and what requests() recorded on the service side.
class NorvashExchange : public qv_test::FakeNorvashSuite {
 protected:
  // route() points the service host at the test service. It has to run again for each test because
  // TearDown clears the host overrides.
  void SetUp() override {
    service_->reset();
    service_->route();
  }
  // An override such as the dead port in NobodyListeningIsUnreachable would otherwise still hold
  // in the next test.
  void TearDown() override { net::testing::clear_host_overrides(); }

  // The default is the locked state, in which the knowledge guard may rewrite or refuse a request.
  // Tests that compare body bytes pass true so that the body goes out as given.
  static norvash::Config settings(bool allowed = false) {
    norvash::Config c = qv_test::norvash_settings();
    c.knowledge_allowed = allowed;
    return c;
  }
  static core::Result<norvash::Answer> get(const std::string& path = kPath) {
    return norvash::call(settings(), "GET", path);
  }
  // Folds both outcomes into one string, so one comparison covers them. An unexpected success
  // shows up as "(answered)" instead of reading an error that is not there.
  static std::string sentence(const core::Result<norvash::Answer>& r) { return r ? "(answered)" : r.error(); }

};

// The default body is valid JSON, so a test about status, headers or timing does not fail on
// parsing instead.
NorvashAnswer answer(int status, std::string body = "{}") {
  NorvashAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The rows fix an order of precedence: an unsuccessful status wins over size, a cut and content,
// and only a successful answer is then judged on those three.
TEST_F(NorvashExchange, TheStatusDecidesBeforeTheBody) {
  struct Row {
    const char* what;
    NorvashAnswer given;
    std::string sentence;
  };
  std::vector<Row> rows;
  // The service's own error text "x" must not reach the caller; only the sentence for the status
  // does.
  for (int status : {400, 401, 403, 404, 409, 413, 429, 503})
    rows.push_back({"status with its own sentence", answer(status, R"({"error":"x"})"),
                    std::string(norvash::status_sentence(status))});
  for (int status : {402, 405, 422, 500, 502, 504}) rows.push_back({"other status", answer(status), norvash::kFailed});
  // The target is on the service's own host, so even a redirect that stays there counts as a
  // failure. Following it would also raise the request count checked below.
  for (int status : {301, 302}) {
    NorvashAnswer moved = answer(status);
    moved.headers = {{"Location", std::string(norvash::kBaseUrl) + "/api/mail/models"}};
    rows.push_back({"redirect, not followed", moved, norvash::kFailed});
  }
  NorvashAnswer huge = answer(503, R"({"error":"down"})");
  // json_pad is the total size the body is filled up to. 3,000,000 is above the 2,000,000 limit,
  // yet the 503 sentence has to win over kAnswerTooLarge.
  huge.json_pad = 3'000'000;
  rows.push_back({"503 with 3 MB", huge, norvash::status_sentence(503).data()});
  NorvashAnswer huge_chunked = huge;
  // A chunked answer announces no length, so its size only shows as the bytes come in.
  huge_chunked.chunked = true;
  rows.push_back({"503 with 3 MB, chunked", huge_chunked, norvash::status_sentence(503).data()});
  NorvashAnswer cut = answer(429, R"({"error":"busy"})");
  // The connection breaks inside the body, but the 429 is already known from the head and its
  // sentence stands. The same cut on a 200 further down gives kInterrupted.
  cut.cut = true;
  cut.headers = {{"Retry-After", "30"}};
  rows.push_back({"429 cut off", cut, norvash::status_sentence(429).data()});
  NorvashAnswer exact = answer(200, R"({"a":1})");
  // One byte over the limit. AcceptedAnswers has the other side of the boundary, where 2,000,000
  // still passes.
  exact.json_pad = 2'000'001;
  rows.push_back({"2,000,001 bytes", exact, norvash::kAnswerTooLarge});
  exact.chunked = true;
  rows.push_back({"2,000,001 bytes, chunked", exact, norvash::kAnswerTooLarge});
  NorvashAnswer ok_cut = answer(200, R"({"a":1})");
  ok_cut.cut = true;
  rows.push_back({"success cut off", ok_cut, norvash::kInterrupted});
  // An empty body is no JSON value, so even a 204, which has no body by definition, counts as not
  // JSON.
  rows.push_back({"empty 200", answer(200, ""), norvash::kNotJson});
  rows.push_back({"empty 204", answer(204, ""), norvash::kNotJson});
  // nlohmann's parser skips a leading byte order mark on its own, so this refusal does not come
  // from plain parsing.
  rows.push_back({"byte order mark", answer(200, "\xEF\xBB\xBF{}"), norvash::kNotJson});
  // The text starts with a complete value; what follows it makes the whole answer invalid.
  rows.push_back({"two values", answer(200, "{} x"), norvash::kNotJson});
  rows.push_back({"broken", answer(200, R"({"a":)"), norvash::kNotJson});
  rows.push_back({"invalid UTF-8 in a string", answer(200, "\"\xff\""), norvash::kNotJson});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what + std::string(" ") + std::to_string(row.given.status));
    // Clears the recorded requests, so the count of 1 below belongs to this row alone.
    service_->reset();
    service_->push(kPath, row.given);
    EXPECT_EQ(sentence(get()), row.sentence);
    EXPECT_EQ(service_->requests().size(), 1u);  // never a second request, never a redirect followed
  }
}

TEST_F(NorvashExchange, AcceptedAnswers) {
  struct Row {
    const char* what;
    NorvashAnswer given;
    json value;
  };
  NorvashAnswer limit = answer(200, R"({"models":[]})");
  // Padding up to exactly the limit leaves the value unchanged: the row still expects
  // {"models":[]}.
  limit.json_pad = 2'000'000;
  NorvashAnswer limit_chunked = limit;
  limit_chunked.chunked = true;
  const std::vector<Row> rows = {
      {"null", answer(200, "null"), json()},
      {"white space around", answer(200, " \r\n[1,\"ä\"]\t "), json::array({1, "ä"})},
      {"exactly 2,000,000 bytes", limit, json{{"models", json::array()}}},
      {"exactly 2,000,000 bytes, chunked", limit_chunked, json{{"models", json::array()}}},
      {"201", answer(201, R"({"ok":true})"), json{{"ok", true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    service_->push(kPath, row.given);
    auto r = get();
    // The value is read right after, so a failed row has to end the test here.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value.get(), row.value);
    // None of these answers has a Retry-After header, which gives the default of 2 seconds.
    EXPECT_EQ(r->retry_after, 2u);
  }
}

// The header is read as a whole number with an optional sign and held between 2 and 60: "1" gives
// 2, "+30" gives 30 and "61" gives 60. Text that is not such a number, a date included, gives 2.
TEST_F(NorvashExchange, RetryAfterBecomesThePollingHint) {
  struct Row {
    std::optional<std::string> header;
    unsigned seconds;
  };
  // Too large for 64 bits is not the same as large. 18446744073709551615 still fits and is capped
  // to 60, while one more, like the 25 nines, no longer parses and falls back to 2.
  const std::vector<Row> rows = {
      {"0", 2},       {"1", 2},     {"2", 2},   {"30", 30}, {"+30", 30},   {"59", 59},
      {"60", 60},     {"61", 60},   {"3600", 60}, {"-5", 2}, {"abc", 2},  {"30 s", 2},
      {"+", 2},       {"-", 2},     {"++3", 2},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 2},
      {std::string(25, '9'), 2},    {"18446744073709551615", 60}, {"18446744073709551616", 2},
      {std::nullopt, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header.value_or("(none)"));
    NorvashAnswer a = answer(200);
    // The last row sends no header at all. An empty value is a different case and is checked on
    // retry_after directly below.
    if (row.header) a.headers = {{"Retry-After", *row.header}};
    service_->push(kPath, a);
    auto r = get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->retry_after, row.seconds);
  }
  // Unsuccessful answers carry their sentence only, whatever hint they give.
  for (int status : {429, 503}) {
    NorvashAnswer a = answer(status);
    a.headers = {{"Retry-After", "30"}};
    service_->push(kPath, a);
    EXPECT_EQ(sentence(get()), norvash::status_sentence(status));
  }
  // The header's own value checks, seen from the answer alone.
  EXPECT_EQ(norvash::retry_after(std::string_view("")), 2u);
  // White space inside the digits is not skipped: the value is neither 30 nor 3.
  EXPECT_EQ(norvash::retry_after(std::string_view("3\t0")), 2u);
  // The two bytes after 30 are a no-break space in UTF-8. It is not trimmed like ordinary white
  // space, so the value does not parse.
  EXPECT_EQ(norvash::retry_after(std::string_view("30\xc2\xa0")), 2u);
}

// The same time limit gives two sentences, depending on whether the answer's head had arrived when
// it ran out.
TEST_F(NorvashExchange, TimeOutsBeforeTheHeadAndDuringTheBody) {
  const norvash::Transport quick = norvash::testing::transport(std::chrono::seconds(1));
  NorvashAnswer late = answer(200);
  // Outlasts the transport's one second before any head is sent, which the caller cannot tell from
  // a service that is not there.
  late.delay = 4;
  service_->push(kPath, late);
  EXPECT_EQ(sentence(norvash::call(quick, settings(), "GET", kPath)), norvash::kUnreachable);

  NorvashAnswer stalls = answer(200, "[" + std::string(4000, ' ') + "]");
  // The body is 4002 bytes long, so the head and the first 1000 bytes arrive before the silence.
  // The exchange had begun, hence kInterrupted and not kUnreachable.
  stalls.stall_after = 1000;
  service_->push(kPath, stalls);
  EXPECT_EQ(sentence(norvash::call(quick, settings(), "GET", kPath)), norvash::kInterrupted);
}

TEST_F(NorvashExchange, NobodyListeningIsUnreachable) {
  // Nothing normally listens on port 1 of the local machine, so the connection is refused at once
  // and the test needs no time-out.
  net::testing::override_host(norvash::kServiceHost, "127.0.0.1", 1);
  EXPECT_EQ(sentence(get()), norvash::kUnreachable);
}

TEST_F(NorvashExchange, RequestBodiesUpTo256KiBArriveByteForByte) {
  // The empty frame {"text":""} takes 11 bytes, which leaves 262,133 for the filler and makes the
  // written body exactly 262,144 bytes, or 256 KiB.
  const std::string filler(262'144 - std::string(R"({"text":""})").size(), 'x');
  const Value body(json{{"text", filler}});
  service_->push("/api/mail/analyze", 200, "{}");
  // Knowledge is allowed here because the guard would otherwise add its two marks to an analyze
  // body, changing the bytes and pushing it over the limit.
  auto r = norvash::call(settings(true), "POST", "/api/mail/analyze", body);
  ASSERT_TRUE(r) << r.error();
  auto seen = service_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), 262'144u);
  EXPECT_EQ(seen[0].body, R"({"text":")" + filler + R"("})");

  // Drops the request that went through, so the empty list at the end speaks only for the refused
  // ones.
  service_->reset();
  // One more character makes 262,145 bytes, the smallest body that is too large.
  const Value over(json{{"text", filler + "y"}});
  EXPECT_EQ(sentence(norvash::call(settings(true), "POST", "/api/mail/analyze", over)), norvash::kRequestTooLarge);
  // check_size gives the same sentence without an exchange, so a caller can find out beforehand.
  EXPECT_EQ(norvash::check_size(over).error(), norvash::kRequestTooLarge);
  // Invalid UTF-8 cannot be written as JSON text.
  const Value broken(json{{"subject", "Gr\xfc\xdf"}});
  // The two bytes are "üß" in Latin-1 and not valid UTF-8. This is a different failure from size
  // and has its own sentence.
  EXPECT_EQ(sentence(norvash::call(settings(true), "POST", "/api/mail/analyze", broken)), norvash::kUnwritable);
  EXPECT_EQ(norvash::check_size(broken).error(), norvash::kUnwritable);
  EXPECT_TRUE(service_->requests().empty());
}

// Python's own JSON writer, given the same object: non-finite numbers replaced by None first
// (json.dumps alone would write NaN and Infinity).
std::string python_text(const std::string& input) {
  // The input and the script go through files, so none of the JSON has to survive shell quoting.
  qv_test::TempDir dir;
  qv_test::write_file(dir / "in.json", input);
  // JSON text has no form for non-finite numbers, so the script adds them after loading, at the
  // same places as the test does. ensure_ascii=False keeps letters such as ä as UTF-8. sort_keys
  // sorts by code point, which for UTF-8 text is the same order as by byte.
  qv_test::write_file(dir / "oracle.py", R"(import json, math, sys
obj = json.loads(open(sys.argv[1], encoding="utf-8").read())
obj["nan"] = float("nan")
obj["infinity"] = float("inf")
obj["nested"]["minusInfinity"] = float("-inf")
def walk(v):
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, dict):
        return {k: walk(x) for k, x in v.items()}
    if isinstance(v, list):
        return [walk(x) for x in v]
    return v
sys.stdout.buffer.write(json.dumps(walk(obj), sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
)");
  // The single quotes cover spaces in the temporary path, but the path itself must not contain a
  // single quote.
  const std::string command =
      "/usr/bin/python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "in.json").string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // An empty result means failure. A missing interpreter ends up there too, because popen only
  // starts the shell and then nothing is printed.
  if (!pipe) return {};
  std::string out;
  char chunk[4096];
  // fread gives 0 at the end of the output. The chunk is not terminated, so exactly n bytes are
  // appended.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

TEST_F(NorvashExchange, BodyTextEqualsPythonsCompactSortedJson) {
  const std::string input = R"({"zeta":1,"alpha":[3,2,1],"Äpfel":"süß","emoji":"\ud83d\ude00","z":"\u2028\u007f",)"
                            R"("ctrl":"a\u0001b\u001fc\n\t\"\\/","numbers":[0,-0,-7,0.1,1.0,1E2,-2.5e-7,1e100,)"
                            R"(3.141592653589793,18446744073709551615,-9223372036854775808,5e-324,1.7976931348623157e308],)"
                            R"("nested":{"b":{"y":null,"x":true},"a":false},"":"empty key","é":"","zz":[]})";
  json value = json::parse(input);
  // These three cannot be part of the parsed text, so they are set on the value, matching what the
  // script does on its side.
  value["nan"] = std::numeric_limits<double>::quiet_NaN();
  value["infinity"] = std::numeric_limits<double>::infinity();
  value["nested"]["minusInfinity"] = -std::numeric_limits<double>::infinity();
  const std::string oracle = python_text(input);
  // Without this a Python that did not run would look like a difference in the body.
  ASSERT_FALSE(oracle.empty());

  service_->push("/api/mail/analyses/ma_0123456789abcdef0123456789ABCDEF/feedback", 200, "{}");
  auto r = norvash::call(settings(true), "POST", kAnalysis + "/feedback", Value(value));
  ASSERT_TRUE(r) << r.error();
  auto seen = service_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, oracle);
  // Checks the nulls by themselves, so they do not rest on the script's own replacement being
  // right.
  EXPECT_NE(seen[0].body.find(R"("nan":null)"), std::string::npos);
  EXPECT_NE(seen[0].body.find(R"("infinity":null)"), std::string::npos);
  EXPECT_NE(seen[0].body.find(R"("minusInfinity":null)"), std::string::npos);
  // The order the builder added the keys in never shows.
  json reversed = json::object();
  reversed["b"] = 1;
  reversed["a"] = 2;
  // On success check_size returns the text that would be sent, which lets the key order be checked
  // without a request.
  EXPECT_EQ(*norvash::check_size(Value(reversed)), R"({"a":2,"b":1})");
}

// The header list without what HTTP itself adds.
std::vector<std::pair<std::string, std::string>> own_headers(const qv_test::NorvashRequest& r,
                                                             std::set<std::string>& extra) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : r.headers) {
    // Only the names of these two are kept, since their values depend on the address and the body.
    // All others stay in order and with repeats, so an added or doubled header shows.
    if (name == "Host" || name == "Content-Length") extra.insert(name);
    else out.emplace_back(name, value);
  }
  return out;
}

TEST_F(NorvashExchange, ExactlyTheListedHeaders) {
  const std::string bearer = "Bearer " + qv_test::norvash_key();
  service_->push(kPath, 200, "{}");
  service_->push("/api/mail/analyze", 200, "{}");
  service_->push(kAnalysis, 200, R"({"deleted":true})");
  ASSERT_TRUE(get());
  // The locked settings are used on purpose: the empty object then arrives with both knowledge
  // marks, as the body check at the end expects.
  ASSERT_TRUE(norvash::call(settings(), "POST", "/api/mail/analyze", Value(json::object()),
                            std::string("tavolind-0f8fad5b-d9cb-469f-a165-70867728950e")));
  ASSERT_TRUE(norvash::call(settings(), "DELETE", kAnalysis));
  const auto seen = service_->requests();
  ASSERT_EQ(seen.size(), 3u);

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Content-Type goes out even on the GET and the DELETE, which have no body. Content-Length
  // appears only on the POST.
  const std::vector<std::pair<Headers, std::set<std::string>>> expected = {
      {{{"Authorization", bearer}, {"Content-Type", "application/json"}}, {"Host"}},
      {{{"Authorization", bearer},
        {"Content-Type", "application/json"},
        {"Idempotency-Key", "tavolind-0f8fad5b-d9cb-469f-a165-70867728950e"}},
       {"Host", "Content-Length"}},
      {{{"Authorization", bearer}, {"Content-Type", "application/json"}}, {"Host"}},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].method);
    std::set<std::string> extra;
    // Has to come before the next check, because own_headers fills extra as it goes.
    EXPECT_EQ(own_headers(seen[i], extra), expected[i].first);
    EXPECT_EQ(extra, expected[i].second);
  }
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(seen[1].body, "{\"excludeFromKnowledge\":true,\"useKnowledge\":false}");
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].target, kAnalysis);
  EXPECT_TRUE(seen[2].body.empty());
}

TEST_F(NorvashExchange, AStoredKeyThatCannotBeAHeaderSendsNothing) {
  // A line break would end the header early and start another one. The third key needs its length
  // of 12 given, because a string built from the literal alone would stop at the zero byte and
  // leave the valid key "tavolind-a".
  for (std::string key : {std::string("tavolind-a\r\nX-Evil: 1"), std::string("tavolind-a\nb"),
                          std::string("tavolind-a\0b", 12)}) {
    EXPECT_EQ(sentence(norvash::call(settings(), "POST", "/api/mail/analyze", Value(json::object()), key)),
              norvash::kNoClient);
  }
  // A space would end the method early in the request line.
  EXPECT_EQ(sentence(norvash::call(settings(), "GE T", kPath)), norvash::kBadMethod);
  EXPECT_EQ(sentence(norvash::call(settings(), "", kPath)), norvash::kBadMethod);
  // The base URL has no slash at its end. With this path simply appended, the service's name would
  // become the user part and elsewhere.example the host, so a path that does not start with a
  // slash is refused.
  EXPECT_EQ(sentence(norvash::call(settings(), "GET", "@elsewhere.example/api/mail/models")), norvash::kBadMethod);
  EXPECT_TRUE(service_->requests().empty());
}

// While knowledge is not allowed, two paths are refused outright, analyze and embeddings get their
// marks whether or not the caller set them, and on other paths only marks already there are
// corrected. When it is allowed, each body passes unchanged.
TEST_F(NorvashExchange, TheKnowledgeGuard) {
  struct Row {
    const char* what;
    bool allowed;
    std::string path;
    json body;
    std::optional<json> arrives;  // none: refused with nothing on the wire
  };
  // Both marks ask for the opposite of what a locked request may say, so the row shows them being
  // overwritten and not just added.
  const json analyze{{"useKnowledge", true}, {"excludeFromKnowledge", false}, {"subject", "s"}};
  const json embeddings{{"input", {"Text"}}, {"model", "Qwen/Qwen3-Embedding-0.6B"}};
  const json feedback{{"categoryId", nullptr}};
  const json marked_elsewhere{{"excludeFromKnowledge", false}, {"useKnowledge", true}};
  const json knowledge{{"mode", "summary"}};
  const json message{{"text", "t"}};
  // On other paths useKnowledge is turned off only next to excludeFromKnowledge. Alone it stays
  // true, since such a path may give the name a meaning of its own.
  const std::vector<Row> rows = {
      {"knowledge take-over", false, kAnalysis + "/knowledge", knowledge, std::nullopt},
      {"customer message", false, "/api/mail/customer-messages", message, std::nullopt},
      {"analysis marked", false, "/api/mail/analyze", analyze,
       json{{"useKnowledge", false}, {"excludeFromKnowledge", true}, {"subject", "s"}}},
      {"analysis without the marks", false, "/api/mail/analyze", json{{"subject", "s"}},
       json{{"useKnowledge", false}, {"excludeFromKnowledge", true}, {"subject", "s"}}},
      {"embeddings without the key", false, "/api/mail/embeddings", embeddings,
       json{{"input", {"Text"}}, {"model", "Qwen/Qwen3-Embedding-0.6B"}, {"excludeFromKnowledge", true}}},
      {"feedback without the key", false, kAnalysis + "/feedback", feedback, feedback},
      {"another path with both keys", false, kAnalysis + "/retry", marked_elsewhere,
       json{{"excludeFromKnowledge", true}, {"useKnowledge", false}}},
      {"another path with the exclusion only", false, kAnalysis + "/retry", json{{"excludeFromKnowledge", false}},
       json{{"excludeFromKnowledge", true}}},
      {"another path with useKnowledge only", false, kAnalysis + "/retry", json{{"useKnowledge", true}},
       json{{"useKnowledge", true}}},
      {"allowed: knowledge take-over", true, kAnalysis + "/knowledge", knowledge, knowledge},
      {"allowed: customer message", true, "/api/mail/customer-messages", message, message},
      {"allowed: analysis", true, "/api/mail/analyze", analyze, analyze},
      {"allowed: embeddings", true, "/api/mail/embeddings", embeddings, embeddings},
      {"allowed: another path", true, kAnalysis + "/retry", marked_elsewhere, marked_elsewhere},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    service_->reset();
    // Queued for refused rows too, so a request that slipped through would get a normal answer and
    // show up in the checks. The next reset drops it.
    service_->push(row.path, 200, "{}");
    const Value body(row.body);
    auto r = norvash::call(settings(row.allowed), "POST", row.path, body);
    EXPECT_EQ(body.get(), row.body);  // the caller's value stays as it was
    const auto seen = service_->requests();
    if (!row.arrives) {
      EXPECT_EQ(sentence(r), norvash::kKnowledgeLocked);
      EXPECT_TRUE(seen.empty());
      // A refused call has no value and no request, so the checks below do not apply.
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(seen.size(), 1u);
    // Compared as parsed values, so the order of keys in the table does not matter.
    EXPECT_EQ(seen[0].json(), *row.arrives);
  }
}

// The test service's own service mode, which the later knowledge tests lean on, spoken to
// through the exchange.
TEST_F(NorvashExchange, TheTestServicePlaysTheService) {
  // From here the service answers by its own rules, not from a queue. 5 lies between the bounds 2
  // and 60 and differs from the default, so it proves that the header was read.
  service_->service({{"retry_after", "5"}});
  const norvash::Config allowed = settings(true);
  // The extra pair of braces makes categories an array with one object in it.
  const json request{{"accountId", "mailbox-a"}, {"messageId", std::string(64, 'a')}, {"subject", "Angebot"},
                     {"categories", {{{"id", "rechnung"}, {"name", "Rechnung"}, {"description", ""}}}}};
  const std::string key = "tavolind-0f8fad5b-d9cb-469f-a165-70867728950e";
  auto started = norvash::call(allowed, "POST", "/api/mail/analyze", Value(request), key);
  ASSERT_TRUE(started) << started.error();
  const json first = started->value.get();
  EXPECT_EQ(first["status"], "queued");
  EXPECT_EQ(first["apiVersion"], "1");
  EXPECT_EQ(first["accountId"], "mailbox-a");
  EXPECT_EQ(started->retry_after, 5u);
  const std::string id = first["analysisId"];
  EXPECT_EQ(id.size(), 35u);
  // The same idempotency key leads back to the analysis already started; the call after it,
  // without a key, starts a new one.
  EXPECT_EQ(norvash::call(allowed, "POST", "/api/mail/analyze", Value(request), key)->value.get()["analysisId"], id);
  EXPECT_NE(norvash::call(allowed, "POST", "/api/mail/analyze", Value(request))->value.get()["analysisId"], id);

  const std::string path = "/api/mail/analyses/" + id;
  EXPECT_EQ(norvash::call(allowed, "DELETE", path + "x").error(), norvash::status_sentence(404));
  // Each GET moves the analysis one step, from queued to running to completed. The refused DELETE
  // has to sit between the two reads, and an extra read before it would break the sequence.
  EXPECT_EQ(norvash::call(allowed, "GET", path)->value.get()["status"], "running");
  EXPECT_EQ(norvash::call(allowed, "DELETE", path).error(), norvash::status_sentence(409));
  const json done = norvash::call(allowed, "GET", path)->value.get();
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result"]["categoryId"], "rechnung");
  EXPECT_EQ(done["result"]["needsReview"], true);
  EXPECT_TRUE(norvash::call(allowed, "POST", path + "/feedback", Value(json{{"categoryId", nullptr}})));
  EXPECT_TRUE(norvash::call(allowed, "POST", path + "/knowledge", Value(json{{"mode", "summary"}})));
  // A completed analysis cannot be retried, which is a conflict like deleting one that is still
  // running.
  EXPECT_EQ(norvash::call(allowed, "POST", path + "/retry", Value(json::object())).error(),
            norvash::status_sentence(409));
  const json deleted{{"deleted", true}};
  EXPECT_EQ(norvash::call(allowed, "DELETE", path)->value.get(), deleted);

  const json capabilities = norvash::call(allowed, "GET", "/api/mail/capabilities")->value.get();
  EXPECT_EQ(capabilities["knowledgeAllowed"], true);
  EXPECT_TRUE(norvash::call(allowed, "GET", "/api/mail/models")->value.get().contains("models"));

  std::vector<double> scripted(1024, 0.0);
  scripted[7] = 1.0;
  // Ties a fixed vector to this exact text. Sent as the second of three inputs, it also shows that
  // the answers keep the order of the inputs.
  service_->embedding("genau dieser Text", scripted);
  auto embedded = norvash::call(allowed, "POST", "/api/mail/embeddings",
                                Value(json{{"input", {"Angebot für Montag", "genau dieser Text", "Angebot für Montag"}},
                                           {"inputType", "mail"},
                                           {"model", "Qwen/Qwen3-Embedding-0.6B"}}));
  ASSERT_TRUE(embedded) << embedded.error();
  const json& data = embedded->value.get()["data"];
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(embedded->value.get()["stored"], false);
  EXPECT_EQ(data[0]["embedding"].size(), 1024u);
  EXPECT_EQ(data[0]["embedding"], data[2]["embedding"]);  // the same words, the same vector
  EXPECT_EQ(data[1]["embedding"], json(scripted));

  EXPECT_EQ(norvash::call(allowed, "GET", "/api/mail/unknown").error(), norvash::kFailed);  // 500

  // Only key 9 is known now, so the key in use gets 401. Refused requests count towards the limit
  // as well: the two 401s use up both, and the third call gets 429.
  service_->service({{"keys", {qv_test::norvash_key(9)}}, {"rate_limit", {{"requests", 2}, {"window", 600}}}});
  EXPECT_EQ(norvash::call(allowed, "GET", "/api/mail/models").error(), norvash::status_sentence(401));
  EXPECT_EQ(norvash::call(allowed, "GET", "/api/mail/models").error(), norvash::status_sentence(401));
  EXPECT_EQ(norvash::call(allowed, "GET", "/api/mail/models").error(), norvash::status_sentence(429));
}

}  // namespace
