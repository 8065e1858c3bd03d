#pragma once
// The page's operations on the address book kept in the vault.
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "records/contact.hpp"

namespace core_state {
class AppState;
}

namespace addressbook {

// The page's operations: "list", "save" {contact}, "delete" {id}, "import" {contacts}. Each
// answers the whole address book as an array of contact objects; a change is stored in the
// vault first and kept in memory only when that worked.
core::Result<core::json::Value> command(const core_state::AppState& state, std::string_view operation,
                                        const core::json::Value& payload);

}  // namespace addressbook
