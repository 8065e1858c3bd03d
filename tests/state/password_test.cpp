/*
 * Drives password::unlock and password::change against real files in a temporary directory. `seal`
 * writes a vault file, `hold` puts a record into memory without reading one, and the fixture's
 * `unlock` and `change` run the tested functions on the same state. The checks then compare what
 * is held in memory with credentials.json and credentials.bak, since a change has to keep all
 * three in step. Hooks in the testing namespaces inject failures or run code in the middle of an
 * unlock.
 */
#include "state/password.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv_test::read_file;

namespace {

constexpr const char* kOld = qv_test::kSampleVaultPassword;
constexpr const char* kNew = "Neues-Passwort";
constexpr const char* kWrongPassword = "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.";
constexpr const char* kNewPasswordSize =
    "Das neue App-Passwort braucht mindestens 8 Zeichen und höchstens 500 Bytes.";
constexpr const char* kChangeBusy = "App-Speicher ist beschäftigt.";
constexpr const char* kUnlockFirst = "Bitte zuerst die App entsperren.";
constexpr const char* kWrongCurrent = "Das bisherige App-Passwort stimmt nicht.";
constexpr const char* kBackupNotRenewed =
    "Passwort geändert. Die alte Sicherung konnte nicht erneuert werden; bitte den lokalen Speicher prüfen.";

using qv_test::sample_account;

class Password : public ::testing::Test {
 protected:
  // The hooks are set through free functions, not on the state, and some lambdas given to them
  // capture the fixture. Clearing them here keeps a later test from calling into a destroyed one.
  void TearDown() override {
    vault::testing::set_failure(vault::testing::Fail::none);
    password::testing::before_unlock_swap(nullptr);
  }

  fs::path file() const { return dir / "credentials.json"; }
  fs::path backup() const { return dir / "credentials.bak"; }

  // An ASSERT returns only from the function it stands in, so a failed save is recorded but the
  // calling test runs on.
  void seal(const vault::Data& data, const char* secret = kOld) { ASSERT_TRUE(vault::save(file(), data, secret)); }
  // Held as after an unlock.
  void hold(vault::Data data, const char* secret = kOld) { qv_test::hold_unlocked(state, std::move(data), secret); }
  // The first star opens the lock's result, the second the guard; what remains is an optional that
  // is empty while locked. There is no guard to open on a poisoned lock, so this helper is not for
  // such states.
  bool locked() { return !**state.vault.lock(); }
  vault::Data held_data() { return qv_test::held_data(state); }
  // The text is copied out while the temporary guard still lives, which is until the end of the
  // full expression.
  std::string held_password() { return std::string((**state.vault.lock())->password.view()); }

  core::Result<core::json::Value> unlock(const char* secret) { return password::unlock(state, core::Secret(secret)); }
  core::Result<core::json::Value> change(const std::string& current, const std::string& next) {
    return password::change(state, core::Secret(current), core::Secret(next));
  }

  qv_test::TempDir dir;
  core_state::AppState state{dir.path()};
};

// With neither file nor backup the answer is a read failure, not the wrong-password sentence, and
// nothing is held afterwards.
TEST_F(Password, UnlockWithoutAVaultFile) {
  auto r = unlock(kOld);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Die gespeicherte Datei konnte nicht gelesen werden.");
  EXPECT_TRUE(locked());
}

TEST_F(Password, WrongPasswordsThenTheRightOne) {
  vault::Data data;
  data.accounts.emplace("mailbox-x", sample_account());  // no active account
  seal(data);
  // Ten refusals in a row must leave no trace: the right password still opens the vault
  // afterwards.
  for (int i = 0; i < 10; ++i) {
    auto r = unlock("Passwort124");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kWrongPassword);
    EXPECT_TRUE(locked());
  }
  auto r = unlock(kOld);
  ASSERT_TRUE(r) << r.error();
  // No account is active, so success answers null instead of an account view, even though
  // `accounts` has an entry.
  EXPECT_TRUE(r->get().is_null());
  EXPECT_FALSE(locked());
  EXPECT_EQ(held_data(), data);
  EXPECT_EQ(held_password(), kOld);
}

TEST_F(Password, UnlockAnswersTheActiveAccountAndOpensTheBackupAlone) {
  vault::Data data;
  data.account = sample_account();
  seal(data);
  // After the rename only the backup exists, so the unlock can succeed only by falling back to it.
  fs::rename(file(), backup());
  auto r = unlock(kOld);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, sample_account().public_view());
  // Checked on its own because the comparison above would still pass if public_view itself began
  // to include the password.
  EXPECT_FALSE(r->get().contains("password"));
  // normalised on opening: the active account is in the map too
  EXPECT_EQ(held_data().accounts.size(), 1u);
}

