/*
 * Keeps a process-wide table from host names to replacement addresses: connect_target looks names
 * up, and the testing functions fill and clear it. One mutex guards the table, and lookups return
 * copies, so nothing refers into it once the lock is released. A text spec is checked in full
 * before the table is touched, so a bad one changes nothing.
 */
#include "net/host_override.hpp"

#include <map>
#include <mutex>

namespace net {

namespace {

constexpr const char* kBadSpec = "Ungültige Adressumleitung.";

// Never destroyed, like the other state background workers read: a step still running while
// the process ends must not find them gone.
std::mutex& overrides_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// The transparent comparison lets find take a string_view without building a string. Callers hold
// overrides_mutex() while they use the map.
std::map<std::string, Endpoint, std::less<>>& overrides() {
  static auto* map = new std::map<std::string, Endpoint, std::less<>>();
  return *map;
}

bool is_plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '/' || c == '\\' || c == '=') return false;
  }
  return true;
}

}  // namespace

Endpoint connect_target(std::string_view host, std::uint16_t port) {
  std::lock_guard<std::mutex> held(overrides_mutex());
  auto found = overrides().find(host);
  if (found != overrides().end()) return found->second;
  return Endpoint{std::string(host), port};
}

namespace testing {

void override_host(std::string_view name, std::string_view host, std::uint16_t port) {
  std::lock_guard<std::mutex> held(overrides_mutex());
  overrides().insert_or_assign(std::string(name), Endpoint{std::string(host), port});
}

core::Status override_host(std::string_view spec) {
  std::size_t eq = spec.find('=');
  if (eq == std::string_view::npos) return core::fail(kBadSpec);
  std::string_view name = spec.substr(0, eq);
  std::string_view target = spec.substr(eq + 1);
  // The last colon is the one before the port, so "[::1]:993" splits into "[::1]" and "993"
  // despite the colons in the address.
  std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return core::fail(kBadSpec);
  std::string_view host = target.substr(0, colon);
  std::string_view port_text = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!is_plain_host(name) || !is_plain_host(host) || port_text.empty() || port_text.size() > 5)
    return core::fail(kBadSpec);
  // With at most five digits the sum cannot pass 99999, so it does not overflow before the range
  // check.
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return core::fail(kBadSpec);
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return core::fail(kBadSpec);
  // Calls the three-argument overload, which takes the lock itself; holding the mutex here would
  // deadlock.
  override_host(name, host, static_cast<std::uint16_t>(port));
  return core::ok();
}

void clear_host_overrides() {
  std::lock_guard<std::mutex> held(overrides_mutex());
  overrides().clear();
}

}  // namespace testing

}  // namespace net
