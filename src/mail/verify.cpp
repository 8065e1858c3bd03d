#include "mail/verify.hpp"

#include "mail/smtp_transport.hpp"

namespace mail {

core::Status verify(const AccountConfig& account) { return verify(account, ImapTimeouts{}); }

core::Status verify(const AccountConfig& account, const ImapTimeouts& imap_timeouts) {
  auto session = connect_imap(account, imap_timeouts);
  if (!session) return core::fail(session.error());
  // Only the sign-in matters here; a server that fumbles LOGOUT still passes.
  (void)session->logout();
  // The session is closed when the check ends, after the SMTP test.
  return verify_smtp(account);
}

}  // namespace mail
