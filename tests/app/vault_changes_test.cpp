// The assistant switches, writing examples, accounts and the new-mail position in the vault.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "app/core_api.hpp"
#include "core/mailbox_key.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Value;
using nlohmann::json;
using vault::testing::Fail;

// Expected once a test has called poison() on the vault lock. A vault that is both locked and
// poisoned answers this one, not kLocked.
constexpr const char* kPoisoned = "App-Speicher ist gesperrt.";
constexpr const char* kLocked = "Bitte anmelden oder den App-Speicher entsperren.";

mail::AccountConfig account(const std::string& email) { return qv_test::sample_account(email); }

Value payload(const json& value) { return Value(value); }

// Key and model are the same each time, so two records built here differ at most in their
// examples. The list is taken by value and moved in, so callers can pass a temporary.
ai::AiConfig assistant_settings(std::vector<std::string> examples = {}) {
  ai::AiConfig settings;
  settings.api_key = core::Secret("sk-1");
  settings.model = "m";
  settings.examples = std::move(examples);
  return settings;
}

// Results are read in two ways: held() gives the record the open state works with, from_file() the
// one stored on disk. A test that checks both shows that memory and file did not drift apart.
class CoreApiVault : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  // The failure switch is set through a free function, not on the fixture, so it would outlast a
  // test that ended early with a step still set. The reset keeps saves in later tests working.
  void TearDown() override { vault::testing::set_failure(Fail::none); }

  // Raw bytes, not the decoded record: equal bytes before and after show that a refused change did
  // not alter the file at all.
  std::string file() { return qv_test::read_file(vault_file()); }
};

TEST_F(CoreApiVault, StatusViewAndGate) {
  // Nothing has been unlocked yet. Status then answers with every switch off instead of an error,
  // and the gate gives the "switched off" sentence, not kLocked.
  EXPECT_EQ(core_api::ai_status(state)->get(), json::parse(R"({"enabled":false,"norvash":false,"openai":false})"));
  EXPECT_EQ(core_api::require_ai(state).error(), "KI-Funktionen sind ausgeschaltet.");

  vault::Data data;
  data.managed_ai = true;
  // Deliberately not in sorted order: the status must list the examples as stored. The "managed"
  // and "managedExamples" members appear here but not in the first answer, so the view has no
  // fixed set of members.
  data.managed_ai_examples = {"b", "a"};
  data.norvash = qv_test::norvash_settings();
  unlock(data);
  EXPECT_EQ(core_api::ai_status(state)->get(),
            json::parse(R"({"enabled":true,"managed":true,"managedExamples":["b","a"],"norvash":true,"openai":false})"));
  EXPECT_TRUE(core_api::require_ai(state));

  // ai_disabled wins over everything else. Managed AI is still on and own settings now exist, so
  // "openai" turns true, yet the gate refuses.
  data.ai_disabled = true;
  data.ai = assistant_settings();
  unlock(data);
  EXPECT_EQ(core_api::ai_status(state)->get()["openai"], true);
  EXPECT_EQ(core_api::require_ai(state).error(), "KI-Funktionen sind ausgeschaltet.");

  state.vault.lock()->poison();
  EXPECT_EQ(core_api::ai_status(state).error(), kPoisoned);
  EXPECT_EQ(core_api::require_ai(state).error(), kPoisoned);
}

