#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/secret.hpp"
#include "core/text.hpp"
#include "net/curl_tls.hpp"
#include "net/url.hpp"

#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
#include "net/tap.hpp"
#define QV_TAP(statement) statement
#else
#define QV_TAP(statement)
#endif

namespace net::http {

namespace {

// Answer heads are small; a server that sends more is cut off like an oversized body.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

using Clock = std::chrono::steady_clock;

// HTTP's own white space around a field value: spaces and tabs only.
std::string_view trim_optional_white_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool append(curl::Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// What the callbacks collect during one transfer.
struct Transfer {
  std::size_t max_body = 0;
  bool body_only_on_success = false;
  Response response;
  bool head_done = false;  // the final answer's head (status >= 200) arrived in full
  bool stopped = false;    // the transfer ended after the head of an unsuccessful answer
  bool too_large = false;
  bool head_too_large = false;
  int last_status = 0;
  std::size_t head_bytes = 0;  // of every head received, interim ones included
  // The two-phase time-out: the head by head_deadline, then body data at most `stall` apart.
  Clock::time_point head_deadline;
  Clock::duration stall{};
  Clock::time_point last_data;
  // The rate floor: bytes per second (0: none), counted over periods of `stall` each.
  std::size_t min_rate = 0;
  Clock::time_point period_start;
  std::size_t period_bytes = 0;
};

// Whether the period that began at period_start brought less than the floor; a period that
// has run its length starts the next one.
bool below_floor(Transfer& t, Clock::time_point now) {
  if (t.min_rate == 0) return false;
  const Clock::duration elapsed = now - t.period_start;
  if (elapsed < t.stall) return false;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // bytes / seconds < rate, without a division; the body cap keeps the products small.
  if (static_cast<std::uint64_t>(t.period_bytes) * 1000 < static_cast<std::uint64_t>(t.min_rate) * ms) return true;
  t.period_start = now;
  t.period_bytes = 0;
  return false;
}

// CURLOPT_XFERINFOFUNCTION, only with the two-phase time-out; libcurl calls it at least once
// a second while it waits. Non-zero aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const Clock::time_point now = Clock::now();
  if (!t->head_done) return now > t->head_deadline ? 1 : 0;
  if (now - t->last_data > t->stall) return 1;
  return below_floor(*t, now) ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->max_body - t->response.body.size()) {
    // Aborting here is the only cap that holds for chunked answers too.
    t->too_large = true;
    return 0;
  }
  t->response.body.append(std::string_view(data, n));
  t->last_data = Clock::now();
  t->period_bytes += n;
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->head_bytes += n;
  if (t->head_bytes > kMaxHeadBytes) {
    t->too_large = true;
    t->head_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (core::starts_with(line, "HTTP/")) {
    // A new status line: an interim answer (1xx) or the final one starts; only the last counts.
    t->response.headers.clear();
    t->last_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int code = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return n;
        code = code * 10 + (line[i] - '0');
      }
      t->last_status = code;
    }
    return n;
  }
  if (line.empty()) {
    if (t->last_status >= 200) {
      t->head_done = true;
      t->last_data = Clock::now();
      t->period_start = t->last_data;
      t->period_bytes = 0;
    }
    if (t->head_done && t->body_only_on_success && (t->last_status < 200 || t->last_status > 299)) {
      // Ending the transfer here is what keeps the body unread.
      t->stopped = true;
      return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  Header h;
  h.name = core::ascii_lower(line.substr(0, colon));
  h.value = std::string(trim_optional_white_space(line.substr(colon + 1)));
  t->response.headers.push_back(std::move(h));
  return n;
}

bool set(CURL* c, CURLoption option, long value) { return curl_easy_setopt(c, option, value) == CURLE_OK; }
bool set(CURL* c, CURLoption option, const char* value) { return curl_easy_setopt(c, option, value) == CURLE_OK; }

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (core::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

core::SecureBuffer form_encode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  core::SecureBuffer out;
  auto encode = [&out](std::string_view text) {
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(c);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0x0f]);
      }
    }
  };
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

