/*
 * Builds one process-wide client context over a private trust store and runs verified client
 * connections on it. The path is connect, server_name, new_client, handshake, and then a
 * Connection whose reads and writes wait with poll. The store, the context and the text of the
 * extra roots are created on first use and shared by the connections, so an added root counts for
 * later handshakes without a new context. OpenSSL's error queue belongs to the thread and is
 * cleared before the I/O calls, because SSL_get_error looks at it too.
 */
#include "net/tls.hpp"

#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
#include "net/tap.hpp"
#define QV_TAP(statement) statement
#else
// Without the seams the argument vanishes unevaluated, so a tapped statement must not do work the
// program depends on.
#define QV_TAP(statement)
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/lock.hpp"

// Defined by roots_blob.S: the PEM bundle followed by one NUL; the end symbol is after the NUL.
extern "C" const char qv_roots_pem[];
extern "C" const char qv_roots_pem_end[];

namespace net::tls {

namespace {

constexpr const char* kUnreadable = "Das Zertifikat konnte nicht gelesen werden.";
constexpr const char* kInvalidName = "Ungültiger Servername.";
constexpr const char* kCannotCreate = "Die TLS-Verbindung konnte nicht erstellt werden.";
constexpr const char* kHandshake = "Die sichere Verbindung zum Server konnte nicht hergestellt werden.";
constexpr const char* kUntrusted = "Das Zertifikat des Servers ist nicht vertrauenswürdig.";
constexpr const char* kNameMismatch = "Das Zertifikat des Servers passt nicht zum Servernamen.";
constexpr const char* kTimeout = "Der Server hat nicht rechtzeitig geantwortet.";
constexpr const char* kBroken = "Die Verbindung zum Server wurde unterbrochen.";

using Clock = std::chrono::steady_clock;

// X509_free drops one reference; a certificate that a store has taken its own reference to
// outlives this pointer.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Never ask for a pass phrase: trust anchors are not encrypted.
int no_password(char*, int, int, void*) { return 0; }

// Every certificate of a PEM text; absent when any block is unreadable or none is there.
std::optional<std::vector<X509Ptr>> read_certificates(std::string_view pem) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "use strlen", so larger texts
  // must not reach the cast.
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // The BIO reads the caller's bytes in place; pem has to stay alive for the whole loop.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  std::vector<X509Ptr> certs;
  for (;;) {
    // Cleared before each block so that the error peeked at below can only come from this read.
    ERR_clear_error();
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr);
    if (x == nullptr) {
      unsigned long e = ERR_peek_last_error();
      // Running out of BEGIN lines is the normal end of the text. Any other error drops the
      // certificates already read, so a caller gets the whole text or nothing.
      bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!at_end) return std::nullopt;
      break;
    }
    certs.emplace_back(x);
  }
  if (certs.empty()) return std::nullopt;
  return certs;
}

std::optional<std::string> to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0) return std::nullopt;
  // The bytes belong to the BIO, which is freed on return, hence the copy.
  return std::string(data, static_cast<std::size_t>(size));
}

// A null store means the allocation failed. The counter covers built-in roots only and does not
// move when extra ones are added.
struct Trust {
  X509_STORE* store = nullptr;
  std::size_t builtin = 0;
};

// An unreadable bundle still gives a valid store, just an empty one with a count of 0; chains then
// find no anchor in it.
Trust load_builtin() {
  Trust t;
  t.store = X509_STORE_new();
  if (t.store == nullptr) return t;
  // Never consult the system store: nothing here loads default paths or reads the environment.
  if (auto certs = read_certificates(roots_pem())) {
    for (auto& cert : *certs) {
      // The store takes its own reference, so the vector may free its certificates afterwards.
      if (X509_STORE_add_cert(t.store, cert.get()) == 1) ++t.builtin;
    }
  }
  ERR_clear_error();
  return t;
}

// The local static is initialised once even when several threads arrive together, and the store it
// points to is not freed at exit.
const Trust& trust() {
  static const Trust t = load_builtin();
  return t;
}

