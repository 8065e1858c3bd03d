#pragma once
// URL parsing after the WHATWG URL Standard's basic URL parser (no setters,
// UTF-8 query encoding only). Every scheme parses; special schemes (http,
// https, ws, wss, ftp, file) get their host, port and path rules, others an
// opaque host and path. Domains go to ASCII through libidn2.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace net::url {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

// A parsed URL. Components are stored the way the standard keeps them:
// already percent-encoded, host serialised ("example.org", "10.0.0.1",
// "[::1]"), port absent when it is the scheme's default.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // absent: no host at all
  HostKind host_kind = HostKind::Empty;
  std::optional<std::uint16_t> port;
  // Path segments; an opaque path ("mailto:x") is the one string in opaque_path.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;     // absent differs from empty
  std::optional<std::string> fragment;  // absent differs from empty

  bool special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // Serialisation and the component getters of the URL API.
  std::string href() const;
  std::string protocol() const;  // "https:"
  std::string host_text() const;  // host with ":port" when there is one
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;  // "" for an absent or empty query, else "?..."
  std::string hash() const;    // "" for an absent or empty fragment, else "#..."
  std::string origin() const;  // "null" for an opaque origin
};

// The scheme's default port, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses UTF-8 text, relative to `base` when one is given. Failure carries a
// short English reason (callers answer their own sentence). Text that is not
// valid UTF-8 fails.
core::Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Parses `base` first (failure if it does not parse), then `input` against it.
core::Result<Url> parse(std::string_view input, std::string_view base);

// True when the parser would drop characters from the text before reading it:
// a leading or trailing C0 control or space, or a tab, line feed or carriage
// return anywhere.
bool would_strip(std::string_view input);

}  // namespace net::url
