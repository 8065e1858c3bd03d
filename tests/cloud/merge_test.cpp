// Merging two profiles: the entry decision, collections keyed by id or name, the three-way and
// supplementing merges, the sign-in merge, the base-less merge and the account choice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "cloud/cloud_merge.hpp"
#include "cloud/profile.hpp"
#include "core/mailbox_key.hpp"
#include "support/profile_sample.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

// Exercises the profile merge on small hand-written profiles, from a single entry up to whole
// snapshots. snap() parses credentials and events into a version 1 snapshot, and key_of() gives
// the keys under which mailboxes are filed. The table tests pass each case to one merge function,
// which returns either a sentence of refusal or two results, one for the device and one for the
// server, that may differ. expect_members() then compares the members a case names and ignores the
// rest. Values are mostly compared with same_json, because the JSON library's own == takes 1 and
// 1.0 for equal.
cloud::Snapshot snap(const std::string& credentials, const std::string& events = "[]") {
  return cloud::Snapshot(1, Value(json::parse(credentials)), Value(json::parse(events)));
}

// The members of `expected` (and "calendar" for the events) as the result holds them.
void expect_members(const cloud::Snapshot& result, const json& expected, const char* side) {
  // Events live beside the credentials, not in them, hence the special name.
  for (const auto& [name, value] : expected.items()) {
    // An absent member is read as the text "<absent>", so a case that expects null fails when the
    // member is not there at all. The conditional yields a temporary, which the const reference
    // keeps alive for the loop body.
    const json& actual = name == "calendar" ? result.calendar.get() : result.credentials.get().value(name, json("<absent>"));
    EXPECT_TRUE(cloud_merge::same_json(Value(actual), Value(value)))
        << side << " " << name << ": " << actual.dump() << " instead of " << value.dump();
  }
}

std::string key_of(const std::string& email) { return core_state::mailbox_key(email); }

