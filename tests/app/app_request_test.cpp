// The operation router in process: narrowing, the payload readers, and where each operation
// differs from the command of the same name.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/core_api.hpp"
#include "core/mailbox_key.hpp"
#include "dispatch_support.hpp"
#include "mail/outlook_auth.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The first two tell the router's early exits apart: an unknown name, and an `accountId` that
// finds no account. The tests rely on which of them comes first.
constexpr const char* kNotInWebApp = "Diese Aktion ist in der WebApp nicht verfügbar.";
constexpr const char* kNoAccount = "Bitte verbinde oder entsperre dein Mailkonto.";
constexpr const char* kPoisoned = "App-Speicher ist gesperrt.";
constexpr const char* kLocked = "Bitte anmelden oder den App-Speicher entsperren.";
constexpr const char* kPending = "Diese Funktion ist noch nicht verfügbar.";
constexpr const char* kPassword = qv_test::kSampleVaultPassword;

mail::AccountConfig account(const std::string& email) { return qv_test::sample_account(email); }

// The form in which an account is expected in answers, taken from the record itself so the tests
// need not list its members.
json view(const std::string& email) { return account(email).public_view().get(); }

// unlock(data) holds `data` unlocked, with the same record sealed in credentials.json.
class Router : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  // Disarms a failure that a test has set but not used up, so it cannot hit a save in the next
  // test.
  void TearDown() override { vault::testing::set_failure(vault::testing::Fail::none); }

  // Locked means that the slot behind the lock is empty; the second star reaches that slot.
  bool is_locked() { return !**state.vault.lock(); }
  std::string file() { return qv_test::read_file(vault_file()); }
  // Operations that need the vault answer `kPoisoned` from here on. Nothing undoes it within a
  // test, so the tests call it after their other checks.
  void poison_vault() { state.vault.lock()->poison(); }

  // Calls the router directly, while `command()` below goes through the dispatcher. The tests set
  // the two side by side where they should agree or differ.
  core_api::Answer run(const std::string& operation, const json& payload = json::object()) {
    return core_api::command(state, operation, core::json::Value(payload));
  }
  // Expects a failure and returns its sentence. If the call succeeds after all, the value is only
  // read for the failure text, and the empty string returned makes the caller's comparison fail
  // too.
  std::string err(const std::string& operation, const json& payload = json::object()) {
    auto answer = run(operation, payload);
    EXPECT_FALSE(answer) << operation << " " << payload.dump() << " -> " << answer->get().dump();
    return answer ? std::string() : answer.error();
  }
  // The counterpart for success. The text "failed" stands in for a missing value, so the caller's
  // comparison fails instead of reading a value that is not there.
  json ok(const std::string& operation, const json& payload = json::object()) {
    auto answer = run(operation, payload);
    EXPECT_TRUE(answer) << operation << " " << payload.dump() << " -> " << answer.error();
    return answer ? answer->get() : json("failed");
  }
  app::Reply command(const std::string& name, const json& args = json::object()) {
    return qv_test::answer_of(dispatcher, name, args.dump());
  }

  app::Dispatcher dispatcher{state};
};

TEST_F(Router, KnowsItsThirtyFourNamesExactly) {
  // A new operation has to be entered here and in the number in the test's name, as the loop
  // cannot notice one that is missing from the list.
  const char* names[] = {
      "account_status", "account_unlock", "account_list", "account_select", "account_connect", "ai_status",
      "ai_preferences", "ai_configure", "ai_request", "ai_set_enabled", "ai_managed_set", "ai_add_example",
      "outlook_begin", "outlook_poll", "outlook_cancel", "mail_request", "semantic_request", "nv_start",
      "nv_status", "nv_action", "nv_configure", "nv_summaries", "addressbook", "calendar_load",
      "calendar_save", "calendar_import", "calendar_occurrences", "calendar_remote", "calendar_preferences",
      "invitation_action", "preferences_load", "preferences_save", "profile_preferences", "mail_view"};
  for (const std::string name : names) {
    // The vault is locked and the payload empty, so most of these may fail. What counts is that
    // the failure is not the one for an unknown name.
    auto answer = run(name);
    EXPECT_TRUE(answer || answer.error() != kNotInWebApp) << name;
  }
  // No case folding and no trimming, and a command such as `cloud_status` does not become an
  // operation by existing in the dispatcher.
  for (const std::string name : {"", "Account_status", "account_status ", "device_unlock", "app_request",
                                 "save_attachment", "cloud_status", "autostart"})
    EXPECT_EQ(err(name), kNotInWebApp) << name;
}

