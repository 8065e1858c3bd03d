// The operation router and the quick commands through the headless host, as the page uses them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/mailbox_key.hpp"
#include "records/account.hpp"
#include "support/dovecot.hpp"
#include "support/headless_host.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/sample_account.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The tests compare these sentences in full with the `err` member of an answer, so a changed
// wording in the app has to be changed here as well.
constexpr const char* kNotInWebApp = "Diese Aktion ist in der WebApp nicht verfügbar.";
constexpr const char* kNoAccount = "Bitte verbinde oder entsperre dein Mailkonto.";
constexpr const char* kLocked = "Bitte anmelden oder den App-Speicher entsperren.";
// Seals the seeded vault, unlocks it in `unlocked()` and opens it again in `stored()`; the three
// have to agree.
constexpr const char* kAppPassword = "Tresor-Passwort-1";

// Only the address varies, and it also serves as the user name. The hosts lie under the reserved
// `.test` domain, so such a record is good for listing and selecting but not for signing in.
mail::AccountConfig account(const std::string& email) {
  mail::AccountConfig a;
  a.name = "Konto " + email;
  a.email = email;
  a.username = email;
  a.password = core::Secret("Sesam-993");
  a.imap_host = "imap.example.test";
  a.imap_port = 993;
  a.smtp_host = "smtp.example.test";
  a.smtp_port = 465;
  return a;
}

// Each test gets a fresh directory. `seed()` writes a vault into it, a host then works on the same
// directory, and `stored()` reads the result from disk without asking the host. On the host,
// `call` runs the command of that name and `request` goes through the router, which is why many
// tests ask both and expect different answers.
class RouterHost : public ::testing::Test {
 protected:
  fs::path vault_file() const { return data_ / "credentials.json"; }
  // The directory is created here because `data_` is at first only a path. A failed save throws,
  // which ends the test instead of letting it go on without a vault.
  void seed(const vault::Data& data) const {
    fs::create_directories(data_);
    if (auto saved = vault::save(vault_file(), data, kAppPassword); !saved) throw std::runtime_error(saved.error());
  }
  // Opens the file anew on each call, so it shows what a save has put on disk and not what a
  // running host holds in memory.
  vault::Data stored() const {
    auto opened = vault::open(vault_file(), kAppPassword);
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }
  // The caller owns the host. Tests that need a second one on the same directory keep the first in
  // an inner block, so it is gone before the next one starts.
  std::unique_ptr<qv_test::HeadlessHost> host(const std::vector<std::string>& flags = {}) const {
    return std::make_unique<qv_test::HeadlessHost>(data_, flags);
  }
  // A host whose vault (seeded with `data`) is unlocked.
  std::unique_ptr<qv_test::HeadlessHost> unlocked(const vault::Data& data = {}) const {
    // Seeding comes first because account_unlock needs a vault file sealed with the same password.
    seed(data);
    auto h = host();
    const json answer = h->call("account_unlock", {{"masterPassword", kAppPassword}});
    if (!answer.contains("ok")) throw std::runtime_error("unlock: " + answer.dump());
    return h;
  }

  qv_test::TempDir work_;
  // Built from `work_`, so it has to stay declared below it: members are initialised in the order
  // of their declaration.
  fs::path data_ = work_ / "data";
};

TEST_F(RouterHost, NamesAndNarrowingOnANewDevice) {
  auto h = host();
  EXPECT_EQ(h->request("gibtsnicht")["err"], kNotInWebApp);
  // An empty string is still a string, so narrowing is tried and fails before the unknown name
  // matters. The number and the null below are no strings and fall through to the name.
  EXPECT_EQ(h->request("gibtsnicht", {{"accountId", ""}})["err"], kNoAccount);
  EXPECT_EQ(h->request("gibtsnicht", {{"accountId", 5}})["err"], kNotInWebApp);
  EXPECT_EQ(h->request("gibtsnicht", {{"accountId", nullptr}})["err"], kNotInWebApp);
  // Narrowing is answered before the name, known or not.
  EXPECT_EQ(h->request("preferences_load", {{"accountId", "mailbox-x"}})["err"], kNoAccount);
  // Operation names are matched with their case.
  EXPECT_EQ(h->request("Preferences_load")["err"], kNotInWebApp);
  // A payload that is no object never narrows.
  EXPECT_TRUE(h->request("preferences_load", json::array({json{{"accountId", ""}}})).contains("ok"));
}

