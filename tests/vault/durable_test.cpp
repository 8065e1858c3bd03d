/*
 * Checks the durable file writer and its reader on real directories. A write fills a sibling
 * temporary, moves the current file to the backup and renames the temporary into place; the tests
 * look at all three names after success and after a failure at each stage. Failures come from real
 * obstacles such as links, FIFOs and a full disk, or from seams armed through
 * vault::testing::set_failure. Those seams are shared state, so they must be cleared after the
 * call under test. Reading is tested separately, including when the backup may stand in for the
 * file.
 */
#include "vault/durable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "vault/envelope.hpp"

namespace fs = std::filesystem;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::write_file;
using vault::testing::Fail;

namespace {

// Nullopt means "no regular file here", not "nothing here": a directory, a FIFO or a link gives it
// too. symlink_status does not follow links, so a link is not mistaken for its target, and a FIFO
// is never opened, which could block.
std::optional<std::string> content(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  return read_file(path);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Drops the file type bits and keeps the permissions together with the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

TEST(DurableSiblings, ExtensionIsReplacedOrAppended) {
  struct Case {
    const char* file;
    const char* temporary;
    const char* backup;
  };
  // Only the last extension of the final component counts: "archive.tar.gz" becomes
  // "archive.tar.tmp". A leading dot starts a name rather than an extension, a trailing dot is an
  // empty extension that gets replaced, and dots in directory names are ignored.
  const Case cases[] = {
      {"/d/credentials.json", "/d/credentials.tmp", "/d/credentials.bak"},
      {"/d/norvash-mailboxes-id", "/d/norvash-mailboxes-id.tmp", "/d/norvash-mailboxes-id.bak"},
      {"/d/search-index.json", "/d/search-index.tmp", "/d/search-index.bak"},
      {"/d/mail-cache/view-state.cache", "/d/mail-cache/view-state.tmp", "/d/mail-cache/view-state.bak"},
      {"/d/archive.tar.gz", "/d/archive.tar.tmp", "/d/archive.tar.bak"},
      {"/d/.hidden", "/d/.hidden.tmp", "/d/.hidden.bak"},
      {"/d/trailing.", "/d/trailing.tmp", "/d/trailing.bak"},
      {"/d.x/plain", "/d.x/plain.tmp", "/d.x/plain.bak"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault::temporary_path(c.file), fs::path(c.temporary)) << c.file;
    EXPECT_EQ(vault::backup_path(c.file), fs::path(c.backup)) << c.file;
  }
}

class Durable : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body at once, so the seam is cleared here as well, or it would
  // break the tests that follow.
  void TearDown() override { vault::testing::set_failure(Fail::none); }
  // Must stay above the three paths: members are initialised in declaration order and the paths
  // are built from it.
  TempDir dir;
  fs::path file = dir / "credentials.json";
  fs::path tmp = dir / "credentials.tmp";
  fs::path bak = dir / "credentials.bak";
};

TEST_F(Durable, ThreeWritesRotateTheBackup) {
  ASSERT_TRUE(vault::write_durable(file, "first"));
  EXPECT_EQ(content(file), "first");
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(mode_of(file), 0600u);

  // From here on there is a file to keep. The second write moves "first" to the backup, and the
  // third replaces that with "second", so exactly one older generation survives.
  ASSERT_TRUE(vault::write_durable(file, "second"));
  EXPECT_EQ(content(file), "second");
  EXPECT_EQ(content(bak), "first");

  ASSERT_TRUE(vault::write_durable(file, "third"));
  EXPECT_EQ(content(file), "third");
  EXPECT_EQ(content(bak), "second");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(mode_of(file), 0600u);
}

// The usual umask for the length of a test, whatever the runner's is.
struct Umask {
  mode_t before = ::umask(022);
  ~Umask() { ::umask(before); }
};

TEST_F(Durable, CreatesMissingDirectoriesOwnerOnlyAndWritesEmptyContent) {
  // Under 022 a directory created with the usual 0777 would come out as 0755, so the 0700 expected
  // below shows that the writer asks for owner-only access itself.
  const Umask umask;
  fs::path deep = dir / "a" / "b" / "c" / "norvash-mailboxes-id";
  ASSERT_TRUE(vault::write_durable(deep, ""));
  EXPECT_EQ(content(deep), "");
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "c" / "norvash-mailboxes-id.tmp"));
  for (const fs::path& made : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) EXPECT_EQ(mode_of(made), 0700u) << made;

  // A directory that was there keeps its mode; only the one made below it is owner-only.
  fs::create_directories(dir / "shared");
  // Set explicitly, because the mode create_directories gives depends on the umask.
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0755), 0);
  ASSERT_TRUE(vault::write_durable(dir / "shared" / "mail" / "send-receipts.json", "{}"));
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir / "shared" / "mail"), 0700u);
}