TEST_F(Router, OnlyAStringAccountIdNarrows) {
  vault::Data data;
  ASSERT_TRUE(data.set_account(account("b@example.de")));
  // Set last, so this is the active account that answers whenever nothing narrows.
  ASSERT_TRUE(data.set_account(account("a@example.de")));
  unlock(std::move(data));
  const std::string b = core_state::mailbox_key("b@example.de");

  EXPECT_EQ(ok("account_unlock", {{"accountId", b}}), view("b@example.de"));
  // None of these has a string under `accountId` in an object, so each is answered for the active
  // account "a". The key of "b" inside an array or as the bare payload is not searched for.
  for (const json& payload : {json::object(), json{{"accountId", nullptr}}, json{{"accountId", 5}},
                              json{{"accountId", json::array({b})}}, json::array({json{{"accountId", b}}}), json(b)})
    EXPECT_EQ(ok("account_unlock", payload), view("a@example.de")) << payload.dump();

  // Narrowing to "b" succeeds, so the unknown name decides. In the next two lines narrowing fails
  // first, once for the empty string and once for a trailing space.
  EXPECT_EQ(err("gibtsnicht", {{"accountId", b}}), kNotInWebApp);
  EXPECT_EQ(err("gibtsnicht", {{"accountId", ""}}), kNoAccount);
  EXPECT_EQ(err("gibtsnicht", {{"accountId", b + " "}}), kNoAccount);
  EXPECT_EQ(err("account_list", {{"accountId", "mailbox-0"}}), kNoAccount);

  poison_vault();
  // A string `accountId` makes the router look into the vault before it looks at the name. Without
  // one, the same unknown name is refused without touching the poisoned lock.
  EXPECT_EQ(err("gibtsnicht", {{"accountId", b}}), kPoisoned);
  EXPECT_EQ(err("gibtsnicht"), kNotInWebApp);
}

