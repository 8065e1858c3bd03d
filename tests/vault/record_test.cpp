/*
 * Checks how a vault::Data record is written to JSON text, read back from text or from a parsed
 * value, and how its account map changes through set_account and normalize_accounts. Strings go in
 * through read() and values through from_json_value; the result is compared with an expected
 * record, an expected refusal, or what a second write and read yields. full_record() and account()
 * supply the data, and text() returns the written form for exact comparison. The tests share only
 * constants and helpers that build fresh objects, so none depends on another having run.
 */
#include "vault/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/mailbox_key.hpp"

namespace {

namespace json = core::json;
using nlohmann::json_literals::operator""_json;
using vault::Cursor;
using vault::Data;

// The text of a default Data: twenty members in written order, with empty strings and containers
// spelled out and null for the four optional ones. Adding, renaming or moving a member changes
// this literal and the length checked against it.
constexpr std::string_view kEmptyRecord =
    R"({"ui_preferences":{},"address_book":[],"calendars":[],"search_key":"","mail_cache_key":"",)"
    R"("embedding_pending":[],"embedding_failures":[],"ai_disabled":false,"managed_ai":false,)"
    R"("managed_ai_examples":[],"cloud":null,"customer_mail_cursors":{},"incoming_cursors":{},"account":null,)"
    R"("accounts":{},"ai":null,"norvash":null,"norvash_jobs":[],"knowledge_exclusions":[],)"
    R"("auto_summary_suppressed":[]})";

// Expected from the text reader on refusal, whether the syntax or a member's type is wrong. The
// value reader answers with kBadProfile instead, so the two paths can be told apart.
constexpr const char* kDamaged = "Der Passwortspeicher ist beschädigt.";
constexpr const char* kBadProfile = "Ungültiges Profil.";
constexpr const char* kLimit = "Es können höchstens 50 Postfächer verbunden werden.";

// Builds accounts that differ only in their address. The map key is computed from that address
// too, so a test chooses the entry it hits by choosing the address.
mail::AccountConfig account(std::string email) {
  mail::AccountConfig a;
  a.name = "Max";
  a.email = std::move(email);
  a.username = "max";
  a.password = core::Secret("geheim");
  a.imap_host = "imap.example.de";
  a.imap_port = 993;
  a.smtp_host = "smtp.example.de";
  a.smtp_port = 587;
  return a;
}

// The view is copied into a string while the object returned by to_json_text still exists, so
// callers can keep the text and search it.
std::string text(const Data& d) { return std::string(vault::to_json_text(d).view()); }

// Gives all twenty members something to lose, so one forgotten by the writer or the reader breaks
// the round trip. A new member belongs here too, or its loss would go unnoticed. Two calls must
// give equal records, because CopiesShareNothing compares against a second one.
Data full_record() {
  Data d;
  d.ui_preferences["theme"] = json::Value(nlohmann::json("dark"));
  d.ui_preferences["layout"] = json::Value(R"({"b":1,"a":[true,null,1.5]})"_json);
  d.address_book = {{"0f8fad5b-d9cb-469f-a165-70867728950e", "Max \"M\"", "max@example.de", "+49 1", "a\nb"}};
  d.calendars = {{"c1", "Arbeit", "https://dav.example/c/", "caldav", "u", core::Secret("p")}};
  d.search_key = core::Secret("search-key");
  d.mail_cache_key = core::Secret("bWFpbA==");
  d.embedding_pending = {{"max@example.de", "INBOX", "1:2", ""}};
  d.embedding_failures = {{{"max@example.de", "INBOX", "1:3", std::string(64, 'a')}, "Fehler \"ä\""}};
  d.ai_disabled = true;
  d.managed_ai = true;
  d.managed_ai_examples = {"erstes", "zweites \xc3\xbc"};
  d.cloud = json::Value(R"({"baseUrl":"https://cloud.example","cookie":"c","localRevision":3})"_json);
  d.customer_mail_cursors = {{std::string(64, 'a'), Cursor{1, 2}}};
  // This cursor takes both ends of the accepted range: the largest 32-bit unsigned number as
  // validity and zero as uid.
  d.incoming_cursors = {{core_state::mailbox_key("max@example.de"), Cursor{4294967295u, 0}}};
  // One stored account has oauth set and the other leaves it at its default, so both shapes pass
  // through the accounts map.
  mail::AccountConfig ms = account("erika@contoso.com");
  ms.oauth = outlook_auth::Tokens{"0f8fad5b-d9cb-469f-a165-70867728950e", "common", core::Secret("at"),
                                  core::Secret("rt"), -1};
  d.account = account("max@example.de");
  d.accounts = {{core_state::mailbox_key("max@example.de"), account("max@example.de")},
                {core_state::mailbox_key(ms.email), ms}};
  d.ai = ai::AiConfig{"https://api.example/v1", ai::Protocol::ChatCompletions, false, core::Secret("sk"), "m", {"e"}};
  norvash::Config settings;  // read and written unchecked: the key's form is validate()'s business
  settings.api_key = core::Secret("k");
  settings.categories = {{"c", "Name", ""}};
  settings.classify_mail = false;
  settings.reply_style = "neutral";
  d.norvash = std::move(settings);
  norvash::Job job;
  job.fingerprint = "f";
  job.idempotency_key = "tavolind-k";
  job.title = "t";
  job.category_ids = {"c"};
  d.norvash_jobs = {job};
  d.knowledge_exclusions = {"x", "y"};
  d.auto_summary_suppressed = {"z"};
  return d;
}

core::Result<Data> read(std::string_view t) { return vault::from_json_text(t); }

// Holds the written form to one exact text, and requires that missing members take their defaults:
// reading {} must equal a default Data just as reading the full empty text does.
TEST(VaultRecord, EmptyRecordIsTheGoldenText) {
  // Checks the literal itself, so an accidental edit to it is reported apart from a change in the
  // writer.
  EXPECT_EQ(kEmptyRecord.size(), 390u);
  EXPECT_EQ(text(Data{}), kEmptyRecord);
  auto from_empty_object = read("{}");
  ASSERT_TRUE(from_empty_object);
  EXPECT_EQ(*from_empty_object, Data{});
  EXPECT_EQ(text(*from_empty_object), kEmptyRecord);
  auto from_golden = read(kEmptyRecord);
  ASSERT_TRUE(from_golden);
  EXPECT_EQ(*from_golden, Data{});
}

// Compares records as well as texts: equal records show that nothing was lost in reading, and
// equal texts show that writing the record again gives the same bytes.
TEST(VaultRecord, FullRecordRoundTripsThroughTextAndValue) {
  const Data d = full_record();
  const std::string t = text(d);
  auto back = read(t);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(text(*back), t);
  // Parsing with nlohmann first sorts the object keys, so this path meets the members in another
  // order than the text does and must still build the same record.
  auto from_value = vault::from_json_value(json::Value(nlohmann::json::parse(t)));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, d);
  // Values of other subsystems are written as nlohmann dumps them: keys ascending.
  EXPECT_NE(t.find(R"("ui_preferences":{"layout":{"a":[true,null,1.5],"b":1},"theme":"dark"})"), std::string::npos);
  EXPECT_NE(t.find(R"("cloud":{"baseUrl":"https://cloud.example","cookie":"c","localRevision":3})"), std::string::npos);
  EXPECT_NE(t.find(R"("customer_mail_cursors":{")" + std::string(64, 'a') + R"(":{"validity":1,"uid":2}})"),
            std::string::npos);
  // The queue's records in declaration order, every member written.
  EXPECT_NE(t.find(R"("embedding_pending":[{"email":"max@example.de","folder":"INBOX","id":"1:2","stable_id":""}],)"
                   R"("embedding_failures":[{"task":{"email":"max@example.de","folder":"INBOX","id":"1:3","stable_id":")" +
                   std::string(64, 'a') + R"("},"error":"Fehler \"ä\""}])"),
            std::string::npos);
}

