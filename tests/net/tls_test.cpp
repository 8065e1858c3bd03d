/*
 * Tests the TLS client against local servers: which roots it trusts, how it matches host names,
 * which protocol versions it accepts and how a connection behaves once it is open. Pki creates a
 * CA and its certificates, serving turns one into server options, and connect_to opens the TCP
 * socket and runs the handshake under a chosen name. Roots added with add_extra_root stay in a
 * trust store shared by the connections, so a test expecting refusal must connect before its CA is
 * added. Two tests first connect with an OpenSSL context of their own, which shows that a refusal
 * comes from the client and not from a faulty server.
 */
#include "net/tls.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using qv_test::IssuedCert;
using qv_test::TestCa;
using qv_test::TlsServer;

constexpr auto kWait = 10s;
// The messages are compared as whole strings, so that a test tells the causes apart: an untrusted
// chain, a wrong name, a failed handshake and a time-out each have their own.
const std::string kUntrusted = "Das Zertifikat des Servers ist nicht vertrauenswürdig.";
const std::string kNameMismatch = "Das Zertifikat des Servers passt nicht zum Servernamen.";
const std::string kHandshake = "Die sichere Verbindung zum Server konnte nicht hergestellt werden.";
const std::string kTimeout = "Der Server hat nicht rechtzeitig geantwortet.";
const std::string kUnreadable = "Das Zertifikat konnte nicht gelesen werden.";

// Each test mints its own CA, so a CA another test trusted never makes this one trusted.
struct Pki {
  qv_test::TempDir dir;
  // Declared after dir because its files are written there. Destruction runs in reverse, so the
  // directory outlasts the CA object.
  TestCa ca = TestCa::create(dir / "ca");
};

// Sets just the certificate, key and mode. Tests that need a greeting, an address or a version
// range change the returned options before they start the server.
TlsServer::Options serving(const IssuedCert& cert, TlsServer::Mode mode = TlsServer::Mode::echo) {
  TlsServer::Options o;
  o.cert_path = cert.cert_path;
  o.key_path = cert.key_path;
  o.mode = mode;
  return o;
}

core::Result<net::tls::Connection> connect_to(const TlsServer& server, std::string_view name,
                                              std::chrono::milliseconds timeout = kWait) {
  auto socket = net::tcp::connect(server.address(), server.port(), kWait);
  // The prefix keeps a failed TCP connection from matching one of the expected TLS messages.
  if (!socket) return core::fail("TCP: " + socket.error());
  // The caller's timeout applies to the TLS part alone; the TCP connect above uses kWait.
  return net::tls::connect(std::move(*socket), name, timeout);
}

