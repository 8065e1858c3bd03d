// The Microsoft sign-in and token refresh against a scripted identity platform, with the
// XOAUTH2 fake IMAP server and aiosmtpd standing in for the Microsoft mail servers. The
// sign-in's steady clock is moved by the tests; nothing waits for real time.
#include "mail/outlook_auth.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/dispatch_support.hpp"
#include "core/clock.hpp"
#include "state/core_state.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "core/text.hpp"
#include "mail/token_refresh.hpp"
#include "net/host_override.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_imap.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
using qv_test::FakeIdentity;
using qv_test::IdentityAnswer;
using qv_test::SmtpPeer;

constexpr const char* kClient = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
constexpr const char* kUser = "max@contoso.example";
constexpr const char* kToken = "eyJ0eXAiOiJKV1Qi.Zugangs-Token";
constexpr const char* kAppPassword = "Tresor-Passwort-1";

// The answer whenever no sign-in waits under the given id: after it expired, was refused,
// completed or was replaced by a newer one, and for an unknown id.
constexpr const char* kRestart = "Bitte die Microsoft-Anmeldung neu starten.";
constexpr const char* kInvalidAnswer = "Microsoft hat eine ungültige Antwort geliefert.";
constexpr const char* kBadTokens = "Ungültige Microsoft-Anmeldung. Bitte erneut verbinden.";
constexpr const char* kRevoked =
    "Die Microsoft-Anmeldung ist abgelaufen oder wurde widerrufen. Bitte erneut verbinden.";
constexpr const char* kUnknownUri = "Unbekannte Microsoft-Anmeldeadresse.";
constexpr const char* kXoauthFailed =
    "Microsoft-IMAP-Anmeldung fehlgeschlagen. Bitte Anmeldung und IMAP-Freigabe prüfen.";
constexpr const char* kUnlockFirst = "Bitte zuerst den vorhandenen App-Speicher entsperren.";
constexpr const char* kImapHost = "outlook.office365.com";
constexpr const char* kSmtpHostWork = "smtp.office365.com";
constexpr const char* kSmtpHostPersonal = "smtp-mail.outlook.com";
constexpr const char* kSignInHost = "login.microsoftonline.com";
constexpr const char* kScope =
    "offline_access https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send";
// The largest answer body still read. The tests pad one answer to exactly 256000 bytes, which is
// accepted, and others to 256001, which are refused.
constexpr std::size_t kMaxAnswerBytes = 256000;

const std::string kDeviceCodePath = "/common/oauth2/v2.0/devicecode";
const std::string kTokenPath = "/common/oauth2/v2.0/token";

// A valid device code answer with single members changed. A null in `changes` removes the member
// and any other value replaces it, so one table can hold missing members, wrong types and limits.
// A literal JSON null can't be sent this way.
json devicecode(const json& changes = json::object()) {
  json answer = {{"device_code", "dc-1"},
                 {"user_code", "ABCD-EFGH"},
                 {"verification_uri", "https://microsoft.com/devicelogin"},
                 {"expires_in", 900},
                 {"interval", 5},
                 {"message", "Gehe zu https://microsoft.com/devicelogin"}};
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) answer.erase(key);
    else answer[key] = value;
  }
  return answer;
}

// A valid token answer, changed by the same rule as devicecode(): null removes a member. The
// granted scope names IMAP and SMTP but not offline_access, although kScope asks for it, so the
// tests also cover that an answer without it is accepted.
json token_answer(const json& changes = json::object()) {
  json answer = {{"token_type", "Bearer"},
                 {"scope", "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send"},
                 {"expires_in", 3599},
                 {"ext_expires_in", 3599},
                 {"access_token", kToken},
                 {"refresh_token", "rt-1"}};
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) answer.erase(key);
    else answer[key] = value;
  }
  return answer;
}

std::string error_answer(const std::string& code) { return json{{"error", code}}.dump(); }

// The identity server and the certificates are shared by the whole suite, while the data
// directory, the app state and the clock offset are new for each test. Tests drive the sign-in by
// queueing an answer, moving the clock and then polling.
class OutlookPeer : public ::testing::Test {
 protected:
  // The order matters: the certificates are issued by the CA, and the identity server is started
  // with one of them. GoogleTest runs this again for the derived refresh fixture, after the first
  // suite has been torn down.
  static void SetUpTestSuite() {
    core::crypto::init();
    ca_ = new qv_test::TrustedCa();
    identity_cert_ =
        new qv_test::IssuedCert(ca_->issue("identity", {kSignInHost}, {"127.0.0.1"}));
    imap_cert_ = new qv_test::IssuedCert(ca_->issue("outlook-imap", {kImapHost}, {"127.0.0.1"}));
    identity_ = new FakeIdentity(*identity_cert_);
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation, so the server goes before the certificate and the CA
    // it was built from.
    delete identity_;
    delete imap_cert_;
    delete identity_cert_;
    delete ca_;
  }

