#pragma once
// Opening the signed-in IMAP session of one mail request: account check, name
// resolution, TCP with a time-out per address, implicit TLS from the first byte,
// greeting, then LOGIN or, for Microsoft 365 accounts, XOAUTH2.
#include <chrono>
#include <string_view>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/account.hpp"
#include "net/imap/session.hpp"

namespace mail {

using ImapSession = net::imap::Session;

struct ImapTimeouts {
  std::chrono::milliseconds connect{12'000};  // per resolved address
  std::chrono::milliseconds read{30'000};     // each wait for the server, the handshake included
  std::chrono::milliseconds write{30'000};
};

// A signed-in session, or the sentence of the first failing step. The caller ends the
// session with LOGOUT; a failed sign-in sends none.
core::Result<ImapSession> connect_imap(const AccountConfig& account);
// The same with other time-outs (tests).
core::Result<ImapSession> connect_imap(const AccountConfig& account, const ImapTimeouts& timeouts);

// AUTHENTICATE XOAUTH2 on a greeted, unauthenticated session. Every continuation is answered
// with the same base64 line of "user=" user 0x01 "auth=Bearer " token 0x01 0x01. A user or
// token with a control character is refused before anything is sent. On failure the caller
// drops the session: "Microsoft-IMAP-Anmeldung fehlgeschlagen. Bitte Anmeldung und
// IMAP-Freigabe prüfen."
core::Status authenticate_xoauth2(ImapSession& session, std::string_view user, const core::Secret& access_token);

}  // namespace mail