// The PEM of the extra roots, in the order they were added.
// Never destroyed: a background step may still open a connection while the process ends.
core::PoisonLock<std::string>& extra_roots() {
  static auto* lock = new core::PoisonLock<std::string>();
  return *lock;
}

// Answers null on any failure, which client_context then keeps for the rest of the process. The
// context shares the store and does not copy it, so roots from add_extra_root reach it later.
SSL_CTX* make_client_context() {
  init();
  X509_STORE* store = trust_store();
  if (store == nullptr) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  // Set explicitly so that a system openssl.cnf cannot loosen the policy.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Level 2 asks for at least 112 bits of security; RSA keys under 2048 bits, for example, are
  // refused.
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Without this flag a client handshake would go on even when the chain does not verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set1_cert_store(ctx, store);
  ERR_clear_error();
  return ctx;
}

// Expects the trailing dot to be gone already: "a." ends in an empty label and is refused, as is
// "a..b". Underscores are accepted although strict host names lack them.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last_label;
  std::size_t start = 0;
  // The "<=" lets a name that ends in a dot reach its empty last label. After a normal last label
  // start is size + 1, which ends the loop.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_';
      if (!ok) return false;
    }
    last_label = label;
    start = dot + 1;
  }
  // "1.2.3" and the like would be taken as an address by the resolver.
  return !std::all_of(last_label.begin(), last_label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers treat the two bad outcomes differently: failed breaks a Connection, while a timeout
// during a read leaves it usable.
enum class Wait { ready, timeout, failed };

Wait wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed in each round from a fixed deadline, so signals that interrupt poll cannot
    // stretch the wait. Less than one millisecond left rounds down to 0 and counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::timeout;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // POLLERR/POLLHUP count as ready: the next SSL call reports what happened.
    if (n > 0) return (p.revents & POLLNVAL) ? Wait::failed : Wait::ready;
    if (n == 0) return Wait::timeout;
    if (errno != EINTR) return Wait::failed;
  }
}

// After an SSL call that wants the socket again: waits for what it wants; any other error
// breaks the stream.
Wait wait_for_retry(int fd, int ssl_error, std::chrono::milliseconds timeout) {
  if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return Wait::failed;
  }
  // The deadline starts anew with every call, so in read_some and write_all the limit applies to
  // each wait and not to the whole transfer.
  return wait_for(fd, ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, Clock::now() + timeout);
}

// Only the two name codes get the mismatch sentence; an expired certificate, for instance, is
// reported as untrusted.
const char* verify_sentence(long result) {
  if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) return kNameMismatch;
  return kUntrusted;
}

// The waits depend on this: on a blocking socket the SSL calls would sleep in the kernel instead
// of answering WANT_READ or WANT_WRITE, and no deadline would apply.
bool set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No clean-up at exit: detached background workers may still be inside a TLS call then.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
    // OpenSSL writes to sockets with write(2): a peer that went away must not kill the process.
    struct sigaction current {};
    // Only the default action is replaced; a handler the program installed before stays in place.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

std::string_view roots_pem() {
  // Two separate symbols: compare addresses, not pointers into one array.
  auto size = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(qv_roots_pem_end) -
                                       reinterpret_cast<std::uintptr_t>(qv_roots_pem));
  // Takes off the one NUL that ends the bundle.
  return {qv_roots_pem, size > 0 ? size - 1 : 0};
}

std::string trusted_pem() {
  std::string out(roots_pem());
  // The BEGIN line of the first extra root must start on a line of its own.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  // If the lock cannot be had, the answer is the built-in roots alone.
  if (auto extra = extra_roots().lock()) out += **extra;
  return out;
}

std::size_t builtin_root_count() { return trust().builtin; }

X509_STORE* trust_store() { return trust().store; }

