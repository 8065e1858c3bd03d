#pragma once
// Composing one outgoing message from the composer payload: every payload limit is tested here,
// before any connection or send log is touched, and the message is built once; its bytes are
// what the SMTP server, the draft APPEND and the sent copy receive.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "mail/mail_op.hpp"
#include "mail/smtp_transport.hpp"

namespace mail {

inline constexpr std::size_t kMaxBodyBytes = 500'000;
inline constexpr std::size_t kMaxHtmlBytes = 2'000'000;
inline constexpr std::size_t kMaxAttachments = 20;
inline constexpr std::size_t kMaxAttachmentNameBytes = 255;
inline constexpr std::size_t kMaxAttachmentBase64 = 27'000'000;
inline constexpr std::size_t kMaxAttachmentBytes = 18'000'000;  // decoded, all attachments together
inline constexpr std::size_t kMaxMixedMessageBytes = 25'000'000;

struct ComposedMessage {
  std::string bytes;     // the formatted message, CRLF line ends throughout
  Envelope envelope;     // From and every To and Cc address; a draft without To: no sender, the
                         // account's own address as the only recipient (never used for delivery)
  std::string message_id;  // "<uuid@sender domain>", as in the Message-ID header
};

// The message of the operation send or draft (another operation composes as send), or the
// sentence of the first failing check. Headers, in this order: From, Subject, To, Cc,
// In-Reply-To, References, then Date, Message-ID and MIME-Version. Non-ASCII text in headers is
// written as encoded words (RFC 2047), file names as RFC 2231 parameters; a line break in any
// header text ends up inside an encoded word and never starts a header line of its own.
core::Result<ComposedMessage> compose(const AccountConfig& account, MailOp operation,
                                      const core::json::Value& payload);
// The same for the operation of that name.
core::Result<ComposedMessage> compose(const AccountConfig& account, std::string_view operation,
                                      const core::json::Value& payload);

}  // namespace mail