// Each side is measured against its own base, l against bl and r against br. Equal sides are taken
// as they are; if one side changed, it wins, and a deletion counts as a change. If both changed
// and differ, the entry is a conflict: with both bases 1, l absent and r 2, neither deletion nor
// edit may win. If neither changed and they still differ, as with 1 and 2 on bases 1 and 2, the
// server's 2 is taken.
TEST(MergeEntry, EveryCase) {
  const auto v = [](const char* text) -> cloud_merge::Entry { return Value(json::parse(text)); };
  const cloud_merge::Entry none;
  struct Case {
    const char* name;
    cloud_merge::Entry bl, br, l, r;
    // Two levels of optional: an empty outer one stands for a conflict, while an outer one that
    // holds an empty Entry means the merge succeeds and the entry is gone.
    std::optional<cloud_merge::Entry> chosen;  // absent: conflict
  } cases[] = {
      {"both absent", v("1"), v("1"), none, none, none},
      {"both equal", none, none, v("2"), v("2"), v("2")},
      {"changed on the server", v("1"), v("1"), v("1"), v("2"), v("2")},
      {"changed here", v("1"), v("1"), v("2"), v("1"), v("2")},
      {"changed on both", v("1"), v("1"), v("2"), v("3"), std::nullopt},
      {"deleted on the server", v("1"), v("1"), v("1"), none, none},
      {"new here", none, none, v("1"), none, v("1")},
      {"changed here, deleted there", v("1"), v("1"), v("2"), none, std::nullopt},
      {"new on the server", none, none, none, v("1"), v("1")},
      {"deleted here", v("1"), v("1"), none, v("1"), none},
      {"deleted here, changed there", v("1"), v("1"), none, v("2"), std::nullopt},
      // Types count: 1.0 is a change of 1; integers held signed or unsigned are one kind.
      {"an integer became a float", v("1"), v("1"), v("1.0"), v("1"), v("1.0")},
      {"members in another order", v(R"({"a":1,"b":2})"), v("1"), Value(json{{"b", 2}, {"a", 1}}), v("3"), v("3")},
      {"unchanged on both, but different", v("1"), v("2"), v("1"), v("2"), v("2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = cloud_merge::merge_entry(c.bl, c.br, c.l, c.r);
    if (!c.chosen) {
      EXPECT_EQ(chosen.error(), cloud_merge::kEntryConflict);
      continue;
    }
    ASSERT_TRUE(chosen);
    // Has to end the test on a mismatch, since the comparison below dereferences both entries.
    ASSERT_EQ(chosen->has_value(), c.chosen->has_value());
    if (*chosen) {
      EXPECT_TRUE(cloud_merge::same_json(**chosen, **c.chosen));
    }
  }
  // Assigning an int stores a signed number, while the parser stores 5 as unsigned. same_json has
  // to treat the two as one value; otherwise an entry built in code would look changed against the
  // same entry read from text.
  json built = json::object();
  built["n"] = 5;  // signed
  EXPECT_TRUE(cloud_merge::same_json(Value(built), Value(json::parse(R"({"n":5})"))));
}

TEST(MergeIndex, KeysAndRefusals) {
  // The list has b before a, and the index begins with a: it is ordered by id, not by position.
  // This is also why merged lists come out in id order.
  auto index = cloud_merge::index_list(Value(json::parse(R"([{"id":"b","x":1},{"id":"a"}])")), "id");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ(index->begin()->first, "a");
  EXPECT_TRUE(cloud_merge::index_list(Value(json::array()), "id")->empty());
  struct Case {
    const char* value;
    // Without an id member the value has to be an object whose member names are the keys, as
    // mailboxes are kept; an array is then refused with a sentence of its own.
    std::optional<std::string_view> id;
    const char* sentence;
  } cases[] = {
      {R"({"id":"a"})", "id", cloud_merge::kBadList},
      {"null", "id", cloud_merge::kBadList},
      {R"([{"id":""}])", "id", cloud_merge::kNoId},
      {R"([{"id":7}])", "id", cloud_merge::kNoId},
      {R"([{"name":"x"}])", "id", cloud_merge::kNoId},
      {R"(["a"])", "id", cloud_merge::kNoId},
      {R"([{"id":"a"},{"id":"a"}])", "id", cloud_merge::kDuplicateId},
      {"[]", std::nullopt, cloud_merge::kBadMailboxList},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud_merge::index_list(Value(json::parse(c.value)), c.id).error(), c.sentence) << c.value;
}

// Contacts, connections and events here carry only what the merge looks at.
TEST(MergeSync, Table) {
  // Three versions of one entry: the id is the same and only the name differs, so the cases can
  // show an edit on one side or rival edits on both.
  const std::string a = R"({"id":"a","name":"A"})", a2 = R"({"id":"a","name":"A2"})", a3 = R"({"id":"a","name":"A3"})";
  const std::string b = R"({"id":"b","name":"B"})";
  // Which key sorts first is left to mailbox_key. The account choice case therefore compares m1
  // with m2 to learn which mailbox has the smallest key.
  const std::string m1 = key_of("eins@example.de"), m2 = key_of("zwei@example.de");
  const std::string mailbox1 = R"({"email":"eins@example.de","name":"Eins"})";
  const std::string mailbox1b = R"({"email":"eins@example.de","name":"Eins neu"})";
  const std::string mailbox2 = R"({"email":"zwei@example.de","name":"Zwei"})";
  const std::string ev = R"([{"id":"e","title":"T"}])", ev2 = R"([{"id":"e","title":"T2"}])", ev3 = R"([{"id":"e","title":"T3"}])";
  // A refusal in a list, in the mailboxes or in the events is prefixed with the German name of its
  // section; a conflict between plain settings has one sentence without a prefix. An absent list
  // or mailbox map counts as empty, so snap("{}") serves as a base with nothing in it, and a base
  // whose credentials are no object is treated the same way.
  struct Case {
    const char* name;
    cloud::Snapshot bl, br, l, r;
    // When set, the bases no longer decide and each side keeps its own version of an entry.
    // Mailboxes and events missing on one side are filled in from the other, but contacts and
    // settings are not: in the first supplementing case the device ends with contact a alone and
    // the server with b alone, and ai_disabled, which the server never had, comes out there as
    // null.
    bool supplement;
    // Exclusions are united, so removing one on a single side does not last. Their expected order
    // is that of the quoted JSON texts: in "a b" a blank (0x20) follows the a, in "a" the closing
    // quote (0x22), so "a b" comes first.
    json device, server;  // members each result must hold
    // Not empty means that the merge must refuse with exactly this text; device and server are
    // then not looked at.
    std::string sentence = {};
  } cases[] = {
      {"a connection renamed here", snap(R"({"calendars":[)" + a + "]}"), snap(R"({"calendars":[)" + a + "]}"),
       snap(R"({"calendars":[)" + a2 + "]}"), snap(R"({"calendars":[)" + a + "]}"), false,
       {{"calendars", json::array({json::parse(a2)})}}, {{"calendars", json::array({json::parse(a2)})}}},
      {"a connection renamed on both", snap(R"({"calendars":[)" + a + "]}"), snap(R"({"calendars":[)" + a + "]}"),
       snap(R"({"calendars":[)" + a2 + "]}"), snap(R"({"calendars":[)" + a3 + "]}"), false, {}, {},
       std::string("Kalenderverbindungen: ") + cloud_merge::kEntryConflict},
      {"a contact deleted on the server", snap(R"({"address_book":[)" + a + "," + b + "]}"),
       snap(R"({"address_book":[)" + a + "," + b + "]}"), snap(R"({"address_book":[)" + b + "," + a + "]}"),
       snap(R"({"address_book":[)" + b + "]}"), false, {{"address_book", json::array({json::parse(b)})}},
       {{"address_book", json::array({json::parse(b)})}}},
      {"a contact deleted there, edited here", snap(R"({"address_book":[)" + a + "]}"), snap(R"({"address_book":[)" + a + "]}"),
       snap(R"({"address_book":[)" + a2 + "]}"), snap(R"({"address_book":[]})"), false, {}, {},
       std::string("Adressbuch: ") + cloud_merge::kEntryConflict},
      {"contacts added here come out in id order", snap("{}"), snap("{}"), snap(R"({"address_book":[)" + b + "," + a + "]}"),
       snap("{}"), false, {{"address_book", json::array({json::parse(a), json::parse(b)})}},
       {{"address_book", json::array({json::parse(a), json::parse(b)})}}},
      {"two contacts of one id", snap("{}"), snap("{}"), snap(R"({"address_book":[)" + a + "," + a2 + "]}"), snap("{}"), false, {}, {},
       std::string("Adressbuch: ") + cloud_merge::kDuplicateId},
      {"a contact without an id", snap("{}"), snap("{}"), snap(R"({"address_book":[{"name":"x"}]})"), snap("{}"), false, {}, {},
       std::string("Adressbuch: ") + cloud_merge::kNoId},
      {"the same setting change on both", snap(R"({"ai_disabled":false})"), snap(R"({"ai_disabled":false})"),
       snap(R"({"ai_disabled":true})"), snap(R"({"ai_disabled":true})"), false, {{"ai_disabled", true}}, {{"ai_disabled", true}}},
      {"a setting changed on the server", snap(R"({"ai_disabled":false})"), snap(R"({"ai_disabled":false})"),
       snap(R"({"ai_disabled":false})"), snap(R"({"ai_disabled":true})"), false, {{"ai_disabled", true}}, {{"ai_disabled", true}}},
      {"a setting changed on both", snap(R"({"ai":null})"), snap(R"({"ai":null})"), snap(R"({"ai":{"model":"a"}})"),
       snap(R"({"ai":{"model":"b"}})"), false, {}, {}, cloud_merge::kSettingConflict},
      {"a setting deleted on the server is null", snap(R"({"x":1})"), snap(R"({"x":1})"), snap(R"({"x":1})"), snap("{}"), false,
       {{"x", nullptr}}, {{"x", nullptr}}},
      {"an exclusion removed on one side stays", snap(R"({"knowledge_exclusions":["a","b"]})"),
       snap(R"({"knowledge_exclusions":["a","b"]})"), snap(R"({"knowledge_exclusions":["b"]})"),
       snap(R"({"knowledge_exclusions":["b","a b","a"]})"), false, {{"knowledge_exclusions", {"a b", "a", "b"}}},
       {{"knowledge_exclusions", {"a b", "a", "b"}}}},
      {"a job changed here", snap(R"({"norvash_jobs":[{"idempotencyKey":"k","s":1}]})"),
       snap(R"({"norvash_jobs":[{"idempotencyKey":"k","s":1}]})"), snap(R"({"norvash_jobs":[{"idempotencyKey":"k","s":2}]})"),
       snap(R"({"norvash_jobs":[{"idempotencyKey":"k","s":1}]})"), false,
       {{"norvash_jobs", json::parse(R"([{"idempotencyKey":"k","s":2}])")}},
       {{"norvash_jobs", json::parse(R"([{"idempotencyKey":"k","s":2}])")}}},
      {"an event changed on both", snap("{}", ev), snap("{}", ev), snap("{}", ev2), snap("{}", ev3), false, {}, {},
       std::string("Termine: ") + cloud_merge::kEntryConflict},
      {"mailboxes not an object", snap("{}"), snap("{}"), snap(R"({"accounts":[]})"), snap("{}"), false, {}, {},
       std::string("Postfächer: ") + cloud_merge::kBadMailboxList},
      {"display choices not an object", snap("{}"), snap("{}"), snap("{}"), snap(R"({"ui_preferences":[]})"), false, {}, {},
       std::string("KI-Analysen: ") + cloud_merge::kBadMailboxList},
      {"credentials not an object", snap("{}"), snap("{}"), snap("[]"), snap("{}"), false, {}, {}, cloud_merge::kInvalidProfile},
      {"a base without an object of credentials", snap("[]"), snap("7"), snap(R"({"x":1})"), snap(R"({"x":1})"), false,
       {{"x", 1}}, {{"x", 1}}},
      // An entry unchanged on both sides since the bases but different goes to the server's.
      {"unchanged since the bases, but different", snap(R"({"accounts":{")" + m1 + "\":" + mailbox1 + "}}"),
       snap(R"({"accounts":{")" + m1 + "\":" + mailbox1b + "}}"), snap(R"({"accounts":{")" + m1 + "\":" + mailbox1 + "}}"),
       snap(R"({"accounts":{")" + m1 + "\":" + mailbox1b + "}}"), false,
       {{"accounts", {{m1, json::parse(mailbox1b)}}}}, {{"accounts", {{m1, json::parse(mailbox1b)}}}}},
      {"supplementing: each side keeps its version and gains the other's", snap("{}"), snap("{}"),
       snap(R"({"accounts":{")" + m1 + "\":" + mailbox1 + R"(},"ai_disabled":true,"address_book":[)" + a + "]}", ev),
       snap(R"({"accounts":{")" + m1 + "\":" + mailbox1b + ",\"" + m2 + "\":" + mailbox2 + R"(},"address_book":[)" + b + "]}"), true,
       {{"accounts", {{m1, json::parse(mailbox1)}, {m2, json::parse(mailbox2)}}}, {"ai_disabled", true},
        {"address_book", json::array({json::parse(a)})}, {"calendar", json::parse(ev)}},
       {{"accounts", {{m1, json::parse(mailbox1b)}, {m2, json::parse(mailbox2)}}}, {"ai_disabled", nullptr},
        {"address_book", json::array({json::parse(b)})}, {"calendar", json::parse(ev)}}},
      {"supplementing ignores a conflict of the bases", snap(R"({"calendars":[)" + a + "]}"), snap(R"({"calendars":[)" + a + "]}"),
       snap(R"({"calendars":[)" + a2 + "]}"), snap(R"({"calendars":[)" + a3 + "]}"), true,
       {{"calendars", json::array({json::parse(a2)})}}, {{"calendars", json::array({json::parse(a3)})}}},
      // Each result follows its own side's active account; a vanished one gives the smallest key.
      {"account choice", snap("{}"), snap("{}"),
       snap(R"({"account":)" + mailbox2 + R"(,"accounts":{")" + m2 + "\":" + mailbox2 + "}}"),
       snap(R"({"account":{"email":"weg@example.de"},"accounts":{")" + m1 + "\":" + mailbox1 + "}}"), false,
       {{"account", json::parse(mailbox2)}}, {{"account", m1 < m2 ? json::parse(mailbox1) : json::parse(mailbox2)}}},
      {"no mailboxes, no account", snap("{}"), snap("{}"), snap(R"({"account":)" + mailbox1 + R"(,"accounts":{}})"),
       snap(R"({"accounts":{}})"), false, {{"account", nullptr}}, {{"account", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = cloud_merge::merge_sync(c.bl, c.br, c.l, c.r, c.supplement);
    if (!c.sentence.empty()) {
      // A merge that succeeds against expectation is turned into the text "merged", so the failure
      // shows as a plain mismatch and error() is read only from a refusal.
      EXPECT_EQ(merged ? std::string("merged") : merged.error(), c.sentence);
      continue;
    }
    ASSERT_TRUE(merged) << merged.error();
    expect_members(merged->device, c.device, "device");
    expect_members(merged->server, c.server, "server");
  }
}

// A merge with nothing to do must change nothing, with and without supplementing. The same profile
// serves as both bases and both sides, so any difference in the result comes from the merge taking
// the profile apart and building it again.
TEST(MergeSync, AProfileMergedWithItselfStaysAsItIs) {
  auto x = profile::to_json(qv_test::profile_record(3, 4, 3), Value(qv_test::profile_events(3)));
  ASSERT_TRUE(x);
  for (bool supplement : {false, true}) {
    auto merged = cloud_merge::merge_sync(*x, *x, *x, *x, supplement);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_TRUE(cloud_merge::same_json(merged->device.credentials, x->credentials));
    EXPECT_TRUE(cloud_merge::same_json(merged->server.credentials, x->credentials));
    EXPECT_TRUE(cloud_merge::same_json(merged->device.calendar, x->calendar));
    // The digests must agree too, so that an idle merge does not make the profile look like a new
    // one.
    EXPECT_EQ(profile::digest(merged->device), profile::digest(*x));
    EXPECT_EQ(profile::digest(merged->server), profile::digest(*x));
  }
}

// Signing in has no bases to go by. Contacts, unlike in the supplementing sync, are exchanged: the
// device keeps its own a and gains b, the server keeps its a. Settings lean to the server, but if
// its `ai` is null or absent, the device's assistant settings go to both results. managed_ai still
// follows the server in that case: true here and false there gives false on both.
TEST(MergeSnapshots, SignInTable) {
  const std::string a = R"({"id":"a","name":"Gerät"})", a_server = R"({"id":"a","name":"Server"})";
  const std::string b = R"({"id":"b","name":"B"})";
  const std::string mine_ai = R"({"model":"gerät"})", their_ai = R"({"model":"server"})";
  struct Case {
    const char* name;
    cloud::Snapshot l, r;
    // The sets are expected in the order of the bare strings, "a" before "a b", which is the
    // reverse of what merge_sync gives. A member that is not a string, such as 7, is dropped, and
    // a set that is no list counts as empty.
    json device, server;
  } cases[] = {
      {"a contact on both sides keeps each side's version",
       snap(R"({"address_book":[)" + a + "]}"), snap(R"({"address_book":[)" + a_server + "," + b + "]}"),
       {{"address_book", json::parse("[" + a + "," + b + "]")}}, {{"address_book", json::parse("[" + a_server + "," + b + "]")}}},
      {"the server's settings replace the device's",
       snap(R"({"ai":)" + mine_ai + R"(,"managed_ai_examples":["x"],"ai_disabled":true,"norvash":{"k":1}})"),
       snap(R"({"ai":)" + their_ai + R"(,"managed_ai_examples":[],"ai_disabled":false,"norvash":{"k":2}})"),
       {{"ai", json::parse(their_ai)}, {"managed_ai_examples", json::array()}, {"ai_disabled", false}, {"norvash", {{"k", 2}}}},
       {{"ai", json::parse(their_ai)}, {"managed_ai_examples", json::array()}, {"ai_disabled", false}, {"norvash", {{"k", 2}}}}},
      {"a server without settings keeps the device's",
       snap(R"({"ai":)" + mine_ai + R"(,"managed_ai_examples":["x"],"norvash":{"k":1},"managed_ai":true})"),
       snap(R"({"ai":null,"managed_ai":false})"),
       {{"ai", json::parse(mine_ai)}, {"managed_ai_examples", {"x"}}, {"norvash", {{"k", 1}}}, {"managed_ai", false}},
       {{"ai", json::parse(mine_ai)}, {"managed_ai_examples", {"x"}}, {"norvash", {{"k", 1}}}, {"managed_ai", false}}},
      {"a server without an assistant member keeps the device's", snap(R"({"ai":)" + mine_ai + "}"), snap("{}"),
       {{"ai", json::parse(mine_ai)}}, {{"ai", json::parse(mine_ai)}}},
      {"the sets are united as strings in byte order",
       snap(R"({"knowledge_exclusions":["z","a b",7],"auto_summary_suppressed":"x"})"), snap(R"({"knowledge_exclusions":["a","z"]})"),
       {{"knowledge_exclusions", {"a", "a b", "z"}}, {"auto_summary_suppressed", json::array()}},
       {{"knowledge_exclusions", {"a", "a b", "z"}}, {"auto_summary_suppressed", json::array()}}},
      {"events are supplemented", snap("{}", R"([{"id":"e1","t":1},{"id":"e2","t":1}])"), snap("{}", R"([{"id":"e2","t":2}])"),
       {{"calendar", json::parse(R"([{"id":"e1","t":1},{"id":"e2","t":1}])")}},
       {{"calendar", json::parse(R"([{"id":"e1","t":1},{"id":"e2","t":2}])")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = cloud_merge::merge_snapshots(c.l, c.r);
    ASSERT_TRUE(merged) << merged.error();
    expect_members(merged->device, c.device, "device");
    expect_members(merged->server, c.server, "server");
  }
  // The sentence comes without the section name that merge_sync would put before it.
  EXPECT_EQ(cloud_merge::merge_snapshots(snap("{}"), snap(R"({"calendars":{}})")).error(), cloud_merge::kBadList);
}

TEST(MergeWithoutBase, RefusesAnEntryInTwoVersions) {
  // Ends inside the open contact list, so each use below has to add its entries and close both
  // brackets. The empty mailboxes and connections have to be there: unlike merge_sync, this merge
  // does not take an absent member for an empty one.
  const std::string full = R"({"accounts":{},"calendars":[],"address_book":[)";
  const cloud::Snapshot device = snap(full + R"({"id":"a","name":"A"}]})", R"([{"id":"e","t":1}])");
  // Contact a is identical on both sides, b exists only on the server and event e only on the
  // device. None of them has two versions, so the result is simply the union.
  auto same = cloud_merge::merge_without_base(device, snap(full + R"({"id":"a","name":"A"},{"id":"b"}]})"));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->device.credentials.get()["address_book"].size(), 2u);
  EXPECT_EQ(same->device.calendar.get(), json::parse(R"([{"id":"e","t":1}])"));
  // With no base nobody can tell which side changed the name, so the whole merge is refused and
  // neither version is picked.
  EXPECT_EQ(cloud_merge::merge_without_base(device, snap(full + R"({"id":"a","name":"A2"}]})")).error(), cloud_merge::kNoBase);
  // The server's contact list is empty here, so the refusal can come only from the event: 1 and
  // 1.0 count as two versions.
  EXPECT_EQ(cloud_merge::merge_without_base(device, snap(full + "]}", R"([{"id":"e","t":1.0}])")).error(),
            cloud_merge::kNoBase);
  // Lacks the mailboxes altogether, which is refused as a bad mailbox list.
  EXPECT_EQ(cloud_merge::merge_without_base(device, snap(R"({"calendars":[],"address_book":[]})")).error(),
            cloud_merge::kBadMailboxList);
}

TEST(SameProfile, IgnoresTheActiveAccountOnly) {
  EXPECT_TRUE(cloud_merge::same_profile(snap(R"({"account":{"a":1},"x":[1,2]})"), snap(R"({"x":[1,2],"account":null})")));
  // An active account on one side and no such member on the other is still the same profile,
  // whatever type the member has.
  EXPECT_TRUE(cloud_merge::same_profile(snap(R"({"account":1,"x":1})"), snap(R"({"x":1})")));
  EXPECT_FALSE(cloud_merge::same_profile(snap(R"({"x":1})"), snap(R"({"x":1.0})")));
  // For other members absent and null are different, so y with null makes a second profile.
  EXPECT_FALSE(cloud_merge::same_profile(snap(R"({"x":1})"), snap(R"({"x":1,"y":null})")));
  EXPECT_FALSE(cloud_merge::same_profile(snap("{}", "[]"), snap("{}", R"([{"id":"e"}])")));
  // snap() builds version 1 throughout, so the version is changed afterwards; content that is
  // otherwise equal does not make up for it.
  cloud::Snapshot two = snap("{}");
  two.version = 2;
  EXPECT_FALSE(cloud_merge::same_profile(snap("{}"), two));
}

// The stricter counterpart of same_profile: a different active account makes the snapshots differ,
// and so does a null account against an absent one, which same_profile lets pass. The order of
// members still does not matter.
TEST(SameSnapshot, AlsoComparesTheActiveAccount) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"account":{"a":1},"x":[1,2]})", R"({"x":[1,2],"account":{"a":1}})", true},
      {R"({"x":1})", R"({"x":1})", true},
      {R"({"account":{"a":1},"x":1})", R"({"account":{"a":2},"x":1})", false},
      {R"({"account":null,"x":1})", R"({"x":1})", false},
      {R"({"account":{"a":1},"x":1})", R"({"account":{"a":1},"x":2})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // Each pair is compared in both directions, because a check that walked only the members of
    // its first argument would miss one that exists only in the second.
    EXPECT_EQ(cloud_merge::same_snapshot(snap(c.a), snap(c.b)), c.same);
    EXPECT_EQ(cloud_merge::same_snapshot(snap(c.b), snap(c.a)), c.same);
  }
}

}  // namespace
