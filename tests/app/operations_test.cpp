// The operations both surfaces run: one implementation, each surface with its own sentences
// and members.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <thread>

#include "app/operations.hpp"
#include "records/ai_config.hpp"
#include "vault/envelope.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Protected inheritance from SampleVault gives the tests `state`, `dir` and `unlock()` without
// making them public. GoogleTest builds a new fixture for each test, so a poisoned lock or a
// written file doesn't reach the next one.
class Operations : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  // Poisons the mail lock by letting an exception unwind through a scope that holds it. The catch
  // sits inside the thread, because an exception leaving a thread function would terminate the
  // process. The join makes sure the lock is poisoned before the caller goes on.
  void poison_mail_lock() {
    std::thread([this] {
      try {
        auto held = state.mail_lock.lock();
        throw std::runtime_error("holder failed");
      } catch (const std::runtime_error&) {
      }
    }).join();
  }
};

// Puts both outcomes into one string, so a case that wrongly succeeds fails with "ok: " and the
// answer's JSON instead of reading an error that isn't there.
std::string sentence(const operations::Answer& answer) { return answer ? "ok: " + answer->get().dump() : answer.error(); }

TEST_F(Operations, EachSurfaceAnswersItsOwnSentence) {
  unlock();  // the assistant on, but not set up
  poison_mail_lock();
  const operations::AiRequest no_mode{core::fail("Ungültiges Feld: mode"), {}, "", ""};
  struct Case {
    const char* what;
    operations::Answer answer;
    const char* expected;
  };
  // The operations run while this array is being filled, in the order written. The loop below only
  // compares stored answers.
  const Case cases[] = {
      {"mail, command", operations::mail_request(state, "list", {}, operations::kCommandMail),
       "Mailzugriff ist gesperrt."},
      {"mail, router", operations::mail_request(state, "list", {}, operations::kRouterMail),
       "Mailzugriff ist beschäftigt."},
      // The missing assistant is answered before the bad mode.
      {"assistant, command", operations::ai_request(state, no_mode, operations::kCommandAiRequest),
       "Bitte richte zuerst den Schreibassistenten ein."},
      {"assistant, router", operations::ai_request(state, no_mode, operations::kRouterAiRequest),
       "Schreibassistent nicht eingerichtet."},
  };
  for (const Case& c : cases) EXPECT_EQ(sentence(c.answer), c.expected) << c.what;
}

// The command checks the model itself, before the vault lock: even while locked. The router
// leaves the settings to the vault change, which needs an open vault.
TEST_F(Operations, ConfigureChecksTheModelOnlyInTheCommandsForm) {
  ai::AiConfig no_model;
  no_model.model = " ";
  const vault::FirstVault first{"app-passwort", "vorhanden"};
  EXPECT_EQ(operations::ai_configure(state, no_model, &first, operations::kCommandConfigure).error(),
            "Bitte gib ein Modell an.");
  EXPECT_EQ(operations::ai_configure(state, no_model, nullptr, operations::kRouterConfigure).error(),
            "Bitte anmelden oder den App-Speicher entsperren.");
  // Neither call may create a vault, although the first one was given a FirstVault to create it
  // with.
  EXPECT_FALSE(vault::vault_exists(dir.path()));
}

TEST_F(Operations, AccountStatusInEachForm) {
  struct Case {
    const char* what;
    bool vault_file;
    bool unlocked;
    json command;  // the command's answer
    json router;   // the router's
  };
  vault::Data with_account;
  with_account.account = qv_test::sample_account();
  with_account.ai = ai::AiConfig{};
  const json account = qv_test::sample_account().public_view().get();
  // The locked device shows the difference: the command reports configured and locked as true,
  // while the router answers as it does for a new device.
  const Case cases[] = {
      {"new device", false, false, {{"account", nullptr}, {"aiConfigured", false}, {"configured", false}, {"locked", false}},
       {{"account", nullptr}, {"configured", false}, {"locked", false}}},
      {"locked", true, false, {{"account", nullptr}, {"aiConfigured", false}, {"configured", true}, {"locked", true}},
       {{"account", nullptr}, {"configured", false}, {"locked", false}}},
      {"unlocked", true, true, {{"account", account}, {"aiConfigured", true}, {"configured", true}, {"locked", false}},
       {{"account", account}, {"configured", true}, {"locked", false}}},
  };
  // The cases build on each other. The file written for "locked" stays there for "unlocked", so
  // "new device" has to come first.
  for (const Case& c : cases) {
    if (c.vault_file) qv_test::write_file(dir / "credentials.json", "{}");
    if (c.unlocked) qv_test::hold_unlocked(state, with_account);
    const auto command = operations::account_status(state, operations::kCommandStatus);
    const auto router = operations::account_status(state, operations::kRouterStatus);
    ASSERT_TRUE(command && router) << c.what;
    EXPECT_EQ(command->get(), c.command) << c.what;
    EXPECT_EQ(router->get(), c.router) << c.what;
  }
}

}  // namespace
