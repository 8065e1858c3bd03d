// A calendar.json that is no calendar any more: every writer of the file refuses, and the file
// and its backup, the version before the last save, stay byte for byte as they were.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core_api.hpp"
#include "app/dispatcher.hpp"
#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "cloud/profile.hpp"
#include "core/crypto.hpp"
#include "dispatch_support.hpp"
#include "invitation_actions/invitation_actions.hpp"
#include "support/profile_sample.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using nlohmann::json;

constexpr const char* kUnreadable = "Kalender konnte nicht gelesen werden.";

json new_event(const std::string& id) {
  return {{"id", id},       {"title", "Neu " + id}, {"start", "2026-06-01T10:00"}, {"end", "2026-06-01T11:00"},
          {"sourceId", ""}, {"color", "blue"}};
}

json remote_event(const std::string& id) {
  return {{"id", id},          {"title", "Fern"},    {"start", "2026-06-02T10:00"}, {"end", "2026-06-02T11:00"},
          {"sourceId", "cal-1"}, {"etag", "\"1\""}};
}

constexpr const char* kIcs =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:import@example.org\r\nSUMMARY:Import\r\n"
    "DTSTART;TZID=Europe/Berlin:20260610T090000\r\nDTEND;TZID=Europe/Berlin:20260610T100000\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// What is on disk under a name, short enough to read in a failure: the size, digest and start
// of its bytes, or a mark for an entry that is no regular file.
std::string entry(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) return "<directory>";
  if (!fs::exists(path, error)) return "<missing>";
  const std::string bytes = qv_test::read_file(path);
  return std::to_string(bytes.size()) + " bytes " + core::crypto::sha256_hex(bytes).substr(0, 16) + " " +
         bytes.substr(0, 40);
}

class DamagedCalendar : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  void SetUp() override {
    unlock(qv_test::profile_record());
    // Two saves of the 20 events: the backup holds the first, as after any day's work.
    json first = qv_test::profile_events(20);
    first[0]["title"] = "Vorige Fassung";
    ASSERT_TRUE(vault::write_durable(file(), first.dump()));
    ASSERT_TRUE(vault::write_durable(file(), qv_test::profile_events(20).dump()));
  }

  fs::path file() const { return dir / "calendar.json"; }
  fs::path backup() const { return dir / "calendar.bak"; }
  std::vector<std::string> files() const {
    return {entry(file()), entry(backup()), entry(vault_file()), entry(vault::backup_path(vault_file()))};
  }

  // The sentence of a refused answer, "" when the writer wrote.
  static std::string refusal(const core::Result<Value>& answer) { return answer ? "" : answer.error(); }
  static std::string refusal(const core::Status& status) { return status ? "" : status.error(); }

  app::Dispatcher dispatcher{state};
};

struct Damage {
  const char* name;
  std::function<void(const fs::path& file)> spoil;
  bool json_text;  // the file still holds JSON text
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"half of the file",
       [](const fs::path& f) {
         const std::string text = qv_test::read_file(f);
         qv_test::write_file(f, text.substr(0, text.size() / 2));
       },
       false},
      {"one flipped byte",
       [](const fs::path& f) {
         std::string text = qv_test::read_file(f);
         text.back() ^= 0x01;  // the closing bracket becomes a backslash
         qv_test::write_file(f, text);
       },
       false},
      {"an empty file", [](const fs::path& f) { qv_test::write_file(f, ""); }, false},
      {"JSON of another shape", [](const fs::path& f) { qv_test::write_file(f, R"({"events":[]})"); }, true},
      {"a directory in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       true},
  };
  return all;
}

struct Writer {
  const char* name;
  std::function<std::string()> write;
};

TEST_F(DamagedCalendar, EveryWriterRefusesAndLeavesFileAndBackup) {
  const Writer writers[] = {
      {"command calendar_save",
       [this] {
         const app::Reply reply =
             qv_test::answer_of(dispatcher, "calendar_save", json{{"events", json::array({new_event("a")})}}.dump());
         return reply.ok ? std::string() : reply.json;
       }},
      {"router calendar_save",
       [this] {
         return refusal(core_api::command(state, "calendar_save", Value(json{{"events", json::array({new_event("b")})}})));
       }},
      {"router calendar_import",
       [this] {
         return refusal(core_api::command(state, "calendar_import", Value(json{{"text", kIcs}, {"timezone", "UTC"}})));
       }},
      {"invitation store",
       [this] {
         json event = new_event("c");
         event["uid"] = "einladung@example.org";
         return refusal(invitation_actions::store_event(state, Value(event), false, "local"));
       }},
      {"remote mirror of a sync",
       [this] { return refusal(calendar_remote::replace_source_events(state, "cal-1", {Value(remote_event("r"))})); }},
      {"remote mirror of a save",
       [this] {
         return refusal(calendar_remote::store_saved_event(state, "cal-1", {Value(remote_event("r"))}, std::nullopt));
       }},
      {"cloud apply",
       [this] {
         // The revision the sync takes before it contacts the server; a load that fails gives none.
         auto local = profile::local_snapshot(state);
         const std::string revision = local ? profile::digest(*local) : "";
         vault::Data changed = held();
         changed.ai_disabled = !changed.ai_disabled;
         auto sent = profile::to_json(changed, Value(qv_test::profile_events(4)));
         EXPECT_TRUE(sent) << sent.error();
         if (!sent) return std::string("no snapshot");
         const vault::Data before = held();
         auto applied = profile::apply_snapshot(state, *sent, revision);
         EXPECT_EQ(held(), before);
         return refusal(applied);
       }},
  };
  const fs::path sound_file = dir / "sound.json", sound_backup = dir / "sound.bak";
  fs::copy_file(file(), sound_file);
  fs::copy_file(backup(), sound_backup);
  for (const Damage& damage : damages()) {
    for (const Writer& writer : writers) {
      SCOPED_TRACE(std::string(damage.name) + " / " + writer.name);
      fs::remove_all(file());
      fs::remove_all(backup());
      fs::copy_file(sound_file, file());
      fs::copy_file(sound_backup, backup());
      damage.spoil(file());
      const std::vector<std::string> before = files();
      const std::string sentence = writer.write();
      // The apply keeps its own words for text that is no JSON.
      const bool own_words = !damage.json_text && std::string_view(writer.name) == "cloud apply";
      EXPECT_EQ(sentence, own_words ? profile::kBadLocalCalendar : kUnreadable);
      EXPECT_EQ(files(), before);
      EXPECT_FALSE(fs::exists(dir / "calendar.tmp"));
    }
  }
}

}  // namespace