TEST_F(Password, UnlockWhileUnlockedKeepsTheHeldRecord) {
  vault::Data data;
  data.account = sample_account();
  seal(data);
  ASSERT_TRUE(unlock(kOld));

  // A save lands between the unlock's read of the file and its turn at the lock.
  password::testing::before_unlock_swap([this] {
    auto saved = vault::mutate(state.vault, dir.path(), [](vault::Data& d) {
      d.incoming_cursors["mailbox-x"] = vault::Cursor{3, 99};
      return core::ok();
    });
    ASSERT_TRUE(saved) << saved.error();
  });
  // This unlock read the file before the cursor was saved. If it installed what it had read, the
  // held record would lose the cursor, and the next save would drop it from the file too.
  auto again = unlock(kOld);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, sample_account().public_view());
  EXPECT_EQ(held_data().incoming_cursors.at("mailbox-x"), (vault::Cursor{3, 99}));
  EXPECT_EQ(vault::open(file(), kOld)->incoming_cursors.at("mailbox-x"), (vault::Cursor{3, 99}));

  // A wrong password changes nothing either.
  auto wrong = unlock("Passwort124");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kWrongPassword);
  EXPECT_EQ(held_data().incoming_cursors.size(), 1u);
}

TEST_F(Password, UnlockRacingAPasswordChangeDoesNotUndoIt) {
  seal({});
  ASSERT_TRUE(unlock(kOld));
  // The change runs to its end between the unlock's reading of the file and its turn at the lock.
  // `change` takes the vault lock itself, so the hook must run while the unlock does not hold it.
  password::testing::before_unlock_swap([this] {
    auto changed = change(kOld, kNew);
    ASSERT_TRUE(changed) << changed.error();
  });
  // The old password opened the file before the change; it is no longer the password.
  auto r = unlock(kOld);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kWrongPassword);
  EXPECT_EQ(held_password(), kNew);
  EXPECT_TRUE(vault::open(file(), kNew));
}

TEST_F(Password, PoisonedVaultLock) {
  seal({});
  // The same poisoned lock is reported differently: an unlock answers that the store is locked, a
  // change that it is busy.
  state.vault.lock()->poison();
  auto r = unlock(kOld);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "App-Speicher ist gesperrt.");
  auto c = change(kOld, kNew);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), kChangeBusy);
  // The size check comes before the lock.
  c = change(kOld, "kurz");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), kNewPasswordSize);
}

