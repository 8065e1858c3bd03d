// The queue in the vault, the search key, and the index file: saving and loading it, what each
// kind of stored file gives, and what a load leaves behind.
#include "assistant/semantic_service.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assistant/embedding.hpp"
#include "assistant/semantic_text.hpp"
#include "core/crypto.hpp"
#include "state/password.hpp"
#include "support/index_entries.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

namespace fs = std::filesystem;
using semantic_service::Failure;
using semantic_service::Found;
using semantic_service::Task;

// Lets a status be compared with a sentence directly; an unexpected success then shows as "(ok)".
std::string sentence(const core::Status& s) { return s ? "(ok)" : s.error(); }

// All tasks made here lie in INBOX; a test that needs another folder sets it afterwards.
Task task(std::string id, std::string stable = "", std::string email = "max@example.de") {
  return Task{std::move(email), "INBOX", std::move(id), std::move(stable)};
}

// Keeps the queue's order, so comparisons check the order as well as the members.
std::vector<std::string> ids(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const Task& t : tasks) out.push_back(t.id);
  return out;
}

TEST(SemanticQueue, AddsEachMailOnce) {
  vault::Data data;
  // The third task repeats the first within the same call, so duplicates are found among the new
  // tasks too, not just against the stored queue. The first one wins and keeps "s1".
  ASSERT_TRUE(semantic_service::enqueue(data, {task("A", "s1"), task("B"), task("A", "s2")}));
  EXPECT_EQ(ids(data.embedding_pending), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(data.embedding_pending[0].stable_id, "s1");
  // Identity is email, folder and id: another stable_id changes nothing, another folder or
  // address is another mail.
  ASSERT_TRUE(semantic_service::enqueue(data, {task("A", "s3")}));
  EXPECT_EQ(data.embedding_pending.size(), 2u);
  EXPECT_EQ(data.embedding_pending[0].stable_id, "s1");
  Task other_folder = task("A");
  other_folder.folder = "Archiv";
  ASSERT_TRUE(semantic_service::enqueue(data, {other_folder, task("A", "", "MAX@example.de")}));
  // Both tasks are new, 2 + 2 = 4: the folder differs in one and the letter case of the address in
  // the other, as addresses are compared without folding case.
  EXPECT_EQ(data.embedding_pending.size(), 4u);
}

TEST(SemanticQueue, TheCap) {
  vault::Data data;
  // Filled directly instead of through enqueue, leaving exactly one free place under the cap of
  // 10,000.
  for (int i = 0; i < 9999; ++i) data.embedding_pending.push_back(task(std::to_string(i)));
  const vault::Data before = data.clone();
  // Two new mails would make 10,001. The call is refused as a whole; "x" is not taken just because
  // it would still fit.
  EXPECT_EQ(sentence(semantic_service::enqueue(data, {task("x"), task("y")})), semantic_service::kQueueFull);
  EXPECT_EQ(data.embedding_pending, before.embedding_pending);
  // Duplicates do not count toward the cap.
  ASSERT_TRUE(semantic_service::enqueue(data, {task("x"), task("5"), task("x")}));
  // Of the three tasks only the first "x" counts: "5" is already queued and the second "x" repeats
  // the first, so 9,999 + 1 = 10,000 is allowed.
  EXPECT_EQ(data.embedding_pending.size(), 10000u);
  EXPECT_EQ(data.embedding_pending.back().id, "x");

  // More than 10,000 stored (a merged profile): every enqueue is refused, duplicates too.
  data.embedding_pending.push_back(task("extra"));
  EXPECT_EQ(sentence(semantic_service::enqueue(data, {task("x")})), semantic_service::kQueueFull);
  // The stored size is checked even when there is nothing to add.
  EXPECT_EQ(sentence(semantic_service::enqueue(data, {})), semantic_service::kQueueFull);
}

TEST(SemanticQueue, QueuingAgainClearsAFailure) {
  vault::Data data;
  // Both mails have a failure, but only B is still in the queue, so the two cases can be told
  // apart after one call.
  data.embedding_failures = {Failure{task("A"), "kaputt"}, Failure{task("B"), "kaputt"}};
  data.embedding_pending = {task("B")};
  // B is still queued: its failure stays. A is queued again: its failure goes.
  ASSERT_TRUE(semantic_service::enqueue(data, {task("B"), task("A", "neu")}));
  ASSERT_EQ(data.embedding_failures.size(), 1u);
  EXPECT_EQ(data.embedding_failures[0].task.id, "B");
  EXPECT_EQ(ids(data.embedding_pending), (std::vector<std::string>{"B", "A"}));
  // A refused enqueue leaves the failures as well.
  vault::Data full;
  // The cap counts entries, so 10,000 copies of one task fill the queue just as well as different
  // ones. C is new and would be the 10,001st.
  full.embedding_pending.assign(10000, task("q"));
  full.embedding_failures = {Failure{task("C"), "kaputt"}};
  EXPECT_FALSE(semantic_service::enqueue(full, {task("C")}));
  EXPECT_EQ(full.embedding_failures.size(), 1u);
}

// Joins the gtest fixture with the sample vault, which brings the temporary directory, the state,
// and two views of the vault: held() for the open data and from_file() for what was written. The
// vault starts locked, and a test unlocks it in the form it needs.
class SemanticVault : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  void unlock_with_settings(bool ai_disabled = false) {
    vault::Data data;
    data.norvash = qv_test::norvash_settings();
    data.ai_disabled = ai_disabled;
    unlock(std::move(data));
  }
  fs::path index_file() const { return semantic_service::index_path(dir.path()); }
  // The string is a copy on purpose: the view points into a settings object that ends with this
  // statement.
  std::string api_key() const { return std::string(qv_test::norvash_settings().api_key.view()); }
  // Derived from the same key the tests pass to load_index, so an index built with this space is
  // found as stored and not as one of another space.
  semantic::Space space() const { return semantic_service::index_space(api_key()); }
};

