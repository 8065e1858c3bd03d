/*
 * Puts a table of list payloads through both makers of a selection key, one reading the raw JSON
 * and one the parsed list request. Both must give the literal bytes in the table, so a difference
 * between the two readers shows up as well as a change of the format.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "mail/list_request.hpp"
#include "store/store.hpp"

namespace {

using mail_cache::store::Store;
using nlohmann::json;

// The key names stored rows: its bytes must never move, whichever form it is made from.
TEST(SelectionKey, WritesTheFolderAsGivenTheFlagOnlyWhenTrueAndTheQueryTrimmed) {
  struct Case {
    json payload;
    const char* key;
  };
  // Only a JSON true sets the flag, so "ja" gives false. A payload that is no object, such as [1],
  // gives the key of an empty one.
  const Case cases[] = {
      {{{"folder", "INBOX"}, {"query", " Rechnung "}}, R"(["selection","INBOX",false,"Rechnung"])"},
      {{{"folder", "INBOX"}, {"unreadOnly", true}, {"query", "a"}}, R"(["selection","INBOX",true,"a"])"},
      {{{"folder", "INBOX"}, {"unreadOnly", "ja"}}, R"(["selection","INBOX",false,""])"},
      {{{"folder", 5}, {"query", 7}}, R"(["selection",5,false,""])"},
      {{{"folder", json::array({"a"})}}, R"(["selection",["a"],false,""])"},
      {{{"folder", nullptr}}, R"(["selection",null,false,""])"},
      {json::object(), R"(["selection",null,false,""])"},
      {json::array({1}), R"(["selection",null,false,""])"},
      {{{"folder", "Vorstand/\"Geheim\""}, {"query", "\tÜber\n"}}, "[\"selection\",\"Vorstand/\\\"Geheim\\\"\",false,\"Über\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Store::selection_key(c.payload), c.key) << c.payload.dump();
    EXPECT_EQ(Store::selection_key_of(mail::read_list_request(c.payload)), c.key) << c.payload.dump();
  }
}

}  // namespace
