// The calendar file: loading with the backup, the check before every write, saving the page's
// events around the remote mirrors the file holds, and the merge of imported events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "calendar/calendar_file.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kUnreadable = "Kalender konnte nicht gelesen werden.";
constexpr const char* kInvalid = "Ungültiger Kalender.";
constexpr const char* kTooLarge = "Kalender ist zu groß.";
constexpr const char* kTitle = "Ungültiger Termintitel.";
constexpr const char* kTime = "Ungültige Terminzeit.";
constexpr const char* kBusy = "Kalender ist beschäftigt.";
constexpr const char* kBothUnreadable = "Die gespeicherte Datei konnte nicht gelesen werden.";

json local_event(const std::string& id, const json& changes = json::object()) {
  json e = {{"id", id}, {"title", "Termin " + id}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-01T11:00"}};
  for (const auto& [key, value] : changes.items()) e[key] = value;
  return e;
}

json remote_event(const std::string& id, const std::string& source, const std::string& title = "Fern") {
  return local_event(id, {{"sourceId", source}, {"title", title}, {"etag", "\"1\""}});
}

// A nesting far deeper than any record (and than a recursive reader's stack would take).
std::string deep(std::size_t depth) { return "[" + std::string(depth, '[') + std::string(depth, ']') + "]"; }

class CalendarFile : public ::testing::Test {
 protected:
  void TearDown() override { vault::testing::set_failure(vault::testing::Fail::none); }

  fs::path file() const { return dir.path() / "calendar.json"; }
  fs::path backup() const { return dir.path() / "calendar.bak"; }
  void store(std::string_view text) const { qv_test::write_file(file(), text); }
  std::string stored() const { return qv_test::read_file(file()); }

  std::string load_error() {
    auto loaded = core_api::load_calendar(state);
    EXPECT_FALSE(loaded) << loaded->get().dump();
    return loaded ? "" : loaded.error();
  }
  json load() {
    auto loaded = core_api::load_calendar(state);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded->get() : json("failed");
  }
  std::string save(const json& events) {
    auto saved = core_api::save_calendar(state, core::json::Value(events));
    if (!saved) return saved.error();
    EXPECT_TRUE(saved->get().is_null());
    return "";
  }
  std::string check(const json& events) {
    auto valid = core_api::validate_event(core::json::Value(events));
    return valid ? "" : valid.error();
  }
  core::Result<json> merge(const json& imported) {
    auto merged = core_api::save_calendar_file(state, core::json::Value(imported));
    if (!merged) return core::fail(merged.error());
    return merged->get();
  }

  qv_test::TempDir dir;
  core_state::AppState state{dir.path()};
};

TEST_F(CalendarFile, Loading) {
  EXPECT_EQ(load(), json::array());
  EXPECT_FALSE(fs::exists(file()));

  // The file unreadable (here: a directory), the backup sound: the backup.
  fs::create_directory(file());
  qv_test::write_file(backup(), R"([{"id":"b"}])");
  EXPECT_EQ(load(), json::parse(R"([{"id":"b"}])"));
  fs::remove(backup());
  EXPECT_EQ(load_error(), kBothUnreadable);
  fs::remove(file());

  // Only the backup left (a write stopped between its renames): it is read.
  qv_test::write_file(backup(), "[1]");
  EXPECT_EQ(load(), json::parse("[1]"));

  // A readable file that is no JSON: its own sentence, the sound backup is not consulted.
  for (const std::string& text : {std::string("[{\"id\":"), std::string("[\"\xFF\"]"), std::string(""),
                                 std::string("[] x"), deep(100'000), deep(600)}) {
    store(text);
    EXPECT_EQ(load_error(), kUnreadable) << text.substr(0, 40);
  }
  // Loading neither wants an array nor checks the events.
  store(R"({"id":"object"})");
  EXPECT_EQ(load(), json::parse(R"({"id":"object"})"));
  store(R"([{"title":""},7])");
  EXPECT_EQ(load(), json::parse(R"([{"title":""},7])"));
  store(deep(500));
  EXPECT_TRUE(load().is_array());

  state.files_lock.lock()->poison();
  EXPECT_EQ(load_error(), kBusy);
}

TEST_F(CalendarFile, TheCheckBeforeEveryWrite) {
  const auto titled = [](const std::string& title) { return json::array({local_event("t", {{"title", title}})}); };
  struct Case {
    json events;
    const char* sentence;
  } cases[] = {
      {json::array(), ""},
      {json::object(), kInvalid},
      {json(), kInvalid},
      {json("[]"), kInvalid},
      {titled(std::string(1000, 'x')), ""},
      {titled(std::string(1001, 'x')), kTitle},
      {titled(std::string(998, 'x') + "\xC3\xA4"), ""},
      {titled(" \t\xE2\x80\x83 "), kTitle},
      {titled(""), kTitle},
      {titled("Zwei\tTeile"), ""},
      {titled("Klingel\x07"), ""},
      {json::array({local_event("t", {{"title", 5}})}), kTitle},
      {json::array({local_event("t", {{"start", "2024-05-01T10:00:00"}})}), kTime},
      {json::array({local_event("t", {{"end", "2024-05-01T11:00:00"}})}), kTime},
      {json::array({local_event("t", {{"start", "2024-05-01T10:00:00+02:00"}})}), kTime},
      // The event rules come first: an end before the start is the rules' sentence.
      {json::array({local_event("t", {{"end", "2024-05-01T09:00"}})}), "Ungültige Termindauer."},
      {json::array({local_event("t", {{"end", "2024-05-01T09:00"}, {"title", ""}})}), "Ungültige Termindauer."},
      {json::array({local_event("t", {{"timezone", "Mars/Olympus"}})}),
       "Unbekannte Zeitzone. Bitte eine IANA-Zeitzone wie Europe/Berlin wählen."},
      {json::array({local_event("t", {{"rrule", "FREQ=DAILY;;"}})}), "Die Wiederholungsregel ist ungültig."},
      // Keys outside the record pass.
      {json::array({local_event("t", {{"x-eigen", {{"tief", json::array({1, 2})}}}})}), ""},
      {json::array({7}), kTime},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.events), c.sentence) << c.events.dump().substr(0, 120);
}

TEST_F(CalendarFile, SizeLimits) {
  json many = json::array();
  for (int i = 0; i < 10'000; ++i) many.push_back(local_event(std::to_string(i)));
  EXPECT_EQ(check(many), "");
  EXPECT_EQ(save(many), "");
  EXPECT_EQ(load().size(), 10'000u);
  many.push_back(local_event("zu viel"));
  EXPECT_EQ(check(many), kTooLarge);

  // Exactly 10,000,000 bytes of compact JSON, and one more.
  json big = json::array({local_event("gross", {{"notes", ""}})});
  const std::size_t base = big.dump().size();
  big[0]["notes"] = std::string(10'000'000 - base, 'n');
  ASSERT_EQ(big.dump().size(), 10'000'000u);
  EXPECT_EQ(check(big), "");
  big[0]["notes"] = std::string(10'000'000 - base + 1, 'n');
  EXPECT_EQ(check(big), kTooLarge);
}

TEST_F(CalendarFile, SavingWritesCompactSortedJson) {
  EXPECT_EQ(save(json::array()), "");
  EXPECT_EQ(stored(), "[]");
  EXPECT_FALSE(fs::exists(backup()));
  // Over a file of local events: the two bytes, and the previous file as the backup.
  const std::string locals = json::array({local_event("alt")}).dump();
  store(locals);
  EXPECT_EQ(save(json::array()), "");
  EXPECT_EQ(stored(), "[]");
  EXPECT_EQ(qv_test::read_file(backup()), locals);

  json event = local_event("k", {{"\xC3\xA4", 1}, {"Z", {{"b", 1}, {"a", json::array({{{"y", 1}, {"x", 2}}})}}}, {"a", 2}});
  EXPECT_EQ(save(json::array({event})), "");
  const std::string text = stored();
  EXPECT_EQ(text, json::parse(text).dump());  // compact
  // Every object of the text, in the order it is written, lists its keys in ascending bytes.
  auto node = core::json::parse(text);
  ASSERT_TRUE(node);
  std::vector<const core::json::Node*> open{&*node};
  std::size_t objects = 0;
  while (!open.empty()) {
    const core::json::Node* n = open.back();
    open.pop_back();
    if (n->is_object()) {
      ++objects;
      for (std::size_t i = 1; i < n->members.size(); ++i)
        EXPECT_LT(n->members[i - 1].first, n->members[i].first) << text;
      for (const auto& member : n->members) open.push_back(&member.second);
    }
    for (const auto& item : n->items) open.push_back(&item);
  }
  EXPECT_EQ(objects, 3u);
  EXPECT_TRUE(text.starts_with(R"([{"Z":{"a":[{"x":2,"y":1}],"b":1},"a":2,"end":)")) << text;

  // A refused value leaves the file as it was.
  const std::string before = stored();
  EXPECT_EQ(save(json::object()), kInvalid);
  EXPECT_EQ(save(json()), kInvalid);
  EXPECT_EQ(save(json::array({local_event("x", {{"title", " "}})})), kTitle);
  EXPECT_EQ(stored(), before);
  vault::testing::set_failure(vault::testing::Fail::commit);
  EXPECT_EQ(save(json::array()), "Datei konnte nicht gespeichert werden.");
  EXPECT_EQ(stored(), before);
  state.files_lock.lock()->poison();
  EXPECT_EQ(save(json::array()), kBusy);
  EXPECT_EQ(stored(), before);
}

// The page hands back the whole list it loaded; a sync may have rewritten the file since.
TEST_F(CalendarFile, SavingKeepsTheRemoteEventsOfTheFile) {
  store(json::array({remote_event("r1", "cal-a", "neu"), local_event("alt"), remote_event("r2", "cal-b"),
                     local_event("x", {{"sourceId", ""}})})
            .dump());
  const json page = json::array({local_event("l1"), remote_event("r1", "cal-a", "veraltet"), local_event("l2"),
                                 remote_event("weg", "cal-a"), local_event("l3", {{"sourceId", 5}})});
  EXPECT_EQ(save(page), "");
  const json written = json::parse(stored());
  const json expected = json::array({local_event("l1"), local_event("l2"), local_event("l3", {{"sourceId", 5}}),
                                     remote_event("r1", "cal-a", "neu"), remote_event("r2", "cal-b")});
  EXPECT_EQ(written, expected);

  // A file that cannot be read as an array is no calendar: the save would put the page's list in
  // its place and move it over the backup, so it is refused and both stay.
  qv_test::write_file(backup(), "[]");
  for (const std::string& text : {std::string("kein json"), std::string(R"({"r":1})"), deep(100'000)}) {
    store(text);
    EXPECT_EQ(save(page), kUnreadable) << text.substr(0, 20);
    EXPECT_EQ(stored(), text);
    EXPECT_EQ(qv_test::read_file(backup()), "[]");
  }
  // The page's own events are checked first, as on every save.
  EXPECT_EQ(save(json::array({local_event("l", {{"title", " "}})})), kTitle);

  // Only the backup left, and that one no calendar: it holds no remote events, the page's local
  // ones are written, and the backup stays as it is.
  fs::remove(file());
  for (const std::string& text : {std::string("kein json"), std::string(R"({"r":1})"), deep(100'000)}) {
    qv_test::write_file(backup(), text);
    EXPECT_EQ(save(page), "") << text.substr(0, 20);
    EXPECT_EQ(json::parse(stored()), json::array({local_event("l1"), local_event("l2"), local_event("l3", {{"sourceId", 5}})}));
    EXPECT_EQ(qv_test::read_file(backup()), text);
    fs::remove(file());
  }
}

TEST_F(CalendarFile, TheMergedArrayIsCheckedUnderTheLock) {
  const std::string before = json::array({remote_event("r1", "cal-a")}).dump();
  store(before);
  json page = json::array();
  for (int i = 0; i < 10'000; ++i) page.push_back(local_event(std::to_string(i)));
  EXPECT_EQ(save(page), kTooLarge);
  EXPECT_EQ(stored(), before);
  // A broken remote event in the file blocks the save, whatever the page sends.
  const std::string broken = json::array({remote_event("r1", "cal-a", "")}).dump();
  store(broken);
  EXPECT_EQ(save(json::array({local_event("l")})), kTitle);
  EXPECT_EQ(stored(), broken);
}

TEST_F(CalendarFile, ImportMerge) {
  // Into an empty calendar: exactly the imported events.
  auto merged = merge(json::array({local_event("a"), local_event("b")}));
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, json::array({local_event("a"), local_event("b")}));
  EXPECT_EQ(json::parse(stored()), *merged);

  struct Row {
    json stored_sequence;  // null: the stored event has none
    json imported_sequence;
    bool replaced;
  } rows[] = {
      {3, 2, false}, {3, 3, true},     {3, 4, true},   {nullptr, 0, true}, {nullptr, nullptr, true},
      {3, nullptr, false}, {0, nullptr, true}, {0, "7", true}, {3, 3.5, false}, {"3", 1, true}, {-1, 0, true},
  };
  for (const Row& row : rows) {
    json kept = local_event("id-1", {{"title", "gespeichert"}});
    if (!row.stored_sequence.is_null()) kept["sequence"] = row.stored_sequence;
    store(json::array({local_event("vorher"), kept, local_event("nachher")}).dump());
    json imported = local_event("id-1", {{"title", "importiert"}});
    if (!row.imported_sequence.is_null()) imported["sequence"] = row.imported_sequence;
    auto result = merge(json::array({imported}));
    ASSERT_TRUE(result) << result.error();
    const json expected = json::array({local_event("vorher"), row.replaced ? imported : kept, local_event("nachher")});
    EXPECT_EQ(*result, expected) << row.stored_sequence << " " << row.imported_sequence;
    EXPECT_EQ(json::parse(stored()), expected);
  }

  // Events appended by the same import take part: the later one wins unless its sequence is smaller.
  store("[]");
  merged = merge(json::array({local_event("d", {{"sequence", 2}, {"title", "eins"}}),
                              local_event("d", {{"sequence", 1}, {"title", "zwei"}}),
                              local_event("e", {{"title", "drei"}}), local_event("e", {{"title", "vier"}})}));
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, json::array({local_event("d", {{"sequence", 2}, {"title", "eins"}}),
                                  local_event("e", {{"title", "vier"}})}));
  // A missing id matches a stored event without one.
  json no_id = local_event("x");
  no_id.erase("id");
  store(json::array({no_id}).dump());
  json other = no_id;
  other["title"] = "ersetzt";
  EXPECT_EQ(*merge(json::array({other})), json::array({other}));
}

// Ids match as JSON values of any kind, text ids only other texts: a number never finds a text
// of its digits, while 1 and 1.0 are the same value.
TEST_F(CalendarFile, ImportMergeMatchesIdsAsJsonValues) {
  const json missing = "<missing>";
  struct Row {
    json stored_id, imported_id;
    bool replaced;
  } rows[] = {
      {"1", "1", true},         {1, "1", false},       {"1", 1, false},          {1, 1.0, true},
      {1, 2, false},            {missing, nullptr, true}, {nullptr, missing, true}, {"", missing, false},
      {json{{"a", 1}}, json{{"a", 1}}, true},          {json::array({1}), json::array({1.0}), true},
      {json::array({1}), "[1]", false},
  };
  const auto with_id = [&](json event, const json& id) {
    if (id == missing) {
      event.erase("id");
    } else {
      event["id"] = id;
    }
    return event;
  };
  for (const Row& row : rows) {
    const json kept = with_id(local_event("s", {{"title", "gespeichert"}}), row.stored_id);
    store(json::array({local_event("vorher"), kept, local_event("nachher")}).dump());
    const json imported = with_id(local_event("i", {{"title", "importiert"}}), row.imported_id);
    auto result = merge(json::array({imported}));
    ASSERT_TRUE(result) << result.error();
    const json expected = row.replaced ? json::array({local_event("vorher"), imported, local_event("nachher")})
                                       : json::array({local_event("vorher"), kept, local_event("nachher"), imported});
    EXPECT_EQ(*result, expected) << row.stored_id << " " << row.imported_id;
  }
}

TEST_F(CalendarFile, ImportMergeRefusals) {
  const auto refused = [&](const std::string& content, const json& imported, const char* sentence) {
    store(content);
    auto result = merge(imported);
    ASSERT_FALSE(result) << content.substr(0, 40);
    EXPECT_EQ(result.error(), sentence) << content.substr(0, 40);
    EXPECT_EQ(stored(), content);
  };
  const json one = json::array({local_event("neu")});
  refused(R"({"id":"object"})", one, kUnreadable);
  refused("[1,", one, kUnreadable);
  refused("[\"\xC3\"]", one, kUnreadable);
  refused(deep(100'000), one, kUnreadable);
  // A stored event with a blank title blocks the merge.
  refused(json::array({local_event("alt", {{"title", "  "}})}).dump(), one, kTitle);
  refused("[]", json::array({local_event("neu", {{"start", "2024-05-01T10:00:00"}})}), kTime);
  refused("[]", json::object(), kInvalid);

  fs::remove(file());
  fs::create_directory(file());
  auto unreadable = merge(one);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), kBothUnreadable);
  fs::remove(file());
  state.files_lock.lock()->poison();
  EXPECT_EQ(merge(one).error(), kBusy);
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
