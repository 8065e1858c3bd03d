/*
 * Turns members of a JSON payload into typed values, or into one error text that names the member.
 * The readers start at payload_member, which folds a non-object payload and a missing member into
 * the same null pointer. The plain readers then check the JSON type themselves, while the record
 * readers pass the member to the parser of that record and replace its failure by the field error.
 */
#include "state/payload.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace core_api {

using nlohmann::json;

std::string invalid_field(std::string_view key) { return "Ungültiges Feld: " + std::string(key); }

// The result points into the payload, so it must not be used after the payload is changed or
// destroyed.
const json* payload_member(const Value& payload, std::string_view key) {
  const json& body = payload.get();
  if (!body.is_object()) return nullptr;
  const auto found = body.find(std::string(key));
  return found == body.end() ? nullptr : &*found;
}

core::Result<std::string> string_arg(const Value& payload, std::string_view key) {
  const json* found = payload_member(payload, key);
  if (!found || !found->is_string()) return core::fail(invalid_field(key));
  return found->get<std::string>();
}

core::Result<std::vector<std::string>> string_list_arg(const Value& payload, std::string_view key) {
  const json* found = payload_member(payload, key);
  if (!found || !found->is_array()) return core::fail(invalid_field(key));
  std::vector<std::string> list;
  list.reserve(found->size());
  for (const json& item : *found) {
    // One wrong entry fails the whole list: ["a", 1] gives the field error, not ["a"]. An empty
    // array passes as an empty list.
    if (!item.is_string()) return core::fail(invalid_field(key));
    list.push_back(item.get<std::string>());
  }
  return list;
}

core::Result<bool> bool_arg(const Value& payload, std::string_view key) {
  const json* found = payload_member(payload, key);
  if (!found || !found->is_boolean()) return core::fail(invalid_field(key));
  return found->get<bool>();
}

core::Result<mail::AccountConfig> account_config_arg(const Value& payload) {
  const json* found = payload_member(payload, "config");
  // A missing member is handed over as JSON null, so the record parser treats both alike.
  auto account = mail::read_account(core::json::from_value(found ? *found : json()));
  if (!account) return core::fail(invalid_field("config"));
  return std::move(*account);
}

core::Result<norvash::Config> norvash_config_arg(const Value& payload) {
  const json* found = payload_member(payload, "config");
  auto config = norvash::read_config(core::json::from_value(found ? *found : json()));
  if (!config) return core::fail(invalid_field("config"));
  return std::move(*config);
}

core::Result<norvash::MailInput> mail_input_arg(const Value& payload) {
  const json* found = payload_member(payload, "message");
  auto message = norvash::read_mail_input(core::json::from_value(found ? *found : json()));
  if (!message) return core::fail(invalid_field("message"));
  return std::move(*message);
}

}  // namespace core_api
