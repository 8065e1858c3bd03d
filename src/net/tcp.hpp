#pragma once
// Plain TCP: name resolution and connecting with a time-out, IPv4 and IPv6.
// Resolving and connecting are separate steps so that each caller can answer
// its own sentence for "not found" and "not reachable".
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "core/result.hpp"

namespace net::tcp {

// Owns one socket descriptor; closes it when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; the Socket no longer closes it.
  int release();
  void reset();

 private:
  int fd_ = -1;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Numeric form for messages and tests: "127.0.0.1:993" or "[::1]:993".
  std::string text() const;
  // The numeric host alone, without port or brackets: "127.0.0.1", "::1".
  std::string host_text() const;
};

// Resolves host and port with the system resolver, in the resolver's order.
// An IPv6 literal may come in brackets. A name that does not resolve:
// "Der Server wurde nicht gefunden.". An empty list is not an error here.
core::Result<std::vector<Address>> resolve(std::string_view host, std::uint16_t port);

// One connection attempt. The socket answered is non-blocking and close-on-exec.
// Failure or time-out: "Der Server ist nicht erreichbar."
core::Result<Socket> connect(const Address& address, std::chrono::milliseconds timeout);

// Tries the addresses in order, each with its own time-out; keeps the first that connects.
// None (or an empty list): "Der Server ist nicht erreichbar."
core::Result<Socket> connect_first(const std::vector<Address>& addresses,
                                   std::chrono::milliseconds timeout_per_address);

// resolve + connect_first.
core::Result<Socket> connect(std::string_view host, std::uint16_t port,
                             std::chrono::milliseconds timeout_per_address);

// Sets SO_RCVTIMEO and SO_SNDTIMEO. Failure: "Verbindungsfehler."
core::Status set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);

}  // namespace net::tcp
