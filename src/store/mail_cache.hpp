#pragma once
// The page's mail requests: the online road under the caller's mail-access lock, and the
// offline road that answers from the account's store alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mail/mail_op.hpp"
#include "mail/stored_preview.hpp"

namespace mail_cache {

// One online mail operation for the state's account; the caller holds mail_lock. The answer
// never carries the list's internal `_sync` member.
core::Result<core::json::Value> request(const core_state::AppState& state, std::string operation,
                                        core::json::Value payload);
// The same for an operation already read (mail::read_mail_op), as the page's mail request does.
core::Result<core::json::Value> request(const core_state::AppState& state, mail::MailOp operation,
                                        core::json::Value payload);

// The known-message lookup of a live list: the stored previews of those `uids` of the folder's
// `validity` that have rows, each with its stored flags, by UID. Any failure, an unreadable
// preview among them, answers an empty map. Previews already remembered for the store are not
// unsealed again, and the request's recording then knows them too.
mail::mail_list::KnownMessages known_messages(const core_state::AppState& state, std::string_view folder,
                                              std::uint32_t validity, const std::vector<std::uint32_t>& uids);

// The stored answer for the payload's `kind` ("folders", "list", "get", "attachment"), JSON null
// when nothing usable is stored, or "Ungültiger Mailablage-Zugriff." for another kind. No network
// and no mail_lock.
core::Result<core::json::Value> cached(const core_state::AppState& state, const core::json::Value& payload);

}  // namespace mail_cache
