// The account operations against the fake account server: what they send, the two answer
// members the core acts on, their gates and their locks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/account_actions.hpp"
#include "cloud/cloud.hpp"
#include "cloud_peer.hpp"
#include "vault/durable.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

// Calls the cloud account operations against a fake server that gives an answer queued with push,
// or else one from its own account state. The tests then look at three things: the answer
// returned, the requests the server recorded, and whether the session is still stored. A request
// count that stays put shows that an operation was refused on the device before anything was sent.
// Held answers make the order of concurrent requests visible.
constexpr const char* kAiOff = "KI-Funktionen sind ausgeschaltet.";

class CloudActions : public qv_test::CloudPeer {
 protected:
  void TearDown() override {
    // The failure switch is a free function outside the fixture, so it has to be reset here: a
    // failed ASSERT leaves the test body early and would pass the failing writes on to the next
    // test.
    vault::testing::set_failure(vault::testing::Fail::none);
    CloudPeer::TearDown();
  }

  // Asks the core itself by loading the session, so a session that cannot be loaded counts as
  // signed out.
  bool signed_in() { return cloud::load_session(state).has_value(); }
};

TEST_F(CloudActions, ASecurityAnswerThatEndedTheSessionRemovesIt) {
  struct Case {
    json answer;
    bool ends;
  };
  // Just the boolean true in a top-level object ends the session. The text "true", the number 1
  // and an object wrapped in an array leave it alone.
  const Case cases[] = {
      {{{"loggedOut", true}, {"revoked", 1}}, true},
      {{{"loggedOut", false}}, false},
      {{{"loggedOut", "true"}}, false},
      {{{"loggedOut", 1}}, false},
      {{{"totpEnabled", true}}, false},
      {json::array({json{{"loggedOut", true}}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    server->push("/api/security", {{"status", 200}, {"json", c.answer}});
    auto answer = cloud::security_action(state, Value(payload("revoke")));
    ASSERT_TRUE(answer) << answer.error();
    // The caller gets the server's answer unchanged, whether or not it ended the session.
    EXPECT_EQ(answer->get(), c.answer);
    EXPECT_EQ(signed_in(), !c.ends);
    // The session must also be gone from the vault file, or it would come back at the next unlock.
    EXPECT_EQ(from_file().cloud.has_value(), !c.ends);
    // The next case needs a session again, since without one the call is refused before it reaches
    // the server.
    if (c.ends) sign_in();
  }

  // The server's own state machine: status, a recovery key, then a new password ends it all.
  auto status = cloud::security_action(state, Value(payload("status")));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->get()["totpEnabled"], false);
  EXPECT_EQ(status->get()["sessions"].size(), server->state()["accounts"][qv_test::kCloudEmail]["sessions"].size());

  json request = payload("recovery_create");
  request["password"] = qv_test::kCloudPassword;
  auto key = cloud::security_action(state, Value(request));
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(key->get()["recoveryKey"].is_string());

  request = payload("password");
  request["password"] = "falsch";
  request["newPassword"] = "Neues-Passwort-2";
  auto refused = cloud::security_action(state, Value(request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Das Passwort stimmt nicht.");
  // A refusal by the server is not a logout: a wrong password leaves the session in place.
  EXPECT_TRUE(signed_in());

  request["password"] = qv_test::kCloudPassword;
  auto changed = cloud::security_action(state, Value(request));
  ASSERT_TRUE(changed) << changed.error();
  // Here the logout comes from the server's own handling of a password change, not from a queued
  // answer, and takes the same path as the first case of the table.
  EXPECT_EQ(changed->get(), json::parse(R"({"loggedOut":true})"));
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(server->state()["accounts"][qv_test::kCloudEmail]["password"], "Neues-Passwort-2");

  // Signed out now: nothing is sent.
  const std::size_t before = server->requests().size();
  // The count taken before must not move: the missing session is noticed before a request is made.
  EXPECT_EQ(cloud::security_action(state, Value(payload("status"))).error(), cloud::kSignInFirst);
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(CloudActions, ARemovalThatFailsIsTheAnswer) {
  server->push("/api/security", {{"status", 200}, {"json", {{"loggedOut", true}}}});
  // Set after the answer is queued, so the request goes through and it is the removal of the
  // session that cannot be written.
  vault::testing::set_failure(vault::testing::Fail::write);
  auto answer = cloud::security_action(state, Value(payload("revoke")));
  ASSERT_FALSE(answer);
  // Rules out the other way to fail: the call got past the session check, and the error comes from
  // the removal.
  EXPECT_NE(answer.error(), cloud::kSignInFirst);
  // The failed write leaves the session usable, so the caller can see that the logout did not take
  // effect on this device.
  EXPECT_TRUE(signed_in());
}

TEST_F(CloudActions, BusyLocks) {
  // Sets the poison mark directly through the guard, which is released at the end of the
  // statement; no exception is needed.
  state.cloud_lock.lock()->poison();
  EXPECT_EQ(cloud::security_action(state, Value(payload("status"))).error(), cloud::kSecurityBusy);
  // Would answer with success if it were asked, so the busy sentence expected below shows that its
  // result was not used.
  auto never = [](const core_state::AppState&, const Value&) -> cloud::Answer { return Value(); };
  EXPECT_EQ(cloud::calendar_preferences(state, Value(json::object()), never).error(), cloud::kPreferenceBusy);
  // The operations without the cloud lock go on.
  EXPECT_TRUE(cloud::team_action(state, Value(payload("list"))));
  // The one request is the team action's; both refused operations stopped at the lock.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(CloudActions, RecoveryNeedsNoSessionAndChecksTheAddress) {
  server->add_account("erika@example.de", "Vergessen-1", {{"recoveryKey", "AAAA-BBBB"}});
  json request{{"email", "erika@example.de"}, {"recoveryKey", "AAAA-BBBB"}, {"newPassword", "Wieder-da-2"}};
  // Blanks around the address and its trailing slash must be tolerated: the request still arrives
  // at /api/auth/recover.
  auto answer = cloud::recover_account("  " + server->base_url() + "/ ", Value(request));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->get(), json::parse(R"({"recovered":true})"));
  EXPECT_EQ(server->state()["accounts"]["erika@example.de"]["password"], "Wieder-da-2");
  const auto sent = server->requests_to("/api/auth/recover");
  ASSERT_EQ(sent.size(), 1u);
  // The device is signed in during this test, yet recovery must not send that session along.
  EXPECT_FALSE(qv_test::has_header(sent[0], "Cookie"));

  request["recoveryKey"] = "falsch";
  EXPECT_EQ(cloud::recover_account(server->base_url(), Value(request)).error(),
            "Der Wiederherstellungsschlüssel passt nicht zu diesem Konto.");
  // Plain http to this host breaks the address rules, while the next address has no scheme and is
  // not accepted as an address at all. The two have different sentences.
  EXPECT_EQ(cloud::recover_account("http://konto.example", Value(request)).error(), cloud::kAddressRules);
  EXPECT_EQ(cloud::recover_account("konto.example", Value(request)).error(), cloud::kBadAddress);
  // The successful recovery and the wrong key make two; neither refused address caused a request.
  EXPECT_EQ(server->requests().size(), 2u);
  // The device's own session is untouched.
  EXPECT_TRUE(signed_in());
}

TEST_F(CloudActions, ManagedAiOnlyWhileTheFeaturesAreOn) {
  vault::Data off;
  off.ai_disabled = true;
  unlock(off);
  sign_in();
  // Signed in with the features switched off: the session alone does not open the way.
  EXPECT_EQ(cloud::managed_action(state, Value(payload("start"))).error(), kAiOff);
  qv_test::hold_unlocked(state, off);  // with the session gone too: the switch is checked first
  EXPECT_EQ(cloud::managed_action(state, Value(payload("start"))).error(), kAiOff);
  { **state.vault.lock() = std::nullopt; }
  // With no vault data held, the switch cannot be read, and the answer is the same as for switched
  // off rather than a request to sign in.
  EXPECT_EQ(cloud::managed_action(state, Value(payload("start"))).error(), kAiOff);
  EXPECT_EQ(server->requests().size(), 0u);

  unlock();
  // The switch is on now, so the check behind it answers: there is no session yet.
  EXPECT_EQ(cloud::managed_action(state, Value(payload("start"))).error(), cloud::kSignInFirst);
  sign_in();
  json start = payload("start");
  start["requestId"] = "3f2c8c1e-5a8e-4b5e-9a43-0c1d2e3f4a5b";
  start["mode"] = "reply";
  auto queued = cloud::managed_action(state, Value(start));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->get()["status"], "queued");
  json poll = payload("poll");
  // Polling refers to the job by the id sent with "start".
  poll["requestId"] = start["requestId"];
  // The fake server needs two polls to finish a job: the first reports "running", the second
  // "completed" with the text.
  EXPECT_EQ(cloud::managed_action(state, Value(poll))->get()["status"], "running");
  auto done = cloud::managed_action(state, Value(poll));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->get()["status"], "completed");
  EXPECT_TRUE(done->get()["text"].is_string());
}

TEST_F(CloudActions, TeamMailboxesAreTheServersBusiness) {
  ASSERT_TRUE(cloud::clear_session(state));
  EXPECT_EQ(cloud::team_action(state, Value(payload("list"))).error(), cloud::kSignInFirst);
  { **state.vault.lock() = std::nullopt; }
  // A locked vault reads as signed out here, unlike the managed action, which reports the features
  // as off.
  EXPECT_EQ(cloud::team_action(state, Value(payload("list"))).error(), cloud::kSignInFirst);
  EXPECT_EQ(server->requests().size(), 0u);

  unlock();
  sign_in();
  // Sets up a mailbox owned by another account, with the test account as a member who may only
  // read.
  const json created = server->control({{"op", "team"},
                                        {"name", "Buchhaltung"},
                                        {"email", "buchhaltung@example.de"},
                                        {"owner", "chefin@example.de"},
                                        {"members", {{qv_test::kCloudEmail, "read"}}}});
  json mail{{"operation", "mail"}, {"id", created["id"]}, {"mailOperation", "list"}, {"payload", {{"folder", "INBOX"}}}};
  auto listed = cloud::team_action(state, Value(mail));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->get()["total"], 0);

  // Every operation is forwarded; the server refuses a write on a read-only mailbox.
  mail["mailOperation"] = "flags";
  // Marking as read is a write, so the request has to reach the server to be refused; the core
  // does not judge the member's rights.
  mail["payload"] = {{"folder", "INBOX"}, {"ids", {"1:2"}}, {"read", true}};
  auto refused = cloud::team_action(state, Value(mail));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Dieses Team-Postfach ist für dich nur lesbar.");
  const auto sent = server->requests_to("/api/team");
  ASSERT_EQ(sent.size(), 2u);
  // The body is the caller's object as given, with id, mailOperation and payload intact.
  EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>()), mail);
}