TEST_F(SemanticVault, EnqueueAndSaveChangesOnlyAnOpenVault) {
  // Locked: nothing is touched.
  EXPECT_EQ(sentence(semantic_service::enqueue_and_save(state, task("A"))), "KI-Funktionen sind ausgeschaltet.");
  // Still empty means that not even a vault file was created by the refused call.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  unlock_with_settings(true);
  // The bytes are kept to show that a refusal does not write the vault again; a new write with the
  // same content would be likely to differ, as the envelope carries a salt and a nonce.
  const std::string file = qv_test::read_file(vault_file());
  EXPECT_EQ(sentence(semantic_service::enqueue_and_save(state, task("A"))), "KI-Funktionen sind ausgeschaltet.");
  EXPECT_EQ(qv_test::read_file(vault_file()), file);
  // The open data must stay as clean as the file, or a later save would carry the task along.
  EXPECT_TRUE(held().embedding_pending.empty());

  unlock_with_settings(false);
  ASSERT_TRUE(semantic_service::enqueue_and_save(state, task("A", "s")));
  // Memory and file are checked separately, since the task has to reach both.
  EXPECT_EQ(held().embedding_pending, (std::vector<Task>{task("A", "s")}));
  EXPECT_EQ(from_file().embedding_pending, (std::vector<Task>{task("A", "s")}));
  // Already queued: the content stays as it is.
  ASSERT_TRUE(semantic_service::enqueue_and_save(state, task("A", "t")));
  // The call still succeeds for a mail already queued, and the first stable_id "s" is kept.
  EXPECT_EQ(from_file().embedding_pending, (std::vector<Task>{task("A", "s")}));
}

TEST_F(SemanticVault, TheGate) {
  // Three states in turn: locked, open without settings, and open with them. Each of the first two
  // has its own sentence.
  EXPECT_EQ(semantic_service::require_norvash(state).error(), "KI-Funktionen sind ausgeschaltet.");
  unlock();
  EXPECT_EQ(semantic_service::require_norvash(state).error(), semantic_service::kNoNorvash);
  unlock_with_settings();
  auto settings = semantic_service::require_norvash(state);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, qv_test::norvash_settings());
}

