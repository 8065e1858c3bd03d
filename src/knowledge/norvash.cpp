/*
 * Sends JSON requests to the mail service and turns its answers into text or parsed JSON. Every
 * call variant ends in call_text_with_kind, which applies the knowledge rules, checks method, path
 * and size, performs the exchange and checks the answer; the call and call_with_kind forms then
 * parse the text. The forms without a kind reduce a failure to its sentence. Callers that name no
 * transport get default_transport, whose time-out a test build can override through one shared
 * atomic.
 */
#include "knowledge/norvash.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <utility>

#include "core/secret.hpp"
#include "core/text.hpp"

namespace norvash {

namespace {

constexpr std::string_view kEmbeddingsPath = "/api/mail/embeddings";
constexpr std::string_view kCustomerMessagesPath = "/api/mail/customer-messages";
constexpr std::string_view kKnowledgeSuffix = "/knowledge";
constexpr std::string_view kExclude = "excludeFromKnowledge";
constexpr std::string_view kUseKnowledge = "useKnowledge";

// An HTTP method is a token (RFC 9110 tchar).
bool is_method(std::string_view method) {
  // An empty method is refused here, since the loop below would let it pass. Spaces and line
  // breaks are not in the accepted set, so a method cannot spill into the rest of the request
  // line.
  if (method.empty()) return false;
  for (char c : method) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Written by testing::set_timeout; zero or less means no override.
std::atomic<long long> timeout_override_ms{0};

// The transport of an exchange that names none: the service's own, unless a test build
// shortened its time-out.
Transport default_transport() {
#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
  if (const long long ms = timeout_override_ms.load(); ms > 0) return testing::transport(std::chrono::milliseconds(ms));
#endif
  return Transport();
}

}  // namespace

namespace testing {
Transport transport(std::chrono::milliseconds timeout, std::string base_url) {
  Transport t;
  t.timeout_ = timeout;
  t.base_url_ = std::move(base_url);
  return t;
}
// The value is stored in every build, but only a build with test seams reads it; the return value
// tells the caller whether it takes effect.
bool set_timeout(std::chrono::milliseconds timeout) {
  timeout_override_ms.store(timeout.count());
#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
  return true;
#else
  return false;
#endif
}
}  // namespace testing

// The sentences are constants, so the returned view stays valid. A status without its own case,
// such as 500, gets the general failure sentence.
std::string_view status_sentence(unsigned status) {
  switch (status) {
    case 400: return kContractBreach;
    case 401: return "Norvash: Der Mail-API-Key ist ungültig oder wurde widerrufen (401).";
    case 403: return "Norvash: Für diese Aktion fehlt die Berechtigung (403).";
    case 404:
      return "Norvash: Auftrag oder Endpunkt nicht verfügbar (404). Die API ist möglicherweise noch nicht freigegeben.";
    case 409:
      return "Norvash: Zustands- oder Versionskonflikt (409). Es wurde nichts überschrieben. Für eine vorhandene "
             "Notiz ist die aktuelle Dokumentversion erforderlich.";
    case 413: return kServiceTooLarge;
    case 429: return "Norvash: Zu viele offene Aufträge (429). Bitte später erneut versuchen.";
    case 503: return "Norvash ist vorübergehend nicht verfügbar (503). Bitte später erneut versuchen.";
    default: return kFailed;
  }
}

core::Result<std::string> check_size(const core::json::Value& body) {
  return core::sentence_only(check_size_with_kind(body));
}

// Returns the serialized text along with the verdict, so call_text_with_kind sends exactly the
// bytes that were measured.
core::Failing<std::string> check_size_with_kind(const core::json::Value& body) {
  std::string text;
  try {
    // The strict handler throws on invalid UTF-8; nlohmann writes NaN and infinities as null.
    text = body.get().dump();
  } catch (const nlohmann::json::exception&) {
    return core::fail(core::Kind::refused, kUnwritable);
  }
  // Counts bytes, not characters; a body of exactly the limit still passes.
  if (text.size() > kMaxRequestBytes) return core::fail(core::Kind::refused, kRequestTooLarge);
  return text;
}

// With knowledge locked, any path ending in the suffix is refused, while customer messages are
// matched as a whole path.
core::Status guard_path(bool knowledge_allowed, std::string_view path) {
  if (!knowledge_allowed && (path.ends_with(kKnowledgeSuffix) || path == kCustomerMessagesPath))
    return core::fail(kKnowledgeLocked);
  return core::ok();
}

// Forces the exclusion markers onto a copy of the body when knowledge is locked. An analyze body
// gets both markers, and an embeddings body gets excludeFromKnowledge. On other paths a body is
// changed only if it already has that key: {"excludeFromKnowledge": false} becomes true, while {}
// goes out as it came.
core::json::Value mark_body(bool knowledge_allowed, std::string_view path, const core::json::Value& body) {
  core::json::Value copy = body;
  nlohmann::json& object = copy.get();
  if (knowledge_allowed || !object.is_object()) return copy;
  const std::string exclude(kExclude);
  const std::string use(kUseKnowledge);
  const bool analyze = path == kAnalyzePath;
  if (analyze || path == kEmbeddingsPath) {
    object[exclude] = true;
  } else if (object.contains(exclude)) {
    object[exclude] = true;
  } else {
    return copy;
  }
  // Outside the analyze path useKnowledge is only overwritten, not added, so a body that never had
  // the field does not gain it.
  if (analyze || object.contains(use)) object[use] = false;
  return copy;
}

// Reads the header as a plain number, with one leading plus allowed, so "+120" counts as 120.
// Anything else, including the date form HTTP permits, falls back to the default. The default is
// also the lower bound.
unsigned retry_after(std::optional<std::string_view> header) {
  if (!header || header->empty()) return kDefaultRetryAfter;
  for (char c : *header) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return kDefaultRetryAfter;
  }
  std::string_view digits = *header;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultRetryAfter;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultRetryAfter;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a digit of 5 still
    // fits 64 bits, but a 6 does not. Such a number yields the default, whereas a large one that
    // fits is capped at the maximum below.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultRetryAfter;
    n = n * 10 + digit;
  }
  if (n < kDefaultRetryAfter) return kDefaultRetryAfter;
  if (n > kMaxRetryAfter) return kMaxRetryAfter;
  return static_cast<unsigned>(n);
}