TEST_F(CloudActions, SecurityActionsQueueTeamActionsOverlap) {
  // Both security answers are held: the second request may only come after the first answer.
  for (int i = 0; i < 2; ++i) server->push("/api/security", {{"status", 200}, {"json", json::object()}, {"hold", true}});
  std::atomic<bool> second_started{false};
  auto first = std::async(std::launch::async, [&] { return cloud::security_action(state, Value(payload("status"))); });
  // The first request must be waiting at the server before the second call starts, or the two
  // could swap places.
  ASSERT_TRUE(server->wait_for_requests(1));
  auto second = std::async(std::launch::async, [&] {
    // Says that the second thread runs, not that it has reached the lock. The proof of the order
    // is the comparison of seq and done further down.
    second_started = true;
    return cloud::security_action(state, Value(payload("status")));
  });
  while (!second_started) std::this_thread::yield();
  // Lets one held answer go, the first one; the second request is held by the other queued answer
  // until the next release.
  server->release();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(server->wait_for_requests(2));
  server->release();
  ASSERT_TRUE(second.get());
  const auto serial = server->requests();
  ASSERT_EQ(serial.size(), 2u);
  // The second request arrived after the first was answered. Had they overlapped, its seq would be
  // smaller than the first one's done.
  EXPECT_GT(serial[1]["seq"].get<int>(), serial[0]["done"].get<int>());

  server->clear();
  for (int i = 0; i < 2; ++i) server->push("/api/team", {{"status", 200}, {"json", json::array()}, {"hold", true}});
  auto a = std::async(std::launch::async, [&] { return cloud::team_action(state, Value(payload("list"))); });
  auto b = std::async(std::launch::async, [&] { return cloud::team_action(state, Value(payload("list"))); });
  // Both reach the server while both answers are still held.
  ASSERT_TRUE(server->wait_for_requests(2));
  // One release for each held answer, as both calls are waiting at once.
  server->release();
  server->release();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST_F(CloudActions, ACalendarPreferenceWithATextIdGoesToTheStore) {
  std::vector<json> handed;
  std::optional<std::string> refusal;
  // Stands in for the caller's store: notes what it was handed, then refuses if a refusal is set,
  // or returns an object with nothing but the id. Both variables are captured by reference, so the
  // test can change its behaviour between calls.
  auto store = [&](const core_state::AppState&, const Value& answer) -> cloud::Answer {
    handed.push_back(answer.get());
    if (refusal) return core::fail(*refusal);
    return Value(json{{"id", answer.get()["id"]}});
  };

  // No id, or a number: the answer comes back and the store is never asked.
  for (const char* mode : {"none", "number"}) {
    SCOPED_TRACE(mode);
    server->control({{"op", "config"}, {"calendar_id", mode}});
    auto answer = cloud::calendar_preferences(state, Value(json{{"id", "cal-1"}}), store);
    ASSERT_TRUE(answer) << answer.error();
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_EQ(answer->get(), mode == std::string("none") ? json::parse(R"({"saved":true})")
                                                          : json::parse(R"({"id":5})"));
  }
  EXPECT_TRUE(handed.empty());

  server->control({{"op", "config"}, {"calendar_id", "text"}});
  // An empty object asks for the current choice without making one; "cal-1" is what the calls in
  // the loop above left on the server.
  auto read = cloud::calendar_preferences(state, Value(json::object()), store);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->get(), json::parse(R"({"id":"cal-1"})"));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], read->get());

  // The store's refusal is the answer; the server kept the choice all the same.
  refusal = "Bitte einen verbundenen CalDAV-Kalender oder den Quiravelle-Kalender wählen.";
  auto chosen = cloud::calendar_preferences(state, Value(json{{"id", "nur-dort"}}), store);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), *refusal);
  // The server is asked before the store, so its new value stays even though the caller sees an
  // error.
  EXPECT_EQ(server->state()["accounts"][qv_test::kCloudEmail]["calendarId"], "nur-dort");

  const auto sent = server->requests_to("/api/command");
  ASSERT_EQ(sent.size(), 4u);
  // Two calls from the loop, one read and this choice make four. The text can be compared exactly
  // because nlohmann::json writes keys in sorted order, "args" before "command".
  EXPECT_EQ(sent[3]["body"], R"({"args":{"id":"nur-dort"},"command":"calendar_preferences"})");
}

}  // namespace
