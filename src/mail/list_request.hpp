#pragma once
// The list payload ({folder, cursor, unreadOnly, query, loadedIds}) read once into one record.
// Its readers do not agree on every member, and each keeps its own rule, named here:
//   - the live list (mail_list::list) refuses a bad unreadOnly, query or loadedIds with its
//     sentence, each at its own step of the exchange: unread_only_strict, query_checked,
//     loaded_ids_checked;
//   - the store (the stored page, the recording and the selection key) never refuses a member:
//     only true counts as unreadOnly (unread_only_as_key), and the query is trimmed
//     (query_trimmed), except where the recording asks whether a search was given at all
//     (query_raw, untrimmed).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mail {

struct ListRequest {
  std::string folder;              // the member's text, "" when absent or another kind
  core::json::Value folder_given;  // the member as given, null when absent: the selection key's form
  std::optional<std::string> cursor;  // a text cursor; another kind counts as none
  bool cursor_none = true;            // absent or null (a number is a cursor that is no text)

  std::optional<bool> unread_only_value;  // when a boolean
  bool unread_only_given = false;         // present at all, of any kind

  std::optional<std::string> query_text;  // when a text, untrimmed
  bool query_other = false;               // present, neither null nor a text

  bool loaded_ids_given = false;  // present at all, of any kind
  bool loaded_ids_array = false;
  std::size_t loaded_ids_count = 0;     // elements of the array, texts or not
  std::vector<std::string> loaded_ids;  // the array's texts, in order; kept only for the live list's use

  // Live list: absent is false; another kind than a boolean is "Ungültiger Ungelesen-Filter.".
  core::Result<bool> unread_only_strict() const;
  // Store: only the JSON value true counts; any other kind is false.
  bool unread_only_as_key() const;

  // Live list: absent or null is ""; another kind is "Ungültige Suchanfrage."; the text is
  // trimmed, and one over 500 bytes or with a control character answers the limits' sentence.
  core::Result<std::string> query_checked() const;
  // Store: the text trimmed of white space, "" for any other kind.
  std::string query_trimmed() const;
  // Store's recording, whether a search was asked for: the text as given, "" for another kind.
  std::string_view query_raw() const;

  // Live list: read only without a cursor (absent or null), null otherwise or when absent;
  // a non-array is "Ungültiger Mail-Ladestand.", more than 1000 elements
  // "Zu viele vorgeladene Nachrichten."; elements that are no text are skipped.
  core::Result<const std::vector<std::string>*> loaded_ids_checked() const;
};

// Never fails: a payload that is no object gives the request of an empty one.
ListRequest read_list_request(const nlohmann::json& payload);

}  // namespace mail
