/*
 * Runs a small server on a port the system picks, with one accepting thread and one more thread
 * per connection. The constructor does all setup that can fail and starts the accepting thread
 * last. That thread hands each socket to serve(), which follows the configured mode. Both wait
 * through wait_readable, which also watches an event descriptor; the destructor signals it, joins
 * the threads and only then releases what they use.
 */
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/tls.hpp"

namespace qv_test {

namespace {

// Resetting to -1 makes a second call on the same descriptor harmless.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

int TlsServer::note_sni(ssl_st* ssl, int*, void* self) {
  auto* server = static_cast<TlsServer*>(self);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // Connection threads run this during their handshakes while a test may call last_sni(), hence
  // the lock.
  std::lock_guard<std::mutex> hold(server->sni_mutex_);
  server->last_sni_ = sni ? sni : "";
  return SSL_TLSEXT_ERR_OK;
}

TlsServer::TlsServer(Options options) : options_(std::move(options)) {
  net::tls::init();
  // The destructor does not run when the constructor throws, so each failure path frees what
  // exists so far; descriptors still at -1 and a null context are skipped.
  auto give_up = [this](const std::string& what) {
    close_fd(listen_fd_);
    close_fd(wake_fd_);
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    ERR_clear_error();
    throw std::runtime_error("TlsServer: " + what);
  };

  if (options_.mode != Mode::plain_greeting && options_.mode != Mode::silent) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) give_up("SSL_CTX_new");
    if (SSL_CTX_use_certificate_chain_file(ctx_, options_.cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, options_.key_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1)
      give_up("certificate or key not usable");
    // Noted while the ClientHello is read, before the client can finish its handshake.
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    SSL_CTX_set_tlsext_servername_callback(ctx_, note_sni);
    if (options_.max_version != 0 && options_.max_version < TLS1_2_VERSION) {
      // Old protocol versions exist only at security level 0.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    }
    if ((options_.min_version != 0 && SSL_CTX_set_min_proto_version(ctx_, options_.min_version) != 1) ||
        (options_.max_version != 0 && SSL_CTX_set_max_proto_version(ctx_, options_.max_version) != 1))
      give_up("protocol versions");
  }

  // Zeroed storage leaves the port at 0 for either address family, so bind picks a free one and
  // getsockname below reads it back.
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, options_.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, options_.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    give_up("not a numeric address: " + options_.address);
  }
  listen_fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) give_up("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listen_fd_, 8) != 0)
    give_up(std::string("bind/listen: ") + std::strerror(errno));
  socklen_t got = sizeof address;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &got) != 0) give_up("getsockname");
  port_ = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) give_up("eventfd");
  // Started last because run() uses both descriptors and the context at once, and a throw with the
  // thread running would end the process.
  thread_ = std::thread([this] { run(); });
}

TlsServer::~TlsServer() {
  // The counter is never read back, so it stays readable and wakes the accepting thread and every
  // connection thread.
  std::uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // Nothing else can stop the thread; the join below would hang, so fail loudly.
    std::terminate();
  }
  if (thread_.joinable()) thread_.join();
  close_fd(listen_fd_);
  close_fd(wake_fd_);
  SSL_CTX_free(ctx_);
}

std::string TlsServer::last_sni() const {
  std::lock_guard<std::mutex> hold(sni_mutex_);
  return last_sni_;
}

bool TlsServer::wait_readable(int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A stop wins over pending data on fd.
    if (n < 0 || p[1].revents) return false;
    // Hangups and errors count as readable too, so the caller's next read finds out about the
    // close.
    if (p[0].revents) return true;
  }
}

void TlsServer::run() {
  // One thread per connection, so a client may hold several at once.
  std::vector<std::thread> connections;
  while (wait_readable(listen_fd_)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stalls must not keep the server thread forever.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    connections.emplace_back([this, fd] {
      serve(fd);
      close(fd);
      ERR_clear_error();
    });
  }
  // Finished threads also stay in the vector until here; the join keeps them from outliving the
  // server.
  for (auto& t : connections) t.join();
}

void TlsServer::serve(int fd) {
  char buffer[16384];
  // These modes have no context, so they must return before SSL_new.
  if (options_.mode == Mode::plain_greeting || options_.mode == Mode::silent) {
    if (options_.mode == Mode::plain_greeting)
      send(fd, options_.greeting.data(), options_.greeting.size(), MSG_NOSIGNAL);
    while (wait_readable(fd)) {
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    return;
  }

  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return;
  SSL_set_fd(ssl, fd);
  // The handshake blocks on the socket and not in wait_readable, so a stop has to wait for it to
  // finish or for a socket timeout.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  handshakes_.fetch_add(1);
  if (options_.mode == Mode::greet_and_close) {
    std::size_t written = 0;
    SSL_write_ex(ssl, options_.greeting.data(), options_.greeting.size(), &written);
  } else {
    for (;;) {
      // Bytes that OpenSSL has already decrypted no longer show up in poll, so they are read
      // first; waiting could hang on data that has already arrived.
      if (SSL_pending(ssl) == 0 && !wait_readable(fd)) break;
      std::size_t got = 0;
      if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) break;
      std::size_t written = 0;
      if (SSL_write_ex(ssl, buffer, got, &written) != 1) break;
    }
  }
  // Sends close_notify without waiting for the client's. SSL_free leaves the descriptor open, and
  // the connection's lambda in run() closes it.
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace qv_test
