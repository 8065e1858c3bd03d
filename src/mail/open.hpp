#pragma once
// Opening one whole message, in bounded pieces and without touching its flags, for the full
// message record ("get") and for one attachment's content ("attachment").
#include <cstdint>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mail/imap.hpp"
#include "records/mail_request.hpp"

namespace mail {

inline constexpr std::uint64_t kMaxMessageBytes = 100'000'000;  // "100 MB", decimal
inline constexpr std::uint64_t kPieceBytes = 1'000'000;

// The raw bytes of message `uid` in the selected folder: its RFC822.SIZE first (nothing more is
// fetched above 100 MB), then BODY.PEEK[] pieces of at most 1,000,000 bytes. A server whose
// announced size is too small is read on while data comes back, up to the 100 MB limit.
core::Result<std::string> open_message(ImapSession& session, std::uint32_t uid);
// open_message with the failure's kind: a message the server no longer has is gone, one above
// the limit is refused, and one the memory cannot hold now is no_memory.
core::Failing<std::string> open_message_with_kind(ImapSession& session, std::uint32_t uid);

// "get": the full record of the request's message (its folder selected, UIDVALIDITY `validity`),
// with the read and starred state from before the opening. Besides open_message's kinds, bytes
// that cannot be read as a message are refused, and an id of another folder state is stale.
core::Failing<core::json::Value> get_message(ImapSession& session, const mail_records::GetRequest& request,
                                             std::uint32_t validity);

// "attachment": {"base64", "contentType"} of attachment `index` of the payload's `id`.
core::Result<core::json::Value> get_attachment(ImapSession& session, const core::json::Value& payload,
                                               std::uint32_t validity);

}  // namespace mail
