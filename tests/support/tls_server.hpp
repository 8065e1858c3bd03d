#pragma once
// A loopback TLS server for client tests: each connection is served on its own thread
// until the server is destroyed. Setup failures throw std::runtime_error.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

struct ssl_ctx_st;  // SSL_CTX
struct ssl_st;      // SSL

namespace qv_test {

class TlsServer {
 public:
  enum class Mode {
    echo,            // TLS handshake, then every byte read is written back until the client closes
    greet_and_close, // TLS handshake, send `greeting`, then close_notify and close
    plain_greeting,  // no TLS: send `greeting` in clear text and wait for the client to close
    silent,          // accept and never send a byte until the client closes
  };

  struct Options {
    std::filesystem::path cert_path;  // PEM; may hold the chain after the leaf
    std::filesystem::path key_path;
    std::string address = "127.0.0.1";  // numeric IPv4 or IPv6 address to listen on
    int min_version = 0;                // TLS1_1_VERSION etc.; 0 leaves the library default
    int max_version = 0;
    Mode mode = Mode::echo;
    std::string greeting = "* OK ready\r\n";
  };

  explicit TlsServer(Options options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }
  // Handshakes the server completed so far.
  int handshakes() const { return handshakes_.load(); }
  // The server name (SNI) of the last ClientHello; empty when it had none.
  std::string last_sni() const;

 private:
  static int note_sni(ssl_st* ssl, int* alert, void* self);
  void run();
  void serve(int fd);
  bool wait_readable(int fd);  // false when the server is stopping

  Options options_;
  ssl_ctx_st* ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  mutable std::mutex sni_mutex_;
  std::string last_sni_;
  std::thread thread_;
};

}  // namespace qv_test
