/*
 * Reads a mail record strictly from JSON and writes it back. The three public readers meet in the
 * Node form: text is parsed and a value converted first. That reader settles the key set, then
 * fills one MailInput step by step through small helpers and stops at the first failure, so a
 * partly filled record is not handed out. The helpers for single members put the key in front of
 * their errors, and an absent optional key leaves the field as MailInput initialises it.
 */
#include "records/mail_input.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace norvash {

namespace json = core::json;
using json::Node;

namespace {

// Carries the error of one Result type into a function that returns another. Call it only after r
// has tested false, since a result with a value has no error to read.
template <class T>
std::unexpected<std::string> error_of(const core::Result<T>& r) {
  return std::unexpected(r.error());
}

// A missing key fails only when required and leaves target untouched. A present key must hold a
// string either way, so null in an optional member is an error too. Example: a record without
// subject gives "subject: missing".
core::Status text_member(const json::Fields& fields, std::string_view key, bool required, std::string& target) {
  const Node* n = fields.find(key);
  if (!n) return required ? core::fail(std::string(key) + ": missing") : core::ok();
  auto text = json::as_string(*n);
  if (!text) return core::fail(std::string(key) + ": " + text.error());
  target = std::move(*text);
  return core::ok();
}

// An absent flag keeps target as it came in: excludeFromKnowledge stays true and automatic stays
// false when their keys are missing.
core::Status flag_member(const json::Fields& fields, std::string_view key, bool& target) {
  const Node* n = fields.find(key);
  if (!n) return core::ok();
  auto flag = json::as_bool(*n);
  if (!flag) return core::fail(std::string(key) + ": " + flag.error());
  target = *flag;
  return core::ok();
}

// Serves the recipients alone, hence the fixed "to" in its errors. An empty array gives an empty
// list; one item that is no string fails the whole list.
core::Result<std::vector<std::string>> read_texts(const Node& node) {
  if (!node.is_array()) return core::fail("to: not an array");
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto text = json::as_string(item);
    if (!text) return core::fail("to: " + text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Its errors name the member within the message, and read_thread adds its own prefix: a message
// without a sender ends up as "thread: from: missing".
core::Result<ThreadMessage> read_thread_message(const Node& node) {
  auto fields = json::Fields::of_closed(node, {"from", "text", "sentAt"});
  if (!fields) return error_of(fields);
  ThreadMessage message;
  if (auto r = text_member(*fields, "from", true, message.from); !r) return std::unexpected(r.error());
  if (auto r = text_member(*fields, "text", true, message.text); !r) return std::unexpected(r.error());
  // Null and absent both leave sent_at without a value, while an empty string is kept as a value.
  if (const Node* sent = fields->find("sentAt"); sent && !sent->is_null()) {
    auto text = json::as_string(*sent);
    if (!text) return core::fail("sentAt: " + text.error());
    message.sent_at = std::move(*text);
  }
  return message;
}

core::Result<std::vector<ThreadMessage>> read_thread(const Node& node) {
  if (!node.is_array()) return core::fail("thread: not an array");
  std::vector<ThreadMessage> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto message = read_thread_message(item);
    if (!message) return core::fail("thread: " + message.error());
    out.push_back(std::move(*message));
  }
  return out;
}

}  // namespace

core::Result<MailInput> read_mail_input(const Node& node) {
  // A key that is read further down but not listed here would be refused before its read is
  // reached.
  auto fields = json::Fields::of_closed(node, {"expectedEmail", "automatic", "sourceFolder", "sourceId", "stableId",
                                               "subject", "from", "to", "receivedAt", "text", "thread",
                                               "excludeFromKnowledge"});
  if (!fields) return error_of(fields);
  MailInput input;
  // The order of the reads decides which error is reported: with a number as sourceId and no
  // stableId, the answer is about sourceId.
  const std::pair<std::string_view, std::string*> optional_texts[] = {
      {"expectedEmail", &input.expected_email}, {"sourceFolder", &input.source_folder}, {"sourceId", &input.source_id}};
  for (const auto& [key, target] : optional_texts)
    if (auto r = text_member(*fields, key, false, *target); !r) return std::unexpected(r.error());
  const std::pair<std::string_view, std::string*> required_texts[] = {{"stableId", &input.stable_id},
                                                                      {"subject", &input.subject},
                                                                      {"from", &input.from},
                                                                      {"receivedAt", &input.received_at},
                                                                      {"text", &input.text}};
  for (const auto& [key, target] : required_texts)
    if (auto r = text_member(*fields, key, true, *target); !r) return std::unexpected(r.error());
  if (auto r = flag_member(*fields, "automatic", input.automatic); !r) return std::unexpected(r.error());
  if (auto r = flag_member(*fields, "excludeFromKnowledge", input.exclude_from_knowledge); !r)
    return std::unexpected(r.error());

  const Node* to = fields->find("to");
  // Only the key is required, not a recipient: "to": [] is accepted.
  if (!to) return core::fail("to: missing");
  auto recipients = read_texts(*to);
  if (!recipients) return error_of(recipients);
  input.to = std::move(*recipients);
  // An absent thread leaves the list empty, but null does not count as absent here and gives
  // "thread: not an array".
  if (const Node* thread = fields->find("thread")) {
    auto messages = read_thread(*thread);
    if (!messages) return error_of(messages);
    input.thread = std::move(*messages);
  }
  return input;
}

// A nlohmann object holds each key once, so the test for repeated keys has nothing to find on this
// route.
core::Result<MailInput> read_mail_input(const json::Value& value) {
  return read_mail_input(json::from_value(value.get()));
}

core::Result<MailInput> read_mail_input_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return error_of(node);
  return read_mail_input(*node);
}

json::Value mail_input_to_value(const MailInput& input) {
  nlohmann::json thread = nlohmann::json::array();
  for (const ThreadMessage& m : input.thread) {
    nlohmann::json message = {{"from", m.from}, {"text", m.text}};
    // Left out rather than written as null. The reader takes both as no value, so the message
    // reads back equal.
    if (m.sent_at) message["sentAt"] = *m.sent_at;
    thread.push_back(std::move(message));
  }
  return json::Value(nlohmann::json{{"expectedEmail", input.expected_email},
                                    {"automatic", input.automatic},
                                    {"sourceFolder", input.source_folder},
                                    {"sourceId", input.source_id},
                                    {"stableId", input.stable_id},
                                    {"subject", input.subject},
                                    {"from", input.from},
                                    {"to", input.to},
                                    {"receivedAt", input.received_at},
                                    {"text", input.text},
                                    {"thread", std::move(thread)},
                                    {"excludeFromKnowledge", input.exclude_from_knowledge}});
}

}  // namespace norvash
