#include "shell/instance.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBase = "org.quiravelle.desktop";

// The user's own data directory comes from XDG_DATA_HOME: this test points it at its own.
class ApplicationId : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_ = v;
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    fs::create_directories(home / "data" / kBase);
  }
  void TearDown() override {
    if (saved_) setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
  }
  qv_test::TempDir home;

 private:
  std::optional<std::string> saved_;
};

// The user's own directory under any spelling keeps the plain identifier.
TEST_F(ApplicationId, TheOwnDirectoryHasTheIdentifier) {
  fs::create_directory_symlink(home / "data" / kBase, home / "link");
  for (const fs::path& spelling : {home / "data" / kBase, home / "data" / "." / kBase,
                                   home / "data" / kBase / "", home / "link"})
    EXPECT_EQ(shell::application_id(spelling), kBase) << spelling;
}

// Any other directory: a valid id of its own, the same for every spelling of the directory and
// another for every other directory, whatever characters its path holds.
TEST_F(ApplicationId, OtherDirectoriesGetValidIdsOfTheirOwn) {
  const std::vector<std::vector<fs::path>> directories = {
      {home / "plain", home / "." / "plain", home / "x" / ".." / "plain", home / "plain" / "", home / "to-plain"},
      {home / "mit Leerzeichen und Umlauten äöü"},
      {home / "0123 begins with digits"},
      {home / "data" / "org.quiravelle.desktop.old"},
      {home / "data"},
      {home / "not made yet"},
  };
  fs::create_directories(home / "plain");
  fs::create_directories(home / "x");
  fs::create_directory_symlink(home / "plain", home / "to-plain");
  for (const auto& spellings : directories)
    if (!spellings.front().filename().string().starts_with("not")) fs::create_directories(spellings.front());

  std::map<std::string, fs::path> seen;
  for (const auto& spellings : directories) {
    const std::string id = shell::application_id(spellings.front());
    EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
    EXPECT_TRUE(id.starts_with(std::string(kBase) + ".d")) << id;
    EXPECT_NE(id, kBase) << spellings.front();
    for (const fs::path& spelling : spellings) EXPECT_EQ(shell::application_id(spelling), id) << spelling;
    const auto [at, fresh] = seen.emplace(id, spellings.front());
    EXPECT_TRUE(fresh) << spellings.front() << " and " << at->second << " share " << id;
  }
}

}  // namespace