  void SetUp() override {
    // Needed before each test, because TearDown clears every host override, this one included.
    identity_->route(outlook_auth::kSignInHost);
    const auto base = std::chrono::steady_clock::now();
    // The clock function holds its own reference to the offset, so it stays valid for as long as
    // it is installed. With the base time fixed, the clock stands still until a test calls
    // advance().
    offset_ = std::make_shared<std::atomic<long long>>(0);
    outlook_auth::testing::set_steady_clock(
        [base, offset = offset_] { return base + std::chrono::milliseconds(offset->load()); });
  }
  void TearDown() override {
    // Both clocks and the host overrides are process-wide, so they have to be put back or the next
    // test would inherit them. The second clock is only set by the refresh tests.
    outlook_auth::testing::set_steady_clock({});
    core::set_clock_for_tests({});
    net::testing::clear_host_overrides();
  }

  // Moves the steady clock that decides on poll intervals and code lifetime. Token expiry in the
  // refresh tests follows the other clock, set by at().
  void advance(std::chrono::seconds by) { offset_->fetch_add(std::chrono::milliseconds(by).count()); }

  static outlook_auth::Login login(bool personal = false) { return {kClient, "common", kUser, "Max", personal}; }

  // The identity server outlives the single test, so this count keeps growing over the suite.
  // Tests must compare it with a value taken earlier, not with a fixed number.
  std::size_t requests() const { return identity_->requests().size(); }

  // A begin that succeeds with the given devicecode answer; its login id.
  std::string begin(const json& answer = devicecode()) {
    // The answer has to be queued before the call, since begin() waits for the exchange to finish.
    identity_->push("devicecode", 200, answer.dump());
    auto begun = outlook_auth::begin(state_, login());
    EXPECT_TRUE(begun) << begun.error();
    // A failed begin is recorded above but doesn't stop the test. The empty id then makes the
    // polls that follow fail too.
    return begun ? begun->get()["loginId"].get<std::string>() : std::string();
  }

  // The default password is long enough for a new vault, so tests that aren't about the password
  // get past that check.
  core::Result<core::json::Value> poll(const std::string& id, const char* password = kAppPassword) {
    return outlook_auth::poll(state_, id, core::Secret(password));
  }

  bool vault_unlocked() { return (**state_.vault.lock()).has_value(); }

  // With `accept` false the server refuses the login, which lets a test fail the mail check after
  // Microsoft has already issued tokens.
  static qv_test::FakeImap fake_imap(bool accept = true) {
    qv_test::FakeImapOptions o;
    o.cert = *imap_cert_;
    o.accept = accept;
    return qv_test::FakeImap(o);
  }
  // The peer offers XOAUTH2 alone and expects the very token from token_answer(), so a login with
  // anything else can't pass. The host name is the one for work accounts; the test for personal
  // accounts replaces it.
  static qv_test::SmtpPeerOptions microsoft_smtp() {
    qv_test::SmtpPeerOptions o;
    o.user = kUser;
    o.token = kToken;
    o.mechanisms = "XOAUTH2";
    o.dns_names = {kSmtpHostWork};
    return o;
  }
  // Sends both mail host names to the local servers. IMAP is found by the fake's own port, SMTP by
  // the peer's own address on port 587. Calling it again with another fake moves the IMAP host
  // there.
  static void route_mail(const qv_test::FakeImap& imap, const SmtpPeer& smtp) {
    net::testing::override_host(kImapHost, "127.0.0.1", imap.port());
    net::testing::override_host(kSmtpHostWork, smtp.address(), 587);
  }

  // Plain pointers rather than objects, so that creation and destruction happen in the suite's
  // set-up and tear-down and not at program start and exit.
  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* identity_cert_ = nullptr;
  static inline qv_test::IssuedCert* imap_cert_ = nullptr;
  static inline FakeIdentity* identity_ = nullptr;

  std::shared_ptr<std::atomic<long long>> offset_;
  qv_test::TempDir data_;
  // Has to stay below data_: members are built in the order declared, and this one needs the
  // directory's path.
  core_state::AppState state_{data_.path()};
};

TEST_F(OutlookPeer, BeginAsksForADeviceCodeAndAnswersIt) {
  const std::size_t before = requests();
  // Mixed case in scheme and host checks two things at once: the host is recognised regardless of
  // case, and the address is handed on without being normalised.
  identity_->push("devicecode", 200, devicecode({{"verification_uri", "HTTPS://Microsoft.com/devicelogin"}}).dump());
  auto begun = outlook_auth::begin(state_, login());
  ASSERT_TRUE(begun) << begun.error();
  const json& answer = begun->get();
  EXPECT_EQ(answer["userCode"], "ABCD-EFGH");
  EXPECT_EQ(answer["verificationUri"], "HTTPS://Microsoft.com/devicelogin");  // as received
  EXPECT_EQ(answer["interval"], 5);
  EXPECT_EQ(answer["expiresIn"], 900);
  const std::string id = answer["loginId"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, core::ascii_lower(id));
  // The four members checked above and loginId make five. The device code must not be among them;
  // it stays inside the app.
  EXPECT_EQ(answer.size(), 5u);

  auto seen = identity_->requests();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().path, kDeviceCodePath);
  EXPECT_EQ(seen.back().content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.back().form, (std::map<std::string, std::string>{{"client_id", kClient},
                                                                  {"scope", kScope}}));
  // The parsed form is a sorted map and says nothing about order, so the raw body is checked for
  // starting with client_id.
  EXPECT_EQ(seen.back().body.find("client_id="), 0u);  // pairs in order
}

