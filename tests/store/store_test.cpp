// The store format: names, opening with the schema, sealed values, meta values, damaged files
// and the take-over of an old cache file.
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "store/cache_file.hpp"
#include "store/mail_cache.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using mail_cache::store::Store;
using nlohmann::json;
using qv_test::read_file;
using qv_test::write_file;

namespace {

// The general answer for failures on the SQLite side; the tests below get it from damaged files,
// from a path with a NUL in it and from an insert that a trigger aborts.
constexpr const char* kStorage = "Die lokale Mailablage konnte nicht gelesen oder gespeichert werden.";
// Answers a sealed value too short to hold its 12-byte nonce and 16-byte tag: 27 bytes get this
// sentence, 28 bytes get the next one.
constexpr const char* kShort = "Beschädigter Eintrag in der Mailablage.";
// Answers a value that is long enough but whose tag does not match, be it through another key,
// changed bytes or a different row or store name.
constexpr const char* kNotOpened = "Eintrag in der Mailablage konnte nicht entschlüsselt werden.";

// Runs one SQL text on a file with SQLite itself, outside the store.
void raw_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves only this helper, and the calling test runs on. The helper has its own
  // connection, so its changes bypass the store's checks and sealing.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(StoreNames, MessageKeysRowNamesAndDigests) {
  // Both halves must be plain decimal numbers that fit 32 bits, so 4294967295 passes and
  // 4294967296 does not. One plus sign and leading zeros are accepted, which means that different
  // texts can name the same message: "7:42", "+7:+42" and "007:0042" all give the pair 7 and 42.
  const std::pair<const char*, std::optional<std::pair<std::uint32_t, std::uint32_t>>> keys[] = {
      {"7:42", std::pair{7u, 42u}},
      {"+7:+42", std::pair{7u, 42u}},
      {"0:0", std::pair{0u, 0u}},
      {"4294967295:4294967295", std::pair{4294967295u, 4294967295u}},
      {"007:0042", std::pair{7u, 42u}},
      {"4294967296:1", std::nullopt},
      {"1:4294967296", std::nullopt},
      {"1:99999999999999999999999", std::nullopt},
      {"742", std::nullopt},
      {"7:42:1", std::nullopt},
      {":42", std::nullopt},
      {"7:", std::nullopt},
      {"+:42", std::nullopt},
      {"-7:42", std::nullopt},
      {"7:4 2", std::nullopt},
      {" 7:42", std::nullopt},
      {"7:42 ", std::nullopt},
      {"7:0x2a", std::nullopt},
      {"++7:42", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : keys) EXPECT_EQ(mail_cache::parse_message_key(text), want) << text;

  // Row names hold the folder in clear and are part of what a value is sealed under. A change in
  // how they are joined would leave values already stored unable to open.
  EXPECT_EQ(mail_cache::store::row_name("Posteingang/Ä", 7, 42, "preview"), "Posteingang/Ä:7:42:preview");
  EXPECT_EQ(mail_cache::store::row_name("", 0, 4294967295u, "attachment:3"), ":0:4294967295:attachment:3");
  // The written-out digest holds the hash to a fixed result, while the next line ties it to the
  // crypto module's own function. Stored folder and meta names are found only through this digest.
  EXPECT_EQ(mail_cache::hashed_name(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(mail_cache::hashed_name("INBOX"), core::crypto::sha256_hex("INBOX"));
}

TEST(StoreNames, SelectionKeys) {
  const std::pair<json, const char*> cases[] = {
      {json::object(), R"(["selection",null,false,""])"},
      {json{{"query", " \t\u00a0\u3000 "}}, R"(["selection",null,false,""])"},
      {json{{"folder", "INBOX"}, {"unreadOnly", true}, {"query", "  Rechnung März \n"}},
       R"(["selection","INBOX",true,"Rechnung März"])"},
      // The folder is copied as it is; other kinds count as their defaults.
      {json{{"folder", 5}, {"unreadOnly", 1}, {"query", 7}}, R"(["selection",5,false,""])"},
      {json{{"folder", nullptr}, {"unreadOnly", "true"}}, R"(["selection",null,false,""])"},
      {json{{"folder", "a\"b\\c\n\x01"}}, R"(["selection","a\"b\\c\n\u0001",false,""])"},
      {json::array(), R"(["selection",null,false,""])"},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(Store::selection_key(payload), want) << payload.dump();
}

class StoreOpen : public qv_test::StoreFixture {};

TEST_F(StoreOpen, FileIsNamedAfterTheAccountAndPrivateInWalMode) {
  // The usual umask, whatever the runner's: the directory must not take its mode from it.
  const mode_t umask_before = ::umask(022);
  Store store = open();
  ::umask(umask_before);
  // The literal name fixes how the account's identity is turned into a digest. If that derivation
  // moved, an account would get a new empty store and its existing file would no longer be found.
  EXPECT_EQ(store.file().filename(), "ade00fb0ae36edcda7a81d813d810a85342b75a13474a8040f19e05154c222c0.sqlite3");
  EXPECT_EQ(store.file(), dir / "mail-cache" / store.file().filename());
  EXPECT_EQ(store.name(), "ade00fb0ae36edcda7a81d813d810a85342b75a13474a8040f19e05154c222c0");
  struct stat st {};
  ASSERT_EQ(::stat(store.file().c_str(), &st), 0);
  // Only the owner may read or write the file. Under the umask 022 set above, a file made with the
  // common mode 0666 would come out as 0644, so 0600 has to be asked for explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The store names are account digests: nobody else may list them.
  ASSERT_EQ(::stat((dir / "mail-cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto mode = store.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0), "wal");
  // SQLite keeps this setting per connection and not in the file, so the answer shows that opening
  // the store switched it on for this connection.
  auto keys = store.prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(keys && keys->step().value_or(false));
  EXPECT_EQ(keys->column_int(0), 1);

  // The schema table lists indexes along with tables, so both kinds appear in the expected names.
  // The filter drops the objects SQLite makes for itself, such as automatic indexes.
  auto objects = store.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  ASSERT_TRUE(objects);
  std::vector<std::string> names;
  while (objects->step().value_or(false)) names.push_back(objects->column_text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"attachments", "message_flags", "messages", "meta", "unread_messages"}));

  auto format = store.meta("format");
  ASSERT_TRUE(format);
  ASSERT_TRUE(*format);
  EXPECT_EQ((*format)->get(), json({{"version", 1}}));
  // A new store holds the format mark and no other meta value. The mark is what later opens look
  // at to decide whether an old cache file still has to be taken over.
  EXPECT_EQ(count(store, "meta"), 1);
}

// The inner blocks close one store before the next is opened, so the row counted under the changed
// account has come from the file and not from a connection still open.
TEST_F(StoreOpen, OnlyTheAccountsIdentityNamesItsStore) {
  fs::path first;
  {
    Store store = open();
    first = store.file();
    ASSERT_TRUE(record(store, "get", {{"folder", "INBOX"}}, message(7, 1)));
  }
  auto account = qv_test::store_account();
  // Password, SMTP host and display name may change without moving the account to another file;
  // the message recorded above must still be there.
  account.password = core::Secret("neues-passwort");
  account.smtp_host = "smtp2.example.org";
  account.name = "Anna B.";
  unlock(account);
  {
    Store same = open();
    EXPECT_EQ(same.file(), first);
    EXPECT_EQ(count(same, "messages"), 1);
  }
  // The IMAP port belongs to the identity, so this one change leads to another file that starts
  // without messages. The first file is neither renamed nor deleted.
  account.imap_port = 143;
  unlock(account);
  Store other = open();
  EXPECT_NE(other.file(), first);
  EXPECT_EQ(count(other, "messages"), 0);
  EXPECT_TRUE(fs::exists(first)) << "the old store stays";
}

// The mode 0640 set between the two opens differs from the 0600 of a new file. Finding it
// unchanged afterwards shows that opening sets the mode only when it creates the file.
TEST_F(StoreOpen, ReopeningKeepsRowsAndAnExistingFilesMode) {
  {
    Store store = open();
    ASSERT_TRUE(record(store, "get", {{"folder", "INBOX"}}, message(7, 1)));
    ::chmod(store.file().c_str(), 0640);
  }
  Store again = open();
  EXPECT_EQ(uids(again, "INBOX"), (std::vector<std::int64_t>{1}));
  struct stat st {};
  ASSERT_EQ(::stat(again.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StoreOpen, PlacesThatCannotHoldAStore) {
  // The location is worked out once, before the obstacles are put in place, so the failures below
  // come from opening the store and not from finding its path.
  auto loc = location();
  // mail-cache is a plain file.
  write_file(dir / "mail-cache", "x");
  auto r = Store::open(loc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Mailablage konnte nicht angelegt werden.");
  // The plain file has to go first, since no directory could be made under its name for the next
  // case.
  fs::remove(dir / "mail-cache");

  // The store file's name is taken by a directory.
  fs::create_directories(fs::path(loc.path).replace_extension("sqlite3"));
  r = Store::open(loc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Mailablage konnte nicht geöffnet werden.");
  fs::remove_all(dir / "mail-cache");

  auto nul = location();
  // The explicit length keeps the NUL inside the path. A C function given this path would stop
  // after "mail-cache" and work on that name instead, which is why the last check looks for
  // exactly that directory.
  nul.path = dir / std::string("mail-cache\0x/a.cache", 19);
  r = Store::open(nul);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStorage);
  EXPECT_FALSE(fs::exists(dir / "mail-cache")) << "nothing made under a cut-short name";
}

TEST_F(StoreOpen, DamagedDatabaseFilesAnswerTheStorageSentence) {
  auto loc = location();
  const fs::path file = fs::path(loc.path).replace_extension("sqlite3");
  fs::create_directories(file.parent_path());

  std::string noise;
  // As 131 is odd, the bytes run through all 256 values before they repeat, 32 times in 8192
  // bytes. The first byte is 7, so the file does not begin like a SQLite database.
  for (int i = 0; i < 8192; ++i) noise.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  // The three contents fail in different ways: bytes without SQLite's opening text, the right
  // opening text followed by a header of zeros, and a short plain text.
  for (const std::string& content :
       {noise, std::string("SQLite format 3") + std::string(200, '\0'), std::string("Das ist keine Datenbank.\n")}) {
    write_file(file, content);
    auto r = Store::open(loc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kStorage);
    EXPECT_EQ(read_file(file), content) << "a foreign file is left as it was";
  }
  fs::remove(file);

  // A store with many rows, cut in half: it either does not open or does not read.
  {
    Store store = open();
    json messages = json::array();
    // 300 subjects of 400 characters make at least 120,000 bytes of previews, spread over many
    // pages, so cutting the file in half is bound to take rows away.
    for (std::uint32_t uid = 1; uid <= 300; ++uid) messages.push_back(message(7, uid, std::string(400, 'x')));
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, messages)));
  }
  // A journal left beside the file could supply pages that the cut removes, and the damage might
  // not show. The block above has to end first, because closing the last connection is what clears
  // the journal.
  ASSERT_FALSE(fs::exists(fs::path(file).concat("-wal"))) << "the last close checkpoints the journal";
  const std::string whole = read_file(file);
  write_file(file, whole.substr(0, whole.size() / 2));
  auto r = Store::open(loc);
  // SQLite may notice the missing pages while the store opens or only when a query reaches them.
  // Both are accepted, as long as the failure is reported with the storage sentence.
  if (r) {
    auto scan = r->prepare("SELECT preview FROM messages ORDER BY uid");
    ASSERT_TRUE(scan);
    // Starts as true so that the loop takes its first step. A scan that simply ran out of rows
    // would leave a successful result holding false, and the assertion after the loop would fail;
    // only a read error passes.
    core::Result<bool> step = true;
    while (step && *step) step = scan->step();
    ASSERT_FALSE(step) << "half the rows cannot be read";
    EXPECT_EQ(step.error(), kStorage);
  } else {
    EXPECT_EQ(r.error(), kStorage);
  }
}

TEST_F(StoreOpen, ForeignSqliteFileGetsTheSchemaAndKeepsItsTables) {
  auto loc = location();
  const fs::path file = fs::path(loc.path).replace_extension("sqlite3");
  fs::create_directories(file.parent_path());
  // Gives the file a table of its own before the store sees it. Opening must add the missing
  // schema beside that table instead of refusing the file or clearing it.
  raw_sql(file, "CREATE TABLE other (x); INSERT INTO other VALUES (5);");
  Store store = open();
  EXPECT_EQ(count(store, "other"), 1);
  EXPECT_EQ(count(store, "messages"), 0);
  ASSERT_TRUE(record(store, "get", {{"folder", "INBOX"}}, message(7, 1)));
  EXPECT_EQ(count(store, "messages"), 1);
}

// Files written before the flags index existed: their next open builds it over the rows they
// hold, and the readers that go through it answer those rows with their flags.
TEST_F(StoreOpen, AnOlderFileGainsTheFlagsIndexOverItsRows) {
  // Kept outside the block because the index is dropped after the store has closed, and raw_sql
  // needs the path by then.
  fs::path file;
  {
    Store store = open();
    file = store.file();
    json page = json::array({message(7, 3, "Drei", true, false), message(7, 2, "Zwei", false, true),
                             message(7, 1, "Eins", true, true)});
    // The list writes three rows with different flags. The get that follows gives message 2 a long
    // body as well, so the rebuilt index has to cover both a short and a very long row.
    ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, {{"validity", 7}, {"messages", page}, {"total", 3}}));
    json full = message(7, 2, "Zwei", false, true);
    full["body"] = std::string(20'000, 'x');  // the flags then sit behind overflow pages
    full["bodyHtml"] = nullptr;
    ASSERT_TRUE(record(store, "get", {{"folder", "INBOX"}}, full));
  }
  // Without the index, the file has the shape of one written earlier, while its rows stay as they
  // are.
  raw_sql(file, "DROP INDEX message_flags;");

  Store store = open();
  auto index = store.prepare("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='message_flags'");
  ASSERT_TRUE(index && index->step().value_or(false));
  EXPECT_EQ(index->column_int(0), 1);
  // SQLite's integrity check also compares indexes with their tables, so "ok" means that the
  // rebuilt index has its entries for the rows already present.
  auto sound = store.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(sound && sound->step().value_or(false));
  EXPECT_EQ(sound->column_text(0), "ok");

  // UID 9 was never stored. It is left out of the answer rather than reported as an error or an
  // empty preview, so four UIDs asked for give three results.
  const auto known = mail_cache::known_messages(state, "INBOX", 7, {3, 2, 1, 9});
  ASSERT_EQ(known.size(), 3u);
  struct Case {
    std::uint32_t uid;
    const char* subject;
    bool read, starred;
  };
  for (const Case& c : {Case{3, "Drei", true, false}, Case{2, "Zwei", false, true},
                        Case{1, "Eins", true, true}}) {
    SCOPED_TRACE(c.uid);
    ASSERT_TRUE(known.contains(c.uid));
    const mail::StoredPreview& found = known.at(c.uid);
    EXPECT_EQ(found.record.get()["subject"], c.subject);
    EXPECT_EQ(found.read, c.read);
    EXPECT_EQ(found.starred, c.starred);
  }
}

TEST_F(StoreOpen, AnotherKeyOpensNothingAndHarmsNothing) {
  {
    Store store = open();
    ASSERT_TRUE(record(store, "get", {{"folder", "INBOX"}}, message(7, 1)));
  }
  // This key has 32 characters, as the cipher needs, so the failures come from a wrong key and not
  // from one of the wrong length.
  unlock(qv_test::store_account(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  auto r = Store::open(location());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNotOpened) << "its format mark does not open";
  // Opening without the take-over does not depend on the format mark, so it succeeds even with the
  // wrong key. The row is found too, because its folder is looked up by an unkeyed digest; only
  // its sealed preview stays closed.
  auto reader = Store::open_without_migration(location());
  ASSERT_TRUE(reader) << reader.error();
  auto stored = row(*reader, "INBOX", 7, 1);
  ASSERT_TRUE(stored);
  auto preview = reader->unseal(mail_cache::store::row_name("INBOX", 7, 1, "preview"), stored->preview);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), kNotOpened);

  // Back under the first key, the same file must open with its row and preview intact, which shows
  // that the attempts with the other key wrote nothing harmful.
  unlock(qv_test::store_account());
  Store store = open();
  EXPECT_EQ(uids(store, "INBOX"), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(store.unseal(mail_cache::store::row_name("INBOX", 7, 1, "preview"), row(store, "INBOX", 7, 1)->preview));
}

class StoreSeal : public qv_test::StoreFixture {};

TEST_F(StoreSeal, LayoutAndRoundTrip) {
  Store store = open();
  const json value = {{"subject", "Grüße"}, {"n", 1}};
  auto first = store.seal("INBOX:7:1:preview", value);
  auto second = store.seal("INBOX:7:1:preview", value);
  ASSERT_TRUE(first && second);
  // The ciphertext is as long as the JSON text. Here that text has 27 bytes, as ü and ß take two
  // each, so the sealed value has 12 + 27 + 16 = 55.
  EXPECT_EQ(first->size(), 12 + value.dump().size() + 16);
  EXPECT_NE(std::vector<std::uint8_t>(first->begin(), first->begin() + 12),
            std::vector<std::uint8_t>(second->begin(), second->begin() + 12))
      << "a fresh nonce every time";
  // The layout is nonce, ciphertext and tag under "<store name>:<row name>".
  const std::string blob(first->begin(), first->end());
  // Opens the value with the crypto module directly instead of through unseal. A change made to
  // seal and unseal together would pass a round trip, but here it shows as a break with values
  // already stored.
  auto plain = core::crypto::open(kKey, blob.substr(0, 12), blob.substr(12), store.name() + ":INBOX:7:1:preview");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), value.dump());
  auto back = store.unseal("INBOX:7:1:preview", *first);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->get(), value);
}

