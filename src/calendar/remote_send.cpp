// One request to a remote calendar: confined to the source's collection, sent only to public
// addresses that the connection is pinned to, no redirects, capped and checked answers.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "calendar/calendar_remote.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/tcp.hpp"
#include "net/url.hpp"

namespace calendar_remote {

namespace {

constexpr const char* kBadResource = "Ungültige Kalenderressource.";
constexpr const char* kNoHost = "Kalenderadresse ohne Host.";
constexpr const char* kNotFound = "Kalenderserver wurde nicht gefunden.";
constexpr const char* kNoClient = "Kalenderverbindung nicht verfügbar.";
constexpr const char* kBadMethod = "Ungültige Kalenderaktion.";
constexpr const char* kUnreachable = "Der Kalenderserver ist nicht erreichbar.";
constexpr const char* kBrokenOff = "Kalenderantwort unterbrochen.";
constexpr const char* kTooLarge = "Kalenderantwort überschreitet 10 MB.";
constexpr const char* kNotUtf8 = "Kalenderantwort ist kein UTF-8.";

std::atomic<bool> g_loopback{false};
std::atomic<long long> g_timeout_ms{kTimeout.count()};
// Guards g_resolver, since a std::function must not be copied while another thread assigns it.
std::mutex g_resolver_mutex;
testing::Resolver g_resolver;

core::Result<std::vector<std::string>> system_resolve(const std::string& host, std::uint16_t port) {
  auto found = net::tcp::resolve(host, port);
  if (!found) return core::fail(kNotFound);
  std::vector<std::string> out;
  for (const net::tcp::Address& address : *found) out.push_back(address.host_text());
  return out;
}

core::Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port) {
  // The resolver is copied under the lock and called after it is released, so a slow lookup does
  // not hold up other threads. An empty one means the system lookup.
  testing::Resolver injected;
  {
    std::lock_guard<std::mutex> held(g_resolver_mutex);
    injected = g_resolver;
  }
  if (!injected) return system_resolve(host, port);
  auto found = injected(host, port);
  // The resolver's own error is replaced, so both lookups fail with the same sentence.
  if (!found) return core::fail(kNotFound);
  return found;
}

bool in_v4(std::uint32_t address, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Takes the address as a number with the first octet on top, as v4 builds it; that order is what
// lets one comparison cover a whole upper range.
bool public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t net;
    int bits;
  };
  static constexpr Range kPrivate[] = {
      {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},   {v4(100, 64, 0, 0), 10}, {v4(169, 254, 0, 0), 16},
      {v4(172, 16, 0, 0), 12}, {v4(192, 0, 0, 0), 24}, {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},
  };
  if (a >= v4(224, 0, 0, 0)) return false;
  if (in_v4(a, v4(127, 0, 0, 0), 8)) return g_loopback.load();
  for (const Range& r : kPrivate)
    if (in_v4(a, r.net, r.bits)) return false;
  return true;
}

std::uint32_t v4_at(const std::array<unsigned char, 16>& a, std::size_t at) {
  return (std::uint32_t{a[at]} << 24) | (std::uint32_t{a[at + 1]} << 16) | (std::uint32_t{a[at + 2]} << 8) | a[at + 3];
}

// Takes the 16 bytes in network order. The order of the tests matters: ::1 also begins with twelve
// zero bytes, so it has to be decided before the ::/96 test refuses it.
bool public_v6(const std::array<unsigned char, 16>& a) {
  auto zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (a[i] != 0) return false;
    return true;
  };
  if (zero(0, 15) && a[15] == 1) return g_loopback.load();  // ::1
  if (zero(0, 12)) return false;                             // :: and the IPv4-compatible ::/96
  if (zero(0, 10) && a[10] == 0xff && a[11] == 0xff) return false;  // IPv4-mapped
  if ((a[0] & 0xfe) == 0xfc) return false;                           // fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;           // fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;           // fec0::/10
  if (a[0] == 0xff) return false;                                    // ff00::/8
  // Addresses that carry an IPv4 address answer for it: NAT64 and 6to4.
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(std::begin(kNat64), std::end(kNat64), a.begin())) return public_v4(v4_at(a, 12));
  if (a[0] == 0x20 && a[1] == 0x02) return public_v4(v4_at(a, 2));
  return true;
}

