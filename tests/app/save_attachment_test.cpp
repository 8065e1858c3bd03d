// Saving an attachment: the suggested name, the dialog's answers and the write in place.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/save_attachment.hpp"
#include "app/save_dialog.hpp"
#include "dispatch_support.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Checks attachment saving in three layers: the name offered to the user, the write to a chosen
// path, and the whole command through the dispatcher. For the command, a fake dialog notes each
// suggested name in a list and answers either a fixed file or, with the cancel flag set, nothing.
// The list tells whether the dialog was reached, and the file tells whether anything was written.
// The dialog hook is installed before each command test and has to be removed afterwards, because
// it points into the fixture.
TEST(SuggestedName, KeepsOnlyTheLastPartThatNamesAFile) {
  // Trailing slashes and "." parts are dropped before the last part is taken, so "dir//./" gives
  // "dir". If that part is ".." or nothing is left, the name is "Anhang". Backslashes and colons
  // are ordinary characters here, and length is not cut.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {".hidden", ".hidden"},
      {"C:\\Users\\a\\b.txt", "C:\\Users\\a\\b.txt"},
      {"a:b", "a:b"},
      {" spaced name ", " spaced name "},
      {"dir/sub/file.txt", "file.txt"},
      {"/etc/passwd", "passwd"},
      {"dir/", "dir"},
      {"dir/.", "dir"},
      {"dir//./", "dir"},
      {"a/b/..", "Anhang"},
      {"..", "Anhang"},
      {"../x", "x"},
      {"...", "..."},
      {"", "Anhang"},
      {"/", "Anhang"},
      {"///", "Anhang"},
      {".", "Anhang"},
      {"./.", "Anhang"},
      {std::string(5000, 'n'), std::string(5000, 'n')},
      {"Rechnung März.pdf", "Rechnung März.pdf"},
  };
  for (const auto& [filename, expected] : cases)
    EXPECT_EQ(app::suggested_attachment_name(filename), expected) << filename;
}

class WriteAttachment : public ::testing::Test {
 protected:
  qv_test::TempDir dir;
};

TEST_F(WriteAttachment, CreatesWithTheUmaskOrReplacesInPlace) {
  // The umask belongs to the whole process. It is fixed so that the expected mode is known, 0666
  // without 022 being 0644, and put back before the first ASSERT, which could leave the test
  // early.
  const mode_t old_mask = ::umask(022);
  const std::vector<std::uint8_t> bytes{0, 1, 2, 255, '\n', 0};
  auto saved = app::write_attachment(dir / "new.bin", bytes);
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->get().is_null());
  // The explicit length 6 is needed because the literal starts with a zero byte and would
  // otherwise end there.
  EXPECT_EQ(qv_test::read_file(dir / "new.bin"), std::string("\0\1\2\xff\n\0", 6));
  EXPECT_EQ(fs::status(dir / "new.bin").permissions(), fs::perms(0644));

  // An existing file is truncated and rewritten, not appended to; no backup appears.
  qv_test::write_file(dir / "old.txt", "a much longer earlier content");
  ASSERT_TRUE(app::write_attachment(dir / "old.txt", {'n', 'e', 'u'}));
  EXPECT_EQ(qv_test::read_file(dir / "old.txt"), "neu");
  ASSERT_TRUE(app::write_attachment(dir / "old.txt", {}));
  EXPECT_EQ(qv_test::read_file(dir / "old.txt"), "");
  // Just new.bin and old.txt may be there; a leftover temporary or backup file would make it
  // three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(WriteAttachment, UnusablePlacesAndFailedWrites) {
  fs::create_directories(dir / "folder");
  // The path with an embedded zero byte would end at "a" once passed on as a C string and create
  // the wrong file, so it has to be refused; the check after the loop looks for that file.
  const std::pair<fs::path, const char*> cases[] = {
      {fs::path(), app::kPlaceUnusable},                                  // not a local path
      {dir / "missing" / "x.bin", app::kPlaceUnusable},
      {dir / "folder", app::kPlaceUnusable},
      {fs::path(std::string((dir / "a").string() + std::string("\0b", 2))), app::kPlaceUnusable},
      {"/dev/full", app::kNotSaved},                                      // every write fails
  };
  for (const auto& [path, sentence] : cases) {
    auto saved = app::write_attachment(path, {1, 2, 3});
    ASSERT_FALSE(saved) << path;
    EXPECT_EQ(saved.error(), sentence) << path;
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// The command through the dispatcher, with a dialog that records what it was asked.
class SaveCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    app::save_dialog::install([this](std::string name) -> std::optional<fs::path> {
      asked.push_back(name);
      if (cancel) return std::nullopt;
      return dir / "chosen.bin";
    });
  }
  // The hook holds a pointer to this fixture and would dangle in the next test.
  void TearDown() override { app::save_dialog::install(nullptr); }

  app::Reply save(const std::string& args) { return qv_test::answer_of(dispatcher, "save_attachment", args); }

  // The order of these members matters: the state takes its path from the directory, and the
  // dispatcher is built on the state.
  qv_test::TempDir dir;
  core_state::AppState state{dir / "data"};
  app::Dispatcher dispatcher{state};
  std::vector<std::string> asked;  // written by the job, read after its answer
  bool cancel = false;
};