TEST_F(SemanticVault, TheSearchKeyIsMadeOnceAlsoInARace) {
  // A locked vault has no place to keep a key, so none is made.
  EXPECT_EQ(semantic_service::search_key(state).error(), "Bitte anmelden oder den App-Speicher entsperren.");
  unlock();
  // Both start as failures, so a thread that did not store its result would be noticed by the
  // assertion after the joins.
  core::Result<core::Secret> first = core::fail(std::string()), second = core::fail(std::string());
  // Each thread writes only its own result, and both are read after the joins. If making the key
  // and saving it were not one step, the two could come back with different keys.
  std::thread a([&] { first = semantic_service::search_key(state); });
  std::thread b([&] { second = semantic_service::search_key(state); });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->view(), second->view());
  // Two UUIDs of 36 characters each, written one after the other without a separator.
  EXPECT_EQ(first->view().size(), 72u);
  EXPECT_EQ(held().search_key.view(), first->view());
  // The key must be in the file as well: an index sealed under a key that was lost with the
  // process could not be opened again.
  EXPECT_EQ(from_file().search_key.view(), first->view());
  auto again = semantic_service::search_key(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view(), first->view());
  // Two UUIDs of version 4.
  const std::string key(first->view());
  // The halves start at 0 and 36. Within a UUID, position 8 holds the first hyphen and position 14
  // the version digit.
  for (std::size_t half : {0u, 36u}) {
    EXPECT_EQ(key[half + 8], '-');
    EXPECT_EQ(key[half + 14], '4');
  }
}

// Plain float comparison takes -0.0 and 0.0 as equal; their bits differ.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Three small entries with content that is easy to lose on the way through text: subnormal values,
// both ends of the float range, a negative zero, quotes, an umlaut and a control character.
semantic::Index awkward_index(const semantic::Space& space) {
  semantic::Index index{space};
  // 0x007fffff is the largest subnormal float, 0x3f7fffff the last one below 1, and 0x4b800001 is
  // 16777218, the first above 2^24. There are 12 values although the space names 1,024 dimensions;
  // saving and loading keep them as they are.
  const float values[] = {std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                          std::bit_cast<float>(0x007fffffu),        std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(),       -0.0f,
                          0.0f,                                     1.0f / 3.0f,
                          std::bit_cast<float>(0x3f7fffffu),        std::bit_cast<float>(0x4b800001u),
                          0.1f,                                     -7.006492e-45f};
  // m = 0 and 1 belong to mailbox-a and m = 2 to mailbox-b, with chunks 0, 5 and 10. The tests
  // below count on this split of two and one.
  for (int m = 0; m < 3; ++m) {
    semantic::Document d{"Zusammenfassung \"ä\"\n", static_cast<std::uint64_t>(m * 5), m == 2 ? "mailbox-b" : "mailbox-a",
                         "msg" + std::to_string(m), "hash", "Betreff\x01", "INBOX", "7:" + std::to_string(m)};
    // The key is built from account, message and chunk; two documents that agree in all three
    // would share one entry.
    index.put(semantic::entry_key(d.account_id, d.message_id, d.chunk),
              semantic::Entry{d, std::vector<float>(std::begin(values), std::end(values))});
  }
  return index;
}

TEST_F(SemanticVault, NoFileIsANewIndexAndWritesNothing) {
  unlock_with_settings();
  auto loaded = semantic_service::load_index(state, api_key());
  // A missing file is no error: the caller gets an empty index in the current space.
  EXPECT_EQ(loaded.found, Found::new_index);
  ASSERT_TRUE(loaded.index) << loaded.index.error();
  EXPECT_EQ(loaded.index->space, space());
  EXPECT_TRUE(loaded.index->empty());
  EXPECT_FALSE(fs::exists(index_file()));
  // Looking for an index that isn't there must not create a search key either, in memory or on
  // disk.
  EXPECT_TRUE(held().search_key.empty());
  EXPECT_TRUE(from_file().search_key.empty());
}

