#pragma once
// One HTTP(S) request per call over libcurl (OpenSSL): net::tls's trust anchors only, no
// redirects, no proxies, a time-out for the whole exchange (or one for the head and one per
// stall of the body, optionally with a floor on the body's rate) and a cap on the answer body
// that holds for chunked answers too. Every caller names its own failure sentences.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace net::http {

inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

struct Header {
  std::string name;  // answers: lower case
  std::string value;
};

// The sentence for each way a request can fail.
struct Sentences {
  std::string_view setup = "Die Verbindung konnte nicht erstellt werden.";  // no client, bad request
  std::string_view unreachable = "Der Server ist gerade nicht erreichbar.";  // no answer head
  std::string_view unreadable = "Die Antwort konnte nicht gelesen werden.";  // body broken off
  std::string_view too_large = "Die Antwort ist zu groß.";  // body over max_body, head over 64 KiB
  std::string_view head_too_large = {};  // head over 64 KiB, when it has a sentence of its own
};

// The request carries exactly the caller's headers plus what HTTP itself needs (Host, and
// Content-Length with a body): libcurl's default Accept and Expect headers are not sent.
struct Request {
  std::string method = "GET";  // any token; GET, HEAD and DELETE send no body
  std::string url;             // absolute; https, or http when allow_http
  std::vector<Header> headers;
  core::SecureBuffer body;     // may carry secrets: zeroed on release
  std::chrono::milliseconds timeout = kDefaultTimeout;  // connection, sending and reading together
  // When set, `timeout` bounds only the wait for the answer's head (connecting and sending
  // included) and this bounds each wait for further body data: a large body on a slow line
  // is never cut while data keeps coming (at min_body_rate at least, when that is set).
  std::optional<std::chrono::milliseconds> body_stall_timeout;
  // With body_stall_timeout: the least body data, in bytes per second, averaged over each
  // period of that length from the end of the head; a body that comes slower is broken off as
  // `unreadable` (a server dripping a byte at a time would otherwise meet every stall wait).
  std::optional<std::size_t> min_body_rate;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t max_body = 1u << 20;  // one byte more is too_large
  // The address the URL's host is pinned to (an address the caller checked), instead of a
  // second name resolution.
  std::optional<std::string> pinned_address;
  // Further addresses for the pin, tried in order when no connection can be made to the ones
  // before (nothing has been sent then).
  std::vector<std::string> pinned_fallbacks;
  bool allow_http = false;
  // An answer whose final status lies outside 200-299 ends with its head: its body is not read
  // (neither its size nor its framing nor a broken-off end matters) and `body` stays empty.
  bool body_only_on_success = false;
  Sentences sentences;
};

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // of the final answer, in order; values without surrounding SP/HTAB
  core::SecureBuffer body;

  // The first header of that name (compared without letter case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Sends the request and reads the answer, whatever its status (3xx included: redirects are
// answered, never followed). Header names and values with CR, LF or NUL, an unparsable URL
// or another scheme are refused as `setup`.
core::Result<Response> perform(const Request& request);

// The pairs as application/x-www-form-urlencoded, in order: A-Z a-z 0-9 * - . _ stay, space
// becomes "+", every other byte %XX.
core::SecureBuffer form_encode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace net::http