// Gives a text on success as well, so an unexpected connection shows up as a readable mismatch.
std::string error_of(const core::Result<net::tls::Connection>& r) { return r ? std::string("(verbunden)") : r.error(); }

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A handshake with a client context of the test's own making, to show what the server
// offers. Answers the negotiated version, or nothing when the handshake or check failed.
std::optional<int> raw_handshake(SSL_CTX* ctx, const TlsServer& server, const char* host) {
  auto socket = net::tcp::connect(server.address(), server.port(), kWait);
  if (!socket) return std::nullopt;
  int flags = fcntl(socket->get(), F_GETFL);
  // Back to blocking mode, so that one SSL_connect call carries the handshake to its end. On a
  // non-blocking socket it could return early, asking to be called again.
  fcntl(socket->get(), F_SETFL, flags & ~O_NONBLOCK);
  net::tls::SslPtr ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), socket->get());
  // Sets the name the certificate is checked against. The next call sets the name sent to the
  // server, and neither implies the other.
  SSL_set1_host(ssl.get(), host);
  SSL_set_tlsext_host_name(ssl.get(), host);
  // The verify result is checked too, because a context that does not enforce verification
  // completes the handshake even with a bad certificate.
  bool ok = SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK;
  // OpenSSL keeps errors in a queue per thread. Leftovers from a failed attempt could be mistaken
  // for errors of the next call.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  int version = SSL_version(ssl.get());
  SSL_shutdown(ssl.get());
  return version;
}

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    // A variable that was unset before is removed again and not left empty, since the two can mean
    // different things to a reader.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the object. The uses here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by one character per hit, so overlapping matches count: "aa" occurs three times in
  // "aaaa". The certificate header cannot overlap itself, so its count is exact.
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TlsRoots, EmbeddedBundleLoadsEveryCertificate) {
  std::string_view pem = net::tls::roots_pem();
  std::size_t in_bundle = count(pem, "-----BEGIN CERTIFICATE-----");
  // Guards the comparison below, which an empty bundle would pass with 0 on both sides.
  EXPECT_GT(in_bundle, 100u);
  EXPECT_EQ(net::tls::builtin_root_count(), in_bundle);
  // The view ends before the NUL the build appends, not on it or after it.
  EXPECT_EQ(pem.data()[pem.size()], '\0');
  EXPECT_NE(pem.back(), '\0');
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));

  ASSERT_NE(net::tls::client_context(), nullptr);
  // Compares pointers: the context uses the shared store itself, not a copy. That is how a root
  // added later reaches connections made afterwards.
  EXPECT_EQ(SSL_CTX_get_cert_store(net::tls::client_context()), net::tls::trust_store());
  EXPECT_TRUE(net::tls::trusted_pem().starts_with(pem));
}

TEST(TlsRoots, UnreadableExtraRootIsRefusedAndAddsNothing) {
  Pki pki;
  IssuedCert cert = pki.ca.issue("localhost", {"localhost"}, {});
  const std::string& ca = pki.ca.cert_pem();
  std::string corrupt = ca;
  // Swaps one character for a different one, so the text changes even if it was an A already.
  corrupt[corrupt.size() / 2] = corrupt[corrupt.size() / 2] == 'A' ? 'B' : 'A';
  // An exclamation mark is not in the base64 alphabet, so the body cannot be decoded at all.
  corrupt[corrupt.size() / 2 + 1] = '!';

  struct Case {
    const char* what;
    std::string pem;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no PEM at all", "kein Zertifikat\n"},
      {"a private key", cert.key_pem},
      {"cut off", ca.substr(0, ca.size() / 2)},
      {"damaged body", corrupt},
      {"a good certificate, then a cut-off one", ca + ca.substr(0, ca.size() / 2)},
  };
  // Taken before the loop and compared after it: six refusals must leave the text of the trusted
  // roots exactly as it was.
  const std::string before = net::tls::trusted_pem();
  for (const auto& c : cases) {
    // Input is accepted as a whole or not at all. The last case starts with a complete certificate
    // and must still fail because of the broken second one.
    auto status = net::tls::add_extra_root(c.pem);
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error(), kUnreadable) << c.what;
  }
  EXPECT_EQ(net::tls::trusted_pem(), before);

  // Not even the good certificate of the last case may have become a trust anchor.
  TlsServer server(serving(cert));
  // Checks the store itself, while the comparison above covers just the PEM text. The server's
  // certificate comes from the CA used in the cases.
  EXPECT_EQ(error_of(connect_to(server, "localhost")), kUntrusted);
}

