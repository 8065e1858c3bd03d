// The profile snapshot: what it carries of the vault record, its canonical text and revision,
// the checks of an incoming snapshot, and writing one back into the vault and calendar.json.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cloud/cloud_merge.hpp"
#include "cloud/profile.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "support/norvash_settings.hpp"
#include "support/profile_sample.hpp"
#include "support/sample_account.hpp"
#include "support/small_disk.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using nlohmann::json;

constexpr const char* kEmptyRevision = "51376706c6d912c3fc801b1c13f40f1ce2640e8e006b2a1b46eb4aca69ffb190";

std::string canonical(const std::string& text) {
  return std::string(profile::canonical_json(Value(json::parse(text))).view());
}

cloud::Snapshot snapshot_of(const vault::Data& data, const json& calendar = json::array()) {
  auto snapshot = profile::to_json(data, Value(calendar));
  EXPECT_TRUE(snapshot) << snapshot.error();
  return snapshot ? std::move(*snapshot) : cloud::Snapshot();
}

std::string validation_error(const cloud::Snapshot& snapshot) {
  auto data = profile::validate_snapshot(snapshot);
  return data ? std::string() : data.error();
}

TEST(ProfileSnapshot, CarriesThePortableMembersOnly) {
  const vault::Data data = qv_test::profile_record();
  const cloud::Snapshot snapshot = snapshot_of(data, qv_test::profile_events());
  EXPECT_EQ(snapshot.version, 1);
  std::vector<std::string> names;
  for (const auto& [name, _] : snapshot.credentials->items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"account", "accounts", "address_book", "ai", "ai_disabled",
                                             "auto_summary_suppressed", "calendars", "knowledge_exclusions",
                                             "managed_ai", "managed_ai_examples", "norvash", "norvash_jobs",
                                             "ui_preferences"}));
  EXPECT_EQ(snapshot.credentials.get()["knowledge_exclusions"], json::parse(R"(["mailbox-a:1","mailbox-b:2"])"));
  EXPECT_EQ(snapshot.calendar.get(), qv_test::profile_events());
  // The record read back from it is the record, apart from what stays on the device.
  auto read = profile::validate_snapshot(snapshot);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->accounts, data.accounts);
  EXPECT_EQ(read->address_book, data.address_book);
  EXPECT_EQ(read->norvash, data.norvash);
  EXPECT_TRUE(read->search_key.empty());
  EXPECT_FALSE(read->cloud);
}

