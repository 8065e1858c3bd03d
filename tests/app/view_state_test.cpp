/*
 * Exercises core_api::mail_view, which stores a device's mail view when the payload has a "view"
 * member and otherwise reads the stored one back. The helpers wrap each call: ok() expects an
 * answer, refused() an error sentence, and save() and read() build the two payload forms. All
 * devices share one encrypted file under mail-cache whose key lives in the vault, so tests unlock
 * first, and a vault with another key finds the old file unreadable. The fixture replaces the
 * clock, because saved times decide which device is dropped when the file is full.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "state/core_state.hpp"
#include "core/crypto.hpp"
#include "app/view_state.hpp"
#include "support/cache_file_interop.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv_test::read_file;
using qv_test::write_file;

namespace {

// For an id that is a string but empty, too long or made of characters that are not allowed. A
// missing id or one of another type gets "Gerätekennung fehlt." instead.
constexpr const char* kBadDevice = "Ungültige Gerätekennung.";
constexpr const char* kBadView = "Ungültige gespeicherte Mailansicht.";

// What is stored for a view that is null or no object, and the base on which a partial view is
// filled in.
const json kDefaultView = json::parse(
    R"({"accountId":"","anchor":"","filter":"all","folder":"","kindFilter":"all","page":0,"query":"","scroll":0,"unreadOnly":false})");

class MailView : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  void SetUp() override {
    core::crypto::init();
    // The clock reads the member through this, so a test moves time by changing now.
    core::set_clock_for_tests([this] { return now; });
  }
  void TearDown() override {
    // The installed clock points into this fixture, which is destroyed after the test; left in
    // place, a later call would read a dead object.
    core::set_clock_for_tests({});
    vault::testing::set_failure(vault::testing::Fail::none);
  }

  // Needs an unlocked vault, since the held record is dereferenced without a check. The key is
  // copied out as a string because the view refers to data guarded by the lock, which ends with
  // this function.
  std::string cache_key() {
    auto guard = state.vault.lock();
    return std::string((**guard)->data.mail_cache_key.view());
  }
  core::Result<json> call(const json& payload) {
    auto r = core_api::mail_view(state, core::json::Value(payload));
    if (!r) return core::fail(r.error());
    return r->get();
  }
  json ok(const json& payload) {
    auto r = call(payload);
    EXPECT_TRUE(r) << payload.dump() << ": " << r.error();
    // Failure gives a string that equals no view, so the test goes on and its comparison fails
    // too, instead of dereferencing an error.
    return r ? *r : json("<failed>");
  }
  std::string refused(const json& payload) {
    auto r = call(payload);
    EXPECT_FALSE(r) << payload.dump();
    return r ? std::string("<answered>") : r.error();
  }
  // Returns the view as it was stored, after clamping and defaults, not as it was given.
  json save(const std::string& device, const json& view) { return ok({{"deviceId", device}, {"view", view}}); }
  json read(const std::string& device) { return ok({{"deviceId", device}}); }
  fs::path file() const { return dir / "mail-cache" / "view-state.cache"; }

  // Time stands still unless a test moves it, so a saved time can be compared exactly.
  std::int64_t now = 1'700'000'000'000;
};

TEST_F(MailView, DeviceIdIsCheckedBeforeAnythingElse) {
  // Locked vault: a bad id is still answered as such, and nothing is touched.
  const std::pair<json, const char*> cases[] = {
      {json(nullptr), "Gerätekennung fehlt."},
      {json::array({"a"}), "Gerätekennung fehlt."},
      {json::object(), "Gerätekennung fehlt."},
      {{{"deviceId", 7}}, "Gerätekennung fehlt."},
      {{{"deviceId", nullptr}}, "Gerätekennung fehlt."},
      {{{"deviceId", ""}}, kBadDevice},
      {{{"deviceId", std::string(81, 'a')}}, kBadDevice},
      {{{"deviceId", "dev_1"}}, kBadDevice},
      {{{"deviceId", "dev 1"}}, kBadDevice},
      {{{"deviceId", " dev1"}}, kBadDevice},
      {{{"deviceId", "ger\xC3\xA4t"}}, kBadDevice},
      {{{"deviceId", "dev.1"}}, kBadDevice},
      {{{"deviceId", std::string("dev\0", 4)}}, kBadDevice},
  };
  for (const auto& [payload, sentence] : cases) EXPECT_EQ(refused(payload), sentence) << payload.dump();
  // With the store lock poisoned, an id error can only come from a check that runs before the lock
  // is used.
  state.store_lock.lock()->poison();
  EXPECT_EQ(refused({{"deviceId", "dev_1"}, {"view", {}}}), kBadDevice) << "no lock taken";
  EXPECT_FALSE(fs::exists(dir / "mail-cache"));
}

TEST_F(MailView, LockedVaultAndBusyStore) {
  // One read and one save: both need the vault, and neither may create the cache directory while
  // it is locked.
  for (const json& payload : {json{{"deviceId", "a"}}, json{{"deviceId", "a"}, {"view", {{"page", 1}}}}})
    EXPECT_EQ(refused(payload), "Bitte zuerst anmelden oder entsperren.");
  EXPECT_FALSE(fs::exists(dir / "mail-cache"));
  unlock();
  // Unlocked, a broken view is refused as such.
  EXPECT_EQ(refused({{"deviceId", "a"}, {"view", {{"query", "a\nb"}}}}), kBadView);
  state.store_lock.lock()->poison();
  EXPECT_EQ(refused({{"deviceId", "a"}}), "Ansicht ist beschäftigt.");
}

TEST_F(MailView, ReadsAnswerNullUntilTheFirstSaveAndMakeTheKey) {
  unlock();
  // Even a read makes the cache key when there is none and saves it in the vault, so the vault
  // file changes although no cache file appears.
  const std::string vault_before = read_file(vault::vault_path(dir.path()));
  EXPECT_EQ(read("a"), json(nullptr));
  // 32 key bytes in base64 are 11 groups of 4 characters, which makes 44.
  EXPECT_EQ(cache_key().size(), 44u) << "the first use makes the key";
  EXPECT_NE(read_file(vault::vault_path(dir.path())), vault_before);
  EXPECT_FALSE(fs::exists(file())) << "a read writes no file";

  // 80 characters is the longest id allowed; 81 is refused above. A "view" that is null still
  // counts as a save and stores the defaults.
  EXPECT_EQ(save(std::string(80, 'Z'), nullptr), kDefaultView);
  EXPECT_EQ(read(std::string(80, 'Z')), kDefaultView);
  EXPECT_EQ(save("a", "not an object"), kDefaultView);
  EXPECT_EQ(read("b"), json(nullptr));
}

TEST_F(MailView, NormalisesTheGivenView) {
  unlock();
  // Unsuitable values are replaced, not refused: the unknown filter "flagged" becomes "all", page
  // 500 is clamped to 33, the fraction 2.5 becomes 0, and the unknown members savedAt and extra
  // are dropped.
  const json given = {{"accountId", "mailbox-1"}, {"folder", "INBOX"}, {"query", "Rechnung"},
                      {"anchor", "7:42"},       {"unreadOnly", true}, {"filter", "flagged"},
                      {"kindFilter", "human"},  {"page", 500},        {"scroll", 2.5},
                      {"savedAt", 123},         {"extra", {1, 2}}};
  const json stored = save("dev-1", given);
  // Compared as text because nlohmann treats 0 and 0.0 as equal; the dump also pins down that the
  // numbers are written as integers.
  EXPECT_EQ(stored.dump(),
            R"({"accountId":"mailbox-1","anchor":"7:42","filter":"all","folder":"INBOX","kindFilter":"human",)"
            R"("page":33,"query":"Rechnung","scroll":0,"unreadOnly":true})");
  EXPECT_EQ(read("dev-1"), stored);

  // One member at a time, on top of the defaults.
  struct Case {
    const char* key;
    json given;
    json stored;
  };
  // Integers above the limit are clamped, while negative numbers and other types fall back to the
  // default. 18446744073709551615 is 2^64 - 1 and still parses as an integer, so it gives 33; one
  // more parses as a floating-point number and gives 0, just like 1e1 and 2.0. The long strings
  // sit exactly on their limits.
  const Case cases[] = {
      {"page", 7, 7},
      {"page", 33, 33},
      {"page", 34, 33},
      {"page", json::parse("18446744073709551615"), 33},
      {"page", json::parse("18446744073709551616"), 0},
      {"page", -3, 0},
      {"page", json::parse("1e1"), 0},
      {"page", json::parse("2.0"), 0},
      {"page", "5", 0},
      {"page", true, 0},
      {"scroll", 10'000'000, 10'000'000},
      {"scroll", 10'000'001, 10'000'000},
      {"scroll", -3, 0},
      {"scroll", 2.5, 0},
      {"filter", "unread", "unread"},
      {"filter", "starred", "starred"},
      {"filter", "Unread", "all"},
      {"filter", 1, "all"},
      {"kindFilter", "process", "process"},
      {"kindFilter", "unknown", "unknown"},
      {"kindFilter", "robot", "all"},
      {"unreadOnly", "true", false},
      {"unreadOnly", 1, false},
      {"accountId", 5, ""},
      {"folder", nullptr, ""},
      {"query", std::string(500, 'q'), std::string(500, 'q')},
      {"accountId", std::string(300, 'a'), std::string(300, 'a')},
      {"folder", std::string(1000, 'f'), std::string(1000, 'f')},
      {"anchor", std::string(2000, 'n'), std::string(2000, 'n')},
      {"folder", "Entw\xC3\xBC" "rfe \xE2\x82\xAC", "Entw\xC3\xBC" "rfe \xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    // Each save replaces the whole view, so nothing from the previous case may show through and
    // the expectation starts from the defaults each time.
    json expected = kDefaultView;
    expected[c.key] = c.stored;
    EXPECT_EQ(save("dev-1", {{c.key, c.given}}), expected) << c.key << " = " << c.given.dump();
  }
}

TEST_F(MailView, RefusedStringsKeepThePreviousView) {
  unlock();
  const json before = save("dev-1", {{"query", "alt"}});
  const std::string bytes = read_file(file());
  // Each long string is one character over its limit. Unlike a wrong number or type, too long a
  // string or a control character refuses the whole view. The explicit length 3 keeps the NUL
  // inside the last text.
  const std::pair<const char*, std::string> cases[] = {
      {"accountId", std::string(301, 'a')},
      {"folder", std::string(1001, 'f')},
      {"query", std::string(501, 'q')},
      {"anchor", std::string(2001, 'n')},
      {"query", "a\nb"},
      {"folder", "\t"},
      {"anchor", "x\x7F"},
      {"accountId", "x\xC2\x85"},  // U+0085, a C1 control
      {"query", std::string("a\0b", 3)},
  };
  for (const auto& [key, text] : cases) {
    // The valid page 2 travels along to show that no part of a refused view is stored.
    EXPECT_EQ(refused({{"deviceId", "dev-1"}, {"view", {{"page", 2}, {key, text}}}}), kBadView) << key;
    EXPECT_EQ(read_file(file()), bytes) << "the file stays as it was";
  }
  EXPECT_EQ(read("dev-1"), before);
}

// Our file opens in a second implementation with the vault's key and "view-state".
TEST_F(MailView, FileOpensWithTheVaultKeyInAnIndependentReader) {
  unlock();
  const json stored = save("dev-1", {{"folder", "INBOX"}, {"page", 2}});
  const std::string bytes = read_file(file());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], '\x01');
  EXPECT_FALSE(fs::exists(dir / "mail-cache" / "view-state.bak"));

  auto opened = qv_test::python_open_cache(file(), cache_key(), "view-state");
  ASSERT_EQ(opened.status, 0) << opened.out;
  const json plain = json::parse(opened.out);
  // saved_at is the fixture's clock. The entry's own folder stays empty although the view inside
  // "value" names INBOX.
  EXPECT_EQ(plain, json({{"entries",
                          {{"dev-1",
                            {{"saved_at", now}, {"kind", "view"}, {"folder", ""}, {"unread_only", false}, {"value", stored}}}}}}));
  // One changed letter in the name must make opening fail, so the name is part of what the file is
  // sealed with.
  EXPECT_NE(qv_test::python_open_cache(file(), cache_key(), "view-statf").status, 0);
}

TEST_F(MailView, TheThirtyThirdDeviceEvictsTheOldest) {
  unlock();
  for (int i = 0; i < 33; ++i) {
    // Moves on before each save so that no two devices share a saved time and the oldest is
    // unambiguous.
    now += 1000;
    // Device 0 saves first, so its entry is the oldest; its key is not the smallest.
    save("dev-" + std::to_string(50 + i), {{"page", i % 30}});
  }
  // The file holds 32 devices, so the 33rd save pushes out exactly one and the other 32 stay
  // readable.
  EXPECT_EQ(read("dev-50"), json(nullptr));
  for (int i = 1; i < 33; ++i) EXPECT_EQ(read("dev-" + std::to_string(50 + i))["page"], i % 30) << i;

  // Saving again refreshes a device's time: now dev-52 is the oldest.
  now += 1000;
  save("dev-51", {{"page", 9}});
  now += 1000;
  save("dev-99", {});
  EXPECT_EQ(read("dev-52"), json(nullptr));
  EXPECT_EQ(read("dev-51")["page"], 9);
}

TEST_F(MailView, DamagedFileReadsAsEmptyAndIsReplaced) {
  unlock();
  save("dev-1", {{"page", 4}});
  const std::string good = read_file(file());
  // Shortened files first: nothing, one byte, twelve bytes, all but the last byte. After them, one
  // flipped bit at every seventh byte checks that damage is noticed wherever it was sampled along
  // the file.
  std::vector<std::string> damaged = {"", "\x01", good.substr(0, 12), good.substr(0, good.size() - 1), "garbage"};
  for (std::size_t i = 0; i < good.size(); i += 7) {
    std::string flipped = good;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x10);
    damaged.push_back(flipped);
  }
  for (const std::string& bytes : damaged) {
    write_file(file(), bytes);
    EXPECT_EQ(read("dev-1"), json(nullptr));
    EXPECT_EQ(read_file(file()), bytes) << "a read leaves the file alone";
  }
  // The save starts from an empty set because the last damaged content is still on disk; it does
  // not fail because of it.
  EXPECT_EQ(save("dev-2", {{"page", 1}})["page"], 1);
  EXPECT_EQ(read("dev-2")["page"], 1);
  EXPECT_EQ(read("dev-1"), json(nullptr)) << "the damaged file's entries are gone";
}

TEST_F(MailView, KeyAndWriteFailures) {
  vault::Data data;
  // With padding, 31 bytes also become 44 characters, so only the decoded length shows that this
  // key is one byte short. Such a key is refused, not replaced by a new one.
  data.mail_cache_key = core::Secret(core::crypto::base64_encode(std::string(31, 'k')));
  unlock(data);
  EXPECT_EQ(refused({{"deviceId", "a"}, {"view", {}}}), "Mail-Zwischenspeicher ist nicht verfügbar.");
  EXPECT_FALSE(fs::exists(dir / "mail-cache"));

  unlock();
  const json first = save("a", {{"page", 1}});
  const std::string bytes = read_file(file());
  vault::testing::set_failure(vault::testing::Fail::commit);
  EXPECT_EQ(refused({{"deviceId", "a"}, {"view", {{"page", 2}}}}), "Datei konnte nicht gespeichert werden.");
  EXPECT_EQ(read_file(file()), bytes);
  EXPECT_EQ(read("a"), first);

  // Another key (a new vault) cannot open the old file: it reads as empty, the next save replaces it.
  unlock();
  EXPECT_EQ(read("a"), json(nullptr));
  EXPECT_EQ(save("b", {})["page"], 0);
}

}  // namespace