TEST_F(StoreSeal, ValuesOpenOnlyWhereTheyWereSealed) {
  Store store = open();
  auto sealed = store.seal(mail_cache::store::row_name("INBOX", 7, 7, "preview"), json{{"subject", "x"}});
  ASSERT_TRUE(sealed);
  std::vector<std::uint8_t> tag_changed = *sealed;
  // The last byte belongs to the tag, and byte 12 below is the first one after the nonce, so the
  // two copies test the tag and the ciphertext separately.
  tag_changed.back() ^= 1;
  std::vector<std::uint8_t> text_changed = *sealed;
  text_changed[12] ^= 0x80;

  // Another store of the same vault key: an account with another IMAP port.
  qv_test::TempDir other_dir;
  auto other = location();
  // The digest of the test account begins with "a", so putting "b" there gives a different name of
  // the same length. The key stays the same, which leaves the store's name as the only reason for
  // a value not to open.
  other.name = "b" + other.name.substr(1);
  other.path = other_dir / "mail-cache" / (other.name + ".cache");
  auto other_store = Store::open(other);
  ASSERT_TRUE(other_store);

  struct Case {
    const char* what;
    const Store* store;
    std::string row;
    std::vector<std::uint8_t> blob;
    const char* sentence;
  };
  // The 28 zero bytes are just long enough for a nonce and a tag around an empty text, so they
  // pass the length check and fail on the tag. The copied values are unchanged and fail solely
  // because of the row or store name they are opened under.
  const Case cases[] = {
      {"27 bytes", &store, "INBOX:7:7:preview", std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + 27),
       kShort},
      {"empty", &store, "INBOX:7:7:preview", {}, kShort},
      {"28 zero bytes", &store, "INBOX:7:7:preview", std::vector<std::uint8_t>(28, 0), kNotOpened},
      {"changed tag", &store, "INBOX:7:7:preview", tag_changed, kNotOpened},
      {"changed text", &store, "INBOX:7:7:preview", text_changed, kNotOpened},
      {"copied to UID 8", &store, "INBOX:7:8:preview", *sealed, kNotOpened},
      {"copied to the body", &store, "INBOX:7:7:body", *sealed, kNotOpened},
      {"copied to another folder", &store, "Archiv:7:7:preview", *sealed, kNotOpened},
      {"copied to another store", &*other_store, "INBOX:7:7:preview", *sealed, kNotOpened},
  };
  for (const Case& c : cases) {
    auto r = c.store->unseal(c.row, c.blob);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.sentence) << c.what;
  }
  // The untouched value still opens in its own place, so the refusals above were due to the
  // changes made in the cases.
  EXPECT_TRUE(store.unseal("INBOX:7:7:preview", *sealed));
}

