/*
 * Exercises the sealed mail cache from both ends: a cache is saved or a file is sealed by hand,
 * then loaded back, and the outcome is read from the entries, the raw bytes or the returned
 * sentence. Loading answers an unusable file with an empty cache, while saving and finding a
 * location report errors as text. The first fixture works with a fixed key in a temporary
 * directory. The second derives from it and adds an AppState whose vault holds the key, so its
 * tests unlock before they ask for a location they expect to get.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "state/core_state.hpp"
#include "core/crypto.hpp"
#include "store/cache_file.hpp"
#include "support/cache_file_interop.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::write_file;
using vault::testing::Fail;

namespace {

constexpr const char* kPassword = "Passwort123";
// Exactly 32 bytes, the only length accepted; tests cut it to 31 to get a key that is refused.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kUnusable = "Mail-Zwischenspeicher ist nicht verfügbar.";

// Leaves folder and unread_only at their defaults, which the layout test expects to be written as
// "" and false.
mail_cache::Entry entry(std::int64_t saved_at, json value = json::object(), std::string kind = "view") {
  mail_cache::Entry e;
  e.saved_at = saved_at;
  e.kind = std::move(kind);
  e.value = core::json::Value(std::move(value));
  return e;
}

// Makes the cache directory up front, because several tests put a file there directly without
// going through save.
class CacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    core::crypto::init();
    fs::create_directories(dir / "mail-cache");
  }
  // An injected failure stays set until it is replaced, so it is cleared here; otherwise the next
  // test in the process would inherit it.
  void TearDown() override { vault::testing::set_failure(Fail::none); }

  // The path is built before the name is moved into the location; the other order would build it
  // from a moved-from string. The key length is not checked here, which lets tests pass a short
  // one.
  mail_cache::CacheLocation location(std::string name = "view-state", std::string_view key = kKey) const {
    mail_cache::CacheLocation loc;
    loc.path = dir / "mail-cache" / (name + ".cache");
    loc.key = core::SecureBuffer(key);
    loc.name = std::move(name);
    return loc;
  }
  // A file sealed by hand, for contents our writer never makes.
  static std::string sealed(std::string_view plain, std::string_view name = "view-state", std::string_view key = kKey) {
    const std::string nonce = core::crypto::random_bytes(12).value();
    // Version byte, 12-byte nonce, then ciphertext with its tag. The store name goes in as
    // associated data: it is not stored in the file, but opening under a different name fails.
    return std::string(1, '\x01') + nonce + core::crypto::seal(key, nonce, plain, name).value();
  }
  // Takes the file apart at the offsets that sealed() uses: the nonce at 1 and the ciphertext at
  // 13. The file must have at least 13 bytes, since substr throws when it starts past the end.
  std::string plaintext_of(const mail_cache::CacheLocation& loc) const {
    const std::string bytes = read_file(loc.path);
    auto plain = core::crypto::open(loc.key.view(), bytes.substr(1, 12), bytes.substr(13), loc.name);
    return plain ? std::string(plain->view()) : std::string("<does not open>");
  }

  TempDir dir;
};

TEST_F(CacheFile, SavedFileHasTheLayoutAndLoadsBack) {
  auto loc = location();
  mail_cache::Cache cache;
  cache.entries["b"] = entry(7, {{"page", 3}});
  mail_cache::Entry old = entry(-5, json::array({1, "x"}), "list");
  old.folder = "INBOX";
  old.unread_only = true;
  cache.entries["a"] = old;
  ASSERT_TRUE(cache.save(loc));

  const std::string bytes = read_file(loc.path);
  const std::string plain = plaintext_of(loc);
  // The text is compared byte for byte, so it also fixes the field order and the sorting of
  // entries by key: "b" was inserted first but is written second.
  EXPECT_EQ(plain,
            R"({"entries":{"a":{"saved_at":-5,"kind":"list","folder":"INBOX","unread_only":true,"value":[1,"x"]},)"
            R"("b":{"saved_at":7,"kind":"view","folder":"","unread_only":false,"value":{"page":3}}}})");
  ASSERT_GE(bytes.size(), 13u);
  EXPECT_EQ(bytes[0], '\x01');
  // The cipher adds no padding, so the file is the plaintext plus 29 bytes: 1 for the version, 12
  // for the nonce and 16 for the tag.
  EXPECT_EQ(bytes.size(), 1 + 12 + plain.size() + 16);
  // The durable write kept the previous version nowhere.
  EXPECT_FALSE(fs::exists(vault::backup_path(loc.path)));
  // The first save had no earlier file to back up, so only this second one can show that an
  // overwrite leaves no backup behind. It also gives a second nonce for the same content.
  ASSERT_TRUE(cache.save(loc));
  EXPECT_FALSE(fs::exists(vault::backup_path(loc.path)));
  EXPECT_NE(read_file(loc.path).substr(1, 12), bytes.substr(1, 12)) << "every write draws a new nonce";

  const auto loaded = mail_cache::Cache::load(loc);
  ASSERT_EQ(loaded.entries.size(), 2u);
  const auto& a = loaded.entries.at("a");
  EXPECT_EQ(a.saved_at, -5);
  EXPECT_EQ(a.kind, "list");
  EXPECT_EQ(a.folder, "INBOX");
  EXPECT_TRUE(a.unread_only);
  EXPECT_EQ(a.value.get(), json::array({1, "x"}));
  EXPECT_EQ(loaded.entries.at("b").value.get(), json({{"page", 3}}));
}

TEST_F(CacheFile, SecondImplementationReadsOursAndWritesOneWeRead) {
  auto loc = location();
  mail_cache::Cache cache;
  cache.entries["geraet-1"] = entry(42, {{"folder", "Entw\xC3\xBC" "rfe"}});
  ASSERT_TRUE(cache.save(loc));
  const std::string key = core::crypto::base64_encode(kKey);
  auto opened = qv_test::python_open_cache(loc.path, key, "view-state");
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(json::parse(opened.out)["entries"]["geraet-1"]["value"]["folder"], "Entw\xC3\xBC" "rfe");
  // The name differs in its last letter only, while key and file are the same, so the failure can
  // come from nothing but the name.
  EXPECT_NE(qv_test::python_open_cache(loc.path, key, "view-statf").status, 0) << "bound to the store name";

  // Differs from our own output where a reader must be tolerant: spaces around the text, fields in
  // another order, unknown fields at both levels, a null value and no unread_only, which then
  // reads as false.
  write_file(dir / "plain", R"( {"entries": {"x": {"value": null, "folder": "F", "kind": "get", "saved_at": 9, "extra": 1}}, "more": [] } )");
  ASSERT_EQ(qv_test::python_seal_cache(key, "view-state", dir / "plain", loc.path).status, 0);
  const auto loaded = mail_cache::Cache::load(loc);
  ASSERT_EQ(loaded.entries.size(), 1u);
  EXPECT_EQ(loaded.entries.at("x").kind, "get");
  EXPECT_EQ(loaded.entries.at("x").folder, "F");
  EXPECT_FALSE(loaded.entries.at("x").unread_only);
  EXPECT_TRUE(loaded.entries.at("x").value->is_null());
}

// Every damaged, foreign or unreadable file is an empty cache.
TEST_F(CacheFile, BadFilesLoadEmpty) {
  auto loc = location();
  EXPECT_TRUE(mail_cache::Cache::load(loc).entries.empty()) << "missing file";

  // Must load first, so that the empty results below are caused by the damage and not by the
  // sample itself.
  const std::string good = sealed(R"({"entries":{"d":{"saved_at":1,"kind":"view","folder":"","value":1}}})");
  write_file(loc.path, good);
  ASSERT_EQ(mail_cache::Cache::load(loc).entries.size(), 1u);

  std::string version2 = good;
  version2[0] = '\x02';
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"one byte", "\x01"},
      {"12 bytes", good.substr(0, 12)},
      {"13 bytes", good.substr(0, 13)},
      {"header and half a tag", good.substr(0, 13 + 8)},
      {"without the last byte", good.substr(0, good.size() - 1)},
      {"one byte more", good + "x"},
      {"version 2", version2},
      {"another store name", sealed(R"({"entries":{}})", "0123")},
      {"another key", sealed(R"({"entries":{}})", "view-state", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")},
      {"plain JSON", R"({"entries":{}})"},
  };
  for (const auto& [what, bytes] : files) {
    write_file(loc.path, bytes);
    EXPECT_TRUE(mail_cache::Cache::load(loc).entries.empty()) << what;
  }
  // Walks over the version, nonce, ciphertext and tag alike. Flipping the lowest and the highest
  // bit turns the version byte 0x01 into 0x00 and 0x81, and both are refused just like a changed
  // ciphertext.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit : {0, 7}) {
      std::string flipped = good;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      write_file(loc.path, flipped);
      EXPECT_TRUE(mail_cache::Cache::load(loc).entries.empty()) << "byte " << i << " bit " << bit;
    }
  }
  fs::remove(loc.path);
  // Here the path exists but cannot be read as a file, so a bare existence check would not be
  // enough.
  fs::create_directories(loc.path);
  EXPECT_TRUE(mail_cache::Cache::load(loc).entries.empty()) << "a directory";
  // A key of the wrong length opens nothing.
  fs::remove(loc.path);
  write_file(loc.path, good);
  EXPECT_TRUE(mail_cache::Cache::load(location("view-state", kKey.substr(0, 31))).entries.empty());
}

TEST_F(CacheFile, RecordReadingRules) {
  auto loc = location();
  struct Case {
    const char* plain;
    std::size_t entries;
  };
  // A repeated entry key is accepted, but a repeated field inside an entry or a second "entries"
  // is not. saved_at must be an integer within the signed 64-bit range, so 1.0 and
  // 9223372036854775808 are refused. One bad entry empties the whole result. The row at index 4 is
  // used again after the loop, so new rows belong behind it.
  const Case cases[] = {
      {R"({"entries":{"d":{"saved_at":1,"kind":"view","folder":"","value":{}}}})", 1},
      {R"({"entries":{"d":{"saved_at":1,"kind":"view","folder":"","unread_only":null,"value":{}}}})", 1},
      {R"({"entries":{"d":{"saved_at":-9223372036854775808,"kind":"view","folder":"","value":{}}}})", 1},
      {R"({"entries":{"d":{"saved_at":9223372036854775807,"kind":"view","folder":"","value":{}}}})", 1},
      {R"({"entries":{"d":{"saved_at":1,"kind":"v","folder":"","value":{}},"d":{"saved_at":2,"kind":"w","folder":"","value":{}}}})", 1},
      {R"({"entries":{}} )", 0},
      // Each of these makes the whole file read as empty.
      {R"({"entries":{"d":{"saved_at":1,"folder":"","value":{}}}})", 0},
      {R"({"entries":{"d":{"saved_at":1,"kind":"view","value":{}}}})", 0},
      {R"({"entries":{"d":{"kind":"view","folder":"","value":{}}}})", 0},
      {R"({"entries":{"d":{"saved_at":1,"kind":"view","folder":""}}})", 0},
      {R"({"entries":{"d":{"saved_at":1.0,"kind":"view","folder":"","value":{}}}})", 0},
      {R"({"entries":{"d":{"saved_at":9223372036854775808,"kind":"view","folder":"","value":{}}}})", 0},
      {R"({"entries":{"d":{"saved_at":"1","kind":"view","folder":"","value":{}}}})", 0},
      {R"({"entries":{"d":{"saved_at":1,"saved_at":1,"kind":"view","folder":"","value":{}}}})", 0},
      {R"({"entries":{"d":{"saved_at":1,"kind":"view","folder":"","unread_only":0,"value":{}}}})", 0},
      {R"({"entries":{"d":{"saved_at":1,"kind":null,"folder":"","value":{}}}})", 0},
      {R"({"entries":{"d":[]}})", 0},
      {R"({"entries":[]})", 0},
      {R"({"entries":{},"entries":{}})", 0},
      {R"({"other":{}})", 0},
      {R"({"entries":{}} x)", 0},
      {R"([])", 0},
  };
  for (const Case& c : cases) {
    // A readable file first, so that an empty answer is the plaintext's doing.
    write_file(loc.path, sealed(R"({"entries":{"a":{"saved_at":1,"kind":"view","folder":"","value":1},"b":{"saved_at":1,"kind":"view","folder":"","value":1}}})"));
    // Two entries, a count that no case expects, so a result left over from this file cannot pass
    // for the right one.
    ASSERT_EQ(mail_cache::Cache::load(loc).entries.size(), 2u);
    write_file(loc.path, sealed(c.plain));
    const auto loaded = mail_cache::Cache::load(loc);
    EXPECT_EQ(loaded.entries.size(), c.entries) << c.plain;
  }
  // Index 4 is the row with "d" twice; its count of 1 does not tell which of the two was kept, the
  // kind does.
  write_file(loc.path, sealed(cases[4].plain));
  EXPECT_EQ(mail_cache::Cache::load(loc).entries.at("d").kind, "w") << "a repeated entry key keeps the last";
}

TEST_F(CacheFile, ReadLimitIsCheckedBeforeReading) {
  auto loc = location();
  // Plaintext sizes chosen so that the sealed files are exactly at and one above the limit.
  const std::string prefix = R"({"entries":{"d":{"saved_at":1,"kind":"view","folder":"","value":")";
  const std::string suffix = R"("}}})";
  // Takes off the 13 header bytes and the 16-byte tag, so that sealing brings the file back to
  // exactly kMaxFileBytes.
  const std::size_t at_limit = mail_cache::kMaxFileBytes - 13 - 16;
  const std::string filler(at_limit - prefix.size() - suffix.size(), 'a');
  const std::string file = sealed(prefix + filler + suffix);
  ASSERT_EQ(file.size(), mail_cache::kMaxFileBytes);
  write_file(loc.path, file);
  EXPECT_EQ(mail_cache::Cache::load(loc).entries.size(), 1u);
  // Still valid JSON under the right key, so its size alone can be what makes it load empty.
  write_file(loc.path, sealed(prefix + filler + "a" + suffix));
  ASSERT_EQ(fs::file_size(loc.path), mail_cache::kMaxFileBytes + 1);
  EXPECT_TRUE(mail_cache::Cache::load(loc).entries.empty());
}

TEST_F(CacheFile, EvictionDropsTheOldestFirst) {
  auto loc = location();
  {
    mail_cache::Cache cache;
    // Times run against the keys: d100 gets 1000 and d132 gets 968. The entry to drop is therefore
    // the last one in key order, and dropping from the front of the map would fail the test.
    for (int i = 0; i < 33; ++i) cache.entries["d" + std::to_string(100 + i)] = entry(1000 - i);
    ASSERT_TRUE(cache.save(loc));
    EXPECT_EQ(cache.entries.size(), 32u) << "shrunk in place";
    EXPECT_FALSE(cache.entries.contains("d132")) << "the smallest time";
    EXPECT_EQ(mail_cache::Cache::load(loc).entries.size(), 32u);
  }
  {
    // The two oldest share a time: the one whose key comes first in byte order goes.
    mail_cache::Cache cache;
    // With the two old entries this makes 33, one over the limit, so exactly one of the tied pair
    // has to go.
    for (int i = 0; i < 31; ++i) cache.entries["m" + std::to_string(i)] = entry(500 + i);
    cache.entries["z"] = entry(5);
    cache.entries["B"] = entry(5);
    ASSERT_TRUE(cache.save(loc));
    const auto loaded = mail_cache::Cache::load(loc);
    EXPECT_EQ(loaded.entries.size(), 32u);
    EXPECT_FALSE(loaded.entries.contains("B"));
    EXPECT_TRUE(loaded.entries.contains("z"));
  }
  {
    // Far more than 32: only the 32 newest stay.
    mail_cache::Cache cache;
    for (int i = 0; i < 100; ++i) cache.entries["k" + std::to_string(i)] = entry(i);
    ASSERT_TRUE(cache.save(loc));
    // Times 0 to 99 shrink to 68 to 99. Of the keys left, "k68" sorts first, so the first entry is
    // also the oldest one kept.
    EXPECT_EQ(cache.entries.begin()->second.saved_at, 68);
    EXPECT_EQ(cache.entries.size(), 32u);
  }
}

TEST_F(CacheFile, TooLongTextDropsEntriesUntilItFits) {
  auto loc = location();
  mail_cache::Cache cache;
  // The value alone fills the limit, so its JSON wrapping goes over it. Saving then drops even the
  // last entry and succeeds with an empty store instead of failing.
  cache.entries["big"] = entry(1, std::string(mail_cache::kMaxPlainBytes, 'x'));
  ASSERT_TRUE(cache.save(loc));
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_EQ(plaintext_of(loc), R"({"entries":{}})");

  // A newer small entry survives the older big one.
  cache.entries["big"] = entry(1, std::string(mail_cache::kMaxPlainBytes - 200, 'x'));
  cache.entries["newer"] = entry(2, std::string(300, 'y'));
  ASSERT_TRUE(cache.save(loc));
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_TRUE(mail_cache::Cache::load(loc).entries.contains("newer"));
}

TEST_F(CacheFile, FailedSavesLeaveTheFileAsItWas) {
  auto loc = location();
  mail_cache::Cache cache;
  cache.entries["a"] = entry(1);
  ASSERT_TRUE(cache.save(loc));
  const std::string before = read_file(loc.path);
  // Exists in memory only; the single entry loaded at the end shows that none of the failing saves
  // below let it through to the file.
  cache.entries["b"] = entry(2);

  auto r = cache.save(location("view-state", kKey.substr(0, 31)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ungültiger Cache-Schlüssel.");

  mail_cache::Cache bad = cache;
  // The byte 0xFF is not valid UTF-8, so the JSON text cannot be written. The key goes into a
  // copy, because the saves further down must fail for their injected reason and not for this one.
  bad.entries["\xFF"] = entry(3);
  r = bad.save(loc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Mail-Zwischenspeicher konnte nicht gespeichert werden.");

  const std::pair<Fail, const char*> failures[] = {
      {Fail::write, "Speichern fehlgeschlagen."},
      {Fail::commit, "Datei konnte nicht gespeichert werden."},
  };
  // Covers a failure while the data is written and one while the finished file is put in place.
  // The last one stays set during the checks below, which only read.
  for (const auto& [step, sentence] : failures) {
    vault::testing::set_failure(step);
    r = cache.save(loc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sentence);
  }
  EXPECT_EQ(read_file(loc.path), before);
  EXPECT_EQ(mail_cache::Cache::load(loc).entries.size(), 1u);
}

// The state lives in the same temporary directory as the cache files, so vault file, cache
// directory and held vault belong together.
class Location : public CacheFile {
 protected:
  // Writes the vault file before holding it, with the same data and password, so that disk and
  // memory start out equal. A failed ASSERT here leaves only this helper, not the calling test.
  void unlock(vault::Data data = {}) {
    ASSERT_TRUE(vault::save(vault::vault_path(dir.path()), data, kPassword));
    qv_test::hold_unlocked(state, std::move(data), kPassword);
  }
  // Needs an unlocked vault, because the optional is dereferenced without a check. It returns the
  // base64 text as stored, not the decoded key.
  std::string held_key() {
    auto guard = state.vault.lock();
    return std::string((**guard)->data.mail_cache_key.view());
  }
  static mail::AccountConfig account() {
    auto a = qv_test::sample_account();
    // Differs from the mail address, so the digest test can tell the two fields apart.
    a.username = "max";
    return a;
  }

  core_state::AppState state{dir.path()};
};

TEST_F(Location, FirstUseMakesTheKeyAndSavesTheVaultOnce) {
  unlock();
  const std::string sealed_before = read_file(vault::vault_path(dir.path()));
  auto first = mail_cache::cache_location(state, false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "view-state");
  EXPECT_EQ(first->path, dir / "mail-cache" / "view-state.cache");
  EXPECT_EQ(first->key.size(), 32u);
  const std::string key = held_key();
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups and so
  // 44 characters.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(core::crypto::base64_decode(key).value(), first->key.view());
  const std::string sealed_after = read_file(vault::vault_path(dir.path()));
  EXPECT_NE(sealed_after, sealed_before);
  // Opens the file from disk, because a key held only in memory would be lost at the next lock and
  // leave the cache files unreadable.
  EXPECT_EQ(std::string(vault::open(vault::vault_path(dir.path()), kPassword)->mail_cache_key.view()), key);

  auto second = mail_cache::cache_location(state, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key.view(), first->key.view());
  EXPECT_EQ(read_file(vault::vault_path(dir.path())), sealed_after) << "later uses save nothing";
  EXPECT_TRUE(fs::is_empty(dir / "mail-cache")) << "no file is made here";
}

TEST_F(Location, VaultStatesAndDamagedKeys) {
  auto r = mail_cache::cache_location(state, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Bitte zuerst anmelden oder entsperren.");

  // Keys of 31 and 33 bytes also encode to 44 characters, so checking the text length is not
  // enough; the decoded length has to be 32. The last text holds a good key, but the newline makes
  // it unusable.
  for (const std::string& text : {std::string("abc"), core::crypto::base64_encode(std::string(31, 'k')),
                                  core::crypto::base64_encode(std::string(33, 'k')),
                                  core::crypto::base64_encode(kKey) + "\n"}) {
    vault::Data data;
    data.mail_cache_key = core::Secret(text);
    unlock(data);
    r = mail_cache::cache_location(state, false);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), kUnusable);
    EXPECT_EQ(held_key(), text) << "a damaged key is never replaced";
  }

  // A failed save of the new key leaves the vault without one.
  unlock();
  // The new key must not stay in memory when the vault could not be saved, or cache files would be
  // sealed with a key that is stored nowhere.
  vault::testing::set_failure(Fail::commit);
  r = mail_cache::cache_location(state, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Datei konnte nicht gespeichert werden.");
  EXPECT_EQ(held_key(), "");

  // Poisoning gets its own sentence, different from the one for a vault that is merely locked.
  state.vault.lock()->poison();
  r = mail_cache::cache_location(state, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "App-Speicher ist gesperrt.");
}

TEST_F(Location, AccountStoreIsNamedAfterTheAccountsIdentity) {
  auto r = mail_cache::cache_location(state, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Bitte verbinde oder entsperre dein Mailkonto.");

  // The compact array, hashed: written out here by hand.
  const mail::AccountConfig a = account();
  // The order is mail address, user name, IMAP host, IMAP port and whether OAuth is set. Another
  // order or added spaces would give another hash and so another file name, leaving the existing
  // store unused.
  EXPECT_EQ(mail_cache::account_digest(a),
            core::crypto::sha256_hex(R"(["max@example.de","max","imap.example.de",993,false])"));
  mail::AccountConfig odd = a;
  // The length 9 counts the two bytes of the umlaut. In the hashed text the quote, backslash and
  // control characters are escaped, while the umlaut stays as raw UTF-8.
  odd.username = std::string("m\"a\\x\x01\n\xC3\xA4", 9);
  // An empty token set is enough to turn the flag to true; what the tokens hold does not enter the
  // digest.
  odd.oauth = outlook_auth::Tokens{};
  EXPECT_EQ(mail_cache::account_digest(odd),
            core::crypto::sha256_hex("[\"max@example.de\",\"m\\\"a\\\\x\\u0001\\n\xC3\xA4\",\"imap.example.de\",993,true]"));

  // Password, display name and SMTP settings may change without moving the account to a new store.
  mail::AccountConfig same = a;
  same.password = core::Secret("anders123");
  same.name = "Anders";
  same.smtp_host = "smtp.anders.de";
  same.smtp_port = 587;
  EXPECT_EQ(mail_cache::account_digest(same), mail_cache::account_digest(a));
  mail::AccountConfig port = a;
  port.imap_port = 143;
  EXPECT_NE(mail_cache::account_digest(port), mail_cache::account_digest(a));

  vault::Data data;
  ASSERT_TRUE(data.set_account(a));
  unlock(data);
  r = mail_cache::cache_location(state, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, mail_cache::account_digest(a));
  EXPECT_EQ(r->path, dir / "mail-cache" / (r->name + ".cache"));
  auto shared = mail_cache::cache_location(state, false);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->key.view(), r->key.view()) << "one key for every store";
}

}  // namespace
