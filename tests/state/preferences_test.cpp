/*
 * Covers the device's own preferences, stored in preferences.json, and the check of the shared
 * display choices. A save validates the value first, then takes the files lock, writes the file
 * while keeping the former one as preferences.bak, and last clears the mail monitors under their
 * own lock. Loading takes no lock and reads the file, or the backup if the file cannot be read.
 * Stages fail with different sentences, so a test can tell from the error how far a call got. The
 * shared check touches neither files nor state.
 */
#include "state/preferences.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "mail/incoming.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using preferences::Preferences;
using qv_test::read_file;
using qv_test::write_file;

namespace {

// Compared as text, so the order of the members and the absence of spaces count, not just the
// values.
constexpr const char* kDefaultsText = R"({"pollSeconds":30,"backgroundEnabled":true,"backgroundMinutes":15,)"
                                      R"("androidPush":false,"badgeDays":0,"sentCopy":true})";
constexpr const char* kSixtyText = R"({"pollSeconds":60,"backgroundEnabled":true,"backgroundMinutes":15,)"
                                   R"("androidPush":false,"badgeDays":0,"sentCopy":true})";
// These sentences separate the stages: no file could be read, a file was read but is no valid
// record, a value to save has the wrong shape or type, or a well-formed number is not among the
// choices.
constexpr const char* kReadFailed = "Die gespeicherte Datei konnte nicht gelesen werden.";
constexpr const char* kUnreadable = "Abrufeinstellungen konnten nicht gelesen werden.";
constexpr const char* kInvalid = "Ungültige Abrufeinstellungen.";
constexpr const char* kNotOffered = "Bitte ein gültiges Abrufintervall auswählen.";
constexpr const char* kFilesBusy = "Einstellungen sind beschäftigt.";
constexpr const char* kMonitorsBusy = "Mailabruf ist beschäftigt.";
constexpr const char* kSharedInvalid = "Ungültige gemeinsame Einstellung.";

class Prefs : public ::testing::Test {
 protected:
  // The failure switch is not part of the state and would otherwise still be set when the next
  // test saves.
  void TearDown() override { vault::testing::set_failure(vault::testing::Fail::none); }

  fs::path file() const { return dir / "preferences.json"; }
  fs::path backup() const { return dir / "preferences.bak"; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    return names;
  }
  // json::parse throws on malformed text, so only well-formed JSON gets as far as the save. Broken
  // text is tested through files and `load` instead.
  core::Result<core::json::Value> save(const char* text) {
    return preferences::save(state, core::json::Value(json::parse(text)));
  }
  // Puts two entries in the map so that its size later shows whether a save cleared it. The guard
  // is released on return, which must happen before a save, as that takes the same lock.
  void add_monitors() {
    auto guard = state.monitors.lock();
    (**guard)["mailbox-a"] = std::make_shared<incoming::Monitor>(incoming::Monitor{5});
    (**guard)["mailbox-b"] = std::make_shared<incoming::Monitor>(incoming::Monitor{9});
  }
  // Opens the lock's result unchecked, so call it only while the monitors lock is not poisoned.
  std::size_t monitor_count() { return (**state.monitors.lock()).size(); }

  qv_test::TempDir dir;
  core_state::AppState state{dir.path()};
};

TEST_F(Prefs, FreshDeviceHasTheDefaultsAndNoFile) {
  auto loaded = preferences::load(state);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, Preferences{});
  EXPECT_EQ(preferences::to_value(*loaded).get(),
            json::parse(R"({"pollSeconds":30,"backgroundEnabled":true,"backgroundMinutes":15,)"
                        R"("androidPush":false,"badgeDays":0,"sentCopy":true})"));
  // The comparison of parsed values above ignores member order; this one fixes it. The directory
  // must then still be empty, as loading defaults does not write them out.
  EXPECT_EQ(preferences::to_json_text(*loaded), kDefaultsText);
  EXPECT_TRUE(entries().empty());
}