// Edits the clone at several depths, inside JSON values, a map entry and a vector element, since a
// copy that shared storage at just one of them would alter the original too.
TEST(VaultRecord, CopiesShareNothing) {
  const Data original = full_record();
  Data copy = original.clone();
  copy.cloud->get()["cookie"] = "changed";
  copy.ui_preferences["layout"]->at("a").push_back(2);
  copy.accounts.begin()->second.password = core::Secret("neu");
  copy.address_book.front().name = "x";
  // The reference is built anew instead of cloned, because a clone would lean on the very
  // operation under test.
  EXPECT_EQ(original, full_record());
  // Shows that the edits did reach the copy; without this the check above could pass on edits that
  // had no effect.
  EXPECT_NE(copy, original);
}

// Table of short texts with the expected verdict. Refused ones must also carry the one common
// message, so the error doesn't tell which rule was broken.
TEST(VaultRecord, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A row usually breaks a single rule, so its verdict points at that rule. The accepted rows
  // beside them mark the border: a norvash object with its three keys reads, while the same object
  // with an extra key doesn't.
  const Case cases[] = {
      {" \n{}\t\r\n", true},
      {"{} x", false},
      {"{}{}", false},
      {"{}//", false},
      {"", false},
      {"[]", false},
      {"null", false},
      {"\"{}\"", false},
      {"{", false},
      // Keys outside the twenty, and capitalised ones, are skipped; their values must be JSON.
      {R"({"Accounts":null,"ACCOUNT":5,"other":{"x":[1,{"y":null}]}})", true},
      {R"({"other":[1,]})", false},
      {R"({"other":"\ud800"})", false},
      // One of the twenty twice, even with equal values.
      {R"({"ai_disabled":true,"ai_disabled":true})", false},
      {R"({"accounts":{},"accounts":{}})", false},
      // null only for the four optional members.
      {R"({"cloud":null,"account":null,"ai":null,"norvash":null})", true},
      {R"({"accounts":null})", false},
      {R"({"calendars":null})", false},
      {R"({"search_key":null})", false},
      {R"({"ui_preferences":null})", false},
      {R"({"incoming_cursors":null})", false},
      {R"({"knowledge_exclusions":null})", false},
      {R"({"managed_ai":null})", false},
      // JSON types.
      {R"({"ai_disabled":1})", false},
      {R"({"ai_disabled":"true"})", false},
      {R"({"search_key":1})", false},
      {R"({"mail_cache_key":["k"]})", false},
      {R"({"ui_preferences":[]})", false},
      {R"({"address_book":{}})", false},
      {R"({"managed_ai_examples":["a",1]})", false},
      {R"({"auto_summary_suppressed":[null]})", false},
      {R"({"accounts":[]})", false},
      {R"({"account":"max@example.de"})", false},
      {R"({"account":{}})", false},
      {R"({"accounts":{"k":null}})", false},
      {R"({"cloud":5})", true},
      {R"({"cloud":[1,"x"]})", true},
      {R"({"ai":{"apiKey":"","model":"m","examples":[]}})", true},
      {R"({"ai":{}})", false},
      {R"({"ai":[]})", false},
      {R"({"norvash":"on"})", false},
      // The knowledge settings by their own reader: required keys, no unknown ones.
      {R"({"norvash":{}})", false},
      {R"({"norvash":{"apiKey":"k","categories":[],"replyStyle":"neutral"}})", true},
      {R"({"norvash":{"apiKey":"k","categories":[],"replyStyle":"neutral","extra":1}})", false},
      // The calendar sources by their own reader: four required keys, no seventh one.
      {R"({"calendars":[{}]})", false},
      {R"({"calendars":[{"id":"c","name":"n","url":"u","kind":"ical"}]})", true},
      {R"({"calendars":[{"id":"c","name":"n","url":"u","kind":"ical","x":""}]})", false},
      // The analysis jobs by their own reader: required keys, unknown ones skipped.
      {R"({"norvash_jobs":[{}]})", false},
      {R"({"norvash_jobs":[{"fingerprint":"f","idempotencyKey":"k","accountId":"a","messageId":"m",)"
       R"("title":"t","categoryIds":[],"later":1}]})", true},
      {R"({"calendars":[1]})", false},
      {R"({"embedding_pending":["task"]})", false},
      {R"({"embedding_failures":[null]})", false},
      // The queue's entries by their own reader: every member, strings only, or the array form.
      {R"({"embedding_pending":[{"email":"e","folder":"f","id":"1:2","stable_id":"","x":1},["e","f","1:3",""]],)"
       R"("embedding_failures":[{"task":["e","f","1:4",""],"error":"kaputt"},[{"email":"e","folder":"f","id":"1:5",)"
       R"("stable_id":"s"},"weg"]]})",
       true},
      {R"({"embedding_pending":[{}]})", false},
      {R"({"embedding_pending":[{"email":"e","folder":"f","id":"1:2"}]})", false},
      {R"({"embedding_pending":[{"email":"e","folder":"f","id":"1:2","stable_id":"","id":"1:3"}]})", false},
      {R"({"embedding_pending":[{"email":"e","folder":"f","id":7,"stable_id":""}]})", false},
      {R"({"embedding_pending":[["e","f","1:2"]]})", false},
      {R"({"embedding_failures":[{"task":{"email":"e","folder":"f","id":"1:2","stable_id":""}}]})", false},
      {R"({"embedding_failures":[{"task":"e","error":"x"}]})", false},
      {R"({"norvash_jobs":[[]]})", false},
      // Contacts: both forms; the member's own reading rules hold.
      {R"({"address_book":[["i","n","e"],{"id":"i","name":"n","email":"e"}]})", true},
      {R"({"address_book":[["i","n"]]})", false},
      {R"({"address_book":[{"id":"i","name":"n","email":"e","phone":null}]})", false},
      // Nothing is checked beyond forms: any key, any length.
      {R"({"accounts":{"not-a-key":{"name":"","email":"","username":"","password":"","imapHost":"",)"
       R"("imapPort":0,"smtpHost":"","smtpPort":0}}})",
       true},
  };
  // The text is printed with each failure because the rows have no names of their own.
  for (const Case& c : cases) {
    auto r = read(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), kDamaged) << c.text;
    }
  }
}