// A missing or mistyped member answers its key, and nothing is stored or sent.
TEST_F(Router, ReadersNameTheFailingKey) {
  vault::Data data;
  // The assistant needs settings here, or ai_request would stop at "nicht eingerichtet" before it
  // reads `mode`.
  data.ai = ai::AiConfig{};
  unlock(std::move(data));
  const std::string before = file();
  struct Case {
    const char* operation;
    json payload;
    const char* key;
  };
  // Each payload is wrong in one place. For a record the outer key `config` is named, for a list
  // one wrong entry condemns the whole, and `loginid` shows that keys are matched with their case.
  const Case cases[] = {
      {"account_select", json::object(), "id"},
      {"account_select", {{"id", nullptr}}, "id"},
      {"account_connect", {{"config", {{"email", "a@b.de"}}}}, "config"},
      {"ai_set_enabled", {{"enabled", 0}}, "enabled"},
      {"ai_managed_set", {{"examples", json::array()}}, "enabled"},
      {"ai_managed_set", {{"enabled", true}, {"examples", "Hallo"}}, "examples"},
      {"ai_managed_set", {{"enabled", true}, {"examples", json::array({"a", 1})}}, "examples"},
      {"ai_add_example", {{"text", json::array({"Hallo"})}}, "text"},
      {"ai_request", {{"mode", 1}, {"draft", "x"}}, "mode"},
      {"outlook_begin", {{"config", {{"clientId", "x"}}}}, "config"},
      {"outlook_poll", {{"loginid", "x"}}, "loginId"},
      {"outlook_cancel", {{"loginId", false}}, "loginId"},
      {"mail_request", {{"payload", json::object()}}, "operation"},
      {"semantic_request", {{"operation", nullptr}}, "operation"},
      {"nv_action", {{"operation", "x"}}, "jobKey"},
      {"nv_action", {{"jobKey", "k"}}, "operation"},
      {"nv_summaries", {{"ids", json::array()}}, "folder"},
      {"nv_summaries", {{"folder", "INBOX"}, {"ids", nullptr}}, "ids"},
      {"addressbook", {{"payload", json::object()}}, "operation"},
      {"calendar_remote", {{"operation", 3}}, "operation"},
      {"calendar_import", {{"text", nullptr}}, "text"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(err(c.operation, c.payload), std::string("Ungültiges Feld: ") + c.key) << c.operation << " " << c.payload.dump();
  // A payload that is no object reads every member as absent.
  for (const json& payload : {json(), json("id"), json::array({"id"}), json(1.5)})
    EXPECT_EQ(err("account_select", payload), "Ungültiges Feld: id") << payload.dump();
  EXPECT_EQ(file(), before);
  // Two of the cases send a valid `enabled` next to wrong `examples`. The flag is still off, so
  // the whole payload is read before anything is changed.
  EXPECT_FALSE(held().managed_ai);
}

TEST_F(Router, AccountStatusKnowsOnlyTheActiveAccount) {
  unlock();
  // The vault is open but empty. The router's `configured` asks for an active account and is
  // false, while the command's asks for a vault and is true.
  EXPECT_EQ(ok("account_status"), json::parse(R"({"account":null,"configured":false,"locked":false})"));
  EXPECT_EQ(command("account_status").json, R"({"account":null,"aiConfigured":false,"configured":true,"locked":false})");

  vault::Data data;
  ASSERT_TRUE(data.set_account(account("a@example.de")));
  unlock(std::move(data));
  // The outer parentheses are needed because the macro would take the commas between the braces
  // for argument separators.
  EXPECT_EQ(ok("account_status"), (json{{"account", view("a@example.de")}, {"configured", true}, {"locked", false}}));

  poison_vault();
  EXPECT_EQ(err("account_status"), kPoisoned);
}

TEST_F(Router, AccountUnlockUnlocksNothing) {
  vault::Data data;
  ASSERT_TRUE(data.set_account(account("a@example.de")));
  // Writes the file but unlocks nothing, so the state stays locked with a valid vault beside it.
  ASSERT_TRUE(vault::save(dir / "credentials.json", data, kPassword));
  EXPECT_EQ(err("account_unlock", {{"masterPassword", kPassword}}), kNoAccount);
  EXPECT_TRUE(is_locked());

  unlock(std::move(data));
  // A wrong password makes no difference, because the operation does not use it and simply answers
  // the active account.
  EXPECT_EQ(ok("account_unlock", {{"masterPassword", "falsch"}}), view("a@example.de"));
}

// The live road is in app_request_peer_test; here the checks before it.
TEST_F(Router, AccountConnectChecksTheRecordFirst) {
  // Complete in shape, but the address has no "@", so the check on the address is the first to
  // refuse it.
  json config = mail::account_to_value(account("kein-at")).get();
  EXPECT_EQ(err("account_connect", {{"config", config}, {"masterPassword", kPassword}}),
            "Bitte gib eine gültige E-Mail-Adresse an.");
  EXPECT_EQ(err("account_connect", {{"masterPassword", kPassword}}), "Ungültiges Feld: config");
  // The password that came with the requests must not have led to a new vault.
  EXPECT_FALSE(vault::vault_exists(dir.path()));
}

TEST_F(Router, AiConfigureReadsTheRecordAndNeedsAnUnlockedVault) {
  const json config = {{"baseUrl", "https://ki.example/v1/"}, {"model", " m "}, {"apiKey", "k"}, {"examples", json::array()}};
  // `baseUrl` and `examples` are missing here; the error names the record as a whole, not the
  // absent members.
  EXPECT_EQ(err("ai_configure", {{"config", {{"model", "m"}, {"apiKey", "k"}}}}), "Ungültiges Feld: config");
  EXPECT_EQ(err("ai_configure"), "Ungültiges Feld: config");
  // Unlike the command, storing never creates a vault.
  EXPECT_EQ(err("ai_configure", {{"config", config}, {"masterPassword", kPassword}}), kLocked);
  EXPECT_FALSE(vault::vault_exists(dir.path()));

  unlock();
  EXPECT_EQ(ok("ai_configure", {{"config", config}}), json());
  ASSERT_TRUE(from_file().ai.has_value());
  EXPECT_EQ(from_file().ai->base_url, "https://ki.example/v1");
  EXPECT_EQ(held().ai->model, "m");
  EXPECT_EQ(ok("ai_status")["configured"], true);
  // The status goes to the page, so it must not contain the key.
  EXPECT_EQ(ok("ai_status").contains("apiKey"), false);
  // The preparing rules answer through the router too.
  EXPECT_EQ(err("ai_configure", {{"config", {{"baseUrl", "https://andere.example/v1"}, {"model", "m"}, {"apiKey", ""},
                                             {"examples", json::array()}}}}),
            "Beim Wechsel des KI-Servers bitte dessen API-Schlüssel neu eingeben oder „Ohne API-Schlüssel“ auswählen. "
            "Der bisherige Schlüssel wird nicht an einen anderen Server übertragen.");
}

TEST_F(Router, AiRequestSentences) {
  // The vault is still locked here, which counts as switched off. After unlocking, the same
  // request gets one step further, to the missing settings.
  EXPECT_EQ(err("ai_request", {{"mode", "summary"}}), "KI-Funktionen sind ausgeschaltet.");
  unlock();
  EXPECT_EQ(err("ai_request", {{"mode", "summary"}}), "Schreibassistent nicht eingerichtet.");
  // The gate comes before the settings and the mode.
  vault::Data off;
  off.ai_disabled = true;
  unlock(std::move(off));
  // The request has no `mode` and the record no settings, yet the switch answers, so it is tested
  // before both.
  EXPECT_EQ(err("ai_request"), "KI-Funktionen sind ausgeschaltet.");

  vault::Data data;
  data.ai = ai::AiConfig{};
  data.ai->model = "m";
  data.ai->api_key = core::Secret("sk-1");
  unlock(std::move(data));
  EXPECT_EQ(err("ai_request", {{"draft", "x"}}), "Ungültiges Feld: mode");
  // The request itself is the assistant's; a draft that is no string counts as empty.
  EXPECT_EQ(err("ai_request", {{"mode", "Summary"}, {"draft", 5}, {"message", {{"subject", "Hallo"}}}}),
            "Unbekannte KI-Aktion.");
}

TEST_F(Router, AiSetEnabledIsTheCommandsChange) {
  unlock();
  EXPECT_EQ(ok("ai_set_enabled", {{"enabled", false}}), json());
  EXPECT_TRUE(held().ai_disabled);
  EXPECT_TRUE(from_file().ai_disabled);
  // Switched back on through the command, to show that both roads change the same flag in memory
  // and in the file.
  const app::Reply on = command("ai_set_enabled", {{"enabled", true}});
  EXPECT_EQ(on.json, "null");
  EXPECT_FALSE(held().ai_disabled);
  EXPECT_FALSE(from_file().ai_disabled);
}

TEST_F(Router, MailRequestHasItsOwnBusySentence) {
  vault::Data data;
  data.account = account("max@example.de");
  unlock(std::move(data));
  const json list = {{"operation", "list"}, {"payload", json::object()}};
  // Poisons only the mail lock. The vault stays usable, so the difference between the router's and
  // the command's sentence comes from this lock alone.
  state.mail_lock.lock()->poison();
  EXPECT_EQ(err("mail_request", list), "Mailzugriff ist beschäftigt.");
  EXPECT_EQ(err("mail_request", {{"operation", "send"}, {"payload", nullptr}}), "Mailzugriff ist beschäftigt.");
  EXPECT_EQ(command("mail_request", list).json, "Mailzugriff ist gesperrt.");
  // The store-only road takes no mail lock: it answers from the account's store, empty so far.
  EXPECT_EQ(ok("mail_request", {{"operation", "cached"}, {"payload", {{"kind", "list"}, {"folder", "INBOX"}}}}), json());
  // Compared with the command's answer and not with a fixed text, so the wording may change as
  // long as both roads agree.
  EXPECT_EQ(err("mail_request", {{"operation", "cached"}, {"payload", {{"kind", "nichts"}}}}),
            command("mail_request", {{"operation", "cached"}, {"payload", {{"kind", "nichts"}}}}).json);
}

TEST_F(Router, MailSendReadsTheDevicePreferenceFirst) {
  // The vault is locked too. The sentence about the preferences shows that a send reads this file
  // before it looks for an account.
  qv_test::write_file(dir / "preferences.json", "kein JSON");
  EXPECT_EQ(err("mail_request", {{"operation", "send"}, {"payload", {{"storeSentCopy", true}}}}),
            "Abrufeinstellungen konnten nicht gelesen werden.");
  // Other operations do not read it; a case that differs is no send.
  EXPECT_EQ(err("mail_request", {{"operation", "Send"}, {"payload", {{"storeSentCopy", true}}}}), kNoAccount);
}

// The router has no app password to give: a sign-in that would create the vault is refused,
// where the command's password lets it go on polling.
TEST_F(Router, OutlookPollPassesTheEmptyPassword) {
  {
    // The slot is filled in a block of its own so the lock is released before outlook_poll needs
    // it.
    auto slot = state.outlook_pending.lock();
    outlook_auth::Pending pending;
    pending.login_id = "6c1f2d4e-0000-4000-8000-000000000001";
    pending.login = {"client", "common", "max@example.de", "Max", false};
    // Expiry and next poll both lie an hour ahead, so neither falls due while the test runs and
    // the command can answer "pending".
    pending.expires_at = outlook_auth::steady_now() + std::chrono::hours(1);
    pending.next_poll = outlook_auth::steady_now() + std::chrono::hours(1);
    **slot = std::make_shared<outlook_auth::Pending>(std::move(pending));
  }
  const std::string id = "6c1f2d4e-0000-4000-8000-000000000001";
  // The password in the payload is not passed on. The refusal leaves the sign-in in place, as the
  // command still finds it pending right after.
  EXPECT_EQ(err("outlook_poll", {{"loginId", id}, {"masterPassword", "Tresor-Passwort-1"}}),
            "Bitte ein App-Passwort mit mindestens 8 Zeichen festlegen.");
  const app::Reply polled = command("outlook_poll", {{"loginId", id}, {"masterPassword", "Tresor-Passwort-1"}});
  ASSERT_TRUE(polled.ok) << polled.json;
  EXPECT_EQ(json::parse(polled.json)["status"], "pending");
  // Cancelling finds the sign-in by its id, so neither of the two polls has used it up.
  EXPECT_EQ(ok("outlook_cancel", {{"loginId", id}}), json::parse(R"({"cancelled":true})"));
}

// The invitation actions are reached by the router: "targets" answers the account's sentence
// without an account, the changing actions the token refresh's.
TEST_F(Router, InvitationActionsAreRouted) {
  unlock();
  // Only the placeholder sentence and an empty one are ruled out, so the wording of the real
  // answers can change without touching this test.
  const std::string targets = err("invitation_action", {{"payload", {{"operation", "targets"}}}});
  const std::string other = err("invitation_action", {{"payload", json::object()}});
  EXPECT_NE(targets, kPending);
  EXPECT_NE(other, kPending);
  EXPECT_FALSE(targets.empty());
  EXPECT_FALSE(other.empty());
}

// The semantic search runs without a payload member as with a null payload.
TEST_F(Router, TheSemanticSearchTakesAMissingPayloadAsNull) {
  unlock();
  EXPECT_EQ(ok("semantic_request", {{"operation", "status"}}),
            json::parse(R"({"enabled":false,"indexed":0,"pending":0})"));
  // The operation is accepted and the missing payload simply has no `query`. The capital letter in
  // the next line already fails at the name.
  EXPECT_EQ(err("semantic_request", {{"operation", "search"}}), "Ungültiges Feld: query");
  EXPECT_EQ(err("semantic_request", {{"operation", "Search"}}), "Unbekannte Suchaktion.");

  // The IPC command narrows to its account first; without one it serves the active account.
  const app::Reply unknown =
      command("semantic_request", {{"accountId", "mailbox-0"}, {"operation", "status"}, {"payload", nullptr}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, kNoAccount);
  // A null account does not narrow, and "status" takes nothing from its payload, so the number 7
  // there does no harm.
  const app::Reply status = command("semantic_request", {{"accountId", nullptr}, {"operation", "status"}, {"payload", 7}});
  ASSERT_TRUE(status.ok) << status.json;
  EXPECT_EQ(json::parse(status.json), json::parse(R"({"enabled":false,"indexed":0,"pending":0})"));
  const app::Reply search = command("semantic_request", {{"operation", "search"}, {"payload", json::array()}});
  EXPECT_FALSE(search.ok);
  EXPECT_EQ(search.json, "Ungültiges Feld: query");
}

// The knowledge views and actions reach their service: without settings nothing is sent, a
// message id that is no text is no message id, and an action needs the settings first.
TEST_F(Router, KnowledgeViewsAndActionsAreRouted) {
  unlock();
  // The number is read as "no message id" and not as an error, so the general status is answered.
  const json status = ok("nv_status", {{"messageId", 5}});
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["job"], nullptr);
  EXPECT_EQ(status["automaticSuppressed"], false);
  // The operation "x" is not complained about, because the settings are asked for first.
  EXPECT_EQ(err("nv_action", {{"jobKey", "k"}, {"operation", "x"}}), "Bitte Norvash zuerst einrichten.");
  EXPECT_EQ(ok("nv_summaries", {{"folder", "INBOX"}, {"ids", json::array({"1:2"})}}),
            json::parse(R"({"automaticSummaries":false,"configured":false,"messages":{}})"));
}

// The remote calendars and the default target calendar answer through the router.
TEST_F(Router, CalendarRemoteAndPreferencesAreRouted) {
  // Still locked. The next line is just as locked but answers the missing `operation`, so the
  // payload is read before the vault.
  EXPECT_EQ(err("calendar_remote", {{"operation", "list"}}), "Bitte zuerst anmelden oder entsperren.");
  EXPECT_EQ(err("calendar_remote", json::object()), "Ungültiges Feld: operation");
  unlock();
  EXPECT_EQ(ok("calendar_remote", {{"operation", "list"}}), json::array());
  // "sync" needs to know which calendar it is for, while "list" above is content without one and
  // answers an empty array.
  EXPECT_EQ(err("calendar_remote", {{"operation", "sync"}}), "Kalenderkennung fehlt.");
  // No target has been chosen yet, which is answered as a null id and not as an error. Giving an
  // `id` sets it, and the answer repeats it.
  EXPECT_EQ(ok("calendar_preferences", json::object()), (json{{"id", nullptr}}));
  EXPECT_EQ(ok("calendar_preferences", {{"id", "local"}}), (json{{"id", "local"}}));
}

// The analysis start is routed to the knowledge service, which reads its mail first.
TEST_F(Router, TheAnalysisStartReadsItsMailFirst) {
  unlock();
  // An empty object is no better than a missing one. Both fail at the message although no settings
  // exist either, so the mail is read before those are asked for.
  EXPECT_EQ(err("nv_start", {{"message", json::object()}}), "Ungültiges Feld: message");
  EXPECT_EQ(err("nv_start", json::object()), "Ungültiges Feld: message");
}

TEST_F(Router, CommandsThatCallTheRouterAnswerAlike) {
  vault::Data data;
  ASSERT_TRUE(data.set_account(account("a@example.de")));
  unlock(std::move(data));
  const std::string key = core_state::mailbox_key("a@example.de");
  EXPECT_EQ(json::parse(command("account_list").json), ok("account_list"));
  EXPECT_EQ(command("account_select", {{"id", "nicht-da"}}).json, err("account_select", {{"id", "nicht-da"}}));
  EXPECT_EQ(json::parse(command("account_select", {{"id", key}}).json), ok("account_select", {{"id", key}}));

  // One more than the ten examples that are allowed, so both roads have to refuse the list.
  const json eleven = json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"});
  EXPECT_EQ(command("ai_managed_set", {{"enabled", true}, {"examples", eleven}}).json,
            err("ai_managed_set", {{"enabled", true}, {"examples", eleven}}));
  EXPECT_EQ(command("ai_managed_set", {{"enabled", true}}).json, "null");
  EXPECT_EQ(command("ai_add_example", {{"text", "> Zitat"}}).json, err("ai_add_example", {{"text", "> Zitat"}}));
  EXPECT_EQ(command("ai_add_example", {{"text", "Hallo"}}).json, "null");
  // The same text is added once by each road. Duplicates are kept, so the list below holds "Hallo"
  // twice.
  EXPECT_EQ(ok("ai_add_example", {{"text", "Hallo"}}), json());
  EXPECT_EQ(held().managed_ai_examples, (std::vector<std::string>{"Hallo", "Hallo"}));
}

// An active account that is missing from the map (a record from before the map existed).
TEST_F(Router, ActiveAccountOutsideTheMap) {
  vault::Data data;
  ASSERT_TRUE(data.set_account(account("b@example.de")));
  // Overwrites the active account directly, without `set_account`, so "alt" is active while the
  // map still holds "b" alone.
  data.account = account("alt@example.de");
  unlock(data);
  const std::string legacy = core_state::mailbox_key("alt@example.de");
  const std::string b = core_state::mailbox_key("b@example.de");
  const json list = ok("account_list");
  EXPECT_EQ(list["activeId"], legacy);
  ASSERT_EQ(list["accounts"].size(), 2u);
  // The list is ordered by key, and the two branches keep the test free of assumptions about which
  // key is smaller.
  EXPECT_EQ(list["accounts"], json::array({legacy < b ? view("alt@example.de") : view("b@example.de"),
                                           legacy < b ? view("b@example.de") : view("alt@example.de")}));
  // Listing changes nothing.
  EXPECT_EQ(held().accounts.size(), 1u);

  // "alt" stands only in the active slot, which this selection overwrites. It has to be put into
  // the map first, or it would be lost and the next line could not select it again.
  EXPECT_EQ(ok("account_select", {{"id", b}}), view("b@example.de"));
  EXPECT_EQ(ok("account_select", {{"id", legacy}}), view("alt@example.de"));
  const vault::Data saved = from_file();
  EXPECT_EQ(saved.accounts.size(), 2u);
  ASSERT_TRUE(saved.account);
  EXPECT_EQ(saved.account->email, "alt@example.de");
  // Memory and file must hold the same record after the two selections, including the account that
  // was added to the map.
  EXPECT_EQ(held(), saved);
}

TEST_F(Router, ProfilePreferencesLocksAndEmptyPatch) {
  EXPECT_EQ(err("profile_preferences"), "Bitte den App-Speicher entsperren.");
  // An empty patch is still a change, so it gets the sentence for changes and not the one for
  // reading above.
  EXPECT_EQ(err("profile_preferences", {{"patch", json::object()}}), kLocked);
  // The patch is checked before the vault is looked at.
  EXPECT_EQ(err("profile_preferences", {{"patch", {{"compact", "ja"}}}}), "Ungültige gemeinsame Einstellung.");
  EXPECT_EQ(err("profile_preferences", {{"patch", nullptr}}), "Ungültige gemeinsame Einstellungen.");

  vault::Data data;
  // Gives the record one shared setting, so the empty patch below has something to return and the
  // later one something to replace.
  data.ui_preferences["swipeLeft"] = core::json::Value(json("trash"));
  unlock(std::move(data));
  // An empty patch still saves.
  vault::testing::set_failure(vault::testing::Fail::write);
  // With no changes to store, only a save that is really attempted can fail here. The failure is
  // used up by it, since the next call succeeds without a reset.
  EXPECT_FALSE(run("profile_preferences", {{"patch", json::object()}}));
  EXPECT_EQ(ok("profile_preferences", {{"patch", json::object()}}), json::parse(R"({"swipeLeft":"trash"})"));
  EXPECT_EQ(ok("profile_preferences", {{"patch", {{"swipeLeft", "archive"}, {"compact", false}}}}),
            json::parse(R"({"compact":false,"swipeLeft":"archive"})"));

  poison_vault();
  EXPECT_EQ(err("profile_preferences"), kPoisoned);
  EXPECT_EQ(err("profile_preferences", {{"patch", {{"compact", true}}}}), kPoisoned);
}

TEST_F(Router, OwnChangesKeepRecordAndFileWhenTheSaveFails) {
  vault::Data data;
  ASSERT_TRUE(data.set_account(account("b@example.de")));
  ASSERT_TRUE(data.set_account(account("a@example.de")));
  unlock(std::move(data));
  // Record and file are both taken before the changes, since a failed save could spoil either one
  // alone.
  const vault::Data before = held();
  const std::string bytes = file();
  // "a" was set last and is active, so selecting "b" is a real change that a careless order of
  // steps would leave behind in memory.
  const std::pair<const char*, json> changes[] = {
      {"account_select", {{"id", core_state::mailbox_key("b@example.de")}}},
      {"profile_preferences", {{"patch", {{"compact", true}}}}},
  };
  for (const auto& [operation, payload] : changes) {
    // The save is broken at three different steps. Whichever fails, the new record must not have
    // been taken over yet.
    for (auto step : {vault::testing::Fail::write, vault::testing::Fail::commit, vault::testing::Fail::derive_key}) {
      vault::testing::set_failure(step);
      EXPECT_FALSE(run(operation, payload)) << operation;
      // Reset by hand, so the next round does not depend on whether the armed step was reached.
      vault::testing::set_failure(vault::testing::Fail::none);
      EXPECT_EQ(held(), before) << operation;
      EXPECT_EQ(file(), bytes) << operation;
    }
  }
}

}  // namespace