TEST_F(SemanticVault, SaveThenLoadIsBitExact) {
  unlock_with_settings();
  // Asking for the key first puts it into the vault, where load_index finds it again.
  auto key = semantic_service::search_key(state);
  ASSERT_TRUE(key);
  const semantic::Index index = awkward_index(space());
  ASSERT_TRUE(semantic::save_index(index_file(), index, key->view()));
  auto loaded = semantic_service::load_index(state, api_key());
  EXPECT_EQ(loaded.found, Found::stored);
  ASSERT_TRUE(loaded.index) << loaded.index.error();
  EXPECT_EQ(*loaded.index, index);
  for (const auto& [k, entry] : qv_test::entries_of(index)) {
    const std::vector<float> back = loaded.index->at(k).vector;
    ASSERT_EQ(back.size(), entry.vector.size());
    // The comparison of whole indexes above could let -0.0 pass for 0.0, so every value is checked
    // by its bits as well.
    for (std::size_t i = 0; i < entry.vector.size(); ++i) EXPECT_EQ(bits(back[i]), bits(entry.vector[i]));
  }

  // One account's reading, and the counting one without vectors.
  auto mine = semantic_service::load_index(state, api_key(), {"mailbox-a", true});
  ASSERT_TRUE(mine.index);
  // Only the two entries of mailbox-a are left of the three.
  EXPECT_EQ(mine.index->size(), 2u);
  auto count = semantic_service::load_index(state, api_key(), {"mailbox-a", false});
  ASSERT_TRUE(count.index);
  EXPECT_EQ(count.index->entry_ids_for_account("mailbox-a"), 2u);

  // Another API key: the stored space is answered as it is, and told apart.
  auto other = semantic_service::load_index(state, qv_test::norvash_key(2));
  // The file opens, because the search key does not depend on the API key; only the space's
  // version differs. The caller gets the index together with the finding and decides what to do
  // with it.
  EXPECT_EQ(other.found, Found::other_space);
  ASSERT_TRUE(other.index);
  EXPECT_EQ(other.index->space, space());

  // Seven characters, one below the minimum. A key passed to save_index falls under the same rule
  // as an app password.
  EXPECT_EQ(sentence(semantic::save_index(index_file(), index, "1234567")),
            "Das App-Passwort braucht mindestens 8 Zeichen.");
}

// An index whose text runs to several megabytes, so that its save goes to the file in many
// pieces, each piece boundary somewhere inside an entry: seeded values of every magnitude, and
// documents with texts that need escapes. With `late_fault`, the entry that sorts last has a
// value that has no text.
semantic::Index large_index(const semantic::Space& space, bool late_fault = false) {
  semantic::Index index = awkward_index(space);
  // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
  std::mt19937 random(11);
  std::uniform_int_distribution<std::uint32_t> bits_of;
  for (int m = 0; m < 300; ++m) {
    // m / 12 and m % 12 spread the 300 entries over 25 messages with 12 chunks each, so no key
    // occurs twice. For example, m = 25 becomes chunk 1 of "nachricht-2".
    semantic::Document d{"Zusammenfassung\t" + std::to_string(m), static_cast<std::uint64_t>(m % 12), "mailbox-c",
                         "nachricht-" + std::to_string(m / 12), "hash", "Betreff \"" + std::to_string(m) + "\"",
                         "INBOX", "9:" + std::to_string(m)};
    std::vector<float> vector(space.dimensions);
    for (float& x : vector) {
      // Random bit patterns reach every exponent, unlike random numbers from a range. Infinities
      // and NaN are drawn again because JSON has no text for them.
      do x = std::bit_cast<float>(bits_of(random));
      while (!std::isfinite(x));
    }
    index.put(semantic::entry_key(d.account_id, d.message_id, d.chunk), semantic::Entry{d, std::move(vector)});
  }
  if (late_fault) {
    // "mailbox-z" sorts behind the accounts a to c, so the fault turns up only after all the other
    // entries have been turned into text.
    semantic::Document d{"", 0, "mailbox-z", "zuletzt", "hash", "", "INBOX", "9:999"};
    index.put(semantic::entry_key(d.account_id, d.message_id, d.chunk),
              semantic::Entry{d, std::vector<float>(space.dimensions, std::numeric_limits<float>::quiet_NaN())});
  }
  return index;
}