TEST_F(OutlookPeer, BeginClampsTheInterval) {
  // Whole numbers are held between 5 and 60: 1 becomes 5, 30 stays and 61 becomes 60. Anything
  // else falls back to 5, so 7.5 isn't rounded to 7 and the string "10" isn't read as a number.
  // Null stands for a missing member.
  const std::vector<std::pair<json, int>> cases = {
      {1, 5}, {600, 60}, {7.5, 5}, {"10", 5}, {nullptr, 5}, {0, 5}, {-3, 5}, {30, 30}, {60, 60}, {61, 60},
  };
  for (const auto& [interval, expected] : cases) {
    SCOPED_TRACE(interval.dump());
    json answer = interval.is_null() ? devicecode({{"interval", nullptr}}) : devicecode({{"interval", interval}});
    identity_->push("devicecode", 200, answer.dump());
    auto begun = outlook_auth::begin(state_, login());
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(begun->get()["interval"], expected);
  }
}

TEST_F(OutlookPeer, BeginChecksTheDevicecodeAnswer) {
  const std::string first = begin();
  const std::string code_missing = "Microsoft-Anmeldecode fehlt.";
  const std::string lifetime = "Ungültige Code-Gültigkeit.";
  struct Case {
    json changes;
    std::string error;  // empty: accepted
  };
  // Limits are tested from both sides. A user code may have 1 to 99 characters, a device code up
  // to 63999, and the lifetime must be a whole number from 1 to 3600. For the address, lookalike
  // hosts, user information and other schemes are refused, while another port on a known host is
  // accepted.
  const std::vector<Case> cases = {
      {{{"user_code", std::string(99, 'U')}}, ""},
      {{{"user_code", std::string(100, 'U')}}, code_missing},
      {{{"user_code", ""}}, code_missing},
      {{{"user_code", 1234}}, code_missing},
      {{{"device_code", std::string(63999, 'd')}}, ""},
      {{{"device_code", std::string(64000, 'd')}}, code_missing},
      {{{"device_code", nullptr}}, code_missing},
      {{{"verification_uri", nullptr}}, "Microsoft-Anmeldeadresse fehlt."},
      {{{"verification_uri", 5}}, "Microsoft-Anmeldeadresse fehlt."},
      {{{"verification_uri", "keine Adresse"}}, "Ungültige Microsoft-Anmeldeadresse."},
      {{{"verification_uri", "https://"}}, "Ungültige Microsoft-Anmeldeadresse."},
      {{{"verification_uri", "http://microsoft.com/devicelogin"}}, kUnknownUri},
      {{{"verification_uri", "https://user@microsoft.com/devicelogin"}}, kUnknownUri},
      {{{"verification_uri", "https://:pw@microsoft.com/devicelogin"}}, kUnknownUri},
      {{{"verification_uri", "https://microsoft.com.evil.example/devicelogin"}}, kUnknownUri},
      {{{"verification_uri", "https://evil.example/?microsoft.com"}}, kUnknownUri},
      {{{"verification_uri", "javascript:alert(1)"}}, kUnknownUri},
      {{{"verification_uri", "https://www.microsoft.com/link"}}, ""},
      {{{"verification_uri", "https://login.microsoftonline.com:8443/common/oauth2/deviceauth"}}, ""},
      {{{"expires_in", 3600}}, ""},
      {{{"expires_in", 1}}, ""},
      {{{"expires_in", 3601}}, lifetime},
      {{{"expires_in", 0}}, lifetime},
      {{{"expires_in", 90.5}}, lifetime},
      {{{"expires_in", "900"}}, lifetime},
      {{{"expires_in", nullptr}}, lifetime},
  };
  // Each accepted begin replaces the sign-in before it, so the id to poll at the end is that of
  // the last accepted case, not of the last case in the table.
  std::string latest = first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.dump().substr(0, 120));
    identity_->push("devicecode", 200, devicecode(c.changes).dump());
    auto begun = outlook_auth::begin(state_, login());
    if (c.error.empty()) {
      ASSERT_TRUE(begun) << begun.error();
      latest = begun->get()["loginId"];
    } else {
      ASSERT_FALSE(begun);
      EXPECT_EQ(begun.error(), c.error);
    }
  }
  // Refused answers left the last accepted sign-in in place.
  auto waiting = poll(latest);
  ASSERT_TRUE(waiting) << waiting.error();
  // No time has passed since that begin, so the poll is answered without a request and needs no
  // queued token answer.
  EXPECT_EQ(waiting->get()["status"], "pending");
  // Only one sign-in can wait at a time, so the very first id is no longer known.
  auto replaced = poll(first);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), kRestart);
}