TEST_F(Password, ChangeSealsBothFilesUnderTheNewPasswordOnly) {
  vault::Data data;
  data.account = sample_account();
  // Opening a file also puts the active account into `accounts`; doing it here gives the record
  // held later the same shape.
  data.normalize_accounts();
  seal(data);
  ASSERT_TRUE(unlock(kOld));
  // The held record, not the file's, is what gets sealed.
  vault::Data changed = data.clone();
  // Only the copy in memory gets this flag. Finding it in both files after the change shows that
  // the held record was the source.
  changed.ai_disabled = true;
  hold(std::move(changed));

  auto r = change(kOld, kNew);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get(), json::parse(R"({"changed":true,"warning":null})"));
  EXPECT_EQ(held_password(), kNew);
  EXPECT_FALSE(fs::exists(dir / "credentials.tmp"));
  // Equal bytes mean the backup holds the very same envelope. Sealing the record twice would give
  // each file its own salt and nonce.
  EXPECT_EQ(read_file(file()), read_file(backup()));
  EXPECT_EQ((fs::status(backup()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& path : {file(), backup()}) {
    auto opened = vault::open(path, kNew);
    ASSERT_TRUE(opened) << path << ": " << opened.error();
    EXPECT_TRUE(opened->ai_disabled);
    EXPECT_FALSE(vault::open(path, kOld)) << path;
  }

  // A later start finds only the new password working, even from the backup alone.
  fs::remove(file());
  core_state::AppState later(dir.path());
  auto old_unlock = password::unlock(later, core::Secret(kOld));
  ASSERT_FALSE(old_unlock);
  EXPECT_EQ(old_unlock.error(), kWrongPassword);
  auto new_unlock = password::unlock(later, core::Secret(kNew));
  ASSERT_TRUE(new_unlock) << new_unlock.error();
  EXPECT_EQ(*new_unlock, sample_account().public_view());
}

TEST_F(Password, SamePasswordStillWritesAFreshEnvelope) {
  seal({});
  ASSERT_TRUE(unlock(kOld));
  const std::string before = read_file(file());
  auto r = change(kOld, kOld);
  ASSERT_TRUE(r) << r.error();
  // The password and the record are unchanged, so only a new salt and nonce show that the envelope
  // was really sealed again.
  const json after = json::parse(read_file(file()));
  EXPECT_NE(after["salt"], json::parse(before)["salt"]);
  EXPECT_NE(after["nonce"], json::parse(before)["nonce"]);
  EXPECT_TRUE(vault::open(backup(), kOld));
}

TEST_F(Password, RefusedChangesLeaveEverythingAsItWas) {
  seal({});
  ASSERT_TRUE(vault::save(file(), {}, kOld));  // a backup exists too
  const std::string stored = read_file(file());
  const std::string previous = read_file(backup());
  // Two bytes per character let the limit in characters and the limit in bytes be tested apart.
  const auto two_byte = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA4";
    return text;
  };

  // Locked, even with the right current password.
  auto r = change(kOld, kNew);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnlockFirst);

  // From here on the state is unlocked, so the refusals below come from the passwords themselves.
  hold({});
  struct Case {
    std::string current;
    std::string next;
    const char* sentence;
  };
  // The minimum counts characters, so seven umlauts fail although they take 14 bytes; the maximum
  // counts bytes. The rows with a wrong current password use a valid new one, because a bad size
  // would be answered first.
  const Case cases[] = {
      {kOld, "1234567", kNewPasswordSize},
      {kOld, "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", kNewPasswordSize},  // 7 in 14 bytes
      {kOld, two_byte(251), kNewPasswordSize},                                            // 502 bytes
      {kOld, std::string(501, 'a'), kNewPasswordSize},
      {"Passwort124", kNew, kWrongCurrent},
      {"", kNew, kWrongCurrent},
  };
  for (const Case& c : cases) {
    auto refused = change(c.current, c.next);
    ASSERT_FALSE(refused) << c.next;
    EXPECT_EQ(refused.error(), c.sentence) << c.next;
  }
  EXPECT_EQ(read_file(file()), stored);
  EXPECT_EQ(read_file(backup()), previous);
  EXPECT_EQ(held_password(), kOld);

  // A damaged file cannot prove the current password either.
  qv_test::write_file(file(), "{");
  // With the backup gone too, no readable file is left to prove the password. That the held
  // password is still kOld does not count as proof.
  fs::remove(backup());
  r = change(kOld, kNew);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kWrongCurrent);
}

TEST_F(Password, LimitsOfTheNewPassword) {
  seal({});
  hold({});
  // 250 characters of two bytes make exactly 500 bytes, the most that is accepted. The second
  // change uses this text as the current password and goes to exactly 8 characters, the fewest
  // accepted.
  const std::string five_hundred = [] {
    std::string text;
    for (int i = 0; i < 250; ++i) text += "\xC3\xA4";
    return text;
  }();
  auto r = change(kOld, five_hundred);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(vault::open(file(), five_hundred));
  r = change(five_hundred, "12345678");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(held_password(), "12345678");
}

TEST_F(Password, FailedSaveKeepsTheOldPassword) {
  seal({});
  hold({});
  const std::string stored = read_file(file());
  // The held password may move only once the new file is in place; otherwise memory and disk would
  // disagree about which password is valid.
  vault::testing::set_failure(vault::testing::Fail::commit);
  auto r = change(kOld, kNew);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Datei konnte nicht gespeichert werden.");
  EXPECT_EQ(held_password(), kOld);
  EXPECT_TRUE(vault::open(file(), kOld));
  EXPECT_EQ(read_file(file()), stored);
}

TEST_F(Password, BackupThatCannotBeRenewedIsAWarning) {
  seal({});
  ASSERT_TRUE(vault::save(file(), {}, kOld));
  hold({});
  // By the time the backup is renewed the main file is already sealed under the new password, so
  // the change counts as done. The result is a success carrying a warning, unlike the failed
  // commit above, which is an error.
  password::testing::fail_backup_renewal();
  auto r = change(kOld, kNew);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get(), json({{"changed", true}, {"warning", kBackupNotRenewed}}));
  EXPECT_EQ(held_password(), kNew);
  EXPECT_TRUE(vault::open(file(), kNew));
  // The backup is the previous file, whole, under the old password.
  EXPECT_TRUE(vault::open(backup(), kOld));
  EXPECT_FALSE(fs::exists(dir / "credentials.tmp"));
}

}  // namespace