TEST_F(Prefs, SaveWritesTheWholeRecordAndKeepsThePreviousOne) {
  // Each member given here differs from its default, so the second save shows whether leftovers of
  // this record survive.
  auto first = save(R"({"sentCopy":false,"badgeDays":7,"androidPush":true})");
  ASSERT_TRUE(first) << first.error();
  // Read now because the next save moves this content into the backup.
  const std::string first_text = read_file(file());

  // A save replaces the record: what the value lacks is back at its default.
  auto saved = save(R"({"pollSeconds":60})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->get(), json::parse(kSixtyText));
  EXPECT_EQ(read_file(file()), kSixtyText);
  EXPECT_EQ(read_file(backup()), first_text);
  EXPECT_EQ(first_text, R"({"pollSeconds":30,"backgroundEnabled":true,"backgroundMinutes":15,)"
                        R"("androidPush":true,"badgeDays":7,"sentCopy":false})");
  EXPECT_FALSE(fs::exists(dir / "preferences.tmp"));
  EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  auto loaded = preferences::load(state);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->poll_seconds, 60u);
  // The first save had set this to false; the second did not mention it, so it is back at true.
  EXPECT_TRUE(loaded->sent_copy);
}

TEST_F(Prefs, EveryOfferedValueSaves) {
  // 0 is a valid choice here and for badgeDays, but not for backgroundMinutes, whose smallest
  // value is 15.
  for (int poll : {0, 30, 60, 300, 900, 1800, 3600})
    EXPECT_TRUE(save(("{\"pollSeconds\":" + std::to_string(poll) + "}").c_str())) << poll;
  for (int minutes : {15, 30, 60, 120})
    EXPECT_TRUE(save(("{\"backgroundMinutes\":" + std::to_string(minutes) + "}").c_str())) << minutes;
  for (int days : {0, 1, 3, 7, 14, 30})
    EXPECT_TRUE(save(("{\"badgeDays\":" + std::to_string(days) + "}").c_str())) << days;
  EXPECT_TRUE(save(R"({"backgroundEnabled":false,"androidPush":true,"sentCopy":false})"));
  EXPECT_EQ(preferences::load(state)->background_enabled, false);
}

TEST_F(Prefs, RefusedValuesChangeNothingAndTakeNoLock) {
  // Two saves are needed for a backup to exist: the file then holds 900 and the backup 300, and
  // both must survive the refusals.
  ASSERT_TRUE(save(R"({"pollSeconds":300})"));
  ASSERT_TRUE(save(R"({"pollSeconds":900})"));
  const std::string stored = read_file(file());
  const std::string previous = read_file(backup());
  add_monitors();
  // A poisoned files lock would answer its own sentence: these never reach it.
  state.files_lock.lock()->poison();

  struct Case {
    const char* value;
    const char* sentence;
  };
  // Type comes before choice. 30.0 and 3e1 are refused as invalid because they parse as floating
  // point, whatever their value, and a single unknown or differently cased member refuses the
  // whole object. 18446744073709551615 is the largest unsigned 64-bit number, so it is still a
  // proper integer and merely not offered.
  const Case cases[] = {
      {"null", kInvalid},
      {R"("pollSeconds")", kInvalid},
      {"60", kInvalid},
      {"true", kInvalid},
      {"[]", kInvalid},
      {R"({"pollSeconds":30.0})", kInvalid},
      {R"({"pollSeconds":"30"})", kInvalid},
      {R"({"pollSeconds":-30})", kInvalid},
      {R"({"pollSeconds":3e1})", kInvalid},
      {R"({"pollSeconds":null})", kInvalid},
      {R"({"pollSeconds":true})", kInvalid},
      {R"({"sentCopy":null})", kInvalid},
      {R"({"sentCopy":1})", kInvalid},
      {R"({"androidPush":"false"})", kInvalid},
      {R"({"pollSeconds":60,"theme":"dark"})", kInvalid},
      {R"({"pollseconds":60})", kInvalid},
      {R"({"pollSeconds":45})", kNotOffered},
      {R"({"pollSeconds":18446744073709551615})", kNotOffered},
      {R"({"backgroundMinutes":45})", kNotOffered},
      {R"({"backgroundMinutes":0})", kNotOffered},
      {R"({"badgeDays":2})", kNotOffered},
  };
  for (const Case& c : cases) {
    auto saved = save(c.value);
    ASSERT_FALSE(saved) << c.value;
    EXPECT_EQ(saved.error(), c.sentence) << c.value;
  }
  EXPECT_EQ(read_file(file()), stored);
  EXPECT_EQ(read_file(backup()), previous);
  EXPECT_FALSE(fs::exists(dir / "preferences.tmp"));
  // The monitors are cleared only after a successful write, so a refused value must leave both in
  // place.
  EXPECT_EQ(monitor_count(), 2u);
}