TEST_F(Durable, LeftoverTemporaryIsTruncatedAndMadeOwnerOnly) {
  // Longer than "new" and readable by others: without truncation its tail would follow the new
  // content, and without a mode change the final rename would carry 0644 over to the file.
  write_file(tmp, "a much longer leftover from a failed write");
  ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
  ASSERT_TRUE(vault::write_durable(file, "new"));
  EXPECT_EQ(content(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(Durable, OlderBackupStaysWhenTheFileIsMissing) {
  write_file(bak, "older");
  // With no current file there is nothing to rotate, so the only backup must not be dropped.
  ASSERT_TRUE(vault::write_durable(file, "new"));
  EXPECT_EQ(content(file), "new");
  EXPECT_EQ(content(bak), "older");
}

TEST_F(Durable, TrailingSeparatorNamesTheFile) {
  // std::filesystem gives such a path an empty filename(), yet it has to lead to the same file and
  // the same siblings.
  ASSERT_TRUE(vault::write_durable(dir.path() / "credentials.json/", "x"));
  EXPECT_EQ(content(file), "x");
}

TEST_F(Durable, InvalidPlaces) {
  // The first three have no usable file name. The last two would collide with their own siblings:
  // the temporary of "x.tmp" is "x.tmp" itself.
  for (const fs::path& p : {fs::path(), fs::path("/"), dir / "..", dir / "x.tmp", dir / "x.bak"}) {
    auto r = vault::write_durable(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "Ungültiger Speicherort.") << p;
  }
  // Refusal has to come before anything is created.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Each failing step: what is on disk before, and what must be there afterwards.
struct FailureCase {
  const char* name;
  bool file_before;     // credentials.json holds "old"
  bool backup_before;   // credentials.bak holds "older"
  // All of these are armed together for the one write.
  std::vector<Fail> seams;
  // Runs after the two files above are in place, so it may replace them.
  std::function<void(const fs::path& dir)> trick;  // a path trick instead of the seam
  const char* sentence;
  std::optional<std::string> file_after;
  std::optional<std::string> backup_after;
  // Judged by content(), so nullopt also fits a directory, link or FIFO that the trick left at
  // this name.
  std::optional<std::string> temporary_after;
};

// How far the write got decides what remains. Up to the flush, file and backup are untouched and a
// temporary the writer made is removed. Once the new content is complete, the temporary stays.
// When the final rename fails, the backup is moved back: "older" was deleted, "old" went to the
// backup and returns, leaving no backup. Without a file before, it is "older" that moves into the
// file's place.
TEST_F(Durable, EachFailingStepAnswersItsSentenceAndLeavesItsState) {
  const std::string fresh = "new content";
  const FailureCase cases[] = {
      {"temporary is a directory", true, true, {},
       [](const fs::path& d) { fs::create_directory(d / "credentials.tmp"); },
       "Die Datei konnte nicht geschrieben werden.", "old", "older", std::nullopt},
      {"temporary is a link", true, true, {},
       [](const fs::path& d) {
         // The link's target. Writing through the link would overwrite it, which the check at the
         // end of the loop would notice.
         write_file(d / "elsewhere", "keep");
         fs::create_symlink(d / "elsewhere", d / "credentials.tmp");
       },
       "Die Datei konnte nicht geschrieben werden.", "old", "older", std::nullopt},
      {"temporary is a dangling link", true, false, {},
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "credentials.tmp"); },
       "Die Datei konnte nicht geschrieben werden.", "old", std::nullopt, std::nullopt},
      {"temporary is a FIFO", true, true, {},
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "credentials.tmp").c_str(), 0600), 0); },
       "Die Datei konnte nicht geschrieben werden.", "old", "older", std::nullopt},
      {"temporary has a second name", true, true, {},
       [](const fs::path& d) {
         // With a hard link, truncating the temporary would wipe this file too, since both names
         // share one inode. The write must refuse and leave the second name in place.
         write_file(d / "elsewhere", "keep");
         fs::create_hard_link(d / "elsewhere", d / "credentials.tmp");
       },
       "Die Datei konnte nicht geschrieben werden.", "old", "older", "keep"},
      {"writing fails", true, true, {Fail::write}, nullptr, "Speichern fehlgeschlagen.", "old", "older", std::nullopt},
      {"flushing fails", true, true, {Fail::flush}, nullptr, "Speichern fehlgeschlagen.", "old", "older", std::nullopt},
      {"backup is a directory", true, true, {},
       [](const fs::path& d) {
         // The "older" file has to go first, as a directory cannot be created over it. That is why
         // this case expects no regular backup afterwards.
         fs::remove(d / "credentials.bak");
         fs::create_directory(d / "credentials.bak");
       },
       "Sicherung konnte nicht erneuert werden.", "old", std::nullopt, fresh},
      {"deleting the backup fails", true, true, {Fail::remove_backup}, nullptr,
       "Sicherung konnte nicht erneuert werden.", "old", "older", fresh},
      {"moving the file to the backup fails", true, true, {Fail::move_to_backup}, nullptr,
       "Datei konnte nicht gesichert werden.", "old", std::nullopt, fresh},
      {"final rename fails, file existed", true, true, {Fail::commit}, nullptr,
       "Datei konnte nicht gespeichert werden.", "old", std::nullopt, fresh},
      {"final rename fails, only an older backup", false, true, {Fail::commit}, nullptr,
       "Datei konnte nicht gespeichert werden.", "older", std::nullopt, fresh},
      {"final rename fails, nothing before", false, false, {Fail::commit}, nullptr,
       "Datei konnte nicht gespeichert werden.", std::nullopt, std::nullopt, fresh},
      {"final rename and the restore fail", true, true, {Fail::commit, Fail::restore}, nullptr,
       "Datei konnte nicht gespeichert werden.", std::nullopt, "old", fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (c.file_before) write_file(d / "credentials.json", "old");
    if (c.backup_before) write_file(d / "credentials.bak", "older");
    if (c.trick) c.trick(d.path());
    // Calls add up: the last case needs both the commit and the restore to fail, which leaves
    // "old" stranded in the backup.
    for (Fail seam : c.seams) vault::testing::set_failure(seam);
    auto r = vault::write_durable(d / "credentials.json", fresh);
    // Cleared before the checks, so the next case starts with only its own seams.
    vault::testing::set_failure(Fail::none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.sentence);
    EXPECT_EQ(content(d / "credentials.json"), c.file_after);
    EXPECT_EQ(content(d / "credentials.bak"), c.backup_after);
    EXPECT_EQ(content(d / "credentials.tmp"), c.temporary_after);
    if (fs::exists(d / "elsewhere")) {
      EXPECT_EQ(read_file(d / "elsewhere"), "keep");
    }
  }
}