TEST_F(CoreApiVault, CutOfAReply) {
  // One sentence serves every refusal: quote first, blank text, or too long.
  const char* own = "Bitte eine kurze eigene Antwort auswählen.";
  struct Case {
    std::string text;
    const char* example;  // null: refused
  };
  // The text is split into lines, cut at the first quote or reply header, and joined with "\n".
  // "Danke!", "" and then "Am 1. Mai ..." gives "Danke!\n", and "Erste\n\n\n" is the lines
  // "Erste", "", "", so "Erste\n\n". A ">" cuts even when indented, but "Von:" only at the start
  // of a line, and "Am" or "On" only with that capital and a space after it. CRLF becomes LF,
  // while a lone "\r" stays in the text.
  const Case cases[] = {
      {"Danke!\n\nAm 1. Mai schrieb Max:\n> Hallo", "Danke!\n"},
      {"> nur Zitat", nullptr},
      {"> Zitat\nEigenes danach", nullptr},
      {"Hallo\r\nGruß\r\n", "Hallo\nGruß"},
      {"Hallo\n  > zitiert", "Hallo"},
      {"Hallo\n\t\u00a0> zitiert", "Hallo"},
      {"Hallo\n  Von: Max", "Hallo\n  Von: Max"},
      {"Hallo\nVon: Max\nmehr", "Hallo"},
      {"Hallo\non Monday\nAm:\nAm", "Hallo\non Monday\nAm:\nAm"},
      {"Hallo\nOn Monday wrote", "Hallo"},
      {"Hallo\nAm Montag", "Hallo"},
      {"Hallo\n \nEnde\n", "Hallo\n \nEnde"},
      {"Hallo\rWelt", "Hallo\rWelt"},
      {"Erste\n\n\n", "Erste\n\n"},
      {"", nullptr},
      {"\n\n", nullptr},
      {" \u3000\n\t", nullptr},
      {"Von: Max", nullptr},
      {std::string(15000, 'x'), "x"},
      {std::string(15001, 'x'), nullptr},
      // The length counts before trimming.
      {std::string(14999, ' ') + "xy", nullptr},
  };
  for (const Case& c : cases) {
    auto cut = core_api::cut_example(c.text);
    if (!c.example) {
      EXPECT_EQ(cut.error(), own) << c.text.substr(0, 40);
    } else if (c.text.size() == 15000) {
      // For the text of exactly 15000 characters the input itself is the expected result, so the
      // table's "x" is not compared.
      EXPECT_EQ(cut.value(), c.text);
    } else {
      // Only the first 40 characters go into the message, which keeps a failure readable for the
      // long texts.
      EXPECT_EQ(cut.value(), c.example) << c.text.substr(0, 40);
    }
  }
  // "d" is not quoted itself but follows the quote, so it is dropped too. The views exclude the
  // "\r" of a CRLF.
  EXPECT_EQ(core_api::example_lines("a\r\nb\n> c\nd"), (std::vector<std::string_view>{"a", "b"}));
}

// A payload without "examples", or with null there, changes only the switch and leaves the stored
// list alone; a given list replaces the old one as a whole.
TEST_F(CoreApiVault, ManagedExamples) {
  vault::Data data;
  data.managed_ai_examples = {"alt"};
  unlock(data);
  ASSERT_TRUE(core_api::update_writing_examples(state, payload({{"enabled", true}})));
  EXPECT_TRUE(held().managed_ai);
  ASSERT_TRUE(core_api::update_writing_examples(state, payload({{"enabled", false}, {"examples", nullptr}})));
  EXPECT_FALSE(held().managed_ai);
  EXPECT_EQ(held().managed_ai_examples, std::vector<std::string>{"alt"});

  // Both limits at once, ten texts of 15000 characters, must still be accepted and survive the
  // trip through the file.
  const std::vector<std::string> ten(10, std::string(15000, 'e'));
  ASSERT_TRUE(core_api::update_writing_examples(state, payload({{"enabled", true}, {"examples", ten}})));
  EXPECT_EQ(from_file().managed_ai_examples, ten);
  // The list is stored word for word: the empty text, the outer spaces and the order all stay. The
  // refusal of blank text in cut_example does not apply on this path.
  ASSERT_TRUE(core_api::update_writing_examples(state, payload({{"enabled", true}, {"examples", {"", " b ", "a"}}})));
  EXPECT_EQ(held().managed_ai_examples, (std::vector<std::string>{"", " b ", "a"}));

  const char* too_many = "Höchstens 10 kurze Schreibbeispiele verwenden.";
  // Each refused payload below also asks for enabled = false. That managed_ai is still true at the
  // end shows the switch is not applied before the examples have passed.
  const std::string before = file();
  EXPECT_EQ(core_api::update_writing_examples(state, payload({{"enabled", false}, {"examples", std::vector<std::string>(11, "x")}}))
                .error(),
            too_many);
  EXPECT_EQ(core_api::update_writing_examples(state, payload({{"enabled", false}, {"examples", {std::string(15001, 'x')}}}))
                .error(),
            too_many);
  // A number in the list is a wrong field type, so it gets the field sentence and not the one
  // about the limits.
  EXPECT_EQ(core_api::update_writing_examples(state, payload({{"enabled", false}, {"examples", {1}}})).error(),
            "Ungültiges Feld: examples");
  EXPECT_TRUE(held().managed_ai);
  EXPECT_EQ(file(), before);
}

