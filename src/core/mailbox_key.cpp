#include "core/mailbox_key.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace core_state {

std::string mailbox_key(std::string_view email) {
  // Only ASCII letters fold: "Ä" and "ä" stay two mailboxes, as every device must agree.
  return "mailbox-" + core::crypto::sha256_hex(core::ascii_lower(core::trim_white_space(email)));
}

}  // namespace core_state
