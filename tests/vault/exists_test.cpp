// Whether a data directory holds a vault: only the file system's "does not exist" counts as no.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "vault/envelope.hpp"

namespace {

namespace fs = std::filesystem;

TEST(VaultExists, OnlyNotExistingCountsAsAbsent) {
  qv_test::TempDir dir;
  EXPECT_FALSE(vault::vault_exists(dir.path()));
  fs::create_symlink("gone.json", dir / "credentials.json");
  EXPECT_FALSE(vault::vault_exists(dir.path()));  // a link to nothing
  qv_test::write_file(dir / "file", "x");
  EXPECT_FALSE(vault::vault_exists(dir / "file"));  // ENOTDIR: a data directory that is a file
  fs::remove(dir / "credentials.json");
  fs::create_symlink("credentials.bak", dir / "credentials.bak");
  EXPECT_TRUE(vault::vault_exists(dir.path()));  // ELOOP
  fs::create_directory_symlink("loop", dir / "loop");
  EXPECT_TRUE(vault::vault_exists(dir / "loop" / "data"));  // the directory cannot be looked into
}

}  // namespace
