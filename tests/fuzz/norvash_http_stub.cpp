// The transport of the answer target: replays the response the harness parsed from the input,
// in place of libcurl, with net::http's header lookup.
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "net/http.hpp"

namespace fuzz {
std::optional<net::http::Response> next_response;
}  // namespace fuzz

namespace net::http {

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (core::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

core::Result<Response> perform(const Request& request) {
  if (!fuzz::next_response) return core::fail(std::string(request.sentences.unreachable));
  Response response = std::move(*fuzz::next_response);
  fuzz::next_response.reset();
  if (request.body_only_on_success && (response.status < 200 || response.status > 299)) response.body.clear();
  if (response.body.size() > request.max_body) return core::fail(std::string(request.sentences.too_large));
  return response;
}

}  // namespace net::http
