/*
 * Maps operation names to MailOp values and back by scanning one small table, so a single row
 * serves both directions.
 */
#include "mail/mail_op.hpp"

#include <array>
#include <utility>

namespace mail {

namespace {

// The one table of names: reading and writing both go through it.
constexpr std::array<std::pair<MailOp, std::string_view>, 10> kNames{{
    {MailOp::contacts, "contacts"},
    {MailOp::folders, "folders"},
    {MailOp::list, "list"},
    {MailOp::thread, "thread"},
    {MailOp::get, "get"},
    {MailOp::attachment, "attachment"},
    {MailOp::flags, "flags"},
    {MailOp::move, "move"},
    {MailOp::send, "send"},
    {MailOp::draft, "draft"},
}};

}  // namespace

MailOp read_mail_op(std::string_view name) {
  for (const auto& [op, text] : kNames)
    if (text == name) return op;
  // No row matched, which covers the empty name as well.
  return MailOp::unknown;
}

std::string_view mail_op_name(MailOp op) {
  for (const auto& [known, text] : kNames)
    if (known == op) return text;
  // MailOp::unknown has no row and therefore ends here with an empty view.
  return {};
}

}  // namespace mail