TEST_F(RouterHost, DevicePreferencesThroughTheRouter) {
  auto h = host();
  EXPECT_EQ(h->request("preferences_load")["ok"],
            json::parse(R"({"pollSeconds":30,"backgroundEnabled":true,"backgroundMinutes":15,"androidPush":false,"badgeDays":0,"sentCopy":true})"));
  // Loading answers the defaults without writing them, neither to the preferences file nor to its
  // backup.
  EXPECT_FALSE(fs::exists(data_ / "preferences.json") || fs::exists(data_ / "preferences.bak"));

  // Wrong shapes answer the sentence and store nothing.
  json deep = json::array();
  // Each round wraps the value in one more array, so the empty array ends up 301 levels deep. Such
  // a value has to get the ordinary sentence like any other wrong shape.
  for (int i = 0; i < 300; ++i) deep = json::array({deep});
  // The shape check is strict: the last entry holds a valid 60, but the unknown key `extra`
  // rejects the whole object.
  for (const json& bad : {json(), json::array({1}), json("pollSeconds"), json(60), json{{"pollSeconds", "60"}},
                          json{{"pollSeconds", deep}}, json{{std::string(100000, 'p'), 60}},
                          json{{"pollSeconds", 60}, {"extra", true}}}) {
    EXPECT_EQ(h->request("preferences_save", {{"preferences", bad}})["err"], "Ungültige Abrufeinstellungen.")
        << bad.dump().substr(0, 60);
  }
  // 61 has the right type but is no interval on offer, so it gets the sentence about the value and
  // not the one about the shape.
  EXPECT_EQ(h->request("preferences_save", {{"preferences", {{"pollSeconds", 61}}}})["err"],
            "Bitte ein gültiges Abrufintervall auswählen.");
  EXPECT_FALSE(fs::exists(data_ / "preferences.json"));

  // Only one member is sent; the five others are filled in from the defaults before the file is
  // written.
  const json saved = h->request("preferences_save", {{"preferences", {{"pollSeconds", 60}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["pollSeconds"], 60);
  // Compared as raw text, so the order of the keys in the file is part of the expectation.
  EXPECT_EQ(qv_test::read_file(data_ / "preferences.json"),
            R"({"pollSeconds":60,"backgroundEnabled":true,"backgroundMinutes":15,"androidPush":false,"badgeDays":0,"sentCopy":true})");
  EXPECT_EQ(h->request("preferences_load")["ok"]["pollSeconds"], 60);
}

TEST_F(RouterHost, StatusAndSwitchesWhileLocked) {
  {
    auto h = host();
    EXPECT_EQ(h->call("account_status")["ok"],
              json::parse(R"({"account":null,"aiConfigured":false,"configured":false,"locked":false})"));
    // The router's answer has no `aiConfigured`, so the two roads cannot share one expected value.
    EXPECT_EQ(h->request("account_status")["ok"], json::parse(R"({"account":null,"configured":false,"locked":false})"));
    EXPECT_EQ(h->call("ai_set_enabled", {{"enabled", false}})["err"], kLocked);
    // The vault test comes before the payload is read.
    EXPECT_EQ(h->request("ai_set_enabled")["err"], kLocked);
    // Without an unlocked vault the assistant counts as switched off. That is why ai_request below
    // answers the switched-off sentence and not the one about missing settings.
    EXPECT_EQ(h->call("ai_preferences")["ok"], json::parse(R"({"enabled":false,"norvash":false,"openai":false})"));
    EXPECT_EQ(h->request("ai_request", {{"mode", "summary"}})["err"], "KI-Funktionen sind ausgeschaltet.");
    EXPECT_EQ(h->call("account_list")["err"], "Bitte anmelden oder entsperren.");
    EXPECT_EQ(h->call("account_select", {{"id", "x"}})["err"], kLocked);
    // Reading and patching have different sentences for the same locked state; a caller that
    // matches on the text has to know both.
    EXPECT_EQ(h->request("profile_preferences")["err"], "Bitte den App-Speicher entsperren.");
    EXPECT_EQ(h->request("profile_preferences", {{"patch", {{"compact", true}}}})["err"], kLocked);
    EXPECT_EQ(h->call("cloud_status")["ok"]["connected"], false);
    // None of the refused calls above may leave a vault behind.
    EXPECT_FALSE(fs::exists(vault_file()));
  }
  // With only a vault file the page's start gate sees a locked vault; the router's variant
  // knows no active account.
  seed(vault::Data{});
  // With the main file renamed, only the backup name is left. The device still has to count as
  // configured and locked, or the start gate would treat it as new.
  fs::rename(vault_file(), data_ / "credentials.bak");
  auto h = host();
  EXPECT_EQ(h->call("account_status")["ok"],
            json::parse(R"({"account":null,"aiConfigured":false,"configured":true,"locked":true})"));
  EXPECT_EQ(h->request("account_status")["ok"], json::parse(R"({"account":null,"configured":false,"locked":false})"));
  // Even the right password opens nothing here, because the router's account_unlock only answers
  // the active account. The status check that follows still finds the vault locked.
  EXPECT_EQ(h->request("account_unlock", {{"masterPassword", kAppPassword}})["err"], kNoAccount);
  EXPECT_EQ(h->call("account_status")["ok"]["locked"], true);
}

TEST_F(RouterHost, AssistantSwitchAndWritingExamples) {
  auto h = unlocked();
  // Nothing is converted to a boolean: the text "true" and the number 1 are refused just like
  // null.
  for (const json& bad : {json("true"), json(1), json(nullptr), json::array({true})})
    EXPECT_EQ(h->request("ai_set_enabled", {{"enabled", bad}})["err"], "Ungültiges Feld: enabled") << bad.dump();
  // The payload is a bare string here, so the member counts as absent and the error names its key.
  EXPECT_EQ(h->request("ai_set_enabled", "enabled")["err"], "Ungültiges Feld: enabled");
  EXPECT_EQ(h->request("ai_set_enabled", {{"enabled", false}}), json::parse(R"({"ok":null})"));
  // The record keeps the switch inverted: `enabled` false is stored as `ai_disabled` true.
  EXPECT_TRUE(stored().ai_disabled);
  EXPECT_EQ(h->call("ai_preferences")["ok"]["enabled"], false);
  EXPECT_EQ(h->call("ai_set_enabled", {{"enabled", true}}), json::parse(R"({"ok":null})"));
  EXPECT_FALSE(stored().ai_disabled);

  // Managed AI has to be on first, since it decides that the examples below go into the vault's
  // own list.
  EXPECT_EQ(h->call("ai_managed_set", {{"enabled", true}}), json::parse(R"({"ok":null})"));
  // Only the writer's own words are kept. The line "Am 1. Mai schrieb Max:" and the quote below it
  // are cut off, and of the two line breaks after "Danke!" one remains.
  EXPECT_EQ(h->call("ai_add_example", {{"text", "Danke!\n\nAm 1. Mai schrieb Max:\n> Hallo"}}),
            json::parse(R"({"ok":null})"));
  EXPECT_EQ(h->call("ai_preferences")["ok"],
            json::parse(R"({"enabled":true,"managed":true,"managedExamples":["Danke!\n"],"norvash":false,"openai":false})"));
  EXPECT_EQ(h->request("ai_preferences")["ok"]["managedExamples"], json::array({"Danke!\n"}));

  const char* own = "Bitte eine kurze eigene Antwort auswählen.";
  EXPECT_EQ(h->call("ai_add_example", {{"text", "> nur Zitat"}})["err"], own);
  // Text below a leading quote does not count as the writer's own, so this is refused like the
  // pure quote above.
  EXPECT_EQ(h->request("ai_add_example", {{"text", "> nur Zitat\nmehr"}})["err"], own);
  // Overlong text gets the same sentence as text with nothing of its own in it.
  EXPECT_EQ(h->call("ai_add_example", {{"text", std::string(15001, 'x')}})["err"], own);
  EXPECT_EQ(h->request("ai_add_example", {{"text", 5}})["err"], "Ungültiges Feld: text");
  EXPECT_EQ(h->request("ai_add_example", "Danke")["err"], "Ungültiges Feld: text");
  // Nine more examples join "Danke!" and make ten, so the next one is refused. The checks on
  // `front()` and `back()` then show that the order of adding is kept.
  for (int i = 2; i <= 10; ++i)
    ASSERT_EQ(h->request("ai_add_example", {{"text", "Gruß " + std::to_string(i)}}), json::parse(R"({"ok":null})"));
  EXPECT_EQ(h->call("ai_add_example", {{"text", "Das elfte"}})["err"], "Bereits 10 Beispiele vorhanden.");
  const vault::Data data = stored();
  ASSERT_EQ(data.managed_ai_examples.size(), 10u);
  EXPECT_EQ(data.managed_ai_examples.front(), "Danke!\n");
  EXPECT_EQ(data.managed_ai_examples.back(), "Gruß 10");

  // Without managed AI the examples go to the assistant's settings, which do not exist yet.
  EXPECT_EQ(h->call("ai_managed_set", {{"enabled", false}, {"examples", nullptr}}), json::parse(R"({"ok":null})"));
  EXPECT_EQ(h->call("ai_add_example", {{"text", "Hallo"}})["err"], "Bitte den Schreibassistenten einrichten.");
  EXPECT_EQ(stored().managed_ai_examples.size(), 10u);
  EXPECT_EQ(h->request("ai_request", {{"mode", "summary"}})["err"], "Schreibassistent nicht eingerichtet.");
}

TEST_F(RouterHost, SharedDisplayPreferencesMerge) {
  auto h = unlocked();
  EXPECT_EQ(h->request("profile_preferences")["ok"], json::object());
  EXPECT_EQ(h->request("profile_preferences", {{"patch", {{"compact", true}}}})["ok"], json::parse(R"({"compact":true})"));
  // The second patch names only its own key, and `compact` from the first one survives, so a patch
  // merges and does not replace.
  EXPECT_EQ(h->request("profile_preferences", {{"patch", {{"mailDisplay", "html"}}}})["ok"],
            json::parse(R"({"compact":true,"mailDisplay":"html"})"));

  json deep = json("x");
  for (int i = 0; i < 300; ++i) deep = json::array({deep});
  // The two sentences differ only in their ending: the plural is for a patch that is no object,
  // the singular for an object with a member that breaks its rule.
  const char* patch_not_object = "Ungültige gemeinsame Einstellungen.";
  const char* rule_broken = "Ungültige gemeinsame Einstellung.";
  struct Case {
    json patch;
    const char* sentence;
  };
  // A patch is taken whole or not at all. The one with `compact` false and a wrong `swipeLeft`
  // must not store its valid half, and a null does not delete a key; the final check still finds
  // `compact` true.
  const Case cases[] = {
      {json(nullptr), patch_not_object},
      {json::array({json{{"compact", false}}}), patch_not_object},
      {json("compact"), patch_not_object},
      {json(5), patch_not_object},
      {json{{"mailDisplay", "HTML"}}, rule_broken},
      {json{{"compact", false}, {"swipeLeft", "delete"}}, rule_broken},
      {json{{"compact", nullptr}}, rule_broken},
      {json{{"hiddenCalendars", deep}}, rule_broken},
      {json{{"hiddenCalendars", json::array({std::string(201, 'k')})}}, rule_broken},
      {json{{std::string(100000, 'c'), true}}, rule_broken},
  };
  // The failure text is cut to 60 characters because one of the patches has a key of 100000.
  for (const Case& c : cases)
    EXPECT_EQ(h->request("profile_preferences", {{"patch", c.patch}})["err"], c.sentence) << c.patch.dump().substr(0, 60);

  // Payloads without a `patch` member read.
  for (const json& payload : {json::object(), json::array(), json("patch"), json(7)})
    EXPECT_EQ(h->request("profile_preferences", payload)["ok"], json::parse(R"({"compact":true,"mailDisplay":"html"})"));
  const vault::Data data = stored();
  ASSERT_EQ(data.ui_preferences.size(), 2u);
  EXPECT_EQ(data.ui_preferences.at("compact").get(), true);
  EXPECT_EQ(data.ui_preferences.at("mailDisplay").get(), "html");
}

TEST_F(RouterHost, AccountsListSelectAndStatus) {
  vault::Data data;
  // The account set last becomes the active one, so "eins" is active here although "zwei" was
  // added first.
  ASSERT_TRUE(data.set_account(account("zwei@example.test")));
  ASSERT_TRUE(data.set_account(account("eins@example.test")));
  auto h = unlocked(data);
  const std::string eins = core_state::mailbox_key("eins@example.test");
  const std::string zwei = core_state::mailbox_key("zwei@example.test");

  const json list = h->call("account_list")["ok"];
  EXPECT_EQ(list["activeId"], eins);
  ASSERT_EQ(list["accounts"].size(), 2u);
  // The list is ordered by id, not by insertion. Taking the smaller and the larger key keeps the
  // test independent of how the two keys happen to sort.
  EXPECT_EQ(list["accounts"][0]["id"], std::min(eins, zwei));
  EXPECT_EQ(list["accounts"][1]["id"], std::max(eins, zwei));
  EXPECT_EQ(h->request("account_list")["ok"], list);

  EXPECT_EQ(h->call("account_select", {{"id", zwei}})["ok"], account("zwei@example.test").public_view().get());
  EXPECT_EQ(h->call("account_status")["ok"]["account"]["id"], zwei);
  EXPECT_EQ(h->request("account_status")["ok"]["configured"], true);
  // Narrowing to "eins" applies to this one request; the stored active account checked at the end
  // is still "zwei".
  EXPECT_EQ(h->request("account_unlock", {{"accountId", eins}})["ok"]["id"], eins);
  // An id has to match in full, so its first 20 characters find nothing.
  EXPECT_EQ(h->request("account_select", {{"id", eins.substr(0, 20)}})["err"], "Unbekanntes Postfach.");
  EXPECT_EQ(h->request("account_select", {{"id", 7}})["err"], "Ungültiges Feld: id");
  ASSERT_TRUE(stored().account);
  EXPECT_EQ(stored().account->email, "zwei@example.test");
}

// The router's account_connect signs in like the command does but never creates a vault.
class RouterConnectPeer : public RouterHost {
 protected:
  // Runs once for the suite, and the order matters: the CA needs the directory, the certificate
  // needs the CA, and the IMAP server needs the certificate.
  static void SetUpTestSuite() {
    dir_ = new qv_test::TempDir();
    ca_ = new qv_test::TestCa(qv_test::TestCa::create(dir_->path() / "ca"));
    imap_cert_ = new qv_test::IssuedCert(ca_->issue("router-imap", {}, {"127.0.0.1"}));
    dovecot_ = new qv_test::Dovecot({*imap_cert_});
    smtp_ = new qv_test::SmtpPeer(*ca_);
  }
  // Deletes in the reverse order of creation, so nothing goes while something built on it is still
  // there.
  static void TearDownTestSuite() {
    delete smtp_;
    delete dovecot_;
    delete imap_cert_;
    delete ca_;
    delete dir_;
  }
  // Dereferences the running IMAP server, so it can be called only after the suite's setup.
  static json config() {
    return mail::account_to_value(qv_test::dovecot_account(*dovecot_, "Alice", smtp_)).get();
  }
  // Passes the test CA to the host as an additional root, since the IMAP certificate is issued by
  // it and a default trust store does not know it.
  std::unique_ptr<qv_test::HeadlessHost> trusting_host() const {
    return host({"--extra-root", ca_->cert_path().string()});
  }

  // Plain pointers, so that the servers start and stop in the suite hooks and not during static
  // initialisation.
  static inline qv_test::TempDir* dir_ = nullptr;
  static inline qv_test::TestCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* imap_cert_ = nullptr;
  static inline qv_test::Dovecot* dovecot_ = nullptr;
  static inline qv_test::SmtpPeer* smtp_ = nullptr;
};

TEST_F(RouterConnectPeer, NeedsAnUnlockedVault) {
  {
    auto h = trusting_host();
    // A record of the wrong shape is answered with the outer key `config`, even where an inner
    // member such as `email` is at fault.
    for (const json& bad : {json(), json("x"), json::array(), json{{"email", 5}}})
      EXPECT_EQ(h->request("account_connect", {{"config", bad}})["err"], "Ungültiges Feld: config") << bad.dump();
    json no_address = config();
    // Still text, so the record passes the shape check and fails only at the address rule.
    no_address["email"] = "alice";
    EXPECT_EQ(h->request("account_connect", {{"config", no_address}})["err"], "Bitte gib eine gültige E-Mail-Adresse an.");
    // A device without a vault gets none from the router, even after the servers said yes.
    const std::size_t before = smtp_->events("auth").size();
    EXPECT_EQ(h->request("account_connect", {{"config", config()}, {"masterPassword", kAppPassword}})["err"], kLocked);
    EXPECT_EQ(smtp_->events("auth").size(), before + 1);
    EXPECT_FALSE(fs::exists(vault_file()));
  }
  seed(vault::Data{});
  auto h = trusting_host();
  ASSERT_TRUE(h->call("account_unlock", {{"masterPassword", kAppPassword}}).contains("ok"));
  const json answer = h->request("account_connect", {{"config", config()}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["id"], core_state::mailbox_key("alice@example.test"));
  // The answer is the public view, which must not carry the password back to the page.
  EXPECT_FALSE(answer["ok"].contains("password"));
  const vault::Data data = stored();
  ASSERT_TRUE(data.account);
  EXPECT_EQ(data.account->email, "alice@example.test");
  EXPECT_EQ(data.accounts.size(), 1u);
}

}  // namespace