TEST_F(Durable, AFailingProducerLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    Fail seam;
    const char* sentence;
  };
  const Case cases[] = {
      {"the producer fails after a part", Fail::none, "Der Inhalt konnte nicht erstellt werden."},
      {"writing fails under the producer", Fail::write, "Speichern fehlgeschlagen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_file(d / "credentials.json", "old");
    write_file(d / "credentials.bak", "older");
    vault::testing::set_failure(c.seam);
    // Here the content comes from a callback that pushes parts into a sink, so a failure can
    // strike when part of the temporary is already written.
    auto r = vault::write_durable(d / "credentials.json", [](const vault::ByteSink& sink) -> core::Status {
      // A false answer from the sink means the part was not taken. The producer must stop then and
      // report the storage error rather than its own.
      if (!sink("a part of the new content")) return core::fail("Speichern fehlgeschlagen.");
      return core::fail("Der Inhalt konnte nicht erstellt werden.");
    });
    vault::testing::set_failure(Fail::none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.sentence);
    EXPECT_EQ(content(d / "credentials.json"), "old");
    EXPECT_EQ(content(d / "credentials.bak"), "older");
    // Stricter than content(): symlink_status also finds a dangling link, so nothing of any kind
    // may be left under this name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "credentials.tmp")));
  }
}