// Covers what reading does with repeated entries below the top level: sets merge them and maps
// keep the last one, although a repeated top-level member is refused.
TEST(VaultRecord, OptionalsSetsAndMapsAsRead) {
  auto r = read(R"({"account":null,"cloud":null,"knowledge_exclusions":["a","b","a"],)"
                R"("ui_preferences":{"k":1,"k":{"x":2}},"auto_summary_suppressed":[],)"
                R"("accounts":{"m":{"name":"first","email":"a@b.de","username":"u","password":"p","imapHost":"h",)"
                R"("imapPort":1,"smtpHost":"s","smtpPort":465},)"
                R"("m":{"name":"second","email":"a@b.de","username":"u","password":"p","imapHost":"h",)"
                R"("imapPort":1,"smtpHost":"s","smtpPort":465}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->account);
  EXPECT_FALSE(r->cloud);
  // The input lists a, b, a; the set keeps two entries and the repetition is no error.
  EXPECT_EQ(r->knowledge_exclusions, (std::set<std::string>{"a", "b"}));
  ASSERT_EQ(r->ui_preferences.size(), 1u);
  // The key k came first with 1 and then with an object. The later value replaces the earlier one
  // whole, even though its type differs.
  EXPECT_EQ(r->ui_preferences.at("k"), json::Value(R"({"x":2})"_json));
  ASSERT_EQ(r->accounts.size(), 1u);
  EXPECT_EQ(r->accounts.at("m").name, "second");

  // Any cloud value survives a round trip unchanged.
  for (const char* cloud : {"5", "\"x\"", "[1,{\"a\":2,\"b\":[]}]", "true", "{}", "-0", "1.5"}) {
    // The round trip starts from the value as read, so d and again are compared as JSON values and
    // the spelling of a number may change in between.
    const std::string t = std::string(R"({"cloud":)") + cloud + "}";
    auto d = read(t);
    ASSERT_TRUE(d) << t;
    // A cloud value other than null must fill the optional, even an empty object; otherwise the
    // later comparison could match two empty optionals.
    ASSERT_TRUE(d->cloud) << t;
    auto again = read(text(*d));
    ASSERT_TRUE(again) << t;
    EXPECT_EQ(again->cloud, d->cloud) << t;
  }
  // An unknown key is gone after the next write.
  auto skipped = read(R"({"extra":{"secret":"x"},"managed_ai":true})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(text(*skipped).find("extra"), std::string::npos);
}

// A cursor holds two unsigned 32-bit numbers, and both maps of cursors must apply the same rules
// for its members.
TEST(VaultCursor, NumbersAndShapes) {
  struct Case {
    const char* value;
    bool ok;
  };
  // Only plain whole numbers from 0 to 4294967295 are accepted. 4294967296 is one too many, and
  // -0, 5.0 and 1e3 are refused for the way they are written, although their values would fit.
  const Case numbers[] = {
      {"0", true},      {"4294967295", true}, {"4294967296", false}, {"18446744073709551616", false},
      {"-1", false},    {"-0", false},        {"5.0", false},        {"1e3", false},
      {"1E3", false},   {"\"1\"", false},     {"null", false},       {"true", false},
      {"[1]", false},   {"{}", false},        {"00", false},
  };
  for (const char* member : {"validity", "uid"}) {
    for (const Case& c : numbers) {
      // The member not under test gets the valid number 7, so a refusal can only come from the
      // tested one. For uid and 0 the text is {"incoming_cursors":{"k":{"uid":0,"validity":7}}}.
      const std::string other = std::string(member) == "uid" ? "validity" : "uid";
      const std::string t = std::string(R"({"incoming_cursors":{"k":{")") + member + "\":" + c.value + ",\"" + other +
                            "\":7}}}";
      auto r = read(t);
      EXPECT_EQ(r.has_value(), c.ok) << t;
      if (r) {
        const Cursor cursor = r->incoming_cursors.at("k");
        // The table has just two accepted numbers, so whatever isn't 0 is expected to be
        // 4294967295. Another accepted row would need this line extended. Comparing with a
        // std::string compares the characters, not the pointers.
        EXPECT_EQ(member == std::string("uid") ? cursor.uid : cursor.validity,
                  c.value == std::string("0") ? 0u : 4294967295u);
      }
    }
  }
  // Both members are required, once each and in this exact spelling. A further member is skipped,
  // so Validity counts as unknown and leaves validity missing.
  const Case shapes[] = {
      {R"({"validity":1,"uid":2,"third":{"x":[]}})", true},
      {R"({"validity":1})", false},
      {R"({"uid":1})", false},
      {R"({})", false},
      {R"({"validity":1,"uid":2,"uid":2})", false},
      {R"({"Validity":1,"uid":2})", false},
      {"null", false},
      {"[1,2]", false},
      {"\"1:2\"", false},
      {"3", false},
  };
  for (const char* map : {"incoming_cursors", "customer_mail_cursors"}) {
    for (const Case& c : shapes) {
      const std::string t = std::string("{\"") + map + R"(":{"k":)" + c.value + "}}";
      EXPECT_EQ(read(t).has_value(), c.ok) << t;
    }
    // The map itself must be a JSON object; null doesn't stand for an empty map here.
    for (const char* bad_map : {"null", "[]", "\"\"", "1", "false"})
      EXPECT_FALSE(read(std::string("{\"") + map + "\":" + bad_map + "}")) << map << bad_map;
  }
  // A third member is dropped on the next write.
  auto third = read(R"({"incoming_cursors":{"k":{"uid":2,"third":1,"validity":1}}})");
  ASSERT_TRUE(third);
  // The input names uid first, but the output has validity first: the written order is fixed and
  // doesn't follow the input.
  EXPECT_NE(text(*third).find(R"("incoming_cursors":{"k":{"validity":1,"uid":2}})"), std::string::npos);
}

