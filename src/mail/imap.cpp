/*
 * Turns an account's settings into a logged-in IMAP session, passing through validation, name
 * lookup, TCP connect, TLS handshake, greeting and login in that order. Each step needs the result
 * of the one before, and the first failure ends the attempt. Only the validation error reaches the
 * caller unchanged; later failures are replaced by one of the fixed texts below, so the underlying
 * cause is lost here. An account with OAuth data goes through the XOAUTH2 exchange, which can also
 * be run on its own against an existing session.
 */
#include "mail/imap.hpp"

#include <memory>
#include <utility>

#include <sodium.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "net/host_override.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"

namespace mail {

namespace {

constexpr const char* kNotFound = "Der IMAP-Server wurde nicht gefunden.";
constexpr const char* kUnreachable = "Der IMAP-Server ist nicht erreichbar.";
constexpr const char* kSocket = "Verbindungsfehler.";
constexpr const char* kServerName = "Ungültiger Servername.";
constexpr const char* kTlsState = "TLS-Verbindung konnte nicht erstellt werden.";
constexpr const char* kInsecure =
    "Der IMAP-Server konnte nicht sicher verbunden werden. Bitte prüfe Server, Port und Zertifikat.";
constexpr const char* kLoginFailed =
    "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein App-Passwort benötigt.";
constexpr const char* kXoauthFailed =
    "Microsoft-IMAP-Anmeldung fehlgeschlagen. Bitte Anmeldung und IMAP-Freigabe prüfen.";

// The base64 line of the XOAUTH2 payload, built and kept in zeroed storage.
core::Result<core::SecureBuffer> xoauth2_line(std::string_view user, std::string_view token) {
  core::SecureBuffer payload;
  // The fixed parts take 20 bytes (5 + 1 + 12 + 2), so 32 spare bytes let every append fit in the
  // reserved capacity.
  payload.reserve(user.size() + token.size() + 32);
  payload.append("user=");
  payload.append(user);
  payload.push_back('\x01');
  payload.append("auth=Bearer ");
  payload.append(token);
  payload.append("\x01\x01");
  core::SecureBuffer line;
  // The encoded length counts the terminating NUL: a 30-byte payload gives 41, and the final
  // resize leaves the 40 base64 characters.
  std::size_t size = sodium_base64_encoded_len(payload.size(), sodium_base64_VARIANT_ORIGINAL);
  line.resize(size);
  sodium_bin2base64(line.data(), size, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  line.resize(size - 1);  // the terminating NUL
  return line;
}

// The challenge must be base64 (empty counts); its content never changes the answer.
bool is_base64_challenge(std::string_view challenge) {
  return challenge.empty() || core::crypto::base64_decode(challenge).has_value();
}

}  // namespace

core::Status authenticate_xoauth2(ImapSession& session, std::string_view user, const core::Secret& access_token) {
  // 0x01 separates the payload's fields: neither part may carry one (nor any other control).
  if (user.empty() || core::has_control_character(user) || access_token.empty() ||
      core::has_control_character(access_token.view()))
    return core::fail(kXoauthFailed);
  core::crypto::init();
  auto line = xoauth2_line(user, access_token.view());
  if (!line) return core::fail(kXoauthFailed);
  // The callback borrows `line` by reference, so it must not be called after this function
  // returns. A challenge that is not base64 makes it fail instead of sending the token.
  auto done = session.authenticate("XOAUTH2", [&](std::string_view challenge) -> core::Result<core::SecureBuffer> {
    if (!is_base64_challenge(challenge)) return core::fail(kXoauthFailed);
    return *line;
  });
  if (!done) return core::fail(kXoauthFailed);
  return core::ok();
}

core::Result<ImapSession> connect_imap(const AccountConfig& account) { return connect_imap(account, ImapTimeouts{}); }

core::Result<ImapSession> connect_imap(const AccountConfig& account, const ImapTimeouts& timeouts) {
  if (auto valid = account.validate(); !valid) return core::fail(valid.error());

  // The endpoint dialled may differ from the configured one, but the TLS server name below is
  // still taken from account.imap_host.
  net::Endpoint target = net::connect_target(account.imap_host, account.imap_port);
  auto addresses = net::tcp::resolve(target.host, target.port);
  if (!addresses) return core::fail(kNotFound);
  auto socket = net::tcp::connect_first(*addresses, timeouts.connect);
  if (!socket) return core::fail(kUnreachable);
  // Set before the handshake, so that the TLS negotiation already runs on a socket with time
  // limits.
  if (!net::tcp::set_timeouts(socket->get(), timeouts.read, timeouts.write)) return core::fail(kSocket);

  // Checked ahead of the name, so a missing TLS context is not reported as an invalid server name.
  if (net::tls::client_context() == nullptr) return core::fail(kTlsState);
  auto name = net::tls::server_name(account.imap_host);
  if (!name) return core::fail(kServerName);
  auto ssl = net::tls::new_client(*name);
  if (!ssl) return core::fail(kTlsState);

  // Implicit TLS only: a plain-text server, a wrong port or an untrusted certificate ends
  // here, before any credential is written.
  auto connection = net::tls::handshake(std::move(*socket), std::move(*ssl), timeouts.read);
  if (!connection) return core::fail(kInsecure);
  ImapSession session(std::make_unique<net::imap::TlsStream>(std::move(*connection), timeouts.read, timeouts.write));
  // An IMAP server speaks first, so its greeting has to be consumed before a login command is
  // sent.
  if (!session.read_greeting()) return core::fail(kInsecure);

  // The presence of OAuth data alone decides the method; a refused token does not fall back to the
  // password.
  if (account.oauth) {
    if (!authenticate_xoauth2(session, account.username, account.oauth->access_token))
      return core::fail(kXoauthFailed);
  } else {
    if (!session.login(account.username, account.password.view())) return core::fail(kLoginFailed);
  }
  return session;
}

}  // namespace mail