TEST(ProfileDigest, CanonicalNumbersAndStrings) {
  struct Case {
    const char* json;
    const char* canonical;
  } cases[] = {
      {"2.0", "2.0"},
      {"0.001", "0.001"},
      {"123.45", "123.45"},
      {"1e16", "1e+16"},
      {"1.5e-7", "1.5e-7"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"-3", "-3"},
      {"-3.25", "-3.25"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1e15", "1000000000000000.0"},
      {"1234567890123456.0", "1234567890123456.0"},
      {"0.1", "0.1"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-0", "0"},
      {R"("\u001F")", R"("\u001f")"},
      {R"("\u0000")", R"("\u0000")"},
      {R"("/\u007f")", "\"/\x7f\""},
      {R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
      {R"("ä\u2028😀")", "\"ä\u2028😀\""},
      {R"({"b":1,"a":[true,false,null],"B":{"y":1,"x":2},"ä":0})", R"({"B":{"x":2,"y":1},"a":[true,false,null],"b":1,"ä":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical(c.json), c.canonical) << c.json;
}

TEST(ProfileDigest, EmptyVaultWithoutCalendarFileHasTheKnownRevision) {
  qv_test::TempDir dir;
  core_state::AppState state{dir.path()};
  qv_test::hold_unlocked(state, vault::Data{});
  auto snapshot = profile::local_snapshot(state);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(profile::digest(*snapshot), kEmptyRevision);
}

TEST(ProfileDigest, OrderOfBuildingAndNumberKindsDoNotCount) {
  vault::Data one = qv_test::profile_record();
  vault::Data two = one;
  one.knowledge_exclusions = {};
  for (const char* s : {"z", "a b", "a", "\xC3\xA4"}) one.knowledge_exclusions.insert(s);
  two.knowledge_exclusions = {};
  for (const char* s : {"\xC3\xA4", "a", "z", "a b"}) two.knowledge_exclusions.insert(s);
  const cloud::Snapshot a = snapshot_of(one), b = snapshot_of(two);
  EXPECT_EQ(a.credentials.get()["knowledge_exclusions"], json::parse(R"(["a","a b","z","ä"])"));
  EXPECT_EQ(profile::digest(a), profile::digest(b));

  // Members added in another order, and integers held signed (built) or unsigned (read).
  json built = json::object();
  built["z"] = 1;
  built["a"] = json::array({2, -1, 0.5});
  json read = json::parse(R"({"a":[2,-1,0.5],"z":1})");
  EXPECT_TRUE(built["z"].is_number_integer() && !built["z"].is_number_unsigned());
  EXPECT_EQ(profile::digest(cloud::Snapshot(1, Value(built), Value(json::array()))),
            profile::digest(cloud::Snapshot(1, Value(read), Value(json::array()))));
  // ... while an integer and a float of one value differ.
  EXPECT_NE(profile::digest(cloud::Snapshot(1, Value(json::parse(R"({"a":1})")), Value(json::array()))),
            profile::digest(cloud::Snapshot(1, Value(json::parse(R"({"a":1.0})")), Value(json::array()))));
}

TEST(ProfileDigest, TheRevisionIsTheHashOfExactlyThisText) {
  const json credentials = json::parse(R"({"b":[1,-2,2.5,"x\"\n"],"a":{"z":null,"y":true},"ä":"/"})");
  const json calendar = json::parse(R"([{"title":"Ü","start":"2026-01-01T10:00"},1e16,[]])");
  const std::string members = R"("credentials":{"a":{"y":true,"z":null},"b":[1,-2,2.5,"x\"\n"],"ä":"/"},)"
                              R"("calendar":[{"start":"2026-01-01T10:00","title":"Ü"},1e+16,[]]})";
  for (std::uint8_t version : {1, 200}) {
    SCOPED_TRACE(version);
    const std::string text = "{\"version\":" + std::to_string(version) + "," + members;
    EXPECT_EQ(profile::digest(cloud::Snapshot(version, Value(credentials), Value(calendar))),
              core::crypto::sha256_hex(text));
  }
}