// A URL writes an IPv6 host in brackets, but inet_pton accepts only the bare address.
std::string unbracketed(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text. A "%" without them is kept as it stands, so the
    // decoding cannot fail.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Servers decode a path before they resolve it: a "." or ".." segment of the decoded path
// would lead them out of the collection.
bool has_dot_segment(std::string_view path) {
  const std::string decoded = percent_decoded(path);
  std::size_t start = 0;
  // Runs one step past the last character so that a final segment without a slash is tested too:
  // "/cal/%2e%2e" decodes to "/cal/..", and its ".." ends only at the end of the text.
  for (std::size_t i = 0; i <= decoded.size(); ++i) {
    if (i == decoded.size() || decoded[i] == '/' || decoded[i] == '\\') {
      const std::string_view segment(decoded.data() + start, i - start);
      if (segment == "." || segment == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// Accepts the characters HTTP allows in a method name. Spaces and line breaks are not among them,
// so a method cannot spill into the rest of the request head.
bool is_token(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Takes a numeric address, with or without brackets. A host name parses as neither family and
// gives false, so names must be resolved first.
bool is_public_address(std::string_view address) {
  const std::string text = unbracketed(std::string(address));
  std::array<unsigned char, 4> a4{};
  if (inet_pton(AF_INET, text.c_str(), a4.data()) == 1)
    return public_v4((std::uint32_t{a4[0]} << 24) | (std::uint32_t{a4[1]} << 16) | (std::uint32_t{a4[2]} << 8) | a4[3]);
  std::array<unsigned char, 16> a6{};
  if (inet_pton(AF_INET6, text.c_str(), a6.data()) == 1) return public_v6(a6);
  return false;
}

core::Result<std::string> send(const Source& source, std::string_view method, std::optional<std::string_view> href,
                               std::optional<std::string_view> body, std::optional<std::string_view> precondition) {
  if (auto valid = validate_source(source); !valid) return core::fail(std::move(valid.error()));
  auto base = net::url::parse(source.url);
  if (!base) return core::fail(kBadResource);
  // The href may be relative or a complete URL, so the result can point anywhere until the next
  // check. Without an href the request goes to the source's own address.
  core::Result<net::url::Url> target = href ? net::url::parse(*href, &*base) : base;
  if (!target) return core::fail(kBadResource);
  // The path must begin with the source's path: with "/cal/" as base, "/cal/a.ics" passes and
  // "/calendar/a.ics" does not. The dot test is needed besides, because "/cal/%2e%2e/x" has the
  // right prefix too.
  if (target->scheme != base->scheme || target->host != base->host || target->port != base->port ||
      target->has_credentials() || !target->pathname().starts_with(base->pathname()) ||
      has_dot_segment(target->pathname()))
    return core::fail(kOutside);
  if (!target->host || target->host->empty()) return core::fail(kNoHost);
  // validate_source lets only https through, so a missing port means 443.
  const std::uint16_t port = target->port.value_or(443);
  auto addresses = resolve(unbracketed(*target->host), port);
  if (!addresses) return core::fail(std::move(addresses.error()));
  if (addresses->empty()) return core::fail(kNotPublic);
  // One address outside the public ranges refuses the whole host, because each address in the list
  // may be used for the connection below.
  for (const std::string& address : *addresses)
    if (!is_public_address(address)) return core::fail(kNotPublic);
  if (!is_token(method)) return core::fail(kBadMethod);

  net::http::Request request;
  request.method = std::string(method);
  request.url = target->href();
  request.timeout = std::chrono::milliseconds(g_timeout_ms.load());
  request.max_body = kMaxBodyBytes;
  request.body_only_on_success = true;
  // These are the very addresses checked above; a second lookup at connect time could return
  // others. The list is not empty here, so front() and begin() + 1 are valid.
  request.pinned_address = addresses->front();
  request.pinned_fallbacks.assign(addresses->begin() + 1, addresses->end());
  request.sentences.setup = kNoClient;
  request.sentences.unreachable = kUnreachable;
  request.sentences.unreadable = kBrokenOff;
  request.sentences.too_large = kTooLarge;
  // Without a username no Authorization header is sent, even if a password is stored.
  if (!source.username.empty()) {
    core::SecureBuffer pair;
    pair.append(source.username);
    pair.append(":");
    pair.append(source.password.view());
    request.headers.push_back({"Authorization", "Basic " + core::crypto::base64_encode(pair.view())});
  }
  // Method names are compared with case, as HTTP defines them: "put" would be sent without this
  // header.
  if (method == "PUT") request.headers.push_back({"Content-Type", "text/calendar; charset=utf-8"});
  if (method == "REPORT" || method == "PROPFIND") {
    // Depth 1 reaches the collection and its direct members, which a REPORT searches; a PROPFIND
    // asks about the addressed resource alone.
    request.headers.push_back({"Depth", method == "REPORT" ? "1" : "0"});
    request.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
  }
  if (precondition) {
    // "*" lets the write succeed only if nothing exists at the target yet. Other values are sent
    // as an entity tag, and the write succeeds only while the server still holds that version.
    if (*precondition == "*") request.headers.push_back({"If-None-Match", "*"});
    else request.headers.push_back({"If-Match", std::string(*precondition)});
  }
  if (body) request.body.append(*body);

  auto response = net::http::perform(request);
  if (!response) return core::fail(std::move(response.error()));
  // 412 is the server's answer when the precondition above does not hold. It is tested before the
  // general range so that callers can tell a conflict from other failures.
  if (response->status == 412) return core::fail(kChangedOnServer);
  // Redirect answers end here as failures as well, since 3xx lies outside the range.
  if (response->status < 200 || response->status > 299)
    return core::fail("Kalenderanfrage fehlgeschlagen (HTTP " + std::to_string(response->status) + ").");
  if (!core::is_valid_utf8(response->body.view())) return core::fail(kNotUtf8);
  return std::string(response->body.view());
}

namespace testing {
// Holds for the whole process until it is set back.
void allow_loopback(bool allow) { g_loopback.store(allow); }
void set_timeout(std::chrono::milliseconds timeout) { g_timeout_ms.store(timeout.count()); }
// An empty resolver brings the system lookup back.
void set_resolver(Resolver resolver) {
  std::lock_guard<std::mutex> held(g_resolver_mutex);
  g_resolver = std::move(resolver);
}
}  // namespace testing

}  // namespace calendar_remote
