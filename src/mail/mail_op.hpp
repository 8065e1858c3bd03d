#pragma once
// The mail operations by name: the name is read once where a request enters the mail path, and
// every floor below decides on the operation, never on the text.
#include <cstdint>
#include <string_view>

namespace mail {

enum class MailOp : std::uint8_t {
  unknown,  // any other name: answered with kUnknownMailOp where the executor would run it
  contacts,
  folders,
  list,
  thread,
  get,
  attachment,
  flags,
  move,
  send,
  draft,
};

inline constexpr const char* kUnknownMailOp = "Unbekannte Mailaktion.";

// The operation of exactly that name (case and white space count); unknown for any other text.
MailOp read_mail_op(std::string_view name);

// The name read_mail_op reads back as `op`; "" for unknown.
std::string_view mail_op_name(MailOp op);

}  // namespace mail
