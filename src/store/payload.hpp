#pragma once
// Reading the members of request payloads, answers and stored values, as the store's readers
// and writers all take them: a missing member, or one of another kind, counts as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mail_cache::payload {

inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member's text, else the empty text (a missing folder is the empty folder name).
inline std::string string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = member(object, key);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// Only the JSON value true counts.
inline bool flag_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = member(object, key);
  return found && found->is_boolean() && found->get<bool>();
}

// A JSON integer >= 0 (nlohmann keeps 2.0 a float, so fractions never pass).
inline std::optional<std::uint64_t> non_negative(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace mail_cache::payload
