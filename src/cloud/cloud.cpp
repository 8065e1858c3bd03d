/*
 * Makes single JSON exchanges with the account server and keeps the session in the vault. An
 * exchange checks the joined address, sends the request, takes the session cookie from the answer,
 * parses the body and only then lets the status decide between document and error sentence. Base
 * addresses are normalised separately, so that a path can be appended directly. Session reads copy
 * what they need under the vault lock, while saving and clearing go through the vault's mutate.
 */
#include "cloud/cloud.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <utility>

#include "core/text.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "vault/envelope.hpp"

namespace cloud {

namespace {

using nlohmann::json;

// Zero or less means kTimeout applies. Atomic, because calls on other threads may read it while it
// is set.
std::atomic<long long> timeout_override_ms{0};

std::chrono::milliseconds timeout() {
  const long long ms = timeout_override_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kTimeout;
}

// An HTTP token: the method goes into the request line, so "GET /x" fails on its space, and so do
// control characters, separators and non-ASCII bytes.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

// Line breaks and NUL are refused, so a value cannot end its header early. Bytes from 0x80 up
// pass; without the cast a signed char would put them below 0x20.
bool is_header_value(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool is_local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// The first Set-Cookie header's session cookie: printable ASCII and tabs only, the text before
// the first ";", named tavolind_session.
std::optional<core::Secret> captured_cookie(const net::http::Response& response) {
  const auto value = response.header("set-cookie");
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 32 || u > 126) && c != '\t') return std::nullopt;
  }
  // "tavolind_session=abc; Path=/" gives "tavolind_session=abc"; without a semicolon find returns
  // npos and the whole value stays.
  const std::string_view cookie = value->substr(0, value->find(';'));
  if (!is_session_cookie(cookie)) return std::nullopt;
  return core::Secret(cookie);
}

// The server's "error" text up to kMaxErrorChars Unicode scalar values.
std::string cut_error(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < kMaxErrorChars && pos < text.size(); ++chars) {
    if (!core::next_code_point(text, pos)) return std::string(text.substr(0, pos));
  }
  return std::string(text.substr(0, pos));
}

}  // namespace

// Covers the failure returns of call() too, once a document has been parsed.
Exchange::~Exchange() { wipe(document); }

core::Result<Exchange> call(std::string_view base_url, std::string_view path, std::string_view method,
                            std::optional<std::string_view> cookie, const core::json::Value* body) {
  if (!is_token(method)) return core::fail(kBadRequest);

  net::http::Request request;
  request.method = std::string(method);
  request.url = std::string(base_url) + std::string(path);
  auto url = net::url::parse(request.url);
  // Checked on the joined address, since a base from the stored session comes here without passing
  // check_base_url in this call.
  if (!url || !url->host || url->has_credentials()) return core::fail(kUnreachable);
  const bool local = is_local_host(*url->host);
  // Plain http never leaves the machine.
  if (url->scheme != "https" && !(url->scheme == "http" && local)) return core::fail(kUnreachable);
  request.allow_http = url->scheme == "http";
  if (*url->host == "localhost") {
    // Never resolved: a hosts file must not send the password elsewhere.
    request.pinned_address = "127.0.0.1";
    request.pinned_fallbacks = {"::1"};
  }

  // Must stay the first header: the cookie then has index 1, which the wipe after the request
  // relies on.
  request.headers.push_back({"X-Tavolind-Request", "1"});
  if (cookie) {
    if (!is_header_value(*cookie)) return core::fail(kUnreachable);
    request.headers.push_back({"Cookie", std::string(*cookie)});
  }
  // A body given with GET or HEAD is left out without an error.
  const bool sends_body = body != nullptr && method != "GET" && method != "HEAD";
  if (sends_body) {
    core::json::Writer out;
    out.value(*body);
    request.body = out.take();
    request.headers.push_back({"Content-Type", "application/json"});
  } else if (method != "GET" && method != "HEAD") {
    // Without a body no content type at all (libcurl would name a form).
    request.headers.push_back({"Content-Type", ""});
  }
  request.timeout = timeout();
  request.body_stall_timeout = timeout();
  request.min_body_rate = kMinBodyRate;
  request.max_body = kMaxAnswerBytes;
  request.sentences.setup = kNoClient;
  request.sentences.unreachable = kUnreachable;
  request.sentences.unreadable = kBrokenOff;
  request.sentences.too_large = kTooLarge;
  // A head that never ends is no answer at all.
  request.sentences.head_too_large = kUnreachable;

  auto response = net::http::perform(request);
  // Done before the response is looked at, so a failed request wipes its copy of the cookie as
  // well.
  if (cookie) core::secure_zero(request.headers[1].value);
  if (!response) return core::fail(std::move(response.error()));

  Exchange exchange;
  // Taken before the loop below zeroes the header values. A status outside 2xx still discards it
  // with the exchange.
  exchange.cookie = captured_cookie(*response);
  for (net::http::Header& header : response->headers) core::secure_zero(header.value);

  // The body must be JSON whatever the status: a failed exchange without it says so too.
  const std::string_view text = response->body.view();
  // An empty body fails even with status 204. The depth is measured on the raw text, before a tree
  // is built from it.
  if (text.empty() || !core::json::nested_within(text, core::json::kMaxDepth)) return core::fail(kNotJson);
  try {
    // With exceptions switched off, a syntax error comes back as a discarded value, tested below;
    // the catch is for other failures, such as running out of memory.
    exchange.document = core::json::Value(json::parse(text, nullptr, false));
  } catch (const std::exception&) {
    return core::fail(kNotJson);
  }
  if (exchange.document->is_discarded()) return core::fail(kNotJson);
  // Not earlier: `text` is a view into this body.
  response->body.clear();

  if (response->status >= 200 && response->status <= 299) return exchange;
  const json& document = exchange.document.get();
  if (document.is_object()) {
    const auto error = document.find("error");
    // A 403 with {"error":"No"} fails with "No"; if error is an object or missing, the general
    // sentence is used. The text is copied out before the document is wiped.
    if (error != document.end() && error->is_string()) return core::fail(cut_error(error->get_ref<const std::string&>()));
  }
  return core::fail(kFailed);
}