namespace {

// What a caller may decide on: a request the service refuses as such (400, 413) is refused the
// same way when asked again, and a 404 names what the service does not have.
core::Kind status_kind(unsigned status) {
  switch (status) {
    case 400:
    case 413: return core::Kind::refused;
    case 404: return core::Kind::gone;
    default: return core::Kind::other;
  }
}

// The status is checked first, so a failed request reports its status sentence whatever its body
// holds. The size check also covers responses that reach read_answer without the limit set in
// call_text_with_kind.
core::FailingStatus check_answer(const net::http::Response& response) {
  if (!is_success(response.status))
    return core::fail(status_kind(response.status), std::string(status_sentence(response.status)));
  if (response.body.view().size() > kMaxAnswerBytes) return core::fail(kAnswerTooLarge);
  return {};
}

}  // namespace

// Expects a wait that retry_after has already bounded, and passes it through unchanged.
core::Result<Answer> parse_answer(std::string_view body, unsigned retry_after) {
  // The record parser refuses a leading byte order mark (nlohmann would skip it) and nesting
  // deeper than any answer has, which later copies could not walk without exhausting the stack.
  auto node = core::json::parse(body);
  if (!node) return core::fail(kNotJson);
  return Answer{core::json::to_value(*node), retry_after};
}

// For a response the caller already holds; it gets the same checks as one fetched here, but
// failures keep only their sentence.
core::Result<Answer> read_answer(const net::http::Response& response) {
  if (auto checked = check_answer(response); !checked) return core::fail(std::move(checked.error().sentence));
  return parse_answer(response.body.view(), retry_after(response.header("retry-after")));
}