core::Result<Response> perform(const Request& request) {
  const std::string setup(request.sentences.setup);

  auto url = net::url::parse(request.url);
  if (!url || !url->host || url->has_credentials()) return core::fail(setup);
  if (url->scheme != "https" && !(request.allow_http && url->scheme == "http")) return core::fail(setup);
  const std::string host = url->hostname();
  const std::uint16_t port = url->port.value_or(*net::url::default_port(url->scheme));
  if (!is_token(request.method)) return core::fail(setup);
  for (const Header& h : request.headers)
    if (!is_token(h.name) || has_line_break_or_nul(h.value)) return core::fail(setup);
  if (request.pinned_address && (request.pinned_address->empty() || has_line_break_or_nul(*request.pinned_address)))
    return core::fail(setup);
  for (const std::string& address : request.pinned_fallbacks)
    if (!request.pinned_address || address.empty() || address.find_first_of(std::string_view(",\r\n\0", 4)) !=
                                                           std::string::npos)
      return core::fail(setup);

  curl::global_init();
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return core::fail(setup);
  CURL* c = handle.get();

  // The lists must outlive the transfer; they are released after the handle.
  curl::Slist header_list;
  bool has_accept = false;
  for (const Header& h : request.headers) {
    has_accept = has_accept || core::ascii_iequals(h.name, "Accept");
    std::string line = h.name + ": " + h.value;  // may carry a bearer key
    const bool added = append(header_list, line);
    core::secure_zero(line);
    if (!added) return core::fail(setup);
  }
  // No "Expect: 100-continue" round trip before the body, and no "Accept: */*" nobody asked for
  // (an empty entry removes libcurl's own header; a caller's Accept replaces it anyway).
  if (!append(header_list, "Expect:")) return core::fail(setup);
  if (!has_accept && !append(header_list, "Accept:")) return core::fail(setup);
  curl::Slist resolve;
  if (request.pinned_address) {
    std::string entry = curl::url_host(host) + ":" + std::to_string(port) + ":" +
                        curl::url_host(*request.pinned_address);
    for (const std::string& address : request.pinned_fallbacks) entry += "," + curl::url_host(address);
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolve) return core::fail(setup);
  }
  bool override_ok = true;
  curl::Slist connect_to = curl::connect_to_override(host, port, override_ok);
  if (!override_ok) return core::fail(setup);

  Transfer transfer;
  transfer.max_body = request.max_body;
  const bool two_phase = request.body_stall_timeout.has_value();
  if (two_phase) {
    transfer.head_deadline = Clock::now() + request.timeout;
    transfer.stall = *request.body_stall_timeout;
    transfer.min_rate = request.min_body_rate.value_or(0);
  }
  transfer.body_only_on_success = request.body_only_on_success;
  const std::string href = url->href();
  const bool head = request.method == "HEAD";
  const bool sends_body = request.method != "GET" && request.method != "DELETE" && !head;

  bool ok = curl::apply_tls_policy(c) && set(c, CURLOPT_URL, href.c_str()) &&
            set(c, CURLOPT_PROTOCOLS_STR, request.allow_http ? "http,https" : "https") &&
            set(c, CURLOPT_FOLLOWLOCATION, 0L) && set(c, CURLOPT_MAXREDIRS, 0L) &&
            set(c, CURLOPT_TIMEOUT_MS, two_phase ? 0L : static_cast<long>(request.timeout.count())) &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
  if (ok && two_phase) {
    // Connecting (the TLS handshake included) is part of the wait for the head.
    ok = set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count())) &&
         curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK && set(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (ok && request.connect_timeout)
    ok = set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  // The fallbacks only once the addresses before them refused: no race between the families.
  if (ok && !request.pinned_fallbacks.empty())
    ok = set(c, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (ok && resolve) ok = curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
  if (ok && connect_to) ok = curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK;
  if (ok && head) ok = set(c, CURLOPT_NOBODY, 1L);
  if (ok && sends_body) {
    ok = set(c, CURLOPT_POST, 1L) &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) ==
             CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data()) == CURLE_OK;
  }
  if (ok && request.method != "GET" && request.method != "POST" && !head)
    ok = set(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!ok) return core::fail(setup);
  QV_TAP(tap::watch(c, tap::Kind::http));

  const CURLcode rc = curl_easy_perform(c);
  QV_TAP(tap::closed(c));
  if (transfer.head_too_large && !request.sentences.head_too_large.empty())
    return core::fail(std::string(request.sentences.head_too_large));
  if (transfer.stopped) {
    transfer.response.status = static_cast<std::uint16_t>(transfer.last_status);
    transfer.response.body.clear();
    return std::move(transfer.response);
  }
  if (transfer.too_large) return core::fail(std::string(request.sentences.too_large));
  if (rc != CURLE_OK) {
    return core::fail(std::string(transfer.head_done ? request.sentences.unreadable : request.sentences.unreachable));
  }
  long status = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 100 || status > 999)
    return core::fail(std::string(request.sentences.unreachable));
  transfer.response.status = static_cast<std::uint16_t>(status);
  return std::move(transfer.response);
}

}  // namespace net::http
