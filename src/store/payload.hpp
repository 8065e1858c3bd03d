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
  // Read in place: a folder's complete UID set passes each of its elements through here.
  if (const auto* u = value->get_ptr<const nlohmann::json::number_unsigned_t*>()) return *u;
  if (const auto* i = value->get_ptr<const nlohmann::json::number_integer_t*>(); i && *i >= 0)
    return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

}  // namespace mail_cache::payload