TEST_F(SaveCommand, WritesWhatTheUserChoseOrNothingOnCancel) {
  app::Reply r = save(R"({"filename":"post/rechnung.pdf","bytes":[37,80,68,70,0,255]})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(qv_test::read_file(dir / "chosen.bin"), std::string("%PDF\0\xff", 6));

  cancel = true;
  r = save(R"({"filename":"a/b/..","bytes":[]})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "Speichern abgebrochen.");
  // A cancel must leave the file of the earlier save as it was, not truncate it.
  EXPECT_EQ(qv_test::read_file(dir / "chosen.bin"), std::string("%PDF\0\xff", 6));
  EXPECT_EQ(asked, (std::vector<std::string>{"rechnung.pdf", "Anhang"}));
}

// A missing hook counts as a cancel, so the command answers and does not crash or hang.
TEST_F(SaveCommand, NoDialogWithoutAHook) {
  app::save_dialog::install(nullptr);
  const app::Reply r = save(R"({"filename":"x","bytes":[1]})");
  EXPECT_EQ(r.json, "Speichern abgebrochen.");
}

TEST_F(SaveCommand, BadArgumentsAreRefusedBeforeTheDialog) {
  // The value 1e2 is the whole number 100 and in range, yet it is refused for the way it is
  // written, as 1.5 is for its value.
  for (const char* args : {R"({"filename":"x"})", R"({"bytes":[1]})", R"({"filename":"x","bytes":"AQI="})",
                           R"({"filename":"x","bytes":null})", R"({"filename":"x","bytes":{"0":1}})",
                           R"({"filename":"x","bytes":[1,-1]})", R"({"filename":"x","bytes":[1,1.5]})",
                           R"({"filename":"x","bytes":[1,1e2]})", R"({"filename":"x","bytes":[256]})",
                           R"({"filename":"x","bytes":[1,"2"]})", R"({"filename":"x","bytes":[[1]]})",
                           R"({"filename":7,"bytes":[1]})", R"({"filename":"x","bytes":[1,]})"}) {
    const app::Reply r = save(args);
    EXPECT_FALSE(r.ok) << args;
    EXPECT_NE(r.json.find("invalid args for command \"save_attachment\""), std::string::npos) << args << ": " << r.json;
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(fs::exists(dir / "chosen.bin"));
}

// A list over the limit is too large only when every element is a byte; a bad element past the
// limit is the argument error it is anywhere else (the reader's table has the other kinds of
// element). Neither shows the dialog.
TEST_F(SaveCommand, PastTheLimitABadElementIsStillAnArgumentError) {
  // One element over the limit, then what the row adds.
  std::string over = R"({"filename":"gross.bin","bytes":[0)";
  // Each run adds 1000 elements in 2000 characters. With the leading 0 the list holds exactly one
  // element more than the limit, provided the limit is a multiple of 1000.
  std::string run;
  for (std::size_t i = 0; i < 1000; ++i) run += ",7";
  over.reserve(over.size() + 2 * app::kMaxAttachmentBytes + 16);
  for (std::size_t i = 0; i < app::kMaxAttachmentBytes / 1000; ++i) over += run;
  const std::string not_bytes =
      R"(invalid args for command "save_attachment": key "bytes" must be an array of integers from 0 to 255, found another array)";
  struct Case {
    const char* then;
    std::string answer;
  };
  // The first row closes the list of valid bytes, so its size decides. The second appends 300
  // after the limit is already passed, and the argument error must win.
  const Case cases[] = {{"", "Der Anhang ist zu groß."}, {",300", not_bytes}};
  for (const Case& c : cases) {
    const app::Reply r = save(over + c.then + "]}");
    EXPECT_FALSE(r.ok) << c.then;
    EXPECT_EQ(r.json, c.answer) << c.then;
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(fs::exists(dir / "chosen.bin"));
}

}  // namespace
