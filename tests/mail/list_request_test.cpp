/*
 * Checks how the JSON payload of a mail list request is read by callers with different rules.
 * Reading the payload does not fail; the checked accessors judge their member when called, so the
 * same bad value can be an error for one reader and a plain default for another. The table names
 * an accessor by a Rule, apply calls it and turns the outcome into text, and one loop can then
 * compare results of different types.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "mail/list_request.hpp"

namespace {

using nlohmann::json;

constexpr const char* kBadUnread = "Ungültiger Ungelesen-Filter.";
constexpr const char* kBadQuery = "Ungültige Suchanfrage.";
constexpr const char* kQueryLimits = "Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden.";
constexpr const char* kBadLoaded = "Ungültiger Mail-Ladestand.";
constexpr const char* kTooMany = "Zu viele vorgeladene Nachrichten.";

// A new value also needs a case in apply, or its rows come out as "?". A failing row prints the
// position of its rule in this list.
enum class Rule { folder, folder_given, cursor, unread_only_strict, unread_only_as_key, query_checked, query_trimmed,
                  query_raw, loaded_ids_checked };

// The rule's outcome as one text: a sentence as "! <sentence>", nothing as "-".
template <class T>
std::string shown(const core::Result<T>& result, std::string (*text)(const T&)) {
  return result ? text(*result) : "! " + result.error();
}

// Takes the bool by reference because shown expects a function over const T&; a by-value version
// would not match that pointer type.
std::string flag(const bool& value) { return value ? "true" : "false"; }
std::string same(const std::string& value) { return value; }
// The list arrives as a pointer: null, shown as "-", means it was not read at all, while an empty
// list gives "[]". A comma goes in once something follows the opening bracket.
std::string ids(const std::vector<std::string>* const& list) {
  if (!list) return "-";
  std::string joined = "[";
  for (const auto& id : *list) joined += (joined.size() > 1 ? "," : "") + id;
  return joined + "]";
}

std::string apply(Rule rule, const mail::ListRequest& r) {
  switch (rule) {
    case Rule::folder: return r.folder;
    case Rule::folder_given: return r.folder_given.get().dump();
    case Rule::cursor: return r.cursor ? *r.cursor : "-";
    case Rule::unread_only_strict: return shown(r.unread_only_strict(), flag);
    case Rule::unread_only_as_key: return flag(r.unread_only_as_key());
    case Rule::query_checked: return shown(r.query_checked(), same);
    case Rule::query_trimmed: return r.query_trimmed();
    case Rule::query_raw: return std::string(r.query_raw());
    case Rule::loaded_ids_checked: return shown(r.loaded_ids_checked(), ids);
  }
  return "?";
}

// Counting starts at 1, so many_ids(3) gives 7:1, 7:2, 7:3 and the last id shows the length.
json many_ids(std::size_t n) {
  json list = json::array();
  for (std::size_t i = 1; i <= n; ++i) list.push_back("7:" + std::to_string(i));
  return list;
}

TEST(ListRequest, EachMemberByEachReadersRule) {
  struct Case {
    json payload;
    Rule rule;
    std::string expected;
  };
  // Exactly the longest query allowed. With a blank on both sides it has 502 characters and still
  // passes, so the length is counted after trimming; one more letter makes 501 and is refused.
  const std::string long_query(500, 'x');
  // Two readings of the cursor meet in the loadedIds rows. As a cursor the number 73 counts as
  // none, yet the number 9 is enough to leave a malformed loadedIds unread, whereas a null cursor
  // is not. A payload that is an array is read like one without members.
  const Case cases[] = {
      // folder: the store's text or "", and the member as the selection key writes it
      {{{"folder", "Vorstand/Geheim"}}, Rule::folder, "Vorstand/Geheim"},
      {{{"folder", 5}}, Rule::folder, ""},
      {{{"folder", 5}}, Rule::folder_given, "5"},
      {{{"folder", nullptr}}, Rule::folder_given, "null"},
      {json::object(), Rule::folder_given, "null"},
      {json::array({1}), Rule::folder_given, "null"},
      // cursor: only a text is one
      {{{"cursor", "7:3"}}, Rule::cursor, "7:3"},
      {{{"cursor", 73}}, Rule::cursor, "-"},
      // unreadOnly: the live list refuses what is no boolean, the store counts only true
      {json::object(), Rule::unread_only_strict, "false"},
      {{{"unreadOnly", true}}, Rule::unread_only_strict, "true"},
      {{{"unreadOnly", false}}, Rule::unread_only_strict, "false"},
      {{{"unreadOnly", "ja"}}, Rule::unread_only_strict, std::string("! ") + kBadUnread},
      {{{"unreadOnly", nullptr}}, Rule::unread_only_strict, std::string("! ") + kBadUnread},
      {{{"unreadOnly", 1}}, Rule::unread_only_strict, std::string("! ") + kBadUnread},
      {{{"unreadOnly", true}}, Rule::unread_only_as_key, "true"},
      {{{"unreadOnly", "ja"}}, Rule::unread_only_as_key, "false"},
      {{{"unreadOnly", nullptr}}, Rule::unread_only_as_key, "false"},
      {{{"unreadOnly", 1}}, Rule::unread_only_as_key, "false"},
      // query: checked and trimmed live, trimmed for the store's key, raw for "searched at all"
      {{{"query", "  Rechnung \t"}}, Rule::query_checked, "Rechnung"},
      {{{"query", "  Rechnung \t"}}, Rule::query_trimmed, "Rechnung"},
      {{{"query", "  Rechnung \t"}}, Rule::query_raw, "  Rechnung \t"},
      {{{"query", "   "}}, Rule::query_checked, ""},
      {{{"query", "   "}}, Rule::query_trimmed, ""},
      {{{"query", "   "}}, Rule::query_raw, "   "},
      {{{"query", nullptr}}, Rule::query_checked, ""},
      {{{"query", 5}}, Rule::query_checked, std::string("! ") + kBadQuery},
      {{{"query", json::array({"a"})}}, Rule::query_checked, std::string("! ") + kBadQuery},
      {{{"query", 5}}, Rule::query_trimmed, ""},
      {{{"query", 5}}, Rule::query_raw, ""},
      {{{"query", " " + long_query + " "}}, Rule::query_checked, long_query},
      {{{"query", long_query + "y"}}, Rule::query_checked, std::string("! ") + kQueryLimits},
      {{{"query", "a\x01" "b"}}, Rule::query_checked, std::string("! ") + kQueryLimits},
      {{{"query", long_query + "y"}}, Rule::query_trimmed, long_query + "y"},
      // loadedIds: read by the live list only without a cursor; texts kept, others skipped
      {json::object(), Rule::loaded_ids_checked, "-"},
      {{{"loadedIds", json::array({"7:1", 3, "7:2"})}}, Rule::loaded_ids_checked, "[7:1,7:2]"},
      {{{"loadedIds", json::array()}}, Rule::loaded_ids_checked, "[]"},
      {{{"loadedIds", "7:1"}}, Rule::loaded_ids_checked, std::string("! ") + kBadLoaded},
      {{{"loadedIds", nullptr}}, Rule::loaded_ids_checked, std::string("! ") + kBadLoaded},
      {{{"loadedIds", "7:1"}, {"cursor", nullptr}}, Rule::loaded_ids_checked, std::string("! ") + kBadLoaded},
      {{{"loadedIds", "7:1"}, {"cursor", "7:9"}}, Rule::loaded_ids_checked, "-"},
      {{{"loadedIds", "7:1"}, {"cursor", 9}}, Rule::loaded_ids_checked, "-"},
      {{{"loadedIds", many_ids(1001)}}, Rule::loaded_ids_checked, std::string("! ") + kTooMany},
  };
  for (const auto& c : cases) {
    // Payload and rule number go into the failure text, since the rows have no names.
    const mail::ListRequest request = mail::read_list_request(c.payload);
    EXPECT_EQ(apply(c.rule, request), c.expected) << c.payload.dump() << " rule " << static_cast<int>(c.rule);
  }
}

// The accepted side of the limit: 1000 ids pass here, 1001 are refused in the table above.
TEST(ListRequest, AThousandLoadedIdsAreAllKept) {
  const auto request = mail::read_list_request(json{{"loadedIds", many_ids(1000)}});
  auto loaded = request.loaded_ids_checked();
  ASSERT_TRUE(loaded);
  // Success alone is not enough, because a list that was not read is also a success with a null
  // pointer.
  ASSERT_NE(*loaded, nullptr);
  ASSERT_EQ((*loaded)->size(), 1000u);
  EXPECT_EQ((*loaded)->front(), "7:1");
  EXPECT_EQ((*loaded)->back(), "7:1000");
}

}  // namespace
