#pragma once
// The account id used everywhere: it keys the vault's account map, names the account's mail
// directory and is the `accountId` the page sends.
#include <string>
#include <string_view>

namespace core_state {

// "mailbox-" and the lower-case hex SHA-256 of the address, trimmed (Unicode White_Space) and
// with A-Z lower-cased; always 72 characters.
std::string mailbox_key(std::string_view email);

}  // namespace core_state
