#pragma once
// The process-wide TLS policy: the built-in public roots as the only trust
// anchors (plus test roots added through add_extra_root), TLS 1.2 or newer,
// and a blocking client connection over a connected TCP socket.
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/result.hpp"
#include "net/tcp.hpp"

namespace net::tls {

// OpenSSL start-up and the process-wide settings (SIGPIPE is ignored so that a
// write to a closed peer answers an error instead of ending the process). Idempotent.
void init();

// The embedded root bundle as PEM text (without the trailing NUL).
std::string_view roots_pem();

// The built-in roots followed by every root added through add_extra_root, as PEM
// text; this is what HTTP clients get as their CA blob.
std::string trusted_pem();

// Number of certificates read from the embedded bundle.
std::size_t builtin_root_count();

// The trust store (built-in and extra roots). Owned by this module, lives for the process.
X509_STORE* trust_store();

// Adds trust anchors for the whole process, in addition to the built-in roots.
// A seam for tests (the headless host's --extra-root); the desktop program never calls it.
// The text must hold at least one certificate; anything unreadable adds nothing:
// "Das Zertifikat konnte nicht gelesen werden."
core::Status add_extra_root(std::string_view pem);

// The shared client context: TLS 1.2 minimum, peer verification against trust_store(),
// no compression, no renegotiation. Null only when OpenSSL cannot allocate it.
SSL_CTX* client_context();

// A TLS server name: a DNS name (trailing dot dropped) or an IP literal (brackets dropped).
struct ServerName {
  std::string name;
  bool is_ip = false;
};

// Checks that a host is usable as a server name. Otherwise: "Ungültiger Servername."
// Names must be ASCII (IDNs are converted by the caller beforehand).
core::Result<ServerName> server_name(std::string_view host);

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A client state for one connection to this server: SNI for DNS names, host name or
// IP address check without partial wildcards.
// Failure: "Die TLS-Verbindung konnte nicht erstellt werden."
core::Result<SslPtr> new_client(const ServerName& server);

// An established, verified TLS connection; owns the SSL state and the socket.
class Connection {
 public:
  Connection(SslPtr ssl, tcp::Socket socket);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // Each wait for the peer (readable or writable) is bounded by this; 30 s unless set.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Reads at least one byte into buffer; 0 means the peer closed the TLS stream.
  // Errors: "Der Server hat nicht rechtzeitig geantwortet.",
  //         "Die Verbindung zum Server wurde unterbrochen."
  core::Result<std::size_t> read_some(std::span<char> buffer);

  // Writes every byte. Errors as read_some.
  core::Status write_all(std::string_view bytes);

  SSL* ssl() const { return ssl_.get(); }
  int fd() const { return socket_.get(); }

 private:
  SslPtr ssl_;
  tcp::Socket socket_;
  std::chrono::milliseconds timeout_{30000};
  bool broken_ = false;  // after a fatal error no shutdown is sent
  bool eof_ = false;
};

// Runs the handshake on a connected socket and checks the result, the presence of a
// peer certificate and the verification result. The whole handshake is bounded by timeout.
// Errors: "Die sichere Verbindung zum Server konnte nicht hergestellt werden.",
//         "Das Zertifikat des Servers ist nicht vertrauenswürdig.",
//         "Das Zertifikat des Servers passt nicht zum Servernamen.",
//         "Der Server hat nicht rechtzeitig geantwortet."
core::Result<Connection> handshake(tcp::Socket socket, SslPtr ssl, std::chrono::milliseconds timeout);

// server_name + new_client + handshake.
core::Result<Connection> connect(tcp::Socket socket, std::string_view host,
                                 std::chrono::milliseconds timeout);

}  // namespace net::tls