TEST_F(CoreApiVault, AddingExamplesGoesToTheModeInForce) {
  vault::Data data;
  data.managed_ai = true;
  unlock(data);
  // Managed AI needs no assistant settings; duplicates are kept.
  ASSERT_TRUE(core_api::add_writing_example(state, "Gruß"));
  ASSERT_TRUE(core_api::add_writing_example(state, "Gruß"));
  EXPECT_EQ(from_file().managed_ai_examples, (std::vector<std::string>{"Gruß", "Gruß"}));

  // Switching managed AI off keeps its two examples, but new ones now belong to the assistant's
  // own settings. There are none yet, hence the refusal.
  ASSERT_TRUE(core_api::update_writing_examples(state, payload({{"enabled", false}})));
  EXPECT_EQ(core_api::add_writing_example(state, "x").error(), "Bitte den Schreibassistenten einrichten.");

  // Starts from the held record so that the two managed examples are still there when the own list
  // is filled, and the two lists can be told apart.
  data = held();
  data.ai = assistant_settings({"eins"});
  unlock(data);
  ASSERT_TRUE(core_api::add_writing_example(state, "zwei"));
  EXPECT_EQ(held().ai->examples, (std::vector<std::string>{"eins", "zwei"}));
  EXPECT_EQ(held().managed_ai_examples.size(), 2u);
  // "eins" and "zwei" are there already, so 3 to 10 adds eight and reaches the limit of ten
  // exactly.
  for (int i = 3; i <= 10; ++i) ASSERT_TRUE(core_api::add_writing_example(state, std::to_string(i)));
  const std::string before = file();
  EXPECT_EQ(core_api::add_writing_example(state, "elf").error(), "Bereits 10 Beispiele vorhanden.");
  EXPECT_EQ(held().ai->examples.size(), 10u);
  EXPECT_EQ(file(), before);
}

TEST_F(CoreApiVault, StoringAccountsAndTheirViews) {
  unlock();
  // The answer is the account's public view, not the stored configuration.
  auto view = core_api::store_account(state, account("a@example.de"));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->get(), account("a@example.de").public_view().get());
  ASSERT_TRUE(core_api::store_account(state, account("b@example.de")));
  const vault::Data data = from_file();
  ASSERT_TRUE(data.account);
  // The account stored last becomes the active one, while the first stays in the list.
  EXPECT_EQ(data.account->email, "b@example.de");
  EXPECT_EQ(core_api::public_accounts(data.accounts).get().size(), 2u);
  // No accounts must give an empty array and not null.
  EXPECT_EQ(core_api::public_accounts({}).get(), json::array());

  vault::Data full;
  // Fills the record to the limit of 50 directly, so the refusal below comes from store_account
  // meeting a new address in a full vault.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(full.set_account(account("k" + std::to_string(i) + "@example.de")));
  unlock(full);
  EXPECT_EQ(core_api::store_account(state, account("neu@example.de")).error(),
            "Es können höchstens 50 Postfächer verbunden werden.");
  EXPECT_EQ(held(), full);
}

TEST_F(CoreApiVault, IncomingCursorOnlyForTheStatesAccount) {
  vault::Data data;
  // The order matters: the account set last is the active one, so the state works for a, although
  // b is in the vault as well.
  ASSERT_TRUE(data.set_account(account("b@example.de")));
  ASSERT_TRUE(data.set_account(account("a@example.de")));
  unlock(data);
  const std::string a = core_state::mailbox_key("a@example.de");
  const std::string b = core_state::mailbox_key("b@example.de");
  const std::string before = file();
  EXPECT_EQ(core_api::save_incoming_cursor(state, b, 1, 2).error(), "Das aktive Mailkonto hat sich geändert.");
  EXPECT_EQ(file(), before);

  // 4294967295 is the largest 32-bit unsigned value and must come back from the file unchanged.
  ASSERT_TRUE(core_api::save_incoming_cursor(state, a, 7, 4294967295u));
  // The narrowed state works for b but writes to the same vault. Its second save replaces {1, 2}
  // with {3, 4} and leaves the cursor of a in place.
  auto narrowed = state.scoped(b);
  ASSERT_TRUE(narrowed);
  ASSERT_TRUE(core_api::save_incoming_cursor(*narrowed, b, 1, 2));
  ASSERT_TRUE(core_api::save_incoming_cursor(*narrowed, b, 3, 4));
  const vault::Data stored = from_file();
  EXPECT_EQ(stored.incoming_cursors, (vault::CursorMap{{a, {7, 4294967295u}}, {b, {3, 4}}}));
}