TEST_F(OutlookPeer, BeginPassesExchangeAndOAuthFailuresOn) {
  struct Case {
    IdentityAnswer answer;
    std::string error;
  };
  IdentityAnswer html{500, "<html><body>Server Error</body></html>", "text/html"};
  IdentityAnswer huge{200, devicecode().dump()};
  // Padding counts from the real body size, so the total comes to 256001 bytes, one over the cap,
  // however long the JSON is.
  huge.pad = kMaxAnswerBytes + 1 - huge.body.size();
  IdentityAnswer huge_chunked = huge;
  // A chunked answer announces no total length, so the cap must also hold while the body is being
  // read.
  huge_chunked.chunked = true;
  // The redirect must not be followed: it is answered as an invalid answer, and the device code
  // request never goes to the other host.
  IdentityAnswer moved{302, "", "text/html", {{"Location", "https://evil.example/devicecode"}}};
  const std::vector<Case> cases = {
      {{400, error_answer("invalid_client")},
       "Die Microsoft-App-ID ist nicht für diese Anmeldung freigegeben. Bitte App-Registrierung und öffentliche "
       "Clientflows prüfen."},
      {{400, error_answer("invalid_scope")}, "Der Microsoft-App fehlen die Freigaben für IMAP und SMTP."},
      {{400, R"({"error":"authorization_pending"})"},
       "Microsoft konnte die Anmeldung nicht abschließen. Bitte App-Freigabe und Kontorichtlinien prüfen."},
      // A JSON body with another status is no success either.
      {{201, devicecode().dump()},
       "Microsoft konnte die Anmeldung nicht abschließen. Bitte App-Freigabe und Kontorichtlinien prüfen."},
      {html, kInvalidAnswer},
      {moved, kInvalidAnswer},
      {huge, "Microsoft-Antwort ist zu groß."},
      {huge_chunked, "Microsoft-Antwort ist zu groß."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    identity_->push("devicecode", c.answer);
    auto begun = outlook_auth::begin(state_, login());
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), c.error);
  }
  // No failed begin may leave a waiting sign-in behind. This test never had an earlier one, so the
  // slot must still be empty.
  EXPECT_EQ(**state_.outlook_pending.lock(), nullptr);

  // Exactly at the cap the answer is read.
  IdentityAnswer full{200, devicecode().dump()};
  // The same calculation without the extra byte: 256000 in total, which still passes.
  full.pad = kMaxAnswerBytes - full.body.size();
  identity_->push("devicecode", full);
  auto begun = outlook_auth::begin(state_, login());
  ASSERT_TRUE(begun) << begun.error();

  // Nobody listening.
  net::testing::override_host(kSignInHost, "127.0.0.1", 1);
  // Port 1 on the local machine stands for a server that can't be reached. This must come last,
  // since the override replaces the route to the fake identity server.
  auto unreachable = outlook_auth::begin(state_, login());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "Microsoft ist gerade nicht erreichbar. Bitte erneut versuchen.");
}

// The interval counts from begin and then from each request sent. A poll within it is answered
// locally as pending, and the request count shows which of the two happened.
TEST_F(OutlookPeer, PollKeepsToTheIntervalAndSlowsDown) {
  const std::string id = begin();
  std::size_t sent = requests();

  // Too early: answered without a request.
  auto early = poll(id);
  ASSERT_TRUE(early) << early.error();
  // Comparing the whole object shows that a pending answer carries nothing but the interval and
  // the status.
  EXPECT_EQ(early->get(), (json{{"interval", 5}, {"status", "pending"}}));
  EXPECT_EQ(requests(), sent);

  advance(std::chrono::seconds(5));
  identity_->push("token", 400, error_answer("authorization_pending"));
  auto pending = poll(id);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->get(), (json{{"interval", 5}, {"status", "pending"}}));
  auto seen = identity_->requests();
  ASSERT_EQ(seen.size(), ++sent);
  EXPECT_EQ(seen.back().path, kTokenPath);
  EXPECT_EQ(seen.back().form, (std::map<std::string, std::string>{
                                  {"client_id", kClient},
                                  {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                  {"device_code", "dc-1"}}));

  // Each slow_down adds 5 seconds. The first round waits the current 5 seconds and gets 10 back;
  // the second waits those 10 and gets 15. Advancing by `expected - 5` is thus exactly the
  // interval in force before the answer.
  for (int expected : {10, 15}) {
    advance(std::chrono::seconds(expected - 5));
    identity_->push("token", 400, error_answer("slow_down"));
    auto slower = poll(id);
    ASSERT_TRUE(slower) << slower.error();
    EXPECT_EQ(slower->get(), (json{{"interval", expected}, {"status", "pending"}}));
    EXPECT_EQ(requests(), ++sent);
  }
  // One second short of the new interval of 15, so nothing may be sent. With the original 5
  // seconds this poll would have gone out.
  advance(std::chrono::seconds(14));
  auto still_early = poll(id);
  ASSERT_TRUE(still_early);
  EXPECT_EQ(still_early->get()["interval"], 15);
  EXPECT_EQ(requests(), sent);
}

TEST_F(OutlookPeer, TheCodeEndsAfterItsLifetime) {
  // Ten seconds is longer than the interval of 5, so the poll at the end of the lifetime is due
  // and really reaches the server.
  const std::string id = begin(devicecode({{"expires_in", 10}}));
  // Exactly at the end the poll still goes on.
  advance(std::chrono::seconds(10));
  identity_->push("token", 400, error_answer("authorization_pending"));
  auto last = poll(id);
  ASSERT_TRUE(last) << last.error();
  const std::size_t sent = requests();

  // Now 11 seconds after begin, past the lifetime of 10. The expiry is found before anything is
  // sent, even before the interval is looked at: only one second has passed since the last
  // request.
  advance(std::chrono::seconds(1));
  auto expired = poll(id);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "Der Microsoft-Code ist abgelaufen. Bitte erneut anmelden.");
  EXPECT_EQ(requests(), sent);
  // The first poll after the end reports the expiry and drops the sign-in, so the second finds
  // nothing under that id.
  auto after = poll(id);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kRestart);
}