TEST_F(StoreSeal, BadValuesKeysAndPlaintexts) {
  Store store = open();
  // The two bytes are not valid UTF-8, and the JSON library throws when asked to write such a
  // string. The caller of seal must get an ordinary error result instead of that exception.
  auto r = store.seal("m", json(std::string("\xff\xfe")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ungültige Maildaten.");

  // A plaintext that is no JSON, sealed correctly.
  const std::string nonce(12, 'n');
  // Puts the value together by hand in the stored layout and under the right name. Decryption
  // therefore succeeds, and the failure comes from parsing the text, which has a sentence of its
  // own.
  const std::string sealed = nonce + core::crypto::seal(kKey, nonce, "{kein json", store.name() + ":m").value();
  auto u = store.unseal("m", bytes_of(sealed));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "Beschädigte Maildaten.");

  auto short_key = location();
  short_key.key = core::SecureBuffer(kKey.substr(0, 31));
  // A key of 31 bytes does not stop this way of opening; it is noticed when a value is sealed or
  // unsealed. The full open would already fail here, since it has to work with the sealed format
  // mark.
  auto weak = Store::open_without_migration(short_key);
  ASSERT_TRUE(weak);
  r = weak->seal("m", json(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ungültiger Mailschlüssel.");
  u = weak->unseal("m", bytes_of(sealed));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "Ungültiger Mailschlüssel.");
}

TEST_F(StoreSeal, MetaValuesAreHashedAndReplaced) {
  Store store = open();
  auto absent = store.meta("folder:INBOX");
  // A missing value is a successful result without content. Callers have to look at the result
  // first and then at the optional inside it, or they would take an absent value for a failure.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(store.put_meta("folder:INBOX", json{{"total", 1}}));
  ASSERT_TRUE(store.put_meta("folder:INBOX", json{{"total", 2}}));
  EXPECT_EQ(store.meta("folder:INBOX")->value().get(), json({{"total", 2}}));
  auto names = store.prepare("SELECT name FROM meta WHERE name=?1");
  ASSERT_TRUE(names);
  names->bind(1, mail_cache::hashed_name("folder:INBOX"));
  ASSERT_TRUE(names->step().value_or(false));
  // The second write of the same name replaced the first; had it added a row, the count would be
  // 3.
  EXPECT_EQ(count(store, "meta"), 2) << "format and the one folder";

  // A meta value moved under another name does not open there.
  auto swap = store.prepare("UPDATE meta SET value=(SELECT value FROM meta WHERE name=?1) WHERE name=?2");
  ASSERT_TRUE(swap);
  // The format row now carries a value that was sealed under the folder's name. The key and the
  // store are right, so only the name bound into the value can keep it from opening.
  ASSERT_TRUE(swap->bind(1, mail_cache::hashed_name("folder:INBOX")).bind(2, mail_cache::hashed_name("format")).run());
  auto moved = store.meta("format");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), kNotOpened);
}