// Parses and re-encodes every block before touching the store, so unreadable text changes nothing.
// Because the text is written anew from the certificates, comments between the blocks do not reach
// trusted_pem.
core::Status add_extra_root(std::string_view pem) {
  init();
  auto certs = read_certificates(pem);
  if (!certs) return core::fail(kUnreadable);
  std::string text;
  for (auto& cert : *certs) {
    auto one = to_pem(cert.get());
    if (!one) return core::fail(kUnreadable);
    text += *one;
  }
  X509_STORE* store = trust_store();
  if (store == nullptr) return core::fail(kUnreadable);
  // Held until the text is appended, so that two callers cannot interleave their additions.
  auto extra = extra_roots().lock();
  if (!extra) return core::fail(kUnreadable);
  for (auto& cert : *certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
      return core::fail(kUnreadable);
    }
  }
  **extra += text;
  return core::ok();
}

SSL_CTX* client_context() {
  static SSL_CTX* const ctx = make_client_context();
  return ctx;
}

core::Result<ServerName> server_name(std::string_view host) {
  // The checks below work on C strings, which would end at an embedded NUL and judge only the
  // front of the name.
  if (host.empty() || host.find('\0') != std::string_view::npos) return core::fail(kInvalidName);
  unsigned char buffer[sizeof(in6_addr)];
  if (host.front() == '[') {
    // Three characters are the least that leave something between the brackets; "[::1]" gives the
    // name "::1".
    if (host.size() < 3 || host.back() != ']') return core::fail(kInvalidName);
    std::string inner(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), buffer) != 1) return core::fail(kInvalidName);
    return ServerName{std::move(inner), true};
  }
  std::string text(host);
  // Addresses are tried before DNS names because they are matched against other certificate
  // entries. IPv6 is accepted without brackets as well.
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1)
    return ServerName{std::move(text), true};
  // Only one dot is dropped: "mail.example." passes as "mail.example", but "mail.example.." still
  // ends in an empty label and fails.
  if (text.back() == '.') text.pop_back();
  if (!is_dns_name(text)) return core::fail(kInvalidName);
  return ServerName{std::move(text), false};
}

core::Result<SslPtr> new_client(const ServerName& server) {
  SSL_CTX* ctx = client_context();
  if (ctx == nullptr) return core::fail(kCannotCreate);
  SslPtr ssl(SSL_new(ctx));
  bool ok = ssl != nullptr;
  if (ok && server.is_ip) {
    // No SNI is sent on this path, since that extension carries DNS names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), server.name.c_str()) == 1;
  } else if (ok) {
    // Names only count in subjectAltName; the subject CN is never taken for a host name.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // Two separate jobs: the first tells the server which certificate is wanted, the second sets
    // the name that verification compares. Leaving out the second would accept any trusted
    // certificate, whatever its name.
    ok = SSL_set_tlsext_host_name(ssl.get(), server.name.c_str()) == 1 &&
         SSL_set1_host(ssl.get(), server.name.c_str()) == 1;
  }
  ERR_clear_error();
  if (!ok) return core::fail(kCannotCreate);
  return ssl;
}

// Does no checks of its own; handshake calls it only after verification has passed.
Connection::Connection(SslPtr ssl, tcp::Socket socket) : ssl_(std::move(ssl)), socket_(std::move(socket)) {}