// A save writes the record's text as it is made, sealed piece by piece: its plaintext is byte
// for byte the text of the whole record, and it opens with each reader, the whole envelope's
// and the index's own.
TEST_F(SemanticVault, AStreamedSaveIsTheWholeTextSealed) {
  unlock_with_settings();
  auto key = semantic_service::search_key(state);
  ASSERT_TRUE(key);
  const semantic::Index index = large_index(space());
  ASSERT_TRUE(semantic::save_index(index_file(), index, key->view()));
  // The same index written in one go, as the yardstick for the plaintext of the streamed file.
  const auto text = semantic_text::write(index);
  ASSERT_TRUE(text);
  // Makes sure the text is longer than 3 MiB, 3,145,728 bytes; with a small text the save might
  // not run through several pieces and the test would show little.
  ASSERT_GT(text->size(), std::size_t{3} << 20);
  auto plain = vault::open_envelope(qv_test::read_file(index_file()), key->view());
  ASSERT_TRUE(plain) << plain.error();
  // A plain truth check instead of EXPECT_EQ, which would print megabytes of text on a mismatch.
  EXPECT_TRUE(plain->view() == text->view());
  auto loaded = semantic_service::load_index(state, api_key());
  ASSERT_TRUE(loaded.index) << loaded.index.error();
  EXPECT_EQ(loaded.found, Found::stored);
  EXPECT_TRUE(*loaded.index == index);
  // After a successful save the temporary file must be gone, not left beside the index.
  EXPECT_FALSE(fs::exists(vault::temporary_path(index_file())));
}