TEST_F(StoreSeal, TruncatedPreviewFailsAloneAndIsWrittenAgain) {
  Store store = open();
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1), message(7, 2)})));
  // On a blob, substr counts bytes, so 20 bytes remain. That is less than the 28 of a nonce and a
  // tag, hence the sentence for short values further down.
  auto cut = store.prepare("UPDATE messages SET preview=substr(preview,1,20) WHERE uid=1");
  ASSERT_TRUE(cut && cut->run());

  auto damaged =
      store.unseal(mail_cache::store::row_name("INBOX", 7, 1, "preview"), row(store, "INBOX", 7, 1)->preview);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), kShort);
  EXPECT_TRUE(store.unseal(mail_cache::store::row_name("INBOX", 7, 2, "preview"), row(store, "INBOX", 7, 2)->preview));

  // The next list of the message writes a preview that opens again.
  ASSERT_TRUE(record(store, "list", {{"folder", "INBOX"}}, list_answer(7, {message(7, 1), message(7, 2)})));
  auto again = store.unseal(mail_cache::store::row_name("INBOX", 7, 1, "preview"), row(store, "INBOX", 7, 1)->preview);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->at("subject"), "Betreff");
}

TEST_F(StoreSeal, RawFilesHoldNoPlainText) {
  Store store = open();
  const std::string subject = "Geheimes Quartalstreffen";
  const std::string folder = "Projekte/Vertraulich";
  json mail = message(7, 1, subject);
  mail["from"] = "xaver.zwiesel@example.org";
  mail["body"] = "Treffpunkt ist das Bootshaus am Nordufer.";
  mail["bodyHtml"] = "<p>Treffpunkt ist das Bootshaus am Nordufer.</p>";
  // The list carries a search text and both UID lists, so that what is stored about the folder and
  // the selection is searched for clear text along with the message.
  ASSERT_TRUE(record(store, "list", {{"folder", folder}, {"query", "Quartal"}},
                     list_answer(7, {mail}, json::array({1}), json::array({1}))));
  ASSERT_TRUE(record(store, "get", {{"folder", folder}}, mail));
  ASSERT_TRUE(
      record(store, "attachment", {{"folder", folder}, {"id", "7:1"}, {"index", 0}},
             json{{"base64", "QWdlbmRh"}, {"contentType", "text/plain"}, {"name", "Tagesordnung Nordufer.txt"}}));
  ASSERT_TRUE(record(store, "folders", json::object(), json::array({{{"path", folder}}})));

  // The store has to stay open up to here: closing it would move the journal's pages into the main
  // file and remove the journal. Reading both files covers the records wherever they are at this
  // moment.
  const fs::path wal = fs::path(store.file()).concat("-wal");
  ASSERT_TRUE(fs::exists(wal)) << "the records are still in the journal";
  const std::string files[] = {read_file(store.file()), read_file(wal)};
  for (const std::string& raw : files) {
    for (const std::string& plain : {subject, folder, std::string("zwiesel"), std::string("Bootshaus"),
                                     std::string("Quartal"), std::string("Nordufer"), std::string("QWdlbmRh")})
      EXPECT_EQ(raw.find(plain), std::string::npos) << plain;
  }
  // Shows that the search can find something at all. Without it, the checks above would also pass
  // on a journal that holds none of these records.
  EXPECT_NE(files[1].find(mail_cache::hashed_name(folder)), std::string::npos) << "folders only as digests";
}