core::Result<std::string> check_base_url(std::string_view text) {
  auto url = net::url::parse(core::trim_white_space(text));
  if (!url) return core::fail(kBadAddress);
  const bool local = url->host && is_local_host(*url->host);
  if (!(url->scheme == "https" || (url->scheme == "http" && local))) return core::fail(kAddressRules);
  if (url->has_credentials() || url->query || url->fragment || url->opaque_path || url->pathname() != "/")
    return core::fail(kAddressRules);
  std::string normal = url->href();
  while (normal.ends_with('/')) normal.pop_back();
  return normal;
}

namespace {

core::Result<SessionHead> read_session(const core_state::AppState& state, Bases bases) {
  auto guard = state.vault.lock();
  if (!guard) return core::fail(core_state::kVaultPoisoned);
  // Refers to data under the lock, so it must not outlive `guard`; the returned head owns its
  // config.
  const std::optional<vault::Unlocked>& held = **guard;
  if (!held || !held->data.cloud) return core::fail(kSignInFirst);
  auto config = read_config(*held->data.cloud, bases);
  if (!config) return core::fail(kSignInFirst);
  // read_config has checked that each base is missing, null or a snapshot.
  const json& stored = held->data.cloud->get();
  // JSON null counts as missing. Both bases must be there: a stored localBase with a null
  // remoteBase gives false.
  const auto stored_base = [&](const char* key) {
    const auto member = stored.find(key);
    return member != stored.end() && !member->is_null();
  };
  return SessionHead{std::move(*config), stored_base("localBase") && stored_base("remoteBase")};
}

}  // namespace

core::Result<Config> load_session(const core_state::AppState& state, Bases bases) {
  auto head = read_session(state, bases);
  if (!head) return core::fail(std::move(head.error()));
  return std::move(head->session);
}

core::Result<SessionHead> load_session_head(const core_state::AppState& state) {
  // The bases are not loaded, yet their presence is known, because it is read from the stored
  // document.
  return read_session(state, Bases::skip);
}

core::Status save_session(const core_state::AppState& state, const Config& config) {
  // Converted before the vault lock: the bases may be large.
  auto value = config_to_value(config);
  // A failed conversion returns before data.cloud is assigned, so the session held until then is
  // not replaced.
  return vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) -> core::Status {
    if (!value) return core::fail(kNotSaved);
    data.cloud = std::move(*value);
    return core::ok();
  });
}

core::Status clear_session(const core_state::AppState& state) {
  return vault::mutate(state.vault, state.data_dir, [](vault::Data& data) -> core::Status {
    // Does no harm when no session is stored; afterwards load_session answers kSignInFirst.
    data.cloud.reset();
    return core::ok();
  });
}

namespace testing {
// Holds for the whole process until set again; zero brings kTimeout back.
void set_timeout(std::chrono::milliseconds value) { timeout_override_ms.store(value.count()); }
}  // namespace testing

}  // namespace cloud