// These codes are final. Each one removes the waiting sign-in, which is why the loop begins a new
// one for every case instead of sharing an id.
TEST_F(OutlookPeer, OAuthErrorsOfThePollEndTheSignIn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"access_denied", "Die Microsoft-Anmeldung wurde abgelehnt."},
      {"authorization_declined", "Die Microsoft-Anmeldung wurde abgelehnt."},
      {"expired_token", kRevoked},
      {"bad_verification_code", kRevoked},
  };
  for (const auto& [code, sentence] : cases) {
    SCOPED_TRACE(code);
    const std::string id = begin();
    advance(std::chrono::seconds(5));
    identity_->push("token", 400, error_answer(code));
    auto ended = poll(id);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), sentence);
    auto again = poll(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kRestart);
  }
}

// Unlike the final OAuth errors, a broken or incomplete answer leaves the sign-in usable. One id
// therefore serves the whole table; its five steps take 25 of the 900 seconds.
TEST_F(OutlookPeer, UnusableTokenAnswersKeepTheSignInWaiting) {
  const std::string id = begin();
  struct Case {
    IdentityAnswer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{500, "<html>Internal Server Error</html>", "text/html"}, kInvalidAnswer},
      {{200, token_answer({{"refresh_token", nullptr}}).dump()}, kBadTokens},
      {{200, token_answer({{"token_type", "pop"}}).dump()}, "Microsoft hat keinen gültigen Zugang geliefert."},
      {{200, token_answer({{"scope", "https://outlook.office.com/SMTP.Send"}}).dump()},
       "Bitte sowohl IMAP- als auch SMTP-Zugriff bei Microsoft freigeben."},
      {{200, token_answer({{"expires_in", 86401}}).dump()}, "Ungültige Microsoft-Gültigkeitsdauer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The refused answer of the round before restarted the interval, so each round has to wait it
    // out again to reach the server.
    advance(std::chrono::seconds(5));
    identity_->push("token", c.answer);
    const std::size_t sent = requests();
    auto refused = poll(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(requests(), sent + 1);
    // No tokens are held: the next poll waits for the interval, then asks again.
    auto waiting = poll(id);
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(waiting->get()["status"], "pending");
    EXPECT_EQ(requests(), sent + 1);
  }
  // No refused answer may have led to a vault being created, although each poll carried a usable
  // password.
  EXPECT_FALSE((**state_.vault.lock()).has_value());
}

TEST_F(OutlookPeer, ACompletedSignInVerifiesAndCreatesTheVault) {
  auto imap = fake_imap();
  SmtpPeer smtp(ca_->ca(), microsoft_smtp());
  route_mail(imap, smtp);
  const std::string id = begin();
  advance(std::chrono::seconds(5));

  // A new vault needs a long enough password, checked before Microsoft is asked.
  const std::size_t sent = requests();
  // "Sesam-7" has 7 characters and "Sesam-08" has 8, the shortest length allowed. The interval has
  // already passed, so it is the password and not the waiting time that keeps the request from
  // being sent.
  auto short_password = poll(id, "Sesam-7");
  ASSERT_FALSE(short_password);
  EXPECT_EQ(short_password.error(), "Bitte ein App-Passwort mit mindestens 8 Zeichen festlegen.");
  EXPECT_EQ(requests(), sent);

  identity_->push("token", 200, token_answer().dump());
  // The same id still works: a password that is too short doesn't end the sign-in.
  auto done = poll(id, "Sesam-08");
  ASSERT_TRUE(done) << done.error();
  const json& answer = done->get();
  EXPECT_EQ(answer["status"], "completed");
  const json& account = answer["account"];
  EXPECT_EQ(account["id"], core_state::mailbox_key(kUser));
  EXPECT_EQ(account["authType"], "microsoft");
  EXPECT_EQ(account["clientId"], kClient);
  EXPECT_EQ(account["tenant"], "common");
  EXPECT_EQ(account["smtpHost"], kSmtpHostWork);
  EXPECT_FALSE(account.contains("password"));
  // The access token must not leave with the answer, in whatever member. Searching the whole text
  // covers places the checks above don't name.
  EXPECT_EQ(answer.dump().find(kToken), std::string::npos);

  // Both servers saw the access token over XOAUTH2.
  const auto lines = imap.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("AUTHENTICATE XOAUTH2"), std::string::npos);
  auto auths = smtp.events("auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].mechanism, "XOAUTH2");
  EXPECT_TRUE(auths[0].ok);

  // The vault exists, is unlocked with that password, and holds the account as the active one.
  ASSERT_TRUE(vault_unlocked());
  EXPECT_EQ((**state_.vault.lock())->password.view(), "Sesam-08");
  // Opening the file again proves that the account was really saved. The comparison at the end
  // then ties the unlocked copy in memory to what is on disk.
  auto opened = vault::open(vault::vault_path(data_.path()), "Sesam-08");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->account);
  EXPECT_EQ(opened->account->email, kUser);
  ASSERT_TRUE(opened->account->oauth);
  EXPECT_EQ(opened->account->oauth->access_token.view(), kToken);
  EXPECT_EQ(opened->account->oauth->refresh_token.view(), "rt-1");
  EXPECT_EQ(opened->accounts.size(), 1u);
  EXPECT_EQ((**state_.vault.lock())->data, *opened);

  // Completing uses the sign-in up, so the same id can't create or change anything a second time.
  auto over = poll(id);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kRestart);
}