// A moved-from Connection holds a null ssl_ and sends nothing. SSL_set_fd leaves closing the
// descriptor to the Socket member.
Connection::~Connection() {
  QV_TAP(if (ssl_) tap::closed(ssl_.get()));
  // One close_notify attempt without waiting; the socket closes either way.
  if (ssl_ && !broken_ && socket_.valid()) {
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

core::Result<std::size_t> Connection::read_some(std::span<char> buffer) {
  // An empty buffer gives the same 0 as the end of the stream, so callers need room for at least
  // one byte to tell them apart.
  if (eof_ || buffer.empty()) return std::size_t{0};
  if (broken_ || !ssl_) return core::fail(kBroken);
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    int rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
    if (rc == 1) {
      QV_TAP(tap::record(ssl_.get(), tap::Kind::imap, false, std::string_view(buffer.data(), got)));
      return got;
    }
    int error = SSL_get_error(ssl_.get(), rc);
    // This is the peer's close_notify. A connection that just drops without it ends as broken, so
    // cut-off data does not look like a regular end.
    if (error == SSL_ERROR_ZERO_RETURN) {
      eof_ = true;
      return std::size_t{0};
    }
    // A read can also want the socket writable, for example to answer a key update.
    switch (wait_for_retry(socket_.get(), error, timeout_)) {
      case Wait::ready:
        continue;
      case Wait::timeout:
        // The stream is not marked broken; the caller may read again.
        return core::fail(kTimeout);
      case Wait::failed:
        broken_ = true;
        return core::fail(kBroken);
    }
  }
}

core::Status Connection::write_all(std::string_view bytes) {
  if (broken_ || !ssl_) return core::fail(kBroken);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ERR_clear_error();
    std::size_t wrote = 0;
    // A retry after WANT_* repeats the same buffer and length, as OpenSSL requires.
    int rc = SSL_write_ex(ssl_.get(), bytes.data() + done, bytes.size() - done, &wrote);
    if (rc == 1) {
      QV_TAP(tap::record(ssl_.get(), tap::Kind::imap, true, bytes.substr(done, wrote)));
      // Moves past what went out. Empty input skips the loop and succeeds without a call to
      // OpenSSL.
      done += wrote;
      continue;
    }
    switch (wait_for_retry(socket_.get(), SSL_get_error(ssl_.get(), rc), timeout_)) {
      case Wait::ready:
        // Leaves only the switch; the while loop then repeats the write.
        break;
      case Wait::timeout:
        // A half-sent record cannot be taken back; nothing more can go over this stream.
        broken_ = true;
        return core::fail(kTimeout);
      case Wait::failed:
        broken_ = true;
        return core::fail(kBroken);
    }
  }
  return core::ok();
}

// Takes over both arguments, so every failing return closes the socket and frees the SSL state.
core::Result<Connection> handshake(tcp::Socket socket, SslPtr ssl, std::chrono::milliseconds timeout) {
  if (!socket.valid() || !ssl) return core::fail(kHandshake);
  if (!set_non_blocking(socket.get()) || SSL_set_fd(ssl.get(), socket.get()) != 1) {
    ERR_clear_error();
    return core::fail(kHandshake);
  }
  // One deadline for all rounds: a peer that sends a little at a time cannot prolong the
  // handshake.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int error = SSL_get_error(ssl.get(), rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      Wait w = wait_for(socket.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (w == Wait::ready) continue;
      return core::fail(w == Wait::timeout ? kTimeout : kHandshake);
    }
    // A rejected chain or name also shows up as a failed SSL_connect; the verification result
    // tells it apart from a protocol or network error.
    long verify = SSL_get_verify_result(ssl.get());
    ERR_clear_error();
    if (verify != X509_V_OK) return core::fail(verify_sentence(verify));
    return core::fail(kHandshake);
  }
  // Both checks, whatever the handshake said: a certificate was shown and it verified.
  if (SSL_get0_peer_certificate(ssl.get()) == nullptr) return core::fail(kUntrusted);
  // The result also reads X509_V_OK when no certificate was sent, so it means something only
  // together with the check above.
  long verify = SSL_get_verify_result(ssl.get());
  if (verify != X509_V_OK) return core::fail(verify_sentence(verify));
  return Connection(std::move(ssl), std::move(socket));
}

// The name is checked before any SSL state is made. On an early return the socket parameter is
// closed.
core::Result<Connection> connect(tcp::Socket socket, std::string_view host, std::chrono::milliseconds timeout) {
  auto name = server_name(host);
  if (!name) return core::fail(name.error());
  auto ssl = new_client(*name);
  if (!ssl) return core::fail(ssl.error());
  return handshake(std::move(socket), std::move(*ssl), timeout);
}

}  // namespace net::tls
