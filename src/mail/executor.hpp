#pragma once
// The mail request executor: one named mail operation on a signed-in IMAP session, with the
// payload checks every operation shares, and the entry for the core's own background work,
// which opens and closes the session itself.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "mail/imap.hpp"
#include "mail/mail_list.hpp"
#include "mail/mail_op.hpp"
#include "records/mail_request.hpp"  // the payloads the core's own callers write for the entry below

namespace mail {

// "Das Feld <key> fehlt."
std::string missing_field(std::string_view key);
// The payload's text under `key` (not trimmed; "" counts), or missing_field(key) when the
// payload is no object, has no such key or holds another JSON type there.
core::Result<std::string> required_string_field(const core::json::Value& payload, std::string_view key);

// A message id "<validity>:<uid>" of the folder state `validity` turned into its UID.
//   no ":", a bad or zero UID:          "Ungültige Nachrichten-ID."
//   another or unreadable validity:     "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste."
core::Result<std::uint32_t> ensure_folder_unchanged(std::string_view id, std::uint32_t validity);
// ensure_folder_unchanged with the failure's kind: another folder state is stale.
core::Failing<std::uint32_t> ensure_folder_unchanged_with_kind(std::string_view id, std::uint32_t validity);

// Every element of a JSON array through ensure_folder_unchanged, in order, duplicates kept; a
// non-text element fails as "" does. The first failure is the answer.
core::Result<std::vector<std::uint32_t>> parse_ids(const core::json::Value& ids, std::uint32_t validity);

// "<validity>:<uid>" in decimal.
std::string message_id(std::uint32_t validity, std::uint32_t uid);

// For background and follow-up work: "send" and "draft" go to sending without a session here;
// every other operation runs on a session of its own with a lookup that knows nothing, closed
// with LOGOUT afterwards whatever the operation answered. `mail_dir` serves send and draft only.
core::Result<core::json::Value> request_with_cache(const AccountConfig& account, std::string_view operation,
                                                   const core::json::Value& payload,
                                                   const std::filesystem::path& mail_dir);
// request_with_cache with the failure's kind, for a caller that decides on it ("get": see
// get_message).
core::Failing<core::json::Value> request_with_kind(const AccountConfig& account, std::string_view operation,
                                                   const core::json::Value& payload,
                                                   const std::filesystem::path& mail_dir);

namespace mail_list {

// Runs one operation (contacts, folders, list, thread, get, attachment, flags, move) on the
// caller's session; never sends LOGOUT. The session may be left with a folder selected. Any
// other operation answers kUnknownMailOp after the folder checks and the selection.
core::Result<core::json::Value> list_with_lookup(MailOp operation, ImapSession& session,
                                                 const core::json::Value& payload, const AccountConfig& account,
                                                 const Lookup& lookup);
// The same for the operation of that name.
core::Result<core::json::Value> list_with_lookup(std::string_view operation, ImapSession& session,
                                                 const core::json::Value& payload, const AccountConfig& account,
                                                 const Lookup& lookup);
// list_with_lookup with the failure's kind.
core::Failing<core::json::Value> list_with_kind(MailOp operation, ImapSession& session,
                                                const core::json::Value& payload, const AccountConfig& account,
                                                const Lookup& lookup);

}  // namespace mail_list

}  // namespace mail