TEST_F(Prefs, ValuesBuiltInCodeReadLikeParsedOnes) {
  // nlohmann keeps small numbers built in code as signed; they still count as integers.
  auto saved = preferences::save(state, core::json::Value(json{{"pollSeconds", 3600}, {"badgeDays", 30}}));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(preferences::load(state)->poll_seconds, 3600u);
  // Accepting signed numbers must not let negative ones through.
  EXPECT_FALSE(preferences::save(state, core::json::Value(json{{"pollSeconds", -30}})));
  EXPECT_FALSE(preferences::save(state, core::json::Value()));
}

TEST_F(Prefs, SuccessfulSaveDropsEveryMonitor) {
  add_monitors();
  ASSERT_TRUE(save(R"({"pollSeconds":0})"));
  EXPECT_EQ(monitor_count(), 0u);
  EXPECT_EQ(preferences::load(state)->poll_seconds, 0u);
}

TEST_F(Prefs, FailedWriteKeepsTheOldContentAndTheMonitors) {
  ASSERT_TRUE(save(R"({"pollSeconds":60})"));
  add_monitors();
  // Set only after the first save, which has to succeed so that there is old content to keep.
  vault::testing::set_failure(vault::testing::Fail::write);
  auto saved = save(R"({"pollSeconds":300})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Speichern fehlgeschlagen.");
  EXPECT_EQ(read_file(file()), kSixtyText);
  // Had the monitors been dropped before the write, this failed save would have cost them although
  // the interval in force is still the old one.
  EXPECT_EQ(monitor_count(), 2u);
  EXPECT_EQ(preferences::load(state)->poll_seconds, 60u);
}

