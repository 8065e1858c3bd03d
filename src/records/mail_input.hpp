#pragma once
// One mail handed to the knowledge service, as the page, the router, the job actions and the
// new-mail monitor give it: the header fields, the plain text, a stable identifier, the earlier
// messages of its conversation, where the mail lies, and two flags.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace norvash {

struct ThreadMessage {
  std::string from;
  std::string text;
  std::optional<std::string> sent_at;
  friend bool operator==(const ThreadMessage&, const ThreadMessage&) = default;
};

struct MailInput {
  std::string expected_email;  // the address the page took for the active account; "" skips the test
  bool automatic = false;      // asked for by the new-mail monitor
  std::string source_folder;
  std::string source_id;       // the mail's id within that folder
  std::string stable_id;       // 64 hexadecimal digits (checked by the request, not the reader)
  std::string subject;
  std::string from;
  std::vector<std::string> to;
  std::string received_at;
  std::string text;
  std::vector<ThreadMessage> thread;
  bool exclude_from_knowledge = true;  // a missing key means excluded
  friend bool operator==(const MailInput&, const MailInput&) = default;
};

// Reads the record: an object of the twelve keys only, each at most once; stableId, subject,
// from, to, receivedAt and text required; strings only strings (null refused), booleans only
// booleans; thread messages of from, text (required) and sentAt (null or absent: none). The
// error is the reader's own English text; callers answer their own sentences.
core::Result<MailInput> read_mail_input(const core::json::Node& node);
core::Result<MailInput> read_mail_input(const core::json::Value& value);
core::Result<MailInput> read_mail_input_text(std::string_view text);

// The record as the page sends it: every key, a thread message's sentAt only when it has one.
core::json::Value mail_input_to_value(const MailInput& input);

}  // namespace norvash