TEST(ProfileSnapshot, UnreadableWhenTheRecordsTextIsNoUtf8) {
  const vault::Data plain = qv_test::profile_record();
  const std::string revision = profile::digest(snapshot_of(plain));
  struct Case {
    const char* name;
    std::function<void(vault::Data&)> change;
    bool readable;
  } cases[] = {
      {"a contact's name", [](vault::Data& d) { d.address_book[0].name = "Anna \xFF"; }, false},
      // The record's whole text must be JSON, the members this device keeps to itself too.
      {"a cursor's folder", [](vault::Data& d) { d.incoming_cursors["INBOX \xFF"] = {1, 2}; }, false},
      // ... but the session's writer replaces such bytes, and it is no part of a profile.
      {"the session", [](vault::Data& d) { d.cloud = Value(json{{"cookie", "tavolind_session=\xFF"}}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault::Data data = plain;
    c.change(data);
    auto snapshot = profile::to_json(data, Value(json::array()));
    if (c.readable) {
      ASSERT_TRUE(snapshot) << snapshot.error();
      EXPECT_EQ(profile::digest(*snapshot), revision);
    } else {
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error(), profile::kUnreadable);
    }
  }
}

// A snapshot whose credentials are `change` applied to a valid profile's.
class ProfileValidation : public ::testing::Test {
 public:
  static cloud::Snapshot with(const std::function<void(json&)>& change, std::uint8_t version = 1) {
    cloud::Snapshot snapshot = snapshot_of(qv_test::profile_record(), qv_test::profile_events());
    change(snapshot.credentials.get());
    snapshot.version = version;
    return snapshot;
  }
  static json accounts(std::size_t count) {
    json out = json::object();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string email = "konto" + std::to_string(i) + "@example.de";
      out[core_state::mailbox_key(email)] = mail::account_to_value(qv_test::sample_account(email)).get();
    }
    return out;
  }
  static json connections(std::size_t count) {
    json out = json::array();
    for (std::size_t i = 0; i < count; ++i)
      out.push_back({{"id", qv_test::contact_id(i)}, {"name", "K"}, {"url", "https://dav.example.de/k/"},
                     {"kind", "caldav"}, {"username", "u"}, {"password", "p"}});
    return out;
  }
};

TEST_F(ProfileValidation, LimitsAndFaults) {
  const std::string example(profile::kMaxExampleBytes, 'x');
  const std::string key = core_state::mailbox_key("max@example.de");
  const json legacy = mail::account_to_value(qv_test::sample_account("max@example.de")).get();
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string sentence;
    std::uint8_t version = 1;
  } cases[] = {
      {"as taken", [](json&) {}, ""},
      {"version 2", [](json&) {}, profile::kUnknownVersion, 2},
      {"version 0", [](json&) {}, profile::kUnknownVersion, 0},
      {"10 examples of 15,000 bytes", [&](json& c) { c["managed_ai_examples"] = json(std::vector<std::string>(10, example)); }, ""},
      {"11 examples", [&](json& c) { c["managed_ai_examples"] = json(std::vector<std::string>(11, "x")); }, profile::kBadExamples},
      {"an example of 15,001 bytes", [&](json& c) { c["managed_ai_examples"] = json::array({example + "x"}); }, profile::kBadExamples},
      {"30 connections", [](json& c) { c["calendars"] = connections(30); }, ""},
      {"31 connections", [](json& c) { c["calendars"] = connections(31); }, profile::kTooManyConnections},
      {"a connection over plain HTTP", [](json& c) { c["calendars"] = connections(1); c["calendars"][0]["url"] = "http://dav.example.de/k/"; }, "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden."},
      {"a connection with a seventh key", [](json& c) { c["calendars"] = connections(1); c["calendars"][0]["color"] = "rot"; }, profile::kInvalid},
      {"50 mailboxes", [](json& c) { c["accounts"] = accounts(50); c["account"] = nullptr; }, ""},
      {"51 mailboxes", [](json& c) { c["accounts"] = accounts(51); c["account"] = nullptr; }, profile::kTooManyMailboxes},
      {"50 mailboxes and a legacy 51st", [&](json& c) { c["accounts"] = accounts(50); c["account"] = legacy; }, profile::kTooManyMailboxes},
      {"a legacy account only", [&](json& c) { c["accounts"] = json::object(); c["account"] = legacy; }, ""},
      {"31 connections and 51 mailboxes", [](json& c) { c["calendars"] = connections(31); c["accounts"] = accounts(51); }, profile::kTooManyConnections},
      {"a wrong mailbox key", [&](json& c) { c["accounts"] = {{key, mail::account_to_value(qv_test::sample_account("moritz@example.de")).get()}}; }, profile::kBadMailboxKey},
      {"device-local members of their types", [](json& c) { c["cloud"] = {{"x", 1}}; c["search_key"] = "fremd"; c["future_key"] = {1, 2}; }, ""},
      {"a device-local member of another type", [](json& c) { c["search_key"] = 5; }, profile::kInvalid},
      {"accounts as an array", [](json& c) { c["accounts"] = json::array(); }, profile::kInvalid},
      {"credentials not an object", [](json& c) { c = json::array(); }, profile::kInvalid},
      {"a port 993.0", [&](json& c) { c["accounts"][key] = legacy; c["accounts"][key]["imapPort"] = 993.0; }, profile::kInvalid},
      {"a port -0", [&](json& c) { c["accounts"][key] = legacy; c["accounts"][key]["imapPort"] = json::parse("-0"); }, "Bitte prüfe Benutzername, Passwort und Ports."},
      {"a numeric contact id", [](json& c) { c["address_book"][0]["id"] = 7; }, profile::kInvalid},
      {"an empty contact id", [](json& c) { c["address_book"][0]["id"] = ""; }, "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden."},
      {"a contact id twice", [](json& c) { c["address_book"][1]["id"] = c["address_book"][0]["id"]; }, "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden."},
      {"an address with NUL", [&](json& c) { c["address_book"][0]["email"] = std::string("a\0b@example.de", 14); }, "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden."},
      {"an unknown display choice", [](json& c) { c["ui_preferences"]["theme"] = "dunkel"; }, "Ungültige gemeinsame Einstellung."},
      {"an assistant without a model", [](json& c) { c["ai"]["model"] = ""; }, "Bitte ein Modell und höchstens 10 kurze Schreibbeispiele verwenden."},
      {"knowledge settings without categories", [](json& c) { c["norvash"]["categories"] = json::array(); }, norvash::kCategoryCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validation_error(with(c.change, c.version)), c.sentence);
  }

  cloud::Snapshot events = with([](json&) {});
  events.calendar = Value(json::object());
  EXPECT_EQ(validation_error(events), "Ungültiger Kalender.");

  // The legacy account is folded in under its mailbox key.
  auto folded = profile::validate_snapshot(with([&](json& c) { c["accounts"] = json::object(); c["account"] = legacy; }));
  ASSERT_TRUE(folded);
  ASSERT_EQ(folded->accounts.size(), 1u);
  EXPECT_EQ(folded->accounts.begin()->first, key);
}