TEST(TlsTrust, TestCaIsRefusedUntilAddedAndSystemPathsAreIgnored) {
  Pki pki;
  IssuedCert cert = pki.ca.issue("localhost", {"localhost"}, {"127.0.0.1"});
  TlsServer server(serving(cert));

  {
    // Point both of OpenSSL's environment overrides at the test CA.
    auto hashed = pki.dir / "hashed";
    std::filesystem::create_directories(hashed);
    X509* x = nullptr;
    {
      // The length -1 makes OpenSSL read up to the terminating NUL. The BIO does not copy the
      // text, so the string has to live until the certificate has been read.
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pki.ca.cert_pem().data(), -1), BIO_free);
      x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    }
    ASSERT_NE(x, nullptr);
    char name[32];
    // OpenSSL finds certificates in a directory by file name: eight hex digits of the subject
    // hash, then a running number. A hash of 0x1a2b3c becomes 001a2b3c.0, and without the padding
    // the file would not be found.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
    X509_free(x);
    qv_test::write_file(hashed / name, pki.ca.cert_pem());
    // Both variables hold until the end of this block and are then restored, so the later part of
    // the test runs in the normal environment.
    EnvVar file("SSL_CERT_FILE", pki.ca.cert_path().string());
    EnvVar dir("SSL_CERT_DIR", hashed.string());

    // Control: a context that does read the default paths now trusts the CA.
    for (bool use_file : {true, false}) {
      CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      // The first pass loads the CA file directly and shows that server and certificate are good.
      // The second goes through the default paths, which follow the two variables.
      if (use_file) SSL_CTX_load_verify_file(ctx.get(), pki.ca.cert_path().c_str());
      else SSL_CTX_set_default_verify_paths(ctx.get());
      EXPECT_TRUE(raw_handshake(ctx.get(), server, "localhost")) << use_file;
    }

    EXPECT_EQ(error_of(connect_to(server, "localhost")), kUntrusted);
    EXPECT_EQ(error_of(connect_to(server, "127.0.0.1")), kUntrusted);
  }

  // From here on the same running server is accepted; nothing but the trust store has changed.
  ASSERT_TRUE(net::tls::add_extra_root(pki.ca.cert_pem()));
  EXPECT_NE(net::tls::trusted_pem().find(pki.ca.cert_pem()), std::string::npos);
  EXPECT_TRUE(net::tls::trusted_pem().starts_with(net::tls::roots_pem()));

  auto connection = connect_to(server, "localhost");
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_GE(SSL_version(connection->ssl()), TLS1_2_VERSION);
  ASSERT_TRUE(connection->write_all("a1 NOOP\r\n"));
  std::string echoed;
  char buffer[64];
  // The echo of nine bytes may arrive in several pieces, so reading goes on until they are
  // complete.
  while (echoed.size() < 9) {
    auto n = connection->read_some(buffer);
    ASSERT_TRUE(n) << n.error();
    // Zero means that the server closed the connection. Without this check the loop would spin
    // forever.
    ASSERT_GT(*n, 0u);
    echoed.append(buffer, *n);
  }
  EXPECT_EQ(echoed, "a1 NOOP\r\n");

  // Adding the same root again changes nothing that matters.
  EXPECT_TRUE(net::tls::add_extra_root(pki.ca.cert_pem()));
  EXPECT_TRUE(connect_to(server, "localhost"));
}

TEST(TlsHostCheck, CertificateMustNameTheServer) {
  Pki pki;
  ASSERT_TRUE(net::tls::add_extra_root(pki.ca.cert_pem()));
  // Holds an exact name, a wildcard for a full label, a wildcard for part of a label and an IP
  // address, so that one server can answer most of the rows below.
  IssuedCert multi =
      pki.ca.issue("multi", {"localhost", "*.wild.test", "w*.partial.test"}, {"127.0.0.1"});
  IssuedCert dns_only = pki.ca.issue("dns-only", {"localhost"}, {});
  IssuedCert cn_only = pki.ca.issue("localhost", {}, {});  // CN=localhost, no subjectAltName
  TlsServer multi_server(serving(multi));
  TlsServer dns_server(serving(dns_only));
  TlsServer cn_server(serving(cn_only));

  struct Case {
    const TlsServer* server;
    const char* name;
    std::string expected;  // empty: accepted
  };
  const Case cases[] = {
      {&multi_server, "localhost", ""},
      {&multi_server, "LOCALHOST", ""},
      {&multi_server, "localhost.", ""},
      {&multi_server, "other.test", kNameMismatch},
      {&multi_server, "a.wild.test", ""},
      {&multi_server, "a.b.wild.test", kNameMismatch},
      {&multi_server, "wild.test", kNameMismatch},
      {&multi_server, "www.partial.test", kNameMismatch},
      {&multi_server, "127.0.0.1", ""},
      {&multi_server, "127.0.0.2", kNameMismatch},
      {&multi_server, "[::1]", kNameMismatch},
      {&dns_server, "localhost", ""},
      {&dns_server, "127.0.0.1", kNameMismatch},
      {&cn_server, "localhost", kNameMismatch},
  };
  for (const auto& c : cases) {
    // The CA was added before, so a refusal in this loop is about the name and not about trust.
    auto connection = connect_to(*c.server, c.name);
    if (c.expected.empty()) {
      ASSERT_TRUE(connection) << c.name << ": " << error_of(connection);
      // SNI carries DNS names only, without the trailing dot.
      std::string sni = net::tls::server_name(c.name)->is_ip ? "" : c.name;
      if (sni.ends_with('.')) sni.pop_back();
      EXPECT_EQ(c.server->last_sni(), sni) << c.name;
    } else {
      EXPECT_EQ(error_of(connection), c.expected) << c.name;
    }
  }
}

