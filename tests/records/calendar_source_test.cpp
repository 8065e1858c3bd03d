// The remote calendar source record: its one written form and its strict reader.
#include <gtest/gtest.h>

#include <string>

#include "records/calendar_source.hpp"

namespace {

using calendar_remote::Source;

TEST(CalendarSource, WritesAllSixKeysInOrderWithTheRecordsEscapes) {
  const Source source{"0f8fad5b-d9cb-469f-a165-70867728950e", "A\"\\/\x7f\b\t\n\f\r\x01\x1f \xc3\xa4",
                      "https://dav.example/c/", "caldav", "", core::Secret("p/w")};
  EXPECT_EQ(calendar_remote::source_to_text(source),
            "{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"name\":\"A\\\"\\\\/\x7f\\b\\t\\n\\f\\r\\u0001\\u001f "
            "\xc3\xa4\",\"url\":\"https://dav.example/c/\",\"kind\":\"caldav\",\"username\":\"\",\"password\":"
            "\"p/w\"}");
  auto back = calendar_remote::read_source_text(calendar_remote::source_to_text(source));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, source);
}

TEST(CalendarSource, ReaderTakesFourRequiredKeysAndRefusesAnythingElse) {
  // Only username and password may be left out; both then read as empty.
  auto bare = calendar_remote::read_source_text(R"({"id":"i","name":"n","url":"u","kind":"ical"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->username, "");
  EXPECT_TRUE(bare->password.empty());

  // One fault per text: an unknown key, a repeated key, a missing kind, a kind of the wrong type,
  // a null password and an array. Null is not the same as absent, so even an optional key must
  // hold a string once it is there.
  for (const char* text : {
           R"({"id":"i","name":"n","url":"u","kind":"ical","username":"","password":"","extra":""})",
           R"({"id":"i","id":"j","name":"n","url":"u","kind":"ical"})",
           R"({"id":"i","name":"n","url":"u"})",
           R"({"id":"i","name":"n","url":"u","kind":1})",
           R"({"id":"i","name":"n","url":"u","kind":"ical","password":null})",
           R"(["i","n","u","ical"])",
       })
    EXPECT_FALSE(calendar_remote::read_source_text(text)) << text;
}

}  // namespace
