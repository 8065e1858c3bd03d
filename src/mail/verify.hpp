#pragma once
// The live account check made before an account is stored: both servers must accept the
// account's sign-in.
#include "core/result.hpp"
#include "records/account.hpp"
#include "mail/imap.hpp"

namespace mail {

// Signs in to IMAP (LOGIN, or XOAUTH2 for Microsoft 365 accounts) and sends LOGOUT, whose
// answer does not count; then runs the SMTP connection test. Nothing, or the sentence of the
// first failing step: the IMAP connection's own, or that of verify_smtp. The SMTP server is
// not contacted when the IMAP sign-in fails. Blocking; takes no lock; changes nothing.
core::Status verify(const AccountConfig& account);
// The same with other IMAP time-outs (tests).
core::Status verify(const AccountConfig& account, const ImapTimeouts& imap_timeouts);

}  // namespace mail