// A write that finds the disk full gives back what it took: no temporary file is left, file and
// backup are as they were, and the disk has as much room as before it.
TEST(DurableOnAFullDisk, AFailedWriteGivesItsRoomBack) {
  constexpr std::uint64_t kKiB = 1024;
  // Sized against the table below: 256 KiB does not fit into 0 or 24 KiB, so those writes run out
  // of room, but it fits into 512 KiB, where only the armed flush can fail.
  const std::string fresh(256 * kKiB, 'n');
  const std::function<core::Status(const fs::path&)> at_once = [&](const fs::path& file) {
    return vault::write_durable(file, fresh);
  };
  const std::function<core::Status(const fs::path&)> in_pieces = [&](const fs::path& file) {
    return vault::seal_durable(
        file, "Passwort123",
        [&](const vault::PlainSink& sink) {
          // Feeds the content in four pieces of 64 KiB and stops at the first one refused. The
          // expected error is still the storage sentence, not the producer sentence passed below.
          for (std::size_t at = 0; at < fresh.size(); at += 64 * kKiB)
            if (!sink(std::string_view(fresh).substr(at, 64 * kKiB))) return false;
          return true;
        },
        "Der Inhalt konnte nicht erstellt werden.");
  };
  struct Case {
    const char* name;
    std::uint64_t free;
    Fail seam;  // where a full disk cannot be made to fail
    // Refers to one of the two local functions above, which outlive the table.
    const std::function<core::Status(const fs::path&)>& write;
  };
  const Case cases[] = {
      {"at once, no room", 0, Fail::none, at_once},
      {"at once, room for a part", 24 * kKiB, Fail::none, at_once},
      {"at once, the flush fails", 512 * kKiB, Fail::flush, at_once},
      {"sealed in pieces, no room", 0, Fail::none, in_pieces},
      {"sealed in pieces, room for a part", 24 * kKiB, Fail::none, in_pieces},
      {"sealed in pieces, the flush fails", 512 * kKiB, Fail::flush, in_pieces},
  };
  qv_test::on_small_disk(2048 * kKiB, [&](const fs::path& disk) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path d = disk / "data";
      fs::create_directory(d);
      write_file(d / "credentials.json", "old");
      write_file(d / "credentials.bak", "older");
      // Has to follow the two small files: the filler is sized last, so that exactly this much
      // room is left for the write.
      qv_test::leave_free(d / "filler", c.free);
      vault::testing::set_failure(c.seam);
      auto r = c.write(d / "credentials.json");
      vault::testing::set_failure(Fail::none);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Speichern fehlgeschlagen.");
      EXPECT_EQ(content(d / "credentials.json"), "old");
      EXPECT_EQ(content(d / "credentials.bak"), "older");
      EXPECT_FALSE(fs::exists(fs::symlink_status(d / "credentials.tmp")));
      // An exact match, so even a single block still held by the failed write would show.
      EXPECT_EQ(qv_test::free_bytes(d), c.free);
      // Takes the filler away too, giving the next case an empty disk and a free "data" name.
      fs::remove_all(d);
    }
  });
}

TEST_F(Durable, ParentThatIsAFileCannotBeCreated) {
  write_file(dir / "blocker", "x");
  // A regular file stands where a directory is needed, so the write fails while creating parents,
  // before any temporary exists.
  auto r = vault::write_durable(dir / "blocker" / "sub" / "credentials.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Der App-Speicher konnte nicht angelegt werden.");
  EXPECT_EQ(read_file(dir / "blocker"), "x");
}

TEST_F(Durable, NulInTheNameFailsAtTheTemporaryFile) {
  std::string name = (dir / "cred").string();
  // A C call would end the name at this byte and create "cred" instead. The empty directory at the
  // end proves that no such shortened file appeared.
  name.push_back('\0');
  name += "entials.json";
  auto r = vault::write_durable(fs::path(name), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Die Datei konnte nicht geschrieben werden.");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Durable, ReadFallsBackOnlyWhenTheFileCannotBeRead) {
  auto missing = vault::read_with_backup(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Die gespeicherte Datei konnte nicht gelesen werden.");

  write_file(bak, "from backup");
  EXPECT_EQ(vault::read_with_backup(file).value(), "from backup");

  // Readable but cut-off JSON is returned as it is, although a backup exists: the reader does not
  // judge content, so detecting damage is left to the caller.
  write_file(file, "{\"damag");
  EXPECT_EQ(vault::read_with_backup(file).value(), "{\"damag");

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(vault::read_with_backup(file).value(), "from backup");

  fs::remove(file);
  // Opening a FIFO without a writer for reading normally blocks, so this case would hang if the
  // reader did not guard against it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(vault::read_with_backup(file).value(), "from backup");

  // The FIFO still occupies the file's name, so with the backup gone neither source is left.
  fs::remove(bak);
  EXPECT_FALSE(vault::read_with_backup(file));
}

TEST_F(Durable, ReadAnswersBinaryContentUnchanged) {
  std::string bytes;
  // As 7 is odd, i * 7 runs through all 256 byte values, including NUL and line endings, so text
  // conversion or a cut at NUL would show.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(vault::write_durable(file, bytes));
  EXPECT_EQ(vault::read_with_backup(file).value(), bytes);
}

}  // namespace