TEST_F(Prefs, PoisonedLocks) {
  add_monitors();
  // Only the monitors lock is poisoned at first, so the save gets past the write and fails
  // afterwards. An error from a save therefore does not prove that the file is unchanged.
  state.monitors.lock()->poison();
  auto saved = save(R"({"pollSeconds":60})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kMonitorsBusy);
  // The new preferences are stored all the same.
  EXPECT_EQ(read_file(file()), kSixtyText);

  // Now both locks are poisoned and the answer is the one for files, which shows that this lock is
  // taken first. The file still holds 60, so nothing was written.
  state.files_lock.lock()->poison();
  saved = save(R"({"pollSeconds":300})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kFilesBusy);
  EXPECT_EQ(read_file(file()), kSixtyText);
  // Loading takes no lock.
  auto loaded = preferences::load(state);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->poll_seconds, 60u);
}

TEST_F(Prefs, LoadReadingRules) {
  // `expected` is compared only where `ok` is true; the refused rows leave it at the defaults.
  struct Case {
    std::string text;
    bool ok;
    Preferences expected;
  };
  // 45 is a value a save refuses. Loading checks type and range of the number but not whether it
  // is offered.
  Preferences stored_45;
  stored_45.poll_seconds = 45;
  Preferences largest;
  largest.badge_days = 18446744073709551615u;
  Preferences mixed;
  mixed.sent_copy = false;
  mixed.background_minutes = 7;
  // The reader is strict about form: surrounding whitespace is fine, but a byte order mark,
  // trailing text, a repeated member even with an equal value, an unknown member or a differently
  // cased name refuses the file. Numbers must be plain unsigned integers, so -0 and 1E1 fail.
  // 18446744073709551615 still fits 64 bits, and one more does not. Missing members take their
  // defaults.
  const Case cases[] = {
      {"{}", true, {}},
      {" \n{ }\t\r\n", true, {}},
      {kDefaultsText, true, {}},
      {R"({"pollSeconds":45})", true, stored_45},  // values outside the offered ones load unchanged
      {R"({"badgeDays":18446744073709551615})", true, largest},
      {R"({"sentCopy":false,"backgroundMinutes":7})", true, mixed},
      {"", false, {}},
      {"null", false, {}},
      {"[]", false, {}},
      {R"("{}")", false, {}},
      {"{} {}", false, {}},
      {"{}x", false, {}},
      {R"({"pollSeconds":30,"pollSeconds":30})", false, {}},
      {R"({"pollSeconds":30,"extra":null})", false, {}},
      {R"({"PollSeconds":30})", false, {}},
      {R"({"badgeDays":18446744073709551616})", false, {}},
      {R"({"pollSeconds":-0})", false, {}},
      {R"({"pollSeconds":30.5})", false, {}},
      {R"({"pollSeconds":1E1})", false, {}},
      {R"({"backgroundEnabled":null})", false, {}},
      {R"({"backgroundEnabled":0})", false, {}},
      {"{\"pollSeconds\":30", false, {}},
      {"\xEF\xBB\xBF{}", false, {}},
  };
  for (const Case& c : cases) {
    write_file(file(), c.text);
    auto loaded = preferences::load(state);
    if (c.ok) {
      ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
      EXPECT_EQ(*loaded, c.expected) << c.text;
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_EQ(loaded.error(), kUnreadable) << c.text;
    }
    // Loading must not write back, neither to fill in defaults nor to repair a file it refuses.
    EXPECT_EQ(read_file(file()), c.text);
  }
}

TEST_F(Prefs, BackupServesOnlyWhenTheFileCannotBeRead) {
  // No preferences.json exists here, so the 900 can only come from the backup.
  write_file(backup(), R"({"pollSeconds":900})");
  EXPECT_EQ(preferences::load(state)->poll_seconds, 900u);

  // A file that reads but does not parse is answered as such, not replaced by the backup.
  write_file(file(), "{");
  auto loaded = preferences::load(state);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kUnreadable);

  // Neither readable: a directory in the file's place and no backup.
  fs::remove(file());
  fs::remove(backup());
  // Something that exists but cannot be read is an error, even with no backup. The defaults are
  // answered only where nothing is stored, as on a fresh device.
  fs::create_directory(file());
  loaded = preferences::load(state);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kReadFailed);
  // A backup that exists but is unreadable gives the same sentence as a missing one.
  fs::create_directory(backup());
  loaded = preferences::load(state);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kReadFailed);
}

TEST_F(Prefs, DamagedFilesNeverCrashAndStayAsTheyAre) {
  ASSERT_TRUE(save(R"({"pollSeconds":60})"));
  const std::string good = read_file(file());
  // Every shorter prefix of the object is cut off before its closing brace.
  for (std::size_t size = 0; size < good.size(); ++size) {
    write_file(file(), good.substr(0, size));
    auto loaded = preferences::load(state);
    ASSERT_FALSE(loaded) << size;
    EXPECT_EQ(loaded.error(), kUnreadable) << size;
  }
  // A flipped bit gives the sentence or, where it still spells a record (a changed digit),
  // that record; the file is never touched.
  std::size_t refused = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = good;
      // Flips one bit at a time. Flipping the lowest bit of the 6 in 60 gives a 7, so that file
      // loads as 70, which is allowed because loading does not check the offered values.
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      write_file(file(), damaged);
      auto loaded = preferences::load(state);
      if (!loaded) {
        EXPECT_EQ(loaded.error(), kUnreadable) << i << "/" << bit;
        ++refused;
      }
      EXPECT_EQ(read_file(file()), damaged);
    }
  }
  // Eight variants are tried per byte, and more than six of them on average must be refused.
  // Without this bound the loop would also pass if damaged files were simply accepted.
  EXPECT_GT(refused, good.size() * 6);
}