// The process may write files up to `bytes` long while it lives: a write beyond fails as on a
// full disk (the signal it would raise is ignored meanwhile).
class FileSizeLimit {
 public:
  // Limits and signal handlers belong to the whole process, so other threads and files are
  // affected too while this object lives; keep its scope small.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // Set before the limit is lowered: by default SIGXFSZ ends the process, but when it is ignored
    // the write returns an error that the save can handle.
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard one stays, since a process without privileges could
    // not raise it again afterwards.
    const rlimit lower{bytes, before_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Undone in the reverse order: the limit first, then the handler, so the signal is still ignored
  // for as long as the low limit holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit before_{};
  void (*handler_)(int) = nullptr;
};

// A save that fails after part of the new file was written leaves the file and its backup as
// they were, and the index loads as it was saved before.
TEST_F(SemanticVault, ASaveThatFailsMidWayLeavesTheOldFile) {
  unlock_with_settings();
  auto key = semantic_service::search_key(state);
  ASSERT_TRUE(key);
  // The second save turns the first file into the backup, so both exist and can be compared after
  // each failure.
  const semantic::Index old = awkward_index(space());
  ASSERT_TRUE(semantic::save_index(index_file(), old, key->view()));
  ASSERT_TRUE(semantic::save_index(index_file(), old, key->view()));
  const std::string file_before = qv_test::read_file(index_file());
  const std::string backup_before = qv_test::read_file(vault::backup_path(index_file()));
  // A row sets one cause of failure: a file size limit, an entry without text, or a failing step
  // chosen through the test seam. 256 << 10 is 262,144 bytes, far less than the text of the large
  // index.
  struct Case {
    const char* what;
    bool late_fault;
    std::optional<rlim_t> limit;
    vault::testing::Fail seam;
    const char* sentence;
  } cases[] = {
      {"the disk takes no more after 256 KiB", false, 256 << 10, vault::testing::Fail::none,
       "Speichern fehlgeschlagen."},
      {"the last entry has no text", true, std::nullopt, vault::testing::Fail::none, "Speichern fehlgeschlagen."},
      {"the key cannot be derived", false, std::nullopt, vault::testing::Fail::derive_key,
       "Verschlüsselung fehlgeschlagen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const semantic::Index index = large_index(space(), c.late_fault);
    // Declared outside the block so that the status outlives the limit, which has to be gone
    // before the checks read and compare files.
    core::Status saved = core::ok();
    {
      std::optional<FileSizeLimit> limit;
      // emplace builds the limit in place. A temporary would restore the old limit in its own
      // destructor.
      if (c.limit) limit.emplace(*c.limit);
      vault::testing::set_failure(c.seam);
      saved = semantic::save_index(index_file(), index, key->view());
      // Switched off right after the save; otherwise the load further down would meet the same
      // failure.
      vault::testing::set_failure(vault::testing::Fail::none);
    }
    EXPECT_EQ(sentence(saved), c.sentence);
    // The old bytes must still be there, which means the new file replaces the old one only after
    // it was written completely.
    EXPECT_TRUE(qv_test::read_file(index_file()) == file_before);
    EXPECT_TRUE(qv_test::read_file(vault::backup_path(index_file())) == backup_before);
    auto loaded = semantic_service::load_index(state, api_key());
    ASSERT_TRUE(loaded.index) << loaded.index.error();
    EXPECT_TRUE(*loaded.index == old);
  }
}

TEST_F(SemanticVault, OnlyTheBackupIsRead) {
  unlock_with_settings();
  auto key = semantic_service::search_key(state);
  ASSERT_TRUE(key);
  ASSERT_TRUE(semantic::save_index(index_file(), awkward_index(space()), key->view()));
  // Leaves the backup alone in the directory, as if the index file itself had been lost.
  fs::rename(index_file(), vault::backup_path(index_file()));
  auto loaded = semantic_service::load_index(state, api_key());
  // The finding is the same as for the file itself; the caller is not told that the backup was
  // used.
  EXPECT_EQ(loaded.found, Found::stored);
  ASSERT_TRUE(loaded.index) << loaded.index.error();
  EXPECT_EQ(loaded.index->size(), 3u);
}

TEST_F(SemanticVault, AReadableButCorruptFileIsNotReplacedByItsBackup) {
  unlock_with_settings();
  auto key = semantic_service::search_key(state);
  ASSERT_TRUE(key);
  ASSERT_TRUE(semantic::save_index(index_file(), awkward_index(space()), key->view()));
  // With a good backup in place, each error below shows that the load did not fall back to it.
  ASSERT_TRUE(semantic::save_index(index_file(), awkward_index(space()), key->view()));  // a good .bak
  ASSERT_TRUE(fs::exists(vault::backup_path(index_file())));
  // Each row fails at a different step of opening the envelope: parsing, the version, and the
  // length of the salt, where "AAAA" decodes to just 3 bytes. All three are found unreadable, not
  // as a wrong key.
  struct Case {
    const char* what;
    std::string content;
    std::string sentence;
    Found found;
  } cases[] = {
      {"not JSON", "kaputt", "Der Passwortspeicher ist beschädigt.", Found::unreadable},
      {"another version", R"({"version":2,"salt":"","nonce":"","ciphertext":""})",
       "Unbekannte Version des Passwortspeichers.", Found::unreadable},
      {"short salt", R"({"version":1,"salt":"AAAA","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAA"})",
       "Ungültiger Passwortspeicher.", Found::unreadable},
  };
  for (const Case& c : cases) {
    qv_test::write_file(index_file(), c.content);
    auto loaded = semantic_service::load_index(state, api_key());
    EXPECT_EQ(loaded.found, c.found) << c.what;
    EXPECT_EQ(loaded.index ? "(loaded)" : loaded.index.error(), c.sentence) << c.what;
    // The load leaves the damaged file as it is and does not put the backup in its place.
    EXPECT_EQ(qv_test::read_file(index_file()), c.content) << c.what;
  }
  // A plaintext that is not an index, under the right key.
  qv_test::write_file(index_file(), *vault::seal_envelope(R"({"space":{}})", key->view()));
  auto loaded = semantic_service::load_index(state, api_key());
  // Decryption succeeds here and the content is at fault, so the finding is unreadable and not
  // wrong_key.
  EXPECT_EQ(loaded.found, Found::unreadable);
  EXPECT_EQ(loaded.index.error(), "Der Passwortspeicher ist beschädigt.");
}

TEST_F(SemanticVault, AFileWithoutAKeyInTheVaultMakesOneAndFails) {
  // Saved before the vault is opened and under a key the vault does not know.
  ASSERT_TRUE(semantic::save_index(index_file(), awkward_index(space()), "ein anderer Suchschlüssel"));
  unlock_with_settings();
  const std::string index_bytes = qv_test::read_file(index_file());
  auto loaded = semantic_service::load_index(state, api_key());
  // The new key cannot open the file, and the finding says so instead of passing it off as a new
  // index.
  EXPECT_EQ(loaded.found, Found::wrong_key);
  EXPECT_EQ(loaded.index ? "(loaded)" : loaded.index.error(),
            "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
  // Unlike a load without a file, this one needs a key to try, so it makes one and saves it, even
  // though opening then fails.
  EXPECT_EQ(held().search_key.view().size(), 72u);
  EXPECT_EQ(from_file().search_key.view(), held().search_key.view());
  EXPECT_EQ(qv_test::read_file(index_file()), index_bytes);
}

// The plaintext is decrypted once, read while the decryption runs, and counts only once the tag
// verified: a changed tag, or a changed byte whose text still reads, gives no index in any reading.
TEST_F(SemanticVault, AnIndexWhoseTagFailsIsDroppedEvenWhenItsTextReads) {
  unlock_with_settings();
  auto key = semantic_service::search_key(state);
  ASSERT_TRUE(key);
  ASSERT_TRUE(semantic::save_index(index_file(), awkward_index(space()), key->view()));
  const std::string sealed = qv_test::read_file(index_file());
  const std::string marker = R"("ciphertext":")";
  // `from` is the first character behind the opening quote and `to` the closing one. Base64
  // contains no quote, so the next one found ends the value.
  const std::size_t from = sealed.find(marker) + marker.size();
  const std::size_t to = sealed.find('"', from);
  const std::string bytes = *core::crypto::base64_decode(sealed.substr(from, to - from));
  // Flips the lowest bit of one decoded byte and puts the file together again around it. The
  // length stays the same, and the salt and nonce are untouched.
  const auto changed = [&](std::size_t at) {
    std::string b = bytes;
    b[at] ^= 0x01;
    return sealed.substr(0, from) + core::crypto::base64_encode(b) + sealed.substr(to);
  };
  // The plaintext's last byte is the closing brace; a digit of a vector value lies well before.
  const std::size_t digit = semantic_text::write(awkward_index(space()))->view().rfind("0.1");
  // The last 16 bytes are the tag, so size - 1 lies in the tag and size - 17 is the last byte of
  // the text. digit + 2 is the 1 in "0.1"; flipping its lowest bit turns '1' (0x31) into '0'
  // (0x30), still a valid number, so parsing alone would not notice.
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"a changed tag", changed(bytes.size() - 1)},
      {"a changed digit", changed(digit + 2)},
      {"a changed last brace", changed(bytes.size() - 17)},
  };
  // All three readings are tried, since one that skips entries or vectors might otherwise stop
  // before the tag is checked.
  for (const Case& c : cases)
    for (const semantic_text::Reading& reading :
         {semantic_text::Reading{}, semantic_text::Reading{"mailbox-a", true}, semantic_text::Reading{"mailbox-a", false}}) {
      qv_test::write_file(index_file(), c.content);
      auto loaded = semantic_service::load_index(state, api_key(), reading);
      EXPECT_EQ(loaded.found, Found::wrong_key) << c.what;
      EXPECT_EQ(loaded.index ? "(loaded)" : loaded.index.error(),
                "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.")
          << c.what;
    }
  // The untouched file still opens, so the refusals above came from the changed byte and not from
  // taking the file apart.
  qv_test::write_file(index_file(), sealed);
  EXPECT_TRUE(semantic_service::load_index(state, api_key()).index);
}