// Keys are taken as they come, with no check of their form, and are written in byte order, where
// capital B (0x42) sorts before a (0x61).
TEST(VaultCursor, MapsKeepKeysOnceInByteOrder) {
  auto r = read(R"({"incoming_cursors":{"b":{"validity":1,"uid":1},"B":{"validity":2,"uid":2},)"
                R"("a":{"validity":3,"uid":3},"b":{"validity":4,"uid":4},"no mailbox key":{"validity":5,"uid":5}},)"
                R"("customer_mail_cursors":{}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->customer_mail_cursors.empty());
  // Five entries go in and four remain, because b occurs twice; its second cursor is the one that
  // stays.
  EXPECT_EQ(r->incoming_cursors.size(), 4u);
  EXPECT_EQ(r->incoming_cursors.at("b"), (Cursor{4, 4}));
  const std::string t = text(*r);
  EXPECT_NE(t.find(R"("incoming_cursors":{"B":{"validity":2,"uid":2},"a":{"validity":3,"uid":3},)"
                   R"("b":{"validity":4,"uid":4},"no mailbox key":{"validity":5,"uid":5}})"),
            std::string::npos);
  auto again = read(t);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->incoming_cursors, r->incoming_cursors);
}

// Reading from a parsed value must reach the same verdicts as reading from text, but reports
// kBadProfile.
TEST(VaultRecordValue, ReadsValuesByTheSameRules) {
  auto empty = vault::from_json_value(json::Value(nlohmann::json::object()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Data{});
  // None of these is an object. The second is a JSON string that contains braces, which must not
  // be parsed as a record.
  for (const nlohmann::json& v : {nlohmann::json(), nlohmann::json("{}"), nlohmann::json(1), nlohmann::json(true),
                                  nlohmann::json::array()}) {
    auto r = vault::from_json_value(json::Value(v));
    ASSERT_FALSE(r) << v.dump();
    EXPECT_EQ(r.error(), kBadProfile);
  }
  struct Case {
    nlohmann::json cursor_number;
    bool ok;
  };
  // What counts is the stored number type and its range, not how it was built: a signed 7 is
  // accepted like an unsigned one, while 5.0 is refused because it is stored as a floating-point
  // number.
  const Case numbers[] = {
      {0u, true},   {4294967295u, true}, {4294967296u, false}, {-1, false},
      {5.0, false}, {"1", false},        {nullptr, false},     {7, true},  // built in code: a signed 7
  };
  for (const Case& c : numbers) {
    // nlohmann turns a braced list of pairs that start with a string into an object, so this
    // builds {"customer_mail_cursors":{"k":{"validity":...,"uid":1}}}.
    nlohmann::json v = {{"customer_mail_cursors", {{"k", {{"validity", c.cursor_number}, {"uid", 1u}}}}}};
    auto r = vault::from_json_value(json::Value(v));
    EXPECT_EQ(r.has_value(), c.ok) << v.dump();
    if (!r) {
      EXPECT_EQ(r.error(), kBadProfile);
    }
  }
  // One fault each in a map, an optional struct, a flag, a nested cursor and the ai member, to
  // show that a fault at any of these places refuses the whole record.
  for (const char* bad : {R"({"accounts":null})", R"({"account":{"email":"x"}})", R"({"managed_ai":1})",
                          R"({"incoming_cursors":{"k":{}}})", R"({"ai":5})"}) {
    auto r = vault::from_json_value(json::Value(nlohmann::json::parse(bad)));
    EXPECT_FALSE(r) << bad;
  }
  // Null for the four optional members equals leaving them out, so the result is a default record.
  auto nulls = vault::from_json_value(json::Value(R"({"cloud":null,"account":null,"ai":null,"norvash":null})"_json));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, Data{});
}