// Whether a plain socket can listen on ::1 and be reached there.
bool ipv6_loopback() {
  // Uses plain system calls and none of the code under test, so an error in that code cannot turn
  // into a skipped test.
  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  bool reachable = false;
  // The port is 0 at bind, and getsockname writes the chosen one back into address, which the
  // client then connects to.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Needs no accept, since the listen queue of one takes the connection. A failed socket call
    // leaves client negative and skips the connect.
    reachable = client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (client >= 0) ::close(client);
  }
  ::close(listener);
  return reachable;
}

TEST(TlsHostCheck, Ipv6Literal) {
  // Only a machine without an IPv6 loopback skips; any other failure of the server fails.
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  Pki pki;
  ASSERT_TRUE(net::tls::add_extra_root(pki.ca.cert_pem()));
  IssuedCert cert = pki.ca.issue("v6", {"localhost"}, {"::1"});
  auto options = serving(cert);
  options.address = "::1";
  TlsServer server(options);
  // The certificate lists ::1. With brackets, without them or written as 0:0::1, the host is the
  // same address, so the comparison is by value and not by text.
  EXPECT_TRUE(connect_to(server, "[::1]"));
  EXPECT_TRUE(connect_to(server, "::1"));
  EXPECT_TRUE(connect_to(server, "[0:0::1]"));
  // Still dials ::1, because connect_to takes the address from the server. Just the name to be
  // verified differs.
  EXPECT_EQ(error_of(connect_to(server, "[::2]")), kNameMismatch);
  EXPECT_EQ(error_of(connect_to(server, "127.0.0.1")), kNameMismatch);
}

// A DNS name of four labels with these lengths.
std::string labels(std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  // The three dots count towards the length: 63 + 63 + 63 + 61 + 3 = 253. With 62 in the last
  // label it is 254, one more than allowed.
  return std::string(a, 'a') + "." + std::string(b, 'b') + "." + std::string(c, 'c') + "." + std::string(d, 'd');
}

