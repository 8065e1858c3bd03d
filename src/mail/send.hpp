#pragma once
// Sending and drafts: one composer payload is composed once, then either delivered over SMTP
// with the per-account send log guarding against a second delivery, or stored as a draft over
// IMAP, where saving again replaces the previous version only on servers with UIDPLUS.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "mail/imap.hpp"
#include "mail/mail_op.hpp"
#include "mail/message_ref.hpp"

namespace mail {

inline constexpr std::string_view kSendLogName = "send-receipts.json";

// A draft the server no longer holds because this call removed it: the one a send continued,
// or the version a draft save replaced. The caller's store forgets it too.
using RemovedDraft = MessageRef;

// The mail operations send and draft (any other operation sends). Answers {"ok": true,
// "warning": null or a sentence}, or one sentence. `mail_dir` is the account's directory
// (data dir/mail/<mailbox key>), which need not exist yet. The caller holds the mail-access lock
// for the whole call: the send log is read, changed and written only under it.
// A send whose payload names a `draftId` removes that draft once the log holds the key as sent,
// through the checks of `replace_draft`; without UIDPLUS the draft stays without a word, and a
// removal that fails only adds its warning to the success.
core::Result<core::json::Value> send_or_draft(const AccountConfig& account, MailOp operation,
                                              const core::json::Value& payload, const std::filesystem::path& mail_dir,
                                              std::optional<RemovedDraft>* removed = nullptr);
// The same for the operation of that name.
core::Result<core::json::Value> send_or_draft(const AccountConfig& account, std::string_view operation,
                                              const core::json::Value& payload, const std::filesystem::path& mail_dir,
                                              std::optional<RemovedDraft>* removed = nullptr);

// The draft steps on a signed-in session: the drafts folder from the folder list, the previous
// version when `draftId` is given, APPEND with \Draft, then the previous version's removal.
// Sends LOGOUT after a successful APPEND only; a failure before it leaves the folder untouched.
core::Result<core::json::Value> save_draft(ImapSession& session, const core::json::Value& payload,
                                           std::string_view message, std::optional<RemovedDraft>* removed = nullptr);

// The UID of the draft `draft_id` names in the drafts folder, checked to be safe to replace:
// `folder` is the drafts folder, the server has UIDPLUS and the message still carries \Draft.
// Leaves the drafts folder selected.
core::Result<std::uint32_t> replace_draft(const core::json::Value& payload, std::string_view drafts_path,
                                          ImapSession& session, std::string_view draft_id);

// The copy of a delivered message in the first folder of role "sent", appended with \Seen on a
// session of its own; true at once when `storeSentCopy` is false. False on any failure.
bool store_sent_copy(const core::json::Value& payload, const AccountConfig& account, std::string_view message);

// UID STORE uid +FLAGS.SILENT (\Deleted) on the selected folder.
core::Status store_deleted_flag(ImapSession& session, std::uint32_t uid);

namespace testing {

// Runs right after the SMTP server accepted a message, before the log says "sent" (tests: a
// crash at the worst moment, or a log write armed to fail). Empty: nothing runs.
void set_after_delivery(std::function<void()> hook);

}  // namespace testing

}  // namespace mail