core::Result<Answer> call(const Config& settings, std::string_view method, std::string_view path,
                          const std::optional<core::json::Value>& body,
                          const std::optional<std::string>& idempotency_key) {
  return call(default_transport(), settings, method, path, body, idempotency_key);
}

core::Result<TextAnswer> call_text(const Transport& transport, const Config& settings, std::string_view method,
                                   std::string_view path, const std::optional<core::json::Value>& body,
                                   const std::optional<std::string>& idempotency_key) {
  return core::sentence_only(call_text_with_kind(transport, settings, method, path, body, idempotency_key));
}

core::Failing<TextAnswer> call_text_with_kind(const Transport& transport, const Config& settings,
                                              std::string_view method, std::string_view path,
                                              const std::optional<core::json::Value>& body,
                                              const std::optional<std::string>& idempotency_key) {
  // Runs before anything is built or sent, so a locked path causes no network traffic.
  if (auto guarded = guard_path(settings.knowledge_allowed, path); !guarded) return std::unexpected(guarded.error());
  // Stays empty when there is no body; the size check is then skipped and the request goes out
  // without one.
  std::optional<core::json::Value> marked;
  if (body) marked = mark_body(settings.knowledge_allowed, path, *body);

  // The path goes onto the origin unchanged; one that does not start with "/" would name
  // another host, and the key would travel there.
  if (!is_method(method) || !path.starts_with('/')) return core::fail(kBadMethod);

  net::http::Request request;
  request.method = std::string(method);
  request.url = std::string(transport.base_url()) + std::string(path);
  request.timeout = transport.timeout();
  request.max_body = kMaxAnswerBytes;
  // Error bodies are not needed, because check_answer takes its sentence from the status alone.
  request.body_only_on_success = true;
  request.sentences = {kNoClient, kUnreachable, kInterrupted, kAnswerTooLarge};
  // Has to remain the first header: the wipe after the exchange reaches it through front().
  request.headers.push_back({"Authorization", "Bearer " + std::string(settings.api_key.view())});
  request.headers.push_back({"Content-Type", "application/json"});
  if (marked) {
    // Measured after marking, because the added fields count towards the limit.
    auto text = check_size_with_kind(*marked);
    if (!text) return std::unexpected(std::move(text.error()));
    request.body = core::SecureBuffer(*text);
    // The serialized mail text is overwritten once the request's buffer has been built from it.
    core::secure_zero(*text);
  }
  if (idempotency_key) request.headers.push_back({"Idempotency-Key", *idempotency_key});

  auto response = net::http::perform(request);
  // Comes before the response is examined, so the header is wiped after a failed exchange as well.
  core::secure_zero(request.headers.front().value);
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto checked = check_answer(*response); !checked) return std::unexpected(std::move(checked.error()));
  return TextAnswer{std::move(response->body), retry_after(response->header("retry-after"))};
}

core::Result<Answer> call(const Transport& transport, const Config& settings, std::string_view method,
                          std::string_view path, const std::optional<core::json::Value>& body,
                          const std::optional<std::string>& idempotency_key) {
  return core::sentence_only(call_with_kind(transport, settings, method, path, body, idempotency_key));
}

core::Failing<Answer> call_with_kind(const Config& settings, std::string_view method, std::string_view path,
                                     const std::optional<core::json::Value>& body,
                                     const std::optional<std::string>& idempotency_key) {
  return call_with_kind(default_transport(), settings, method, path, body, idempotency_key);
}

core::Failing<Answer> call_with_kind(const Transport& transport, const Config& settings, std::string_view method,
                                     std::string_view path, const std::optional<core::json::Value>& body,
                                     const std::optional<std::string>& idempotency_key) {
  // The text stays alive in this variable while parse_answer reads it through a view.
  auto text = call_text_with_kind(transport, settings, method, path, body, idempotency_key);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_answer(text->body.view(), text->retry_after);
}

}  // namespace norvash