TEST_F(ProfileValidation, VaultTextOfTwentyMillionBytesAtMost) {
  const cloud::Snapshot base = with([](json& c) { c["knowledge_exclusions"] = json::array(); });
  auto data = profile::validate_snapshot(base);
  ASSERT_TRUE(data);
  // One exclusion adds its text and two quotation marks.
  const std::size_t room = profile::kMaxVaultBytes - vault::to_json_text(*data).size() - 2;
  for (std::size_t size : {room, room + 1}) {
    cloud::Snapshot padded = base;
    padded.credentials.get()["knowledge_exclusions"] = json::array({std::string(size, 'x')});
    auto checked = profile::validate_snapshot(padded);
    if (size == room) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(vault::to_json_text(*checked).size(), profile::kMaxVaultBytes);
    } else {
      EXPECT_EQ(checked.error(), profile::kTooLarge);
    }
  }
}

// Applying into a real vault and calendar file.
class ProfileApply : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  void SetUp() override {
    unlock(qv_test::profile_record());
    write_calendar(qv_test::profile_events(2));
  }
  void TearDown() override { vault::testing::set_failure(vault::testing::Fail::none); }

  fs::path calendar_file() const { return dir / "calendar.json"; }
  void write_calendar(const json& events) const { ASSERT_TRUE(vault::write_durable(calendar_file(), events.dump())); }
  std::string revision() {
    auto local = profile::local_snapshot(state);
    EXPECT_TRUE(local) << local.error();
    return local ? profile::digest(*local) : std::string();
  }
  // What another device would send: the local profile with `change` made to its record.
  cloud::Snapshot incoming(const std::function<void(vault::Data&)>& change, const json& events = qv_test::profile_events(4)) {
    vault::Data data = held();
    change(data);
    return snapshot_of(data, events);
  }
  std::string files() const { return qv_test::read_file(vault_file()) + qv_test::read_file(calendar_file()); }
};

TEST_F(ProfileApply, WritesTheRecordAndTheCalendarAndKeepsWhatIsThisDevices) {
  cloud::Snapshot sent = incoming([](vault::Data& d) {
    d.ai_disabled = true;
    d.knowledge_exclusions = {"nur-dort"};
    d.auto_summary_suppressed = {};
    d.search_key = core::Secret("fremd");
    d.mail_cache_key = core::Secret();
    d.incoming_cursors.clear();
    d.embedding_pending.clear();
  });
  // Device-local members a server profile carries are read, checked and not taken.
  sent.credentials.get()["cloud"] = {{"fremd", true}};
  sent.credentials.get()["search_key"] = "fremd";
  const vault::Data before = held();
  ASSERT_TRUE(profile::apply_snapshot(state, sent, revision()));

  const vault::Data after = held();
  EXPECT_TRUE(after.ai_disabled);
  EXPECT_EQ(after.knowledge_exclusions, (std::set<std::string>{"mailbox-a:1", "mailbox-b:2", "nur-dort"}));
  EXPECT_EQ(after.auto_summary_suppressed, before.auto_summary_suppressed);
  EXPECT_EQ(after.search_key, before.search_key);
  EXPECT_EQ(after.mail_cache_key, before.mail_cache_key);
  EXPECT_EQ(after.cloud, before.cloud);
  EXPECT_EQ(after.incoming_cursors, before.incoming_cursors);
  EXPECT_EQ(after.embedding_pending, before.embedding_pending);
  EXPECT_EQ(after.customer_mail_cursors, before.customer_mail_cursors);
  EXPECT_EQ(from_file(), after);
  EXPECT_EQ(json::parse(qv_test::read_file(calendar_file())), qv_test::profile_events(4));

}

