// The knowledge service's answer as it arrives: a status line, header lines (Retry-After among
// them) and a body, handed to the exchange by a transport that replays them (norvash_http_stub).
// Besides crashes and leaks it checks what every caller relies on: a failure is one of the
// exchange's sentences, an answer came with a 2xx status, and its hint lies in 2..60.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/norvash.hpp"
#include "net/http.hpp"

namespace fuzz {
// Filled by the harness, answered by the replaying transport.
extern std::optional<net::http::Response> next_response;
}  // namespace fuzz

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// "HTTP/1.1 200 OK\n" + "Name: value\n"... + "\n" + body; anything short of that is a body only.
net::http::Response parse(std::string_view raw) {
  net::http::Response response;
  response.status = 200;
  const auto line_end = raw.find('\n');
  if (line_end == std::string_view::npos) {
    response.body.append(raw);
    return response;
  }
  const std::string_view status_line = raw.substr(0, line_end);
  raw.remove_prefix(line_end + 1);
  const auto space = status_line.find(' ');
  unsigned code = 0;
  if (space != std::string_view::npos)
    for (char c : status_line.substr(space + 1, 3)) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : code;
  response.status = static_cast<std::uint16_t>(code);
  while (!raw.empty()) {
    const auto end = raw.find('\n');
    const std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 1);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    response.headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  response.body.append(raw);
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> sentences = [] {
    std::set<std::string> s = {norvash::kFailed, norvash::kNotJson, norvash::kAnswerTooLarge};
    for (unsigned status : {400u, 401u, 403u, 404u, 409u, 413u, 429u, 503u})
      s.insert(std::string(norvash::status_sentence(status)));
    return s;
  }();
  const net::http::Response response = parse(std::string_view(reinterpret_cast<const char*>(data), size));

  const unsigned hint = norvash::retry_after(response.header("retry-after"));
  check(hint >= norvash::kDefaultRetryAfter && hint <= norvash::kMaxRetryAfter);

  auto direct = norvash::read_answer(response);
  fuzz::next_response = response;
  norvash::Config settings;
  settings.api_key = core::Secret("nv_mail_0000000000000000000000000000000000000000000000000000000000000000");
  auto called = norvash::call(settings, "GET", "/api/mail/capabilities");
  check(direct.has_value() == called.has_value());
  if (!direct) {
    check(sentences.contains(direct.error()) && direct.error() == called.error());
    return 0;
  }
  check(response.status >= 200 && response.status <= 299);
  check(direct->retry_after == hint && called->retry_after == hint);
  check(direct->value == called->value);
  (void)norvash::check_size(direct->value);
  return 0;
}