TEST_F(SemanticVault, ALookupErrorIsNoNewIndex) {
  unlock_with_settings();
  // A link that points to itself: its status cannot be read, yet something is there.
  fs::create_symlink(index_file().filename(), index_file());
  auto loaded = semantic_service::load_index(state, api_key());
  // Taking this for a new index would be risky, because the next save could replace something that
  // is merely unreadable at the moment.
  EXPECT_EQ(loaded.found, Found::unreadable);
  EXPECT_EQ(loaded.index ? "(loaded)" : loaded.index.error(), "Die gespeicherte Datei konnte nicht gelesen werden.");
  // The load stops before it asks for a search key, so none is made.
  EXPECT_TRUE(held().search_key.empty());
  EXPECT_FALSE(fs::exists(vault::backup_path(index_file())));
}

TEST_F(SemanticVault, ChangingTheAppPasswordLeavesTheIndexAlone) {
  unlock_with_settings();
  auto key = semantic_service::search_key(state);
  ASSERT_TRUE(key);
  ASSERT_TRUE(semantic::save_index(index_file(), awkward_index(space()), key->view()));
  const std::string before = qv_test::read_file(index_file());
  // The password protects the vault, and the index is sealed with the search key inside it. The
  // change therefore has no need to touch the index file.
  auto changed = password::change(state, core::Secret(qv_test::kSampleVaultPassword), core::Secret("ganz neues Passwort"));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(qv_test::read_file(index_file()), before);
  auto loaded = semantic_service::load_index(state, api_key());
  ASSERT_TRUE(loaded.index) << loaded.index.error();
  // Opening it again shows that the search key survived the change of password.
  EXPECT_EQ(loaded.found, Found::stored);
}

