/*
 * Opens TCP connections within a time limit and returns the descriptor in a Socket that owns it.
 * resolve turns a host into addresses, connect tries one of them without blocking, and
 * connect_first goes through a list until one answers; the overload taking a host name chains
 * these steps.
 */
#include "net/tcp.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace net::tcp {

namespace {

constexpr const char* kNotFound = "Der Server wurde nicht gefunden.";
constexpr const char* kUnreachable = "Der Server ist nicht erreichbar.";
constexpr const char* kSocketError = "Verbindungsfehler.";

using Clock = std::chrono::steady_clock;

// Waits until the descriptor is writable (the connect finished) or the deadline passes.
bool wait_writable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    // An error or hang-up also ends the wait with true, so the caller still has to ask how the
    // connect ended.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Splits milliseconds into seconds and microseconds: 1500 ms gives 1 and 500000. Negative values
// become 0, which the socket time-out options take as no time limit.
timeval to_timeval(std::chrono::milliseconds ms) {
  if (ms.count() < 0) ms = std::chrono::milliseconds(0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, moving a socket onto itself would close its own descriptor.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() { reset(); }

// Hands the descriptor to the caller, who must close it from then on; the destructor finds -1 and
// does nothing.
int Socket::release() { return std::exchange(fd_, -1); }

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Address::host_text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host, sizeof host);
    return host;
  }
  if (storage.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host, sizeof host);
    return host;
  }
  return "?";
}

std::string Address::text() const {
  if (storage.ss_family == AF_INET)
    return host_text() + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port));
  // The brackets keep the colons of the address apart from the port, as in [::1]:993.
  if (storage.ss_family == AF_INET6)
    return "[" + host_text() + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port));
  return "?";
}

core::Result<std::vector<Address>> resolve(std::string_view host, std::uint16_t port) {
  // getaddrinfo expects an IPv6 literal without its brackets, so "[::1]" is looked up as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find('\0') != std::string_view::npos) return core::fail(kNotFound);
  std::string name(host);
  std::string service = std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming the socket type and protocol keeps an address from being listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) return core::fail(kNotFound);

  std::vector<Address> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // Guards the copy below, which writes into a storage of fixed size.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  // The order is the one getaddrinfo chose. The list can be empty after the filtering;
  // connect_first then reports the server as unreachable.
  return out;
}

core::Result<Socket> connect(const Address& address, std::chrono::milliseconds timeout) {
  Socket s(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!s.valid()) return core::fail(kUnreachable);
  auto deadline = Clock::now() + timeout;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // A non-blocking connect goes on in the background, also after EINTR.
    if (errno != EINPROGRESS && errno != EINTR) return core::fail(kUnreachable);
    if (!wait_writable(s.get(), deadline)) return core::fail(kUnreachable);
    // Writable means only that the attempt is over. A refused connection gets here too, and
    // SO_ERROR holds the actual outcome.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
      return core::fail(kUnreachable);
  }
  // The socket is handed over still in non-blocking mode.
  return s;
}

core::Result<Socket> connect_first(const std::vector<Address>& addresses,
                                   std::chrono::milliseconds timeout_per_address) {
  // Each address gets the full time-out: three silent ones at 5 seconds each take up to 15. The
  // individual errors are dropped.
  for (const auto& address : addresses) {
    if (auto s = connect(address, timeout_per_address)) return std::move(*s);
  }
  return core::fail(kUnreachable);
}

core::Result<Socket> connect(std::string_view host, std::uint16_t port,
                             std::chrono::milliseconds timeout_per_address) {
  auto addresses = resolve(host, port);
  if (!addresses) return core::fail(addresses.error());
  return connect_first(*addresses, timeout_per_address);
}

core::Status set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  timeval r = to_timeval(read);
  timeval w = to_timeval(write);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return core::fail(kSocketError);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0) return core::fail(kSocketError);
  return core::ok();
}

}  // namespace net::tcp