// Once Microsoft has issued tokens, a failure in a later step keeps them with the sign-in. Later
// polls start from the mail check, and one token request has to be enough for the whole test.
TEST_F(OutlookPeer, HeldTokensAreVerifiedAgainWithoutAskingMicrosoft) {
  SmtpPeer smtp(ca_->ca(), microsoft_smtp());
  const std::string id = begin();
  advance(std::chrono::seconds(5));
  identity_->push("token", 200, token_answer().dump());
  // Declared outside the block because the count is compared again after the refusing server is
  // gone.
  std::size_t sent;
  {
    auto refusing = fake_imap(false);
    route_mail(refusing, smtp);
    auto failed = poll(id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kXoauthFailed);
    sent = requests();
    auto again = poll(id);  // before the interval, yet it verifies again
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kXoauthFailed);
    EXPECT_EQ(requests(), sent);
  }
  // A vault file appeared meanwhile (another window unlocked nothing): the tokens stay held.
  auto imap = fake_imap();
  // Takes the IMAP host over from the refusing server, whose life ended with the block above.
  route_mail(imap, smtp);
  // The presence of the file is enough: with no vault unlocked, creating a new one would overwrite
  // an existing store, so the poll asks to unlock it first.
  qv_test::write_file(data_.path() / "credentials.json", "{}");
  auto blocked = poll(id);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kUnlockFirst);
  // With the file gone the next poll may create a vault again.
  std::filesystem::remove(data_.path() / "credentials.json");

  auto done = poll(id);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->get()["status"], "completed");
  // Four polls, and still just the one token request made before the first mail check.
  EXPECT_EQ(requests(), sent);
}

TEST_F(OutlookPeer, AnUnlockedVaultKeepsItsPasswordAndGainsTheAccount) {
  vault::Data data;
  mail::AccountConfig alice;
  alice.name = "Alice";
  alice.email = "alice@example.test";
  alice.username = alice.email;
  alice.password = core::Secret("pw");
  alice.imap_host = "imap.example.test";
  alice.imap_port = 993;
  alice.smtp_host = "smtp.example.test";
  alice.smtp_port = 465;
  ASSERT_TRUE(data.set_account(alice));
  // The vault is written to disk and also set as unlocked with the same data and password, so that
  // both agree, as they would after a real unlock.
  ASSERT_TRUE(vault::save(vault::vault_path(data_.path()), data, kAppPassword));
  **state_.vault.lock() = vault::Unlocked{data, core::Secret(kAppPassword)};

  auto imap = fake_imap();
  qv_test::SmtpPeerOptions personal = microsoft_smtp();
  // The peer must answer under the personal host name, which is also the one routed to it below.
  // The work host isn't routed in this test.
  personal.dns_names = {kSmtpHostPersonal};
  SmtpPeer smtp(ca_->ca(), personal);
  net::testing::override_host(kImapHost, "127.0.0.1", imap.port());
  net::testing::override_host(kSmtpHostPersonal, smtp.address(), 587);

  identity_->push("devicecode", 200, devicecode().dump());
  // The flag for personal accounts decides the SMTP host stored with the account; the IMAP host is
  // the same for both kinds.
  auto begun = outlook_auth::begin(state_, login(true));
  ASSERT_TRUE(begun) << begun.error();
  advance(std::chrono::seconds(5));
  identity_->push("token", 200, token_answer().dump());
  // The empty password is not used: the vault is unlocked.
  auto done = outlook_auth::poll(state_, begun->get()["loginId"].get<std::string>(), core::Secret(""));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->get()["account"]["smtpHost"], kSmtpHostPersonal);

  // Opening with the original password shows that the empty one from the poll didn't replace it.
  auto opened = vault::open(vault::vault_path(data_.path()), kAppPassword);
  ASSERT_TRUE(opened) << opened.error();
  // The new account is added beside Alice's and becomes the active one; hers must not be lost.
  EXPECT_EQ(opened->accounts.size(), 2u);
  EXPECT_EQ(opened->account->email, kUser);
}

// The token refresh, against a vault holding one Microsoft account that expires at kExpiry.
class OutlookRefreshPeer : public OutlookPeer {
 protected:
  // In Unix seconds. Tests set the time relative to it with at().
  static constexpr std::int64_t kExpiry = 1'900'000'000;

  void SetUp() override {
    // The base set-up comes first: it routes the sign-in host, without which no refresh would
    // reach the fake server.
    OutlookPeer::SetUp();
    vault::Data data;
    ASSERT_TRUE(data.set_account(stored_account()));
    ASSERT_TRUE(vault::save(vault::vault_path(data_.path()), data, kAppPassword));
    **state_.vault.lock() = vault::Unlocked{std::move(data), core::Secret(kAppPassword)};
  }

