#pragma once
// Test seam for fixed service hosts (the Microsoft mail hosts): connections meant for a
// named host go to another address instead. Only test executables and the headless host's
// --override-host flag set overrides; the desktop program never does, so without one every
// connection goes where it was meant to. The TLS server name stays the original host.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace net {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Where a connection to host:port really goes: the override for `host` (byte for byte)
// when one is set, otherwise host:port itself.
Endpoint connect_target(std::string_view host, std::uint16_t port);

namespace testing {

// Sends every connection for `name`, whatever its port, to host:port.
void override_host(std::string_view name, std::string_view host, std::uint16_t port);

// The flag form "NAME=HOST:PORT" (HOST may be a bracketed IPv6 literal).
// Anything else: "Ungültige Adressumleitung."
core::Status override_host(std::string_view spec);

void clear_host_overrides();

}  // namespace testing

}  // namespace net