// --- A second implementation (tests/assistant/index_decode.py) ------------------------------

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // unsigned char matters: a byte from 0x80 up in a signed char would be negative, and so would
  // the index into the digits. 0xC3 gives "c3".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

int run(const std::string& command, std::string& output) {
  output.clear();
  // Error output is merged into the same pipe, so a Python traceback shows up in the message of a
  // failed assertion.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // This is the wait status from pclose, not the plain exit code; 0 still means that the script
  // ended normally with success. -1 above means it was not started.
  return ::pclose(pipe);
}

std::string script() { return std::string("/usr/bin/python3 '") + QV_SOURCE_DIR + "/tests/assistant/index_decode.py'"; }

TEST_F(SemanticVault, ASecondImplementationOpensOurFile) {
  unlock_with_settings();
  auto key = semantic_service::search_key(state);
  ASSERT_TRUE(key);
  const semantic::Index index = awkward_index(space());
  ASSERT_TRUE(semantic::save_index(index_file(), index, key->view()));
  std::string output;
  // The key travels as hex, so no character of it can have a meaning for the shell.
  ASSERT_EQ(run(script() + " decode '" + index_file().string() + "' " + hex(key->view()), output), 0) << output;
  // It answers the entry keys and the count of values it checked.
  EXPECT_EQ(output, "entries 3\nvalues 36\n") << output;
}

TEST_F(SemanticVault, WeOpenTheSecondImplementationsFile) {
  unlock_with_settings();
  auto key = semantic_service::search_key(state);
  ASSERT_TRUE(key);
  std::string output;
  // The version is handed over so that the script's file names the same space; otherwise the load
  // would answer other_space.
  ASSERT_EQ(run(script() + " encode " + hex(key->view()) + " '" + index_file().string() + "' '" + space().version + "'",
                output),
            0)
      << output;
  auto loaded = semantic_service::load_index(state, api_key());
  ASSERT_TRUE(loaded.index) << loaded.index.error();
  EXPECT_EQ(loaded.found, Found::stored);
  const semantic::Index& entries = *loaded.index;
  // The file holds three entry keys, one of them twice: the later one is kept.
  ASSERT_EQ(entries.size(), 3u);
  // An entry key is itself JSON text, an array of account, message and chunk, and has to match to
  // the character.
  const semantic::Entry twice = entries.at(R"(["mailbox-a","m1",0])");
  EXPECT_EQ(twice.document.subject, "später");
  EXPECT_EQ(twice.vector, (std::vector<float>{0.5f, 0.25f, 1.0f}));
  const semantic::Entry arrays = entries.at(R"(["mailbox-a","m2",10])");
  EXPECT_EQ(arrays.document.chunk, 10u);
  EXPECT_EQ(arrays.document.source_id, "3:4");
  // Numbers with fractions and exponents by way of their nearest double.
  ASSERT_EQ(arrays.vector.size(), 3u);
  // The text is read as a double first and then narrowed, so the bits must equal those of the
  // float literal.
  EXPECT_EQ(bits(arrays.vector[0]), bits(0.1f));
  EXPECT_EQ(bits(arrays.vector[1]), bits(-2.5e-3f));
  EXPECT_EQ(bits(arrays.vector[2]), bits(static_cast<float>(1.5e10)));
  const semantic::Entry reordered = entries.at(R"(["mailbox-b","m3",0])");
  EXPECT_EQ(reordered.document.summary, "Zusammenfassung ü");
  EXPECT_EQ(reordered.vector, (std::vector<float>{0, 1, 0}));
  // The status view's count reads the same file without converting vectors, and counts the
  // messages the full load holds.
  auto counted = semantic_service::load_index(state, api_key(), {std::string("mailbox-a"), false});
  ASSERT_TRUE(counted.index) << counted.index.error();
  EXPECT_EQ(counted.found, Found::stored);
  EXPECT_EQ(counted.index->entry_ids_for_account("mailbox-a"), 2u);
  EXPECT_EQ(counted.index->entry_ids_for_account("mailbox-a"), loaded.index->entry_ids_for_account("mailbox-a"));
  // Entries are still listed, but with empty vectors; an index from this reading is good for
  // counting, not for searching.
  for (const auto& [key, entry] : qv_test::entries_of(*counted.index)) EXPECT_TRUE(entry.vector.empty()) << key;
}

}  // namespace