  // Built fresh on each call from fixed values, so tests can compare with it to show that nothing
  // changed. The tenant is "organizations" and not "common", which makes a wrong tenant visible in
  // the request path.
  static mail::AccountConfig stored_account() {
    outlook_auth::Tokens t{kClient, "organizations", core::Secret("at-0"), core::Secret("rt-0"), kExpiry};
    return outlook_auth::build_account({kClient, "organizations", kUser, "Max", false}, t);
  }
  // Sets the wall clock used for token expiry. That clock returns milliseconds, hence the factor
  // of 1000.
  static void at(std::int64_t unix_seconds) {
    core::set_clock_for_tests([unix_seconds] { return unix_seconds * 1000; });
  }
  // The vault holds the active account twice, here and in the map that held_entry() reads. A
  // refresh must update both, or switching accounts would bring back the old tokens.
  mail::AccountConfig held_account() { return *(**state_.vault.lock())->data.account; }
  mail::AccountConfig held_entry() {
    return (**state_.vault.lock())->data.accounts.at(core_state::mailbox_key(kUser));
  }
};

TEST_F(OutlookRefreshPeer, RenewsFromTwoMinutesBeforeExpiry) {
  // With 121 seconds left the token is still used as it is and nothing is sent. At 120, the next
  // step, it is renewed.
  at(kExpiry - 121);
  const std::size_t before = requests();
  auto untouched = outlook_auth::refresh(state_);
  ASSERT_TRUE(untouched) << untouched.error();
  EXPECT_EQ(untouched->oauth->access_token.view(), "at-0");
  EXPECT_EQ(requests(), before);

  at(kExpiry - 120);
  identity_->push("token", 200, token_answer({{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 3600}}).dump());
  auto renewed = outlook_auth::refresh(state_);
  ASSERT_TRUE(renewed) << renewed.error();
  ASSERT_EQ(requests(), before + 1);
  // The request goes to the account's own tenant and carries the old refresh token.
  const auto sent = identity_->requests().back();
  EXPECT_EQ(sent.path, "/organizations/oauth2/v2.0/token");
  EXPECT_EQ(sent.form, (std::map<std::string, std::string>{{"client_id", kClient},
                                                          {"grant_type", "refresh_token"},
                                                          {"refresh_token", "rt-0"},
                                                          {"scope", kScope}}));
  // The new expiry counts from the time of the refresh, not from the old expiry: kExpiry - 120 +
  // 3600 is 3480 seconds after kExpiry.
  const outlook_auth::Tokens expected{kClient, "organizations", core::Secret("at-1"), core::Secret("rt-1"),
                                      kExpiry - 120 + 3600};
  // Compared in four places: the returned account, the active account, its entry in the map and,
  // below, the file on disk.
  EXPECT_EQ(renewed->oauth, expected);
  EXPECT_EQ(held_account().oauth, expected);
  EXPECT_EQ(held_entry().oauth, expected);
  auto opened = vault::open(vault::vault_path(data_.path()), kAppPassword);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->account->oauth, expected);

  // An expired token is renewed as well; without a new refresh token the old one stays.
  at(kExpiry + 10'000);
  // The token from the first renewal ended at kExpiry + 3480, so by now it is long out of date.
  identity_->push("token", 200, token_answer({{"access_token", "at-2"}, {"refresh_token", nullptr}}).dump());
  auto again = outlook_auth::refresh(state_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->oauth->access_token.view(), "at-2");
  EXPECT_EQ(again->oauth->refresh_token.view(), "rt-1");
  EXPECT_EQ(held_entry().oauth->refresh_token.view(), "rt-1");
  // The second request must send the refresh token stored by the first, not the original "rt-0".
  EXPECT_EQ(identity_->requests().back().form.at("refresh_token"), "rt-1");
}

TEST_F(OutlookRefreshPeer, RefusedRefreshesStoreNothing) {
  at(kExpiry);
  struct Case {
    IdentityAnswer answer;
    std::string error;
  };
  // OAuth codes are compared with their exact case: "invalid_grant" asks the user to connect
  // again, while "Invalid_grant" gets the general sentence. The last case shows that a line break
  // inside a token makes it unusable.
  const std::vector<Case> cases = {
      {{400, error_answer("invalid_grant")}, kRevoked},
      {{400, error_answer("Invalid_grant")},
       "Microsoft konnte die Anmeldung nicht abschließen. Bitte App-Freigabe und Kontorichtlinien prüfen."},
      {{502, "Bad Gateway", "text/plain"}, kInvalidAnswer},
      {{200, token_answer({{"token_type", "mac"}}).dump()}, "Microsoft hat keinen gültigen Zugang geliefert."},
      {{200, token_answer({{"access_token", "a\nb"}}).dump()}, kBadTokens},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    identity_->push("token", c.answer);
    auto refused = outlook_auth::refresh(state_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    // Checked after every case, so a partial change would be blamed on the answer that caused it.
    EXPECT_EQ(held_entry(), stored_account());
    EXPECT_EQ(held_account(), stored_account());
  }
  auto opened = vault::open(vault::vault_path(data_.path()), kAppPassword);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened->account, stored_account());
}