// The display choices that travel with the profile.
TEST(SharedPreferences, ValidateShared) {
  // Repeats one address, so the 200 accepted entries also show that duplicates are allowed.
  const auto senders = [](std::size_t count, const std::string& address) {
    return json(std::vector<std::string>(count, address));
  };
  // Each character takes two bytes, which tells a limit in bytes from one in characters.
  const auto umlauts = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA4";
    return text;
  };
  const std::string calendar_200(200, 'k');
  // 254 bytes: a 64-byte local part and a 189-byte domain of labels of at most 63 bytes.
  const std::string long_address = std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') +
                                   "." + std::string(61, 'd');
  // Checks the test's own data: 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254. A miscount would make the
  // rows on either side of the limit meaningless.
  ASSERT_EQ(long_address.size(), 254u);
  // One letter more in the last label makes 255 bytes. That label has 62 and stays within 63, so
  // only the total length can be the reason for the refusal.
  const std::string too_long_address = std::string(64, 'a') + "@" + std::string(63, 'b') + "." +
                                       std::string(63, 'c') + "." + std::string(62, 'd');

  struct Case {
    std::string what;
    json object;
    bool ok;
  };
  // Most limits appear as a pair, the last accepted value and the first refused. Calendar names
  // are measured in bytes: 100 umlauts make 200 and pass, 101 make 202 and fail. Control
  // characters are refused in addresses even inside quotes or after a backslash. The literal with
  // the international domain is split because the hex escape would otherwise take the following c
  // as another digit.
  const std::vector<Case> cases = {
      {"empty object", json::object(), true},
      {"compact", {{"compact", true}}, true},
      {"every member", json::parse(R"({"compact":false,"swipeLeft":"toggleRead","swipeRight":"none",
          "mailDisplay":"html","mailUnknownDisplay":"text","mailKnownOwn":true,"mailHtmlLinks":false,
          "mailSenderDetails":true,"mailKnownContacts":false,"mailRemoteImages":"known",
          "hiddenCalendars":["local","https://cal.example.de/a"],"mailKnownSenders":["max@example.de"]})"), true},
      {"swipe values", {{"swipeLeft", "archive"}, {"swipeRight", "summary"}}, true},
      {"swipe trash", {{"swipeLeft", "trash"}}, true},
      {"swipe case", {{"swipeLeft", "Trash"}}, false},
      {"swipe unknown", {{"swipeRight", "delete"}}, false},
      {"display upper case", {{"mailDisplay", "HTML"}}, false},
      {"display space", {{"mailDisplay", " html"}}, false},
      {"unknown display", {{"mailUnknownDisplay", "markdown"}}, false},
      {"remote images", {{"mailRemoteImages", "always"}}, true},
      {"remote images other", {{"mailRemoteImages", "sometimes"}}, false},
      {"compact null", {{"compact", nullptr}}, false},
      {"compact text", {{"compact", "true"}}, false},
      {"compact number", {{"compact", 1}}, false},
      {"flag as array", {{"mailHtmlLinks", json::array({true})}}, false},
      {"swipe as boolean", {{"swipeLeft", true}}, false},
      {"calendars empty", {{"hiddenCalendars", json::array()}}, true},
      {"calendars 100 of 200 bytes",
       {{"hiddenCalendars", json(std::vector<std::string>(100, calendar_200))}},
       true},
      {"calendars 101", {{"hiddenCalendars", json(std::vector<std::string>(101, "k"))}}, false},
      {"calendar of 201 bytes", {{"hiddenCalendars", json::array({calendar_200 + "k"})}}, false},
      {"calendar of 101 characters in 202 bytes", {{"hiddenCalendars", json::array({umlauts(101)})}}, false},
      {"calendar of 100 characters in 200 bytes", {{"hiddenCalendars", json::array({umlauts(100)})}}, true},
      {"calendar number", {{"hiddenCalendars", json::array({"a", 5})}}, false},
      {"calendars as text", {{"hiddenCalendars", "local"}}, false},
      {"senders empty", {{"mailKnownSenders", json::array()}}, true},
      {"senders 200", {{"mailKnownSenders", senders(200, "max@example.de")}}, true},
      {"senders 201", {{"mailKnownSenders", senders(201, "max@example.de")}}, false},
      {"sender without @", {{"mailKnownSenders", json::array({"max.example.de"})}}, false},
      {"sender of 254 bytes", {{"mailKnownSenders", json::array({long_address})}}, true},
      {"sender of 255 bytes", {{"mailKnownSenders", json::array({too_long_address})}}, false},
      {"sender forms", {{"mailKnownSenders", json::array({"\"max muster\"@example.de", "max@[1.2.3.4]",
                                                          "max@b\xC3\xBC" "cher.de", "a@b"})}},
       true},
      {"sender with CR", {{"mailKnownSenders", json::array({"max\r@example.de"})}}, false},
      {"sender with LF in the domain", {{"mailKnownSenders", json::array({"max@example.de\nBcc: x@y.de"})}}, false},
      {"quoted sender with CR", {{"mailKnownSenders", json::array({"\"ma\rx\"@example.de"})}}, false},
      {"quoted sender with LF", {{"mailKnownSenders", json::array({"\"ma\nx\"@example.de"})}}, false},
      {"quoted sender with escaped LF", {{"mailKnownSenders", json::array({"\"ma\\\nx\"@example.de"})}}, false},
      {"quoted sender with NUL", {{"mailKnownSenders", json::array({std::string("\"ma\0x\"@example.de", 16)})}}, false},
      {"quoted sender with tab", {{"mailKnownSenders", json::array({"\"ma\tx\"@example.de"})}}, false},
      {"quoted sender with DEL", {{"mailKnownSenders", json::array({"\"ma\x7Fx\"@example.de"})}}, false},
      {"international domain with CR", {{"mailKnownSenders", json::array({"max@b\xC3\xBC\rcher.de"})}}, false},
      {"sender with trailing space", {{"mailKnownSenders", json::array({"max@example.de "})}}, false},
      {"sender not text", {{"mailKnownSenders", json::array({nullptr})}}, false},
      {"unknown member", {{"theme", "dark"}}, false},
      {"member name case", {{"Compact", true}}, false},
      {"member name one letter short", {{"mailKnownSender", json::array()}}, false},
      {"valid members before an invalid one",
       {{"compact", true}, {"mailDisplay", "text"}, {"swipeLeft", "left"}},
       false},
  };
  // Each row runs through both overloads of validate_shared, which must agree: first the whole
  // JSON object, then a map of its members.
  for (const Case& c : cases) {
    const auto checked = preferences::validate_shared(core::json::Value(c.object));
    EXPECT_EQ(checked.has_value(), c.ok) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error(), kSharedInvalid) << c.what;
    }
    // The vault's own form of the object: a map of members.
    std::map<std::string, core::json::Value> members;
    for (const auto& [name, value] : c.object.items()) members.emplace(name, core::json::Value(value));
    EXPECT_EQ(preferences::validate_shared(members).has_value(), c.ok) << c.what;
  }
  // Checked only through the JSON overload, since a map of members cannot express a value that is
  // not an object.
  for (const char* not_object : {"null", "[]", "\"compact\"", "true"})
    EXPECT_FALSE(preferences::validate_shared(core::json::Value(json::parse(not_object)))) << not_object;
}

}  // namespace