TEST(TlsServerName, DnsNamesAndLiterals) {
  struct Case {
    std::string host;
    bool valid;
    std::string name;
    bool is_ip;
  };
  // A trailing dot is dropped and the case is kept. Brackets are valid around IPv6 addresses only
  // and are removed from the name. Purely numeric hosts that are not full IPv4 addresses, such as
  // 127.1 or 1.2.3.4.5, are refused and not passed on as DNS names. A label may have 63 characters
  // but not 64.
  const Case cases[] = {
      {"imap.example.com", true, "imap.example.com", false},
      {"IMAP.Example.COM", true, "IMAP.Example.COM", false},
      {"mail.example.com.", true, "mail.example.com", false},
      {"my_host.example", true, "my_host.example", false},
      {"localhost", true, "localhost", false},
      {"127.0.0.1", true, "127.0.0.1", true},
      {"[::1]", true, "::1", true},
      {"::1", true, "::1", true},
      {"[2001:db8::7]", true, "2001:db8::7", true},
      {"", false, "", false},
      {".", false, "", false},
      {"[::1", false, "", false},
      {"[]", false, "", false},
      {"[127.0.0.1]", false, "", false},
      {"[fe80::1%eth0]", false, "", false},
      {"a..b", false, "", false},
      {".example.com", false, "", false},
      {"-bad.example.com", false, "", false},
      {"bad-.example.com", false, "", false},
      {"exa mple.com", false, "", false},
      {"example.com:993", false, "", false},
      {"bücher.example", false, "", false},
      {std::string("ex\0ample.com", 12), false, "", false},
      {"127.1", false, "", false},
      {"1.2.3.4.5", false, "", false},
      {std::string(63, 'a') + ".example", true, std::string(63, 'a') + ".example", false},
      {std::string(64, 'a') + ".example", false, "", false},
      {labels(63, 63, 63, 61), true, labels(63, 63, 63, 61), false},  // 253 characters
      {labels(63, 63, 63, 62), false, "", false},
  };
  for (const auto& c : cases) {
    auto name = net::tls::server_name(c.host);
    // Fatal, because the branches below read either the value or the error, depending on c.valid.
    ASSERT_EQ(name.has_value(), c.valid) << c.host;
    if (c.valid) {
      EXPECT_EQ(name->name, c.name) << c.host;
      EXPECT_EQ(name->is_ip, c.is_ip) << c.host;
    } else {
      EXPECT_EQ(name.error(), "Ungültiger Servername.") << c.host;
    }
  }
}

TEST(TlsProtocol, OnlyTls12AndNewerAreAccepted) {
  Pki pki;
  ASSERT_TRUE(net::tls::add_extra_root(pki.ca.cert_pem()));
  IssuedCert cert = pki.ca.issue("localhost", {"localhost"}, {});

  struct Case {
    int version;
    bool accepted;
  };
  for (const Case& c : {Case{TLS1_1_VERSION, false}, Case{TLS1_2_VERSION, true}, Case{TLS1_3_VERSION, true}}) {
    auto options = serving(cert);
    // Minimum and maximum are equal, so the server offers one version and the client cannot settle
    // on another.
    options.min_version = c.version;
    options.max_version = c.version;
    TlsServer server(options);

    // Control: a client that allows this version really gets it from the server.
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    // OpenSSL's default security level can rule out TLS 1.1. Level 0, here and in the cipher list,
    // lets the control reach the old version.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_1_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_file(ctx.get(), pki.ca.cert_path().c_str());
    // Shows that the server really speaks this version. Without it, a refused TLS 1.1 connection
    // could just mean that the server failed to start with it.
    EXPECT_EQ(raw_handshake(ctx.get(), server, "localhost"), std::optional<int>(c.version)) << c.version;

    auto connection = connect_to(server, "localhost");
    if (c.accepted) {
      ASSERT_TRUE(connection) << c.version << ": " << connection.error();
      EXPECT_EQ(SSL_version(connection->ssl()), c.version);
    } else {
      // The certificate is trusted and names localhost, so the version is the reason for the
      // refusal. It is reported as a handshake failure, not as a certificate error.
      EXPECT_EQ(error_of(connection), kHandshake) << c.version;
    }
  }
}

