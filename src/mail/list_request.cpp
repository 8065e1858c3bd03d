/*
 * Reads a JSON list payload once into flags and values without judging it: read_list_request
 * records what kind each member had, and the readers of ListRequest later turn that into a
 * refusal, a default or a text. Strict and lenient readers can thus answer differently about one
 * payload. Which loaded ids are kept depends on the cursor, so the cursor has to be read before
 * them.
 */
#include "mail/list_request.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "mail/mail_list.hpp"

namespace mail {

namespace {

constexpr const char* kBadUnreadFilter = "Ungültiger Ungelesen-Filter.";
constexpr const char* kBadQuery = "Ungültige Suchanfrage.";
constexpr const char* kQueryLimits =
    "Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden.";
constexpr const char* kBadLoadedIds = "Ungültiger Mail-Ladestand.";
constexpr const char* kTooManyLoaded = "Zu viele vorgeladene Nachrichten.";

using core::json::member;

}  // namespace

ListRequest read_list_request(const nlohmann::json& payload) {
  ListRequest request;
  if (const nlohmann::json* folder = member(payload, "folder")) {
    request.folder_given = core::json::Value(*folder);
    if (folder->is_string()) request.folder = folder->get<std::string>();
  }
  if (const nlohmann::json* cursor = member(payload, "cursor")) {
    // A number such as 5 leaves cursor_none false and cursor empty: the live list then cuts
    // nothing by cursor and ignores loadedIds.
    request.cursor_none = cursor->is_null();
    if (cursor->is_string()) request.cursor = cursor->get<std::string>();
  }
  if (const nlohmann::json* unread = member(payload, "unreadOnly")) {
    request.unread_only_given = true;
    if (unread->is_boolean()) request.unread_only_value = unread->get<bool>();
  }
  if (const nlohmann::json* query = member(payload, "query")) {
    if (query->is_string()) request.query_text = query->get<std::string>();
    else request.query_other = !query->is_null();
  }
  if (const nlohmann::json* loaded = member(payload, "loadedIds")) {
    request.loaded_ids_given = true;
    request.loaded_ids_array = loaded->is_array();
    if (request.loaded_ids_array) {
      // The count is kept even when the texts are not copied: 1001 elements leave loaded_ids
      // empty, and loaded_ids_checked refuses by the count.
      request.loaded_ids_count = loaded->size();
      // Only the live list reads them, and only within its limit and without a cursor.
      if (request.cursor_none && request.loaded_ids_count <= mail_list::kMaxLoadedIds)
        for (const auto& element : *loaded)
          if (element.is_string()) request.loaded_ids.push_back(element.get<std::string>());
    }
  }
  return request;
}

core::Result<bool> ListRequest::unread_only_strict() const {
  if (!unread_only_given) return false;
  if (!unread_only_value) return core::fail(kBadUnreadFilter);
  return *unread_only_value;
}

bool ListRequest::unread_only_as_key() const { return unread_only_value.value_or(false); }

core::Result<std::string> ListRequest::query_checked() const {
  if (query_other) return core::fail(kBadQuery);
  if (!query_text) return std::string();
  // Trimmed first, so white space at the ends does not count towards the limit, which is in bytes:
  // in UTF-8 an "ü" takes two.
  std::string_view text = core::trim_white_space(*query_text);
  if (text.size() > mail_list::kMaxQueryBytes || core::has_control_character(text)) return core::fail(kQueryLimits);
  return std::string(text);
}

std::string ListRequest::query_trimmed() const {
  return query_text ? std::string(core::trim_white_space(*query_text)) : std::string();
}

std::string_view ListRequest::query_raw() const { return query_text ? std::string_view(*query_text) : std::string_view(); }

core::Result<const std::vector<std::string>*> ListRequest::loaded_ids_checked() const {
  if (!cursor_none || !loaded_ids_given) return nullptr;
  if (!loaded_ids_array) return core::fail(kBadLoadedIds);
  if (loaded_ids_count > mail_list::kMaxLoadedIds) return core::fail(kTooManyLoaded);
  // Points into this request, which must outlive its use; a null pointer is a success without ids,
  // not a failure.
  return &loaded_ids;
}

}  // namespace mail
