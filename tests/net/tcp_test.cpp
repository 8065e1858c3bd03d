/*
 * Exercises address resolution, connecting with a time-out and descriptor ownership against real
 * sockets on the loopback interface. Listener supplies an open port, and one that has gone out of
 * scope supplies a closed port. No test calls accept, because the kernel completes a connection as
 * soon as it fits the listen queue.
 */
#include "net/tcp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
  // Owning the descriptor here means that it is closed when the Listener ends, also when the
  // constructor throws.
  net::tcp::Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    // Zeroed, so the port is 0 and the kernel picks a free one at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The order matters: getsockname can report the chosen port only after bind.
    if (bind(socket.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(socket.get(), 4) != 0 ||
        getsockname(socket.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    // The kernel reports the port in network byte order.
    port = ntohs(a.sin_port);
  }
};

net::tcp::Address loopback(std::uint16_t port) {
  auto addresses = net::tcp::resolve("127.0.0.1", port);
  // A numeric address must give exactly one result, or front() would be an arbitrary pick.
  if (!addresses || addresses->size() != 1) throw std::runtime_error("resolve 127.0.0.1");
  return addresses->front();
}

TEST(Tcp, ResolvesLiteralsInOrderAndRefusesUnusableHosts) {
  auto v4 = net::tcp::resolve("127.0.0.1", 993);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(v4->front().text(), "127.0.0.1:993");

  auto v6 = net::tcp::resolve("[::1]", 993);
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(v6->front().text(), "[::1]:993");

  // The explicit length of 10 keeps the embedded NUL. Cut off there, the name would become "local"
  // and might be looked up.
  for (std::string host : {std::string(), std::string("[]"), std::string("local\0host", 10)}) {
    auto r = net::tcp::resolve(host, 993);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error(), "Der Server wurde nicht gefunden.");
  }
}

TEST(Tcp, ConnectsTheFirstAddressThatAccepts) {
  Listener open;
  // A port that was free a moment ago and now refuses.
  std::uint16_t closed_port;
  {
    // The inner scope closes the socket, which frees the port before it is used below.
    Listener gone;
    closed_port = gone.port;
  }
  auto refused = net::tcp::connect(loopback(closed_port), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Der Server ist nicht erreichbar.");

  // The first address refuses, so success shows that the second was tried. The peer's port then
  // proves which one was connected.
  auto socket = net::tcp::connect_first({loopback(closed_port), loopback(open.port)}, 5s);
  ASSERT_TRUE(socket) << socket.error();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(getpeername(socket->get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), open.port);
  EXPECT_TRUE(net::tcp::set_timeouts(socket->get(), 30s, 30s));

  // With no addresses there is no system error to report, so the general message is expected.
  auto none = net::tcp::connect_first({}, 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Der Server ist nicht erreichbar.");

  auto by_name = net::tcp::connect("127.0.0.1", open.port, 5s);
  EXPECT_TRUE(by_name) << by_name.error();
}

TEST(Tcp, SocketOwnsItsDescriptor) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  {
    net::tcp::Socket a(fd);
    net::tcp::Socket b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fd);
  }
  // fcntl fails on a closed descriptor. Had the move left a copy in a, two owners would have
  // closed the same number.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed exactly once, by b
}

}  // namespace
