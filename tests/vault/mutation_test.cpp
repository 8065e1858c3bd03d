/*
 * Checks that a change to the unlocked record reaches memory and disk together or not at all. The
 * fixture holds a slot, empty while the vault is locked, and a directory for the file; each test
 * puts the slot into a state, runs a change through it and compares the held record with the file.
 * A change that refuses or throws, or a save that fails, must leave both as they were.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace fs = std::filesystem;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::write_file;
using vault::testing::Fail;

namespace {

constexpr const char* kPassword = "Passwort123";

class Mutation : public ::testing::Test {
 protected:
  void TearDown() override { vault::testing::set_failure(Fail::none); }

  // The file is always sealed with kPassword, while the slot gets the password passed in. That
  // makes it possible to hold one that a save would refuse, such as "kurz".
  void unlock(vault::Data data = {}, const char* password = kPassword) {
    ASSERT_TRUE(vault::save(file, data, kPassword));
    auto guard = slot.lock();
    **guard = vault::Unlocked{std::move(data), core::Secret(password)};
  }
  // Hands out a copy and releases the lock on return, so a test can compare it and go on to calls
  // that take the lock themselves.
  vault::Data held() {
    auto guard = slot.lock();
    return (**guard)->data.clone();
  }
  bool locked() { return !**slot.lock(); }

  TempDir dir;
  fs::path file = dir / "credentials.json";
  vault::VaultSlot slot;
};

auto disable_ai = [](vault::Data& data) {
  data.ai_disabled = true;
  return core::ok();
};

TEST_F(Mutation, SavedChangeReplacesTheHeldRecord) {
  unlock();
  auto r = vault::mutate(slot, dir.path(), [](vault::Data& data) -> core::Result<int> {
    data.managed_ai_examples.push_back("Beispiel");
    // The value of the change comes back as the result of the whole call, but only once the save
    // has succeeded.
    return 7;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(held().managed_ai_examples, std::vector<std::string>{"Beispiel"});
  EXPECT_EQ(vault::open(file, kPassword).value(), held());
}

TEST_F(Mutation, NothingChangesWhenTheChangeOrTheSaveFails) {
  unlock();
  const std::string before = read_file(file);

  auto refused = vault::mutate(slot, dir.path(), [](vault::Data& data) {
    // Changes its record before refusing, so the check at the end shows that the held record was
    // not the one being edited.
    data.ai_disabled = true;
    return core::Status(core::fail("Bereits 10 Beispiele vorhanden."));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Bereits 10 Beispiele vorhanden.");

  vault::testing::set_failure(Fail::commit);
  auto failed = vault::mutate(slot, dir.path(), disable_ai);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Datei konnte nicht gespeichert werden.");

  vault::testing::set_failure(Fail::write);
  // With a sentence of its own, the operation replaces the one of the durable write, which the
  // call before passed on unchanged.
  auto own = vault::mutate(slot, dir.path(), disable_ai, {.save_failed = "Speichern der Suche fehlgeschlagen."});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "Speichern der Suche fehlgeschlagen.");

  EXPECT_FALSE(held().ai_disabled);
  EXPECT_EQ(read_file(file), before);
}

TEST_F(Mutation, ShortHeldPasswordIsRefusedByTheSave) {
  unlock({}, "kurz");
  auto r = vault::mutate(slot, dir.path(), disable_ai);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Das App-Passwort braucht mindestens 8 Zeichen.");
  EXPECT_FALSE(held().ai_disabled);
}

TEST_F(Mutation, LockedAndPoisonedVaultsAnswerTheOperationsSentences) {
  // Shared by all four calls, to prove that none of them gets as far as running the change.
  bool called = false;
  auto change = [&](vault::Data&) {
    called = true;
    return core::ok();
  };
  auto locked_default = vault::mutate(slot, dir.path(), change);
  ASSERT_FALSE(locked_default);
  EXPECT_EQ(locked_default.error(), "Bitte anmelden oder den App-Speicher entsperren.");
  auto locked_own = vault::mutate(slot, dir.path(), change, {.locked = "Bitte den App-Speicher entsperren."});
  EXPECT_EQ(locked_own.error(), "Bitte den App-Speicher entsperren.");

  try {
    auto guard = slot.lock();
    // Unwinding destroys the guard while an exception is in flight, and that is what poisons the
    // lock.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The slot is still empty as well, so this answer shows that poisoning is reported ahead of
  // being locked.
  auto poisoned = vault::mutate(slot, dir.path(), change);
  EXPECT_EQ(poisoned.error(), "App-Speicher ist gesperrt.");
  auto poisoned_own = vault::mutate(slot, dir.path(), change, {.poisoned = "App-Speicher ist beschäftigt."});
  EXPECT_EQ(poisoned_own.error(), "App-Speicher ist beschäftigt.");

  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Mutation, ChangeThatThrowsPoisonsTheLockAndSavesNothing) {
  unlock();
  const std::string before = read_file(file);
  EXPECT_THROW(vault::mutate(slot, dir.path(), [](vault::Data& data) -> core::Status {
                 data.ai_disabled = true;
                 throw std::runtime_error("broken");
               }),
               std::runtime_error);
  EXPECT_TRUE(slot.poisoned());
  EXPECT_EQ(read_file(file), before);
}

TEST_F(Mutation, FirstVaultIsCreatedOnlyOnADeviceWithoutOne) {
  const vault::FirstVault first{"Erstes-Passwort", "Bitte zuerst den vorhandenen App-Speicher entsperren."};

  // The password is refused before the slot is filled or a file written, so the device still
  // counts as having no vault.
  auto too_short = vault::mutate_or_create(slot, dir.path(), {"kurz", first.exists}, disable_ai);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "Das App-Passwort braucht mindestens 8 Zeichen.");
  EXPECT_TRUE(locked());
  EXPECT_TRUE(fs::is_empty(dir.path()));

  auto created = vault::mutate_or_create(slot, dir.path(), first, disable_ai);
  ASSERT_TRUE(created) << created.error();
  ASSERT_FALSE(locked());
  EXPECT_TRUE(held().ai_disabled);
  EXPECT_EQ((**slot.lock())->password.view(), "Erstes-Passwort");
  EXPECT_EQ(vault::open(file, "Erstes-Passwort").value(), held());

  // Unlocked: the held password seals, the one of the request is not used.
  auto again = vault::mutate_or_create(slot, dir.path(), {"", first.exists}, [](vault::Data& data) {
    data.managed_ai = true;
    return core::ok();
  });
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(vault::open(file, "Erstes-Passwort").value().managed_ai);
}

TEST_F(Mutation, LockedDeviceWithAVaultFileIsNotOverwritten) {
  const vault::FirstVault first{"Erstes-Passwort", "Bitte zuerst den vorhandenen App-Speicher entsperren."};
  // A backup alone is enough to refuse, since opening can fall back to it. The content "old" is no
  // envelope, so the presence of the file decides, not whether it opens.
  for (const char* present : {"credentials.json", "credentials.bak"}) {
    SCOPED_TRACE(present);
    TempDir d;
    write_file(d / present, "old");
    auto r = vault::mutate_or_create(slot, d.path(), first, disable_ai);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), first.exists);
    EXPECT_TRUE(locked());
    EXPECT_EQ(read_file(d / present), "old");
  }
}

}  // namespace