TEST_F(OutlookRefreshPeer, AChangeDuringTheExchangeIsNotOverwritten) {
  at(kExpiry);
  IdentityAnswer held{200, token_answer({{"access_token", "at-late"}, {"refresh_token", "rt-late"}}).dump()};
  // The server keeps this answer back until release(), which holds the refresh in the middle of
  // its exchange.
  held.hold = true;
  identity_->push("token", held);
  const std::size_t before = requests();

  // Written by the thread and read only after the join, so it needs no lock of its own.
  std::optional<core::Result<mail::AccountConfig>> result;
  std::thread refresher([&] { result = outlook_auth::refresh(state_); });
  // Once the request has arrived, the refresh has already read "rt-0". Storing earlier could let
  // it start from the new token, and there would be no conflict to test.
  const bool asked = identity_->wait_for_requests(before + 1);
  // While Microsoft is asked, no lock is held: another refresh of the same account stores first.
  const outlook_auth::Tokens first{kClient, "organizations", core::Secret("at-first"), core::Secret("rt-first"),
                                   kExpiry + 3600};
  // Starts as a failure, so a store that never ran can't pass for a successful one.
  core::Status stored = core::fail("not tried");
  // Names the refresh token it expects to replace. "rt-0" is still stored, so this one succeeds;
  // the held refresh then finds "rt-first" and must give up.
  if (asked) stored = outlook_auth::store_refreshed_token(state_, kUser, "rt-0", first);
  // Release and join come before the assertions. A failing ASSERT returns at once, and destroying
  // a thread that hasn't been joined ends the process.
  identity_->release();
  refresher.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(stored) << stored.error();

  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "Das Mailkonto wurde zwischenzeitlich geändert. Bitte erneut laden.");
  // The tokens stored first survive in both copies and on disk; nothing of "at-late" or "rt-late"
  // may be kept.
  EXPECT_EQ(held_entry().oauth, first);
  EXPECT_EQ(held_account().oauth, first);
  auto opened = vault::open(vault::vault_path(data_.path()), kAppPassword);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->account->oauth, first);
}

// The three commands through the dispatcher: argument reading before anything is sent, and the
// routines' answers passed on unchanged.
TEST_F(OutlookPeer, CommandsReadTheirArgumentsFirst) {
  app::Dispatcher dispatcher(state_);
  const std::string config =
      json{{"clientId", kClient}, {"tenant", "common"}, {"email", kUser}, {"name", "Max"}}.dump();

  identity_->push("devicecode", 200, devicecode().dump());
  auto begun = qv_test::answer_of(dispatcher, "outlook_begin", R"({"config":)" + config + "}");
  ASSERT_TRUE(begun.ok) << begun.json;
  const std::string id = json::parse(begun.json)["loginId"];
  const std::size_t sent = requests();

  // Three ways to get the config wrong: no tenant, a member that isn't known, and a string in
  // place of the object. The error has to name the argument.
  for (const std::string& bad : {
           R"({"config":{"clientId":")" + std::string(kClient) + R"(","email":"max@contoso.example","name":"Max"}})",
           R"({"config":{"clientId":")" + std::string(kClient) +
               R"(","tenant":"common","email":"max@contoso.example","name":"Max","extra":true}})",
           std::string(R"({"config":"nope"})"),
       }) {
    SCOPED_TRACE(bad);
    auto refused = qv_test::answer_of(dispatcher, "outlook_begin", bad);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("config"), std::string::npos) << refused.json;
  }
  auto no_password = qv_test::answer_of(dispatcher, "outlook_poll", json{{"loginId", id}}.dump());
  EXPECT_FALSE(no_password.ok);
  EXPECT_NE(no_password.json.find("masterPassword"), std::string::npos) << no_password.json;
  // Nothing was sent for any of the refused commands, nor for the poll without a password.
  EXPECT_EQ(requests(), sent);

  // The earlier sign-in is untouched: still waiting under its id.
  auto waiting =
      qv_test::answer_of(dispatcher, "outlook_poll", json{{"loginId", id}, {"masterPassword", ""}}.dump());
  ASSERT_FALSE(waiting.ok);  // locked vault, empty password
  EXPECT_EQ(waiting.json, "Bitte ein App-Passwort mit mindestens 8 Zeichen festlegen.");
  waiting = qv_test::answer_of(dispatcher, "outlook_poll",
                               json{{"loginId", id}, {"masterPassword", kAppPassword}}.dump());
  // The same call with a usable password gets past that check. No time has passed, so it is
  // answered as pending without a request.
  ASSERT_TRUE(waiting.ok) << waiting.json;
  EXPECT_EQ(json::parse(waiting.json), (json{{"interval", 5}, {"status", "pending"}}));

  auto stale = qv_test::answer_of(dispatcher, "outlook_poll",
                                  json{{"loginId", "other"}, {"masterPassword", kAppPassword}}.dump());
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.json, kRestart);

  // Cancelling an id that isn't waiting also answers with success, but must leave the real sign-in
  // alone. Only its own id clears the slot.
  auto cancel_other = qv_test::answer_of(dispatcher, "outlook_cancel", R"({"loginId":"other"})");
  ASSERT_TRUE(cancel_other.ok);
  EXPECT_EQ(json::parse(cancel_other.json), (json{{"cancelled", true}}));
  EXPECT_NE(**state_.outlook_pending.lock(), nullptr);
  auto cancelled = qv_test::answer_of(dispatcher, "outlook_cancel", json{{"loginId", id}}.dump());
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(**state_.outlook_pending.lock(), nullptr);
  // Cancelling is local too: since the first begin, no command in this test has sent a request.
  EXPECT_EQ(requests(), sent);
}

}  // namespace