TEST(TlsHandshake, ServersThatDoNotSpeakTlsFail) {
  Pki pki;
  ASSERT_TRUE(net::tls::add_extra_root(pki.ca.cert_pem()));
  IssuedCert cert = pki.ca.issue("localhost", {"localhost"}, {});

  auto plain = serving(cert, TlsServer::Mode::plain_greeting);
  // A plain-text greeting where the client expects a TLS record, as on a port meant for
  // unencrypted or upgraded connections.
  plain.greeting = "* OK IMAP4rev1 ready\r\n";
  TlsServer plain_server(plain);
  EXPECT_EQ(error_of(connect_to(plain_server, "localhost")), kHandshake);

  TlsServer silent_server(serving(cert, TlsServer::Mode::silent));
  // The silent server sends nothing, so the wait has to end by itself. The short limit keeps the
  // test quick, and the message must be the time-out, not the general failure.
  EXPECT_EQ(error_of(connect_to(silent_server, "localhost", 300ms)), kTimeout);

  // A socket that is not connected, and no socket at all.
  auto ssl = net::tls::new_client(*net::tls::server_name("localhost"));
  ASSERT_TRUE(ssl);
  // An empty Socket has no descriptor to work on and has to come back as an ordinary error. The
  // SSL object is moved into the call, so the second attempt needs a new one.
  EXPECT_EQ(error_of(net::tls::handshake(net::tcp::Socket(), std::move(*ssl), kWait)), kHandshake);
  net::tcp::Socket unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ssl = net::tls::new_client(*net::tls::server_name("localhost"));
  ASSERT_TRUE(ssl);
  EXPECT_EQ(error_of(net::tls::handshake(std::move(unconnected), std::move(*ssl), kWait)), kHandshake);
}

TEST(TlsConnection, ReadWriteTimeoutAndEnd) {
  Pki pki;
  ASSERT_TRUE(net::tls::add_extra_root(pki.ca.cert_pem()));
  IssuedCert cert = pki.ca.issue("localhost", {"localhost"}, {});

  TlsServer echo(serving(cert));
  auto connection = connect_to(echo, "localhost");
  ASSERT_TRUE(connection) << connection.error();

  // Nothing to read: the wait ends with the time-out and the connection stays usable.
  connection->set_timeout(200ms);
  char small[16];
  // The echo server has received nothing and so has nothing to send back. The time-out is an error
  // and must not look like 0, which stands for the end of the connection.
  auto nothing = connection->read_some(small);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), kTimeout);
  // Back to the long wait, or the large transfers below could fail on a slow machine.
  connection->set_timeout(kWait);

  // Chunks larger than one TLS record, each read back in full.
  std::string chunk;
  // A TLS record carries at most 16384 bytes, so 70000 bytes need at least five. write_all has to
  // send them all before it reports success.
  for (int i = 0; i < 70000; ++i) chunk.push_back(static_cast<char>('a' + i % 26));
  // Smaller than a full record, so the rest of a decrypted record must be kept for the next read.
  // One round takes at least nine reads.
  std::vector<char> buffer(8192);
  for (int round = 0; round < 4; ++round) {
    // Makes each round's data different, so bytes left over from an earlier round would be
    // noticed.
    chunk[0] = static_cast<char>('0' + round);
    ASSERT_TRUE(connection->write_all(chunk));
    std::string back;
    while (back.size() < chunk.size()) {
      auto n = connection->read_some(buffer);
      ASSERT_TRUE(n) << n.error();
      ASSERT_GT(*n, 0u);
      back.append(buffer.data(), *n);
    }
    EXPECT_EQ(back, chunk);
  }
  // An empty write succeeds and does not upset the connection.
  EXPECT_TRUE(connection->write_all(""));

  // A server that says its piece and closes properly: the text, then the end, every time after.
  auto options = serving(cert, TlsServer::Mode::greet_and_close);
  options.greeting = "* BYE\r\n";
  TlsServer closer(options);
  auto closing = connect_to(closer, "localhost");
  ASSERT_TRUE(closing) << closing.error();
  std::string got;
  for (;;) {
    auto n = closing->read_some(buffer);
    ASSERT_TRUE(n) << n.error();
    // A proper close arrives as success with 0 bytes, not as an error. It is the normal way out of
    // this loop; a failed read ends the test.
    if (*n == 0) break;
    got.append(buffer.data(), *n);
  }
  EXPECT_EQ(got, "* BYE\r\n");
  // Reading past the end is allowed and gives 0 again, so a caller need not remember that it has
  // seen the end.
  auto again = closing->read_some(buffer);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

}  // namespace
