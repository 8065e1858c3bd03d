#pragma once
// Changing messages on the server: the read and starred flags, and moving to another folder
// with the server's atomic MOVE only. Both take 1 to 500 ids of the selected folder and refuse
// ids of an older folder state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mail/imap.hpp"

namespace mail {

inline constexpr std::size_t kMaxChangedMessages = 500;

// The store item: "+FLAGS.SILENT (\Seen)", "-FLAGS.SILENT (\Flagged)", ...
std::string flag_item(bool set, std::string_view flag);

// "flags" on the folder selected read-write with UIDVALIDITY `validity`: {"ok":true} or a sentence.
core::Result<core::json::Value> change_flags(ImapSession& session, const core::json::Value& payload,
                                             std::uint32_t validity);

// "move" from `folder` (selected read-write) to the payload's `target`.
core::Result<core::json::Value> move_messages(ImapSession& session, const core::json::Value& payload,
                                              std::string_view folder, std::uint32_t validity);

}  // namespace mail