// cursor_map_to_value adds one member to an object that already exists, so two calls build up a
// value that from_json_value can read without the other eighteen members.
TEST(VaultRecordValue, CursorMapsAddedToAValueReadBack) {
  const vault::CursorMap map = {{"b", {1, 2}}, {"B", {4294967295u, 0}}};
  json::Value object(nlohmann::json::object());
  vault::cursor_map_to_value(object, "incoming_cursors", map);
  // An empty map is still written, as {}, and not left out.
  vault::cursor_map_to_value(object, "customer_mail_cursors", {});
  // Here uid comes before validity, because nlohmann sorts object keys; the record's own text
  // writer puts validity first.
  EXPECT_EQ(object->dump(),
            R"({"customer_mail_cursors":{},"incoming_cursors":{"B":{"uid":0,"validity":4294967295},)"
            R"("b":{"uid":2,"validity":1}}})");
  // The type is checked as well as the value, since the dump looks the same for signed and
  // unsigned numbers.
  EXPECT_TRUE(object->at("incoming_cursors").at("b").at("uid").is_number_unsigned());
  auto r = vault::from_json_value(object);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->incoming_cursors, map);
  EXPECT_TRUE(r->customer_mail_cursors.empty());
}

// The limit counts distinct mailboxes. With 49 stored, user49 is the fiftieth and is accepted, and
// user50 would be the fifty-first.
TEST(VaultRecordAccounts, FiftiethMailboxAcceptedFiftyFirstRefused) {
  Data d;
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(d.set_account(account("user" + std::to_string(i) + "@example.de")));
  ASSERT_TRUE(d.set_account(account("user49@example.de")));
  ASSERT_EQ(d.accounts.size(), 50u);
  // The snapshot also covers the active account, so the comparison after the refusal shows that
  // neither it nor the map moved.
  const Data before = d.clone();

  auto refused = d.set_account(account("user50@example.de"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLimit);
  EXPECT_EQ(d, before);

  // A stored mailbox can always be replaced and becomes the active one.
  mail::AccountConfig renamed = account("  USER7@example.de ");
  renamed.name = "neu";
  ASSERT_TRUE(d.set_account(renamed));
  EXPECT_EQ(d.accounts.size(), 50u);
  EXPECT_EQ(d.accounts.at(core_state::mailbox_key("user7@example.de")).name, "neu");
  // The active account is kept as passed in, with the spaces and capitals of its address; only the
  // key is normalised.
  EXPECT_EQ(d.account, renamed);
}

// Two spellings of one address must end in one entry. The later account replaces the earlier one
// whole and also becomes the active one.
TEST(VaultRecordAccounts, SameMailboxKeyReplacesTheEntry) {
  Data d;
  ASSERT_TRUE(d.set_account(account("max@example.de")));
  mail::AccountConfig second = account(" Max@Example.DE\t");
  second.name = "zweiter";
  ASSERT_TRUE(d.set_account(second));
  ASSERT_EQ(d.accounts.size(), 1u);
  EXPECT_EQ(d.accounts.begin()->first, core_state::mailbox_key("max@example.de"));
  EXPECT_EQ(d.accounts.begin()->second, second);
  EXPECT_EQ(d.account, second);
}

// normalize_accounts makes sure that the active account has an entry in the map. Without an active
// account it does nothing, and a second call changes nothing.
TEST(VaultRecordAccounts, NormalizeAddsTheActiveAccountOnce) {
  Data d;
  d.normalize_accounts();
  EXPECT_EQ(d, Data{});

  d.account = account("max@example.de");
  d.normalize_accounts();
  ASSERT_EQ(d.accounts.size(), 1u);
  EXPECT_EQ(d.accounts.at(core_state::mailbox_key("max@example.de")), *d.account);
  const Data once = d.clone();
  d.normalize_accounts();
  EXPECT_EQ(d, once);

  // A stored entry under the key stays as it is, even when it differs.
  Data differs;
  differs.account = account("max@example.de");
  mail::AccountConfig stored = account("max@example.de");
  stored.name = "gespeichert";
  // The same key but another name, so it shows which side wins: the stored entry is not
  // overwritten, and the active account isn't changed to match it either.
  differs.accounts.emplace(core_state::mailbox_key("max@example.de"), stored);
  differs.normalize_accounts();
  EXPECT_EQ(differs.accounts.size(), 1u);
  EXPECT_EQ(differs.accounts.begin()->second.name, "gespeichert");
  EXPECT_EQ(differs.account->name, "Max");

  // Normalising ignores the limit; set_account normalises before it counts.
  Data full;
  // Fills the map directly, past set_account, with 50 distinct keys. The active account isn't
  // among them, so normalising has an entry to add.
  for (int i = 0; i < 50; ++i)
    full.accounts.emplace(core_state::mailbox_key("u" + std::to_string(i) + "@x.de"), account("u@x.de"));
  full.account = account("active@x.de");
  auto refused = full.set_account(account("new@x.de"));
  ASSERT_FALSE(refused);
  // 50 entries plus the active account make 51, and the new mailbox is then refused. The entry
  // added by normalising stays, so a refused call can still change the map.
  EXPECT_EQ(full.accounts.size(), 51u);
  EXPECT_TRUE(full.accounts.contains(core_state::mailbox_key("active@x.de")));
}

// Damaged plaintext must be refused or read cleanly, never crash; whatever reads must write
// and read back to the same record.
TEST(VaultRecordRobustness, TruncatedRecords) {
  // A record ends with its closing brace, so each shorter prefix, the empty one included, is
  // incomplete and must be refused. The loop stops before the full length, which would read.
  const std::string t = text(full_record());
  for (std::size_t n = 0; n < t.size(); ++n) {
    auto r = read(std::string_view(t).substr(0, n));
    EXPECT_FALSE(r) << n;
  }
}

TEST(VaultRecordRobustness, BitFlippedRecords) {
  const std::string t = text(full_record());
  std::size_t accepted = 0;
  // One flip per byte, the bit rotating with the position.
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::string flipped = t;
    // XOR works on int, hence the cast back to char. At position 0 bit 0 flips, which turns the
    // opening brace into z; at position 9 it is bit 1.
    flipped[i] = static_cast<char>(flipped[i] ^ (1 << (i % 8)));
    auto r = read(flipped);
    if (!r) {
      EXPECT_EQ(r.error(), kDamaged);
      continue;
    }
    ++accepted;
    // A flip inside a string gives a different but readable record, so the result is compared with
    // the damaged record as read, not with the original.
    auto again = read(text(*r));
    ASSERT_TRUE(again) << flipped;
    EXPECT_EQ(*again, *r) << flipped;
  }
  EXPECT_GT(accepted, 0u);  // flips inside texts keep the record readable
}

// Uses a filled record so that the check on the active account shows the data arrived in the
// aggregate next to the password.
TEST(VaultUnlocked, HoldsRecordAndPassword) {
  vault::Unlocked unlocked{full_record(), core::Secret("app-passwort")};
  EXPECT_EQ(unlocked.password.view(), "app-passwort");
  EXPECT_TRUE(unlocked.data.account);
}

}  // namespace