// Builds old cache files for the take-over tests. Entries are put together in memory and saved at
// the account's location under its key; a later open then finds the file there and replays it.
class StoreMigration : public qv_test::StoreFixture {
 protected:
  static mail_cache::Entry entry(std::int64_t saved_at, std::string kind, std::string folder, json value,
                                 bool unread_only = false) {
    mail_cache::Entry e;
    e.saved_at = saved_at;
    e.kind = std::move(kind);
    e.folder = std::move(folder);
    e.unread_only = unread_only;
    e.value = core::json::Value(std::move(value));
    return e;
  }
  void write_old_file(const mail_cache::Cache& cache) {
    mail_cache::Cache copy = cache;
    ASSERT_TRUE(copy.save(location()));
  }
  // Reads a row of validity 7 back to its subject. A missing row gives null and a preview that
  // does not open gives a marker text, so a failed comparison shows which of the two happened.
  static json preview_subject(Store& store, std::string_view folder, std::uint32_t uid) {
    auto stored = row(store, folder, 7, uid);
    if (!stored) return nullptr;
    auto value = store.unseal(mail_cache::store::row_name(folder, 7, uid, "preview"), stored->preview);
    return value ? (*value)->at("subject") : json("<does not open>");
  }
};

// Both INBOX lists hold message 1. Replayed by time, "alt" from hour 10 is written first and "neu"
// from hour 11 replaces it; replayed in the order of the keys, "alt" would win.
TEST_F(StoreMigration, OldEntriesAreReplayedOldestFirstAndTheFileGoes) {
  mail_cache::Cache old;
  // Keys in the opposite order of their times: the times decide.
  old.entries["a-newer"] =
      entry(11 * 3600'000, "list", "INBOX", list_answer(7, {message(7, 1, "neu"), message(7, 3, "drei")}));
  old.entries["b-older"] =
      entry(10 * 3600'000, "list", "INBOX", list_answer(7, {message(7, 1, "alt"), message(7, 2, "zwei")}));
  old.entries["c-get"] = entry(5, "get", "Archiv", message(7, 9, "archiviert"));
  old.entries["d-folders"] = entry(6, "folders", "", json::array({{{"path", "INBOX"}}}));
  // Holds the answer alone, without the message id and index that recording an attachment asks
  // for. Such an entry is passed over and does not end the take-over.
  old.entries["e-attachment"] =
      entry(7, "attachment", "Archiv", json{{"base64", "eA=="}, {"contentType", "text/plain"}});
  old.entries["f-view"] = entry(8, "view", "", json{{"page", 2}});
  old.entries["g-unread"] = entry(9, "list", "Spam", list_answer(7, {message(7, 4, "spam")}), true);
  write_old_file(old);
  const auto loc = location();
  ASSERT_TRUE(fs::exists(loc.path));

  Store store = open();
  EXPECT_FALSE(fs::exists(loc.path));
  EXPECT_EQ(store.meta("format")->value().get(), json({{"version", 1}}));
  // Message 2 is only in the older list and stays, because the newer list adds to the rows and
  // does not clear the folder. The folder's total is nevertheless the newer list's 2, not the 3
  // rows held.
  EXPECT_EQ(uids(store, "INBOX"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(preview_subject(store, "INBOX", 1), "neu");
  EXPECT_EQ(preview_subject(store, "INBOX", 2), "zwei");
  auto folder_meta = store.meta("folder:INBOX")->value().get();
  EXPECT_EQ(folder_meta["total"], 2);
  EXPECT_EQ(folder_meta["validity"], 7);

  ASSERT_TRUE(row(store, "Archiv", 7, 9));
  ASSERT_TRUE(row(store, "Archiv", 7, 9)->body) << "a replayed get keeps its body";
  EXPECT_EQ(count(store, "attachments"), 0) << "the attachment entry is skipped";
  EXPECT_EQ(store.meta("folders")->value().get()["value"], json::array({{{"path", "INBOX"}}}));
  EXPECT_EQ(store.meta("folder:Spam")->value().get()["total"], nullptr) << "an unread-only entry knows no total";
  EXPECT_EQ(uids(store, "Spam"), (std::vector<std::int64_t>{4}));
}

// An old file that cannot be read does not block the store. The take-over counts as done with no
// entries, so the mark is set and the file is deleted.
TEST_F(StoreMigration, UnreadableOldFileMigratesAsEmpty) {
  const auto loc = location();
  fs::create_directories(loc.path.parent_path());
  write_file(loc.path, std::string("\x01") + std::string(60, 'z'));
  Store store = open();
  EXPECT_FALSE(fs::exists(loc.path));
  EXPECT_TRUE(store.meta("format")->has_value());
  EXPECT_EQ(count(store, "messages"), 0);
}

// The first open finds no old file and still sets the mark. An old file that turns up later is
// removed without its entries being replayed, so its message never reaches the store.
TEST_F(StoreMigration, MarkedStoreNeverMigratesAgain) {
  { Store first = open(); }
  mail_cache::Cache old;
  old.entries["x"] = entry(1, "get", "INBOX", message(7, 1));
  write_old_file(old);
  Store store = open();
  EXPECT_EQ(count(store, "messages"), 0);
  EXPECT_FALSE(fs::exists(location().path)) << "deleted unread";
}

TEST_F(StoreMigration, ReaderWithoutMigrationLeavesTheOldFile) {
  mail_cache::Cache old;
  old.entries["x"] = entry(1, "get", "INBOX", message(7, 1));
  write_old_file(old);
  {
    // This way of opening makes the tables but neither sets the mark nor touches the old file. The
    // full open below can therefore still carry out the whole take-over.
    auto reader = Store::open_without_migration(location());
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_FALSE(reader->meta("format")->has_value());
    EXPECT_EQ(count(*reader, "messages"), 0);
  }
  EXPECT_TRUE(fs::exists(location().path));
  Store store = open();
  EXPECT_EQ(uids(store, "INBOX"), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(fs::exists(location().path));
}

TEST_F(StoreMigration, FailingEntryRollsBackTheWholeTakeOver) {
  mail_cache::Cache old;
  old.entries["a"] = entry(1, "get", "INBOX", message(7, 1));
  old.entries["b"] = entry(2, "get", "INBOX", message(7, 2));
  write_old_file(old);
  const auto loc = location();
  // Makes the file with its tables, so that the trigger has something to attach to, and closes it
  // again at the end of the statement. The full open would already have taken the old entries
  // over.
  ASSERT_TRUE(Store::open_without_migration(loc));
  // The second row's insert fails as a full disk would.
  const fs::path file = fs::path(loc.path).replace_extension("sqlite3");
  // Entry "a" has the earlier time, so message 1 is already inserted when message 2 is refused.
  // The rollback therefore has a row to undo, and the empty table below proves that it did.
  raw_sql(file,
          "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.uid=2 BEGIN SELECT RAISE(ABORT,'voll'); END;");
  auto r = Store::open(loc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStorage);
  raw_sql(file, "DROP TRIGGER refuse;");
  {
    auto reader = Store::open_without_migration(loc);
    ASSERT_TRUE(reader);
    EXPECT_EQ(count(*reader, "messages"), 0) << "nothing of the failed take-over stayed";
    EXPECT_FALSE(reader->meta("format")->has_value());
  }
  EXPECT_TRUE(fs::exists(loc.path)) << "the old file stays until a take-over succeeded";
  // With the trigger gone, the next open starts over from the old file and brings in both
  // messages, so a failed attempt costs no entries.
  Store store = open();
  EXPECT_EQ(uids(store, "INBOX"), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(StoreMigration, OldFileThatCannotBeDeletedFailsEveryOpen) {
  const auto loc = location();
  // A directory with something in it stands where the old file would be, so deleting it as a
  // single file fails.
  fs::create_directories(loc.path / "inside");
  // The first attempt commits an empty take-over and then fails on the deletion. The second finds
  // the mark and must still try to delete, so the error keeps coming until the obstacle is gone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = Store::open(loc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Alter Mail-Zwischenspeicher konnte nicht entfernt werden.");
  }
  fs::remove_all(loc.path);
  Store store = open();
  EXPECT_TRUE(store.meta("format")->has_value()) << "the committed take-over stayed";
}