TEST_F(CoreApiVault, LockedAndPoisonedVault) {
  // Each change is a closure because the list runs twice, first on the locked vault and then on
  // the poisoned one. Null payloads are enough here, since the vault is tested first.
  const std::vector<std::function<core::Status()>> changes{
      [&] { return core_api::set_ai_enabled(state, Value()); },
      [&] { return core_api::update_writing_examples(state, Value()); },
      [&] { return core_api::set_ai_enabled(state, core::Result<bool>(true)); },
      [&] { return core_api::update_writing_examples(state, core_api::ManagedAi{true, std::vector<std::string>{"x"}}); },
      [&] { return core_api::store_ai_config(state, assistant_settings()); },
      [&] { return core_api::add_writing_example(state, "x"); },
      [&] {
        // store_account answers with a view, so its result is reduced to a plain status to fit the
        // list.
        auto stored = core_api::store_account(state, account("a@example.de"));
        return stored ? core::ok() : core::Status(core::fail(stored.error()));
      },
      [&] { return core_api::save_incoming_cursor(state, "k", 1, 1); },
  };
  // The vault test comes before anything is read from the payload.
  for (const auto& change : changes) EXPECT_EQ(change().error(), kLocked);
  // A refused change must not create a vault as a side effect.
  EXPECT_FALSE(vault::vault_exists(dir.path()));
  state.vault.lock()->poison();
  for (const auto& change : changes) EXPECT_EQ(change().error(), kPoisoned);
}

// A failed save leaves both the held record and the file as they were.
TEST_F(CoreApiVault, FailedSavesChangeNothing) {
  vault::Data data;
  ASSERT_TRUE(data.set_account(account("a@example.de")));
  // Managed AI is off in this record, so add_writing_example needs own settings to get as far as
  // the save. Without them it would be refused earlier and the test would prove nothing about
  // saving.
  data.ai = assistant_settings();
  unlock(data);
  const std::string key = core_state::mailbox_key("a@example.de");
  // The order counts for the last round, where the changes build on each other:
  // save_incoming_cursor must run before store_account, which makes b the active account, after
  // which the key of a would be refused.
  const std::vector<std::pair<const char*, std::function<core::Status()>>> changes{
      {"set_ai_enabled", [&] { return core_api::set_ai_enabled(state, payload({{"enabled", false}})); }},
      {"update_writing_examples",
       [&] { return core_api::update_writing_examples(state, payload({{"enabled", true}, {"examples", {"a"}}})); }},
      {"add_writing_example", [&] { return core_api::add_writing_example(state, "Hallo"); }},
      {"save_incoming_cursor", [&] { return core_api::save_incoming_cursor(state, key, 9, 9); }},
      {"store_account",
       [&] {
         auto stored = core_api::store_account(state, account("b@example.de"));
         return stored ? core::ok() : core::Status(core::fail(stored.error()));
       }},
  };
  const std::string bytes = file();
  for (const auto& [name, change] : changes) {
    // Every change meets every failing step, 5 x 4 = 20 failed saves, and the record and bytes are
    // compared after each one, so a leftover shows up next to its cause.
    for (Fail step : {Fail::write, Fail::flush, Fail::commit, Fail::derive_key}) {
      vault::testing::set_failure(step);
      EXPECT_FALSE(change()) << name;
      vault::testing::set_failure(Fail::none);
      EXPECT_EQ(held(), data) << name;
      EXPECT_EQ(file(), bytes) << name;
    }
  }
  // And each of them does change both when the save works.
  for (const auto& [name, change] : changes) EXPECT_TRUE(change()) << name;
  EXPECT_NE(held(), data);
  EXPECT_EQ(from_file(), held());
}

}  // namespace