TEST_F(ProfileApply, DisplayChoicesStayWhenTheSnapshotHasNone) {
  cloud::Snapshot without = incoming([](vault::Data& d) { d.ui_preferences["compact"] = Value(false); });
  without.credentials->erase("ui_preferences");
  ASSERT_TRUE(profile::apply_snapshot(state, without, revision()));
  EXPECT_EQ(held().ui_preferences.at("compact"), Value(true));

  const cloud::Snapshot with = incoming([](vault::Data& d) { d.ui_preferences = {{"compact", Value(false)}}; });
  ASSERT_TRUE(profile::apply_snapshot(state, with, revision()));
  EXPECT_EQ(held().ui_preferences, (std::map<std::string, Value>{{"compact", Value(false)}}));
}

TEST_F(ProfileApply, CustomerMailCursorsStayOnlyWithTheSameKnowledgeStore) {
  const auto settings = [](unsigned key, bool storage, bool customer) {
    norvash::Config c = qv_test::norvash_settings(key);
    c.knowledge_storage = storage;
    c.customer_mail_sync = customer;
    return std::optional<norvash::Config>(c);
  };
  const std::optional<norvash::Config> none;
  struct Case {
    const char* name;
    std::optional<norvash::Config> local, sent;
    bool kept;
  } cases[] = {
      {"none on either side", none, none, true},
      {"the same key and switches", settings(1, true, true), settings(1, true, true), true},
      {"hand-over off both ways", settings(1, true, false), settings(1, false, true), true},
      {"another key", settings(1, false, false), settings(2, false, false), false},
      {"hand-over switched on", settings(1, true, false), settings(1, true, true), false},
      {"settings removed", settings(1, false, false), none, false},
      {"settings added", none, settings(1, false, false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(vault::mutate(state.vault, dir.path(), [&](vault::Data& d) -> core::Status {
      d.norvash = c.local;
      d.customer_mail_cursors = {{"mailbox-x:INBOX", {7, 42}}};
      return core::ok();
    }));
    const cloud::Snapshot sent = incoming([&](vault::Data& d) { d.norvash = c.sent; });
    ASSERT_TRUE(profile::apply_snapshot(state, sent, revision()));
    EXPECT_EQ(held().customer_mail_cursors.empty(), !c.kept);
  }
}

TEST_F(ProfileApply, AChangeSinceTheDigestOverwritesNothing) {
  const cloud::Snapshot sent = incoming([](vault::Data& d) { d.managed_ai = false; });
  for (const char* what : {"setting", "calendar"}) {
    SCOPED_TRACE(what);
    const std::string expected = revision();
    if (std::string(what) == "setting")
      ASSERT_TRUE(vault::mutate(state.vault, dir.path(), [](vault::Data& d) -> core::Status {
        d.ai_disabled = !d.ai_disabled;
        return core::ok();
      }));
    else
      write_calendar(qv_test::profile_events(1));
    const std::string stored = files();
    const vault::Data before = held();
    EXPECT_EQ(profile::apply_snapshot(state, sent, expected).error(), profile::kChangedMeanwhile);
    EXPECT_EQ(files(), stored);
    EXPECT_EQ(held(), before);
  }
}

TEST_F(ProfileApply, AFailedCalendarWriteRestoresTheVaultFile) {
  const vault::Data before = held();
  const std::string calendar = qv_test::read_file(calendar_file());
  fs::create_directory(dir / "calendar.tmp");
  const cloud::Snapshot sent = incoming([](vault::Data& d) { d.ai_disabled = true; });
  auto applied = profile::apply_snapshot(state, sent, revision());
  ASSERT_FALSE(applied);
  // The durable write's own sentence.
  EXPECT_EQ(applied.error(), vault::write_durable(calendar_file(), "[]").error());
  EXPECT_EQ(from_file(), before);
  EXPECT_EQ(held(), before);
  EXPECT_EQ(qv_test::read_file(calendar_file()), calendar);
}

TEST_F(ProfileApply, WhenTheRestoreFailsTooTheSentenceSaysSo) {
  const vault::Data before = held();
  const std::string calendar = qv_test::read_file(calendar_file());
  fs::create_directory(dir / "calendar.tmp");
  const cloud::Snapshot sent = incoming([](vault::Data& d) { d.ai_disabled = true; });
  const std::string expected = revision();
  // The first save moves the only vault file aside; the restore is the first to replace a backup.
  ASSERT_FALSE(fs::exists(vault::backup_path(vault_file())));
  vault::testing::set_failure(vault::testing::Fail::remove_backup);
  EXPECT_EQ(profile::apply_snapshot(state, sent, expected).error(), profile::kPartlySaved);
  EXPECT_EQ(held(), before);
  EXPECT_TRUE(from_file().ai_disabled);
  EXPECT_EQ(qv_test::read_file(calendar_file()), calendar);
}

TEST_F(ProfileApply, LocalCalendarAndLocks) {
  const cloud::Snapshot sent = incoming([](vault::Data& d) { d.ai_disabled = true; });
  // Neither calendar.json nor its backup: the empty calendar is what the revision covers.
  fs::remove(calendar_file());
  fs::remove(vault::backup_path(calendar_file()));
  EXPECT_EQ(profile::digest(*profile::to_json(held(), Value(json::array()))), revision());
  ASSERT_TRUE(profile::apply_snapshot(state, sent, revision()));

  qv_test::write_file(calendar_file(), "[{");
  fs::remove(vault::backup_path(calendar_file()));
  EXPECT_EQ(profile::apply_snapshot(state, sent, "").error(), profile::kBadLocalCalendar);

  struct Case {
    const char* name;
    std::function<void(core_state::AppState&)> spoil;
    std::string sentence;
  } cases[] = {
      {"knowledge lock", [](core_state::AppState& s) { s.norvash_lock.lock()->poison(); }, profile::kKnowledgeBusy},
      {"file lock", [](core_state::AppState& s) { s.files_lock.lock()->poison(); }, profile::kCalendarBusy},
      {"vault lock", [](core_state::AppState& s) { s.vault.lock()->poison(); }, vault::kVaultBusy},
      {"locked vault", [](core_state::AppState& s) { **s.vault.lock() = std::nullopt; }, profile::kLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_state::AppState other{dir.path()};
    qv_test::hold_unlocked(other, held());
    c.spoil(other);
    EXPECT_EQ(profile::apply_snapshot(other, sent, "").error(), c.sentence);
  }
  write_calendar(json::array());
  core_state::AppState locked{dir.path()};
  EXPECT_EQ(profile::local_snapshot(locked).error(), profile::kLocked);
  locked.vault.lock()->poison();
  EXPECT_EQ(profile::local_snapshot(locked).error(), vault::kVaultBusy);
}

TEST_F(ProfileApply, AnInvalidSnapshotChangesNothing) {
  const std::string stored = files();
  const std::string expected = revision();
  cloud::Snapshot bad = incoming([](vault::Data& d) { d.ai_disabled = true; });
  bad.credentials.get()["calendars"] = ProfileValidation::connections(31);
  EXPECT_EQ(profile::apply_snapshot(state, bad, expected).error(), profile::kTooManyConnections);
  bad.credentials.get()["calendars"] = json::array();
  bad.calendar = Value(json::array({{{"id", "x"}, {"title", " "}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-01T11:00"}}}));
  EXPECT_EQ(profile::apply_snapshot(state, bad, expected).error(), "Ungültiger Termintitel.");
  EXPECT_EQ(files(), stored);
}

TEST_F(ProfileApply, AfterApplyingAMergeTheLocalProfileIsItsNormalForm) {
  // A server profile written by a newer version, with device-local members of another device.
  const cloud::Snapshot base = *profile::local_snapshot(state);
  cloud::Snapshot server = base;
  json& c = server.credentials.get();
  c["cloud"] = {{"baseUrl", "https://anderes-geraet.example"}};
  c["search_key"] = "anderer-schluessel";
  c["future_key"] = {{"neu", 1}};
  c["accounts"].begin().value()["signature"] = "unbekannt";
  c["knowledge_exclusions"] = {"a b", "a", "z"};
  auto merged = cloud_merge::merge_sync(base, base, base, server, false);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->server.credentials.get()["future_key"], c["future_key"]);
  EXPECT_EQ(merged->device.credentials.get()["search_key"], "anderer-schluessel");

  auto normal = profile::normalise(merged->device);
  ASSERT_TRUE(normal) << normal.error();
  EXPECT_FALSE(normal->credentials->contains("future_key"));
  ASSERT_TRUE(profile::apply_snapshot(state, merged->device, profile::digest(base)));
  auto local = profile::local_snapshot(state);
  ASSERT_TRUE(local);
  EXPECT_TRUE(cloud_merge::same_json(local->credentials, normal->credentials));
  EXPECT_TRUE(cloud_merge::same_json(local->calendar, normal->calendar));
  EXPECT_EQ(profile::digest(*local), profile::digest(*normal));
}

// On a nearly full disk a profile that brings about 2,000 contacts and 2,000 events is taken
// whole or not at all: the vault file and calendar.json both hold the new profile or both the old
// one, and no temporary file keeps the disk's last room.
TEST(ProfileApplyOnAFullDisk, TakesTheWholeProfileOrNothing) {
  constexpr std::uint64_t kKiB = 1024;
  const vault::Data old_record = qv_test::profile_record();
  const json old_events = qv_test::profile_events(2);
  vault::Data brought = old_record;
  brought.address_book = qv_test::profile_record(2, 2000).address_book;
  json new_events = qv_test::profile_events(2000);
  for (json& event : new_events)
    event["notes"] = event["notes"].get<std::string>() +
                     "\nTagesordnung: Rückblick auf die letzte Woche, Stand der Planung, offene Fragen "
                     "der Kundschaft, Termine der nächsten Wochen, Verschiedenes. Bitte die Unterlagen "
                     "vorher lesen und Fragen bis zum Vortag an das Büro schicken.";
  const cloud::Snapshot sent = snapshot_of(brought, new_events);
  struct Case {
    std::uint64_t free;
    const char* sentence;  // empty when the profile is taken
  };
  const Case cases[] = {
      {0, "Speichern fehlgeschlagen."},           // no room for the new vault
      {24 * kKiB, "Speichern fehlgeschlagen."},   // room for a part of it
      {500 * kKiB, "Speichern fehlgeschlagen."},  // the vault fits, the calendar does not
      {900 * kKiB, "Speichern fehlgeschlagen."},
      {2048 * kKiB, ""},
  };
  qv_test::on_small_disk(8192 * kKiB, [&](const fs::path& disk) {
    const fs::path data = disk / "data";
    const fs::path vault_file = vault::vault_path(data);
    const fs::path calendar_file = data / "calendar.json";
    // The rows mean what their notes say only for these sizes, in the disk's pages: the new
    // vault fits into 500 KiB with room left for the old one (the rollback), the new calendar
    // does not fit beside it into 900 KiB, and everything fits into 2 MiB.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto pages = [&](std::size_t bytes) { return (bytes + page - 1) / page; };
    auto sealed_new = vault::seal_ahead(*profile::validate_snapshot(sent), qv_test::kSampleVaultPassword);
    auto sealed_old = vault::seal_ahead(old_record, qv_test::kSampleVaultPassword);
    ASSERT_TRUE(sealed_new && sealed_old);
    const std::size_t vault_new = pages(sealed_new->envelope.size()), vault_old = pages(sealed_old->envelope.size());
    const std::size_t calendar_new = pages(new_events.dump().size());
    ASSERT_LE(vault_new + vault_old, 500 * kKiB / page);
    ASSERT_GT(vault_new + calendar_new, 900 * kKiB / page);
    ASSERT_LE(vault_new + vault_old + calendar_new + 1, 2048 * kKiB / page);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.free / kKiB) + " KiB free");
      ASSERT_TRUE(vault::save(vault_file, old_record, qv_test::kSampleVaultPassword));
      ASSERT_TRUE(vault::write_durable(calendar_file, old_events.dump()));
      core_state::AppState state{data};
      qv_test::hold_unlocked(state, old_record);
      auto local = profile::local_snapshot(state);
      ASSERT_TRUE(local) << local.error();
      qv_test::leave_free(disk / "filler", c.free);

      auto applied = profile::apply_snapshot(state, sent, profile::digest(*local));
      EXPECT_EQ(applied ? std::string() : applied.error(), c.sentence);
      const vault::Data held = qv_test::held_data(state);
      auto stored = vault::open(vault_file, qv_test::kSampleVaultPassword);
      ASSERT_TRUE(stored) << stored.error();
      const json calendar = json::parse(qv_test::read_file(calendar_file));
      if (*c.sentence == '\0') {
        EXPECT_TRUE(held.address_book == brought.address_book);
        EXPECT_TRUE(*stored == held);
        EXPECT_TRUE(calendar == new_events);
      } else {
        EXPECT_TRUE(held == old_record);
        EXPECT_TRUE(*stored == old_record) << "the vault file holds " << stored->address_book.size() << " contacts";
        EXPECT_TRUE(calendar == old_events) << "calendar.json holds " << calendar.size() << " events";
      }
      for (const auto& entry : fs::directory_iterator(data)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
      fs::remove_all(data);
      fs::remove(disk / "filler");
    }
  });
}

}  // namespace
