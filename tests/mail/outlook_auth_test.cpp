// The Microsoft sign-in's offline rules: OAuth error texts, token answers, the login record,
// the waiting interval, the pending slot, and the compare-and-swap write of renewed tokens.
#include "mail/outlook_auth.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "state/core_state.hpp"
#include "core/mailbox_key.hpp"
#include "mail/token_refresh.hpp"
#include "support/temp_dir.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Node;
using outlook_auth::Tokens;

// Passes the app id check in parse_tokens and begin, so a case built with it has to fail on
// something else; the cases about the id itself use "not-a-uuid" or "nope" instead.
constexpr const char* kClient = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
constexpr const char* kGeneral =
    "Microsoft konnte die Anmeldung nicht abschließen. Bitte App-Freigabe und Kontorichtlinien prüfen.";
constexpr const char* kExpired =
    "Die Microsoft-Anmeldung ist abgelaufen oder wurde widerrufen. Bitte erneut verbinden.";
constexpr const char* kBadTokens = "Ungültige Microsoft-Anmeldung. Bitte erneut verbinden.";
constexpr const char* kNoBearer = "Microsoft hat keinen gültigen Zugang geliefert.";
constexpr const char* kScopes = "Bitte sowohl IMAP- als auch SMTP-Zugriff bei Microsoft freigeben.";
constexpr const char* kLifetime = "Ungültige Microsoft-Gültigkeitsdauer.";
// The answer when no entry is left for the address. kAccountChanged is used when an entry is
// found, but its tokens or its spelling no longer match what the refresh started from.
constexpr const char* kAccountGone = "Das Mailkonto hat sich geändert.";
constexpr const char* kAccountChanged = "Das Mailkonto wurde zwischenzeitlich geändert. Bitte erneut laden.";
constexpr const char* kImapHost = "outlook.office365.com";
constexpr const char* kSmtpHostWork = "smtp.office365.com";
constexpr const char* kSmtpHostPersonal = "smtp-mail.outlook.com";

// A parse failure is recorded without ending the test, and the caller goes on with an empty Node.
// The cases with a repeated key need a parser that accepts such text and leaves the repetition
// visible to the readers.
Node node(const std::string& text) {
  auto parsed = core::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Node{};
}

// Freezes the sign-in's steady clock for one scope. The time is captured by value, so the
// installed function does not depend on this object. The destructor passes an empty function, so
// the object must live as long as the code that should see the frozen time.
class SteadyClock {
 public:
  explicit SteadyClock(outlook_auth::SteadyTime at) {
    outlook_auth::testing::set_steady_clock([at] { return at; });
  }
  ~SteadyClock() { outlook_auth::testing::set_steady_clock({}); }
};

// The same pattern for the wall clock, which is given in milliseconds while token expiry is
// counted in seconds. Two of these must not overlap: either destructor clears the override and
// does not put an earlier one back.
class FixedClock {
 public:
  explicit FixedClock(std::int64_t ms) {
    core::set_clock_for_tests([ms] { return ms; });
  }
  ~FixedClock() { core::set_clock_for_tests({}); }
};

// The sentence is picked from the string in the top-level member "error" alone. A number, a nested
// object, an array, a bare string or a code held in error_description ends in the general
// sentence.
TEST(OutlookErrorText, MapsEachOAuthCode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":"access_denied"})", "Die Microsoft-Anmeldung wurde abgelehnt."},
      {R"({"error":"authorization_declined"})", "Die Microsoft-Anmeldung wurde abgelehnt."},
      {R"({"error":"expired_token"})", kExpired},
      {R"({"error":"invalid_grant"})", kExpired},
      {R"({"error":"bad_verification_code"})", kExpired},
      {R"({"error":"invalid_scope"})", "Der Microsoft-App fehlen die Freigaben für IMAP und SMTP."},
      {R"({"error":"invalid_client"})",
       "Die Microsoft-App-ID ist nicht für diese Anmeldung freigegeben. Bitte App-Registrierung und "
       "öffentliche Clientflows prüfen."},
      {R"({"error":"unauthorized_client"})",
       "Die Microsoft-App-ID ist nicht für diese Anmeldung freigegeben. Bitte App-Registrierung und "
       "öffentliche Clientflows prüfen."},
      // Exact and case-sensitive; anything else is the general sentence.
      {R"({"error":"Invalid_grant"})", kGeneral},
      {R"({"error":"server_error"})", kGeneral},
      {R"({"error":7})", kGeneral},
      {R"({"error_description":"invalid_grant"})", kGeneral},
      {R"(["invalid_grant"])", kGeneral},
      {R"("invalid_grant")", kGeneral},
      {R"({"error":{"error":"invalid_grant"}})", kGeneral},
      // Two codes in one answer: neither is believed.
      {R"({"error":"invalid_grant","error":"access_denied"})", kGeneral},
  };
  for (const auto& [answer, sentence] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(outlook_auth::error_text(node(answer)), sentence);
  }
}

// The argument is pasted in front of the closing brace, so text that is not empty has to begin
// with a comma. The compiler joins the raw strings, and the space at the end of the first one
// separates the two scope entries.
std::string token_answer(const std::string& members) {
  return R"({"token_type":"Bearer","scope":"https://outlook.office.com/IMAP.AccessAsUser.All )"
         R"(https://outlook.office.com/SMTP.Send","expires_in":3600,"access_token":"at-1","refresh_token":"rt-1")" +
         members + "}";
}

// A whole answer, by replacing or dropping one member of a good one.
std::string answer_with(const std::string& key, const std::optional<std::string>& value) {
  nlohmann::json base = nlohmann::json::parse(token_answer(""));
  // The value is parsed as JSON and not stored as a string, so a row can supply a number, null or
  // a quoted text. 3600.0 stays a floating-point number and is dumped as "3600.0", which the
  // lifetime check refuses. The text "null" keeps the member, while nullopt removes it.
  if (value) base[key] = nlohmann::json::parse(*value);
  else base.erase(key);
  return base.dump();
}

TEST(OutlookTokenAnswer, ReadsAndChecksEachMember) {
  FixedClock clock(1'700'000'000'000);
  struct Case {
    std::string key;
    std::optional<std::string> value;  // JSON text; absent drops the member
    std::string error;                 // empty: accepted
  };
  // A missing scope, or one that is not a string, is let through, but a string has to name both
  // permissions. It is split at whitespace and compared with exact case, with or without the URL
  // prefix. The lifetime must be an integer from 1 to 86400, so 86401, 0 and even 3600.0 are
  // refused.
  const std::vector<Case> cases = {
      {"token_type", R"("bearer")", ""},
      {"token_type", R"("BEARER")", ""},
      {"token_type", R"("mac")", kNoBearer},
      {"token_type", R"("bearer ")", kNoBearer},
      {"token_type", std::nullopt, kNoBearer},
      {"token_type", "1", kNoBearer},
      {"scope", std::nullopt, ""},
      {"scope", "42", ""},
      {"scope", R"("IMAP.AccessAsUser.All SMTP.Send offline_access")", ""},
      {"scope", R"("  https://outlook.office.com/SMTP.Send\tIMAP.AccessAsUser.All\n")", ""},
      {"scope", R"("https://outlook.office.com/SMTP.Send")", kScopes},
      {"scope", R"("imap.accessasuser.all SMTP.Send")", kScopes},
      {"scope", R"("IMAP.AccessAsUser.All/x SMTP.Send")", kScopes},
      {"expires_in", "1", ""},
      {"expires_in", "86400", ""},
      {"expires_in", "86401", kLifetime},
      {"expires_in", "0", kLifetime},
      {"expires_in", "-5", kLifetime},
      {"expires_in", "3.5", kLifetime},
      {"expires_in", "3600.0", kLifetime},
      {"expires_in", R"("3600")", kLifetime},
      {"expires_in", std::nullopt, kLifetime},
      {"access_token", std::nullopt, kBadTokens},
      {"access_token", R"("")", kBadTokens},
      {"access_token", R"("a\tb")", kBadTokens},
      {"access_token", R"("Zugang-äöü")", ""},
      {"refresh_token", std::nullopt, kBadTokens},
      {"refresh_token", "null", kBadTokens},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value.value_or("(missing)"));
    // No previous refresh token is passed, so an answer without refresh_token has nothing to fall
    // back on and must be an error.
    auto tokens = outlook_auth::parse_tokens(kClient, "common", node(answer_with(c.key, c.value)), std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(tokens) << tokens.error();
    } else {
      ASSERT_FALSE(tokens);
      EXPECT_EQ(tokens.error(), c.error);
    }
  }
}

TEST(OutlookTokenAnswer, BuildsTheRecordFromLoginAndAnswer) {
  // The clock stands 999 ms past a full second to show that milliseconds are cut off:
  // 1'700'000'000'999 / 1000 gives 1'700'000'000, and adding 3600 gives 1'700'003'600. Rounding
  // would end one second later.
  FixedClock clock(1'700'000'000'999);
  auto tokens = outlook_auth::parse_tokens(kClient, "organizations", node(token_answer("")), std::string("old"));
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->client_id, kClient);
  EXPECT_EQ(tokens->tenant, "organizations");
  EXPECT_EQ(tokens->access_token.view(), "at-1");
  EXPECT_EQ(tokens->refresh_token.view(), "rt-1");  // a new refresh token wins over the old one
  EXPECT_EQ(tokens->expires_at, 1'700'000'000 + 3600);

  // Without refresh_token the previous one is kept; without a previous one the check fails.
  auto kept = outlook_auth::parse_tokens(kClient, "common", node(answer_with("refresh_token", std::nullopt)),
                                         std::string("old-refresh"));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->refresh_token.view(), "old-refresh");
  EXPECT_EQ(kept->access_token.view(), "at-1");
}

TEST(OutlookTokenAnswer, TheAppIdCheckComesLast) {
  // The login's app id is checked with the built record, after the answer's own members.
  auto bad_app = outlook_auth::parse_tokens("not-a-uuid", "common", node(token_answer("")), std::nullopt);
  ASSERT_FALSE(bad_app);
  EXPECT_EQ(bad_app.error(), "Bitte eine gültige Microsoft-App-ID und Mandanten-ID verwenden.");
  // The app id and token_type are both wrong here, and the error names token_type, which proves
  // the order. The call above has a good answer and therefore gets as far as the app id.
  auto bad_type = outlook_auth::parse_tokens("not-a-uuid", "common", node(answer_with("token_type", "1")), std::nullopt);
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error(), kNoBearer);
}

// Reading checks the shape only: a client id "c" and an address "e" pass here, and it is left to
// begin to refuse such values.
TEST(OutlookLogin, IsReadStrictly) {
  auto good = outlook_auth::read_login(
      node(R"({"clientId":"c","tenant":"common","email":"max@contoso.example","name":" Max ","personal":true})"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->client_id, "c");
  EXPECT_EQ(good->name, " Max ");  // used as sent
  EXPECT_TRUE(good->personal);
  // The member personal may be left out and then reads as false, but a null or a string in its
  // place is refused below.
  auto plain = outlook_auth::read_login(node(R"({"clientId":"c","tenant":"t","email":"e","name":"n"})"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->personal);

  // Each row breaks one rule: a required member is missing, an unknown one is present, clientId is
  // given twice, a type is wrong, or the login is an array instead of an object.
  for (const char* bad : {
           R"({"tenant":"t","email":"e","name":"n"})",
           R"({"clientId":"c","email":"e","name":"n"})",
           R"({"clientId":"c","tenant":"t","email":"e"})",
           R"({"clientId":"c","tenant":"t","email":"e","name":"n","extra":1})",
           R"({"clientId":"c","clientId":"d","tenant":"t","email":"e","name":"n"})",
           R"({"clientId":1,"tenant":"t","email":"e","name":"n"})",
           R"({"clientId":"c","tenant":"t","email":"e","name":null})",
           R"({"clientId":"c","tenant":"t","email":"e","name":"n","personal":"yes"})",
           R"({"clientId":"c","tenant":"t","email":"e","name":"n","personal":null})",
           R"(["c","t","e","n"])",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(outlook_auth::read_login(node(bad)));
    // check_login has to refuse the same nodes as read_login; otherwise a caller that only checks
    // would accept a login that cannot be read.
    EXPECT_FALSE(outlook_auth::check_login(node(bad)));
  }
}

TEST(OutlookLogin, BuildsTheMicrosoftAccount) {
  outlook_auth::Login login{kClient, "common", "max@contoso.example", "Max", false};
  Tokens tokens{kClient, "common", core::Secret("at"), core::Secret("rt"), 4102444800};
  // The flag decides the SMTP host alone. User name, ports and IMAP host have to come out the same
  // in both rounds.
  for (bool personal : {false, true}) {
    login.personal = personal;
    const mail::AccountConfig a = outlook_auth::build_account(login, tokens);
    EXPECT_EQ(a.username, login.email);
    EXPECT_TRUE(a.password.empty());
    EXPECT_EQ(a.imap_host, kImapHost);
    EXPECT_EQ(a.imap_port, 993);
    EXPECT_EQ(a.smtp_host, personal ? kSmtpHostPersonal : kSmtpHostWork);
    EXPECT_EQ(a.smtp_port, 587);
    EXPECT_TRUE(a.smtp_username.empty());
    EXPECT_TRUE(a.smtp_password.empty());
    ASSERT_TRUE(a.oauth);
    EXPECT_EQ(*a.oauth, tokens);
    // An empty password must pass validation when tokens are present. The text after << is
    // evaluated only if the check fails, so error() is not called on a good result.
    EXPECT_TRUE(a.validate()) << a.validate().error();
  }
}

// slow_down adds 5 seconds and stops at 120: 10 becomes 15, and 118 would become 123 and is cut to
// 120. authorization_pending keeps the interval. Codes such as access_denied or the wrongly cased
// "Slow_down" are not waiting answers.
TEST(OutlookPendingInterval, GrowsOnSlowDownAndKeepsOnPending) {
  struct Case {
    std::uint32_t before;
    std::string error;
    std::optional<std::uint32_t> after;  // absent: not a waiting answer
  };
  const std::vector<Case> cases = {
      {5, "authorization_pending", 5}, {5, "slow_down", 10},       {10, "slow_down", 15},
      {118, "slow_down", 120},         {120, "slow_down", 120},    {60, "authorization_pending", 60},
      {5, "access_denied", std::nullopt}, {5, "Slow_down", std::nullopt},
  };
  // The sign-in's steady clock stands still, so the next poll time is known to the tick.
  const outlook_auth::SteadyTime now = std::chrono::steady_clock::now() + std::chrono::hours(5);
  // Differs from now, so a next_poll that was left alone can be told from one that was set again.
  const outlook_auth::SteadyTime earlier = now - std::chrono::minutes(1);
  // The frozen time lies five hours ahead of the real steady clock. Code that read the real clock
  // would put next_poll hours away from the expected value.
  SteadyClock clock(now);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " from " + std::to_string(c.before));
    outlook_auth::Pending pending;
    pending.interval = c.before;
    pending.next_poll = earlier;
    outlook_auth::FormAnswer answer{400, node(R"({"error":")" + c.error + R"("})")};
    // The call does two things: it updates interval and next_poll inside pending, and it returns
    // the waiting answer. Without a waiting answer it must leave pending as it was.
    auto waiting = outlook_auth::pending_interval(pending, answer);
    if (!c.after) {
      EXPECT_FALSE(waiting);
      EXPECT_EQ(pending.interval, c.before);
      EXPECT_EQ(pending.next_poll, earlier);
      continue;
    }
    ASSERT_TRUE(waiting);
    // The answer carries the interval after the change, so the caller waits as long as next_poll
    // demands.
    EXPECT_EQ(waiting->get(), (nlohmann::json{{"interval", *c.after}, {"status", "pending"}}));
    EXPECT_EQ(pending.interval, *c.after);
    EXPECT_EQ(pending.next_poll, now + std::chrono::seconds(*c.after));
  }
  // A 200 answer is never a waiting one, whatever it says.
  outlook_auth::Pending pending;
  // A new Pending starts with 5 seconds. If the status were ignored, slow_down would raise that to
  // 10, so the unchanged 5 shows that the status counts.
  EXPECT_FALSE(outlook_auth::pending_interval(pending, {200, node(R"({"error":"slow_down"})")}));
  EXPECT_EQ(pending.interval, 5u);
}

// Works on an empty temporary directory, so no vault file exists unless a test writes one. The
// pending login is put into the slot by hand, without a request to Microsoft.
class OutlookSlot : public ::testing::Test {
 protected:
  qv_test::TempDir dir_;
  // Has to be declared after dir_: members are built in order of declaration, and the path comes
  // from dir_. On destruction the state goes first and the directory after it.
  core_state::AppState state_{dir_.path()};

  void put_pending(const std::string& id) {
    outlook_auth::Pending p;
    p.login_id = id;
    p.login = {kClient, "common", "max@contoso.example", "Max", false};
    p.device_code = core::Secret("device");
    // Both times lie an hour ahead. The login has not expired and the next poll is not due, so a
    // poll that passes its checks gives the waiting answer and sends nothing.
    p.expires_at = outlook_auth::steady_now() + std::chrono::hours(1);
    p.next_poll = outlook_auth::steady_now() + std::chrono::hours(1);
    **state_.outlook_pending.lock() = std::make_shared<outlook_auth::Pending>(std::move(p));
  }
  // The first star unwraps the lock result without testing it, the second goes through the guard,
  // so this must not be called once the slot is poisoned. The guard is a temporary and is released
  // at the end of the statement.
  bool has_pending() { return **state_.outlook_pending.lock() != nullptr; }
};

TEST_F(OutlookSlot, PollAndCancelMatchTheIdByteForByte) {
  put_pending("id-1");
  // The id differs in letter case only. The poll treats it as if no login were pending, with the
  // same sentence as for the empty slot further down.
  auto wrong = outlook_auth::poll(state_, "ID-1", core::Secret("Tresor-Passwort"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Bitte die Microsoft-Anmeldung neu starten.");

  // Cancelling a foreign id gives the same answer as a real cancel, but the login in the slot has
  // to survive it.
  auto other = outlook_auth::cancel(state_, "id-2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->get(), (nlohmann::json{{"cancelled", true}}));
  EXPECT_TRUE(has_pending());

  ASSERT_TRUE(outlook_auth::cancel(state_, "id-1"));
  EXPECT_FALSE(has_pending());
  auto gone = outlook_auth::poll(state_, "id-1", core::Secret("Tresor-Passwort"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Bitte die Microsoft-Anmeldung neu starten.");
  EXPECT_TRUE(outlook_auth::cancel(state_, "id-1"));  // nothing pending: still cancelled
}

// The directory holds no vault, so the password would be that of a new one and its length matters.
// Characters are counted, not bytes: "Schlüss" takes 8 bytes in UTF-8, because ü needs two, and is
// still refused.
TEST_F(OutlookSlot, ANewVaultNeedsEightCharacters) {
  put_pending("id-1");
  // Seven characters (ten bytes) are too few; the poll then sends nothing (it would otherwise
  // fail to reach the identity platform and answer that instead).
  auto short_one = outlook_auth::poll(state_, "id-1", core::Secret("Schlüss"));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), "Bitte ein App-Passwort mit mindestens 8 Zeichen festlegen.");
  // A refused password keeps the login, so the same id can be polled again with a longer one, as
  // happens next.
  EXPECT_TRUE(has_pending());
  // The next poll is not due yet, so eight characters get the waiting answer.
  auto enough = outlook_auth::poll(state_, "id-1", core::Secret("Schlüsse"));
  ASSERT_TRUE(enough) << enough.error();
  EXPECT_EQ(enough->get()["status"], "pending");
}

TEST_F(OutlookSlot, PoisonedLocksHaveTheirSentences) {
  put_pending("id-1");
  {
    core_state::AppState poisoned = state_;
    // The copy gets its own vault slot before the poisoning, so state_ keeps a usable vault for
    // the second half of the test.
    poisoned.vault = vault::VaultSlot();
    // Throwing while the guard is alive lets stack unwinding destroy it, and that is what poisons
    // the slot. Releasing the guard normally would not.
    try {
      auto g = poisoned.vault.lock();
      throw 1;
    } catch (int) {
    }
    auto r = outlook_auth::poll(poisoned, "id-1", core::Secret("Tresor-Passwort"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "App-Speicher ist beschäftigt.");
    outlook_auth::Login login{kClient, "common", "max@contoso.example", "Max", false};
    auto b = outlook_auth::begin(poisoned, login);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "App-Speicher ist beschäftigt.");
  }
  // Now the pending slot itself is poisoned. The vault of state_ is intact, so the other sentence
  // can come only from this slot.
  try {
    auto g = state_.outlook_pending.lock();
    throw 1;
  } catch (int) {
  }
  // The three calls have all run, in this order, before the loop body starts. Each has to meet the
  // poisoned slot, so a refused call must not repair it for the next one.
  for (auto answer : {outlook_auth::poll(state_, "id-1", core::Secret("Tresor-Passwort")),
                      outlook_auth::cancel(state_, "id-1"),
                      outlook_auth::begin(state_, {kClient, "common", "max@contoso.example", "Max", false})}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Microsoft-Anmeldung ist beschäftigt.");
  }
}

TEST_F(OutlookSlot, BeginRefusesBadInputBeforeAnyRequest) {
  // No identity platform is reachable here: each answer below comes before the exchange.
  const std::string long_name(201, 'n');
  struct Case {
    outlook_auth::Login login;
    std::string error;
  };
  // Nothing is trimmed or lowercased on the way in: "Common" is not taken for "common", and a
  // leading space makes the address invalid. The four values leave personal at its default.
  const std::vector<Case> cases = {
      {{"nope", "common", "max@contoso.example", "Max"}, "Bitte eine gültige Microsoft-App-ID und Mandanten-ID verwenden."},
      {{kClient, "Common", "max@contoso.example", "Max"}, "Bitte eine gültige Microsoft-App-ID und Mandanten-ID verwenden."},
      {{kClient, "common", "max", "Max"}, "Bitte die Outlook-E-Mail-Adresse angeben."},
      {{kClient, "common", " max@contoso.example", "Max"}, "Bitte die Outlook-E-Mail-Adresse angeben."},
      {{kClient, "common", "max@contoso.example", long_name}, "Der Absendername ist zu lang."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = outlook_auth::begin(state_, c.login);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A device with a vault file must unlock it first.
  qv_test::write_file(dir_ / "credentials.bak", "{}");
  auto locked = outlook_auth::begin(state_, {kClient, "common", "max@contoso.example", std::string(200, 'n')});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Bitte zuerst den vorhandenen App-Speicher entsperren.");
}

// The vault write of renewed tokens, against a vault held in memory and saved to disk.
class OutlookStore : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "max@contoso.example";

  // Fills both places that can hold an account: set_account makes the Microsoft account active and
  // enters it in the map. Alice is put into the map only, so she can be found by key without being
  // active.
  void SetUp() override {
    vault::Data data;
    mail::AccountConfig a = outlook_auth::build_account({kClient, "common", kEmail, "Max", false}, tokens("at-0", "rt-0"));
    ASSERT_TRUE(data.set_account(a));
    mail::AccountConfig other;
    other.name = "Alice";
    other.email = "alice@example.test";
    other.username = other.email;
    other.password = core::Secret("pw");
    other.imap_host = "imap.example.test";
    other.imap_port = 993;
    other.smtp_host = "smtp.example.test";
    other.smtp_port = 465;
    data.accounts[core_state::mailbox_key(other.email)] = other;
    **state_.vault.lock() = vault::Unlocked{std::move(data), core::Secret("Tresor-Passwort")};
  }

  // Client, tenant and expiry are fixed, so two records differ only in the access and refresh
  // tokens a test names.
  static Tokens tokens(const char* access, const char* refresh) {
    return Tokens{kClient, "common", core::Secret(access), core::Secret(refresh), 4102444800};
  }
  // Returns a copy, so the lock is free again before the caller compares or stores. The vault must
  // be unlocked and not poisoned, because neither is tested here.
  vault::Data held() { return (**state_.vault.lock())->data; }

  qv_test::TempDir dir_;
  core_state::AppState state_{dir_.path()};
};

TEST_F(OutlookStore, WritesMapAndActiveEntry) {
  // "rt-0" is the refresh token the renewal started from. It still equals the stored one, so the
  // swap goes ahead.
  ASSERT_TRUE(outlook_auth::store_refreshed_token(state_, kEmail, "rt-0", tokens("at-1", "rt-1")));
  const vault::Data data = held();
  EXPECT_EQ(data.accounts.at(core_state::mailbox_key(kEmail)).oauth, tokens("at-1", "rt-1"));
  ASSERT_TRUE(data.account);
  EXPECT_EQ(data.account->oauth, tokens("at-1", "rt-1"));
  // What is held is what was saved.
  auto reopened = vault::open(vault::vault_path(dir_.path()), "Tresor-Passwort");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(*reopened, data);
}

TEST_F(OutlookStore, AnActiveAccountOnlyOutsideTheMapIsNormalisedFirst) {
  {
    // The block releases the guard before the store call, which needs the same lock.
    auto guard = state_.vault.lock();
    (**guard)->data.accounts.erase(core_state::mailbox_key(kEmail));
  }
  // Only the active account is left to match "rt-0", yet the map entry has to exist again
  // afterwards with the new tokens.
  ASSERT_TRUE(outlook_auth::store_refreshed_token(state_, kEmail, "rt-0", tokens("at-1", "rt-1")));
  EXPECT_EQ(held().accounts.at(core_state::mailbox_key(kEmail)).oauth, tokens("at-1", "rt-1"));
  EXPECT_EQ(held().account->oauth, tokens("at-1", "rt-1"));
}

TEST_F(OutlookStore, RefusesWhenTheAccountChangedMeanwhile) {
  const std::string key = core_state::mailbox_key(kEmail);
  struct Case {
    std::string name;
    std::function<void(vault::Data&)> change;
    std::string email;  // the address the refresh worked on
    std::string error;
  };
  // In the first row "rt-x" is already stored, so the late write must not replace it. The row with
  // other letter case gives "changed" and not "gone": the lookup by key still finds the entry, and
  // the exact comparison of the address refuses it.
  const std::vector<Case> cases = {
      {"another refresh stored first", [&](vault::Data& d) { d.accounts.at(key).oauth = tokens("at-x", "rt-x"); },
       kEmail, kAccountChanged},
      {"became a password account", [&](vault::Data& d) { d.accounts.at(key).oauth.reset(); }, kEmail,
       kAccountChanged},
      {"address differs in case only", [](vault::Data&) {}, "Max@contoso.example", kAccountChanged},
      {"removed", [&](vault::Data& d) {
         // Both places have to be cleared. With only the map entry gone, the active account would
         // be entered again and the write would succeed, as in the test above.
         d.accounts.erase(key);
         d.account.reset();
       },
       kEmail, kAccountGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand because each row alters the vault; the next row needs the original accounts
    // back.
    SetUp();
    {
      auto guard = state_.vault.lock();
      c.change((**guard)->data);
    }
    // Taken after the change, so the comparison at the end shows that a refused write alters
    // neither the map nor the active account.
    const vault::Data before = held();
    auto stored = outlook_auth::store_refreshed_token(state_, c.email, "rt-0", tokens("at-1", "rt-1"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.error);
    EXPECT_EQ(held(), before);
  }
}

// A locked vault and a poisoned one get different sentences, and the one for poisoning is not the
// one that poll and begin give.
TEST_F(OutlookStore, LockedOrPoisonedVault) {
  **state_.vault.lock() = std::nullopt;
  auto locked = outlook_auth::store_refreshed_token(state_, kEmail, "rt-0", tokens("at-1", "rt-1"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Bitte anmelden oder den App-Speicher entsperren.");
  try {
    auto g = state_.vault.lock();
    throw 1;
  } catch (int) {
  }
  auto poisoned = outlook_auth::store_refreshed_token(state_, kEmail, "rt-0", tokens("at-1", "rt-1"));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "App-Speicher ist gesperrt.");
}

TEST_F(OutlookStore, RefreshLeavesValidTokensAndPasswordAccountsAlone) {
  // expiresAt 4102444800 is far away, and the password account has no tokens: neither asks
  // Microsoft (which is unreachable here).
  auto microsoft = outlook_auth::refresh(state_);
  ASSERT_TRUE(microsoft) << microsoft.error();
  EXPECT_EQ(microsoft->oauth, tokens("at-0", "rt-0"));

  core_state::AppState alice = state_;
  // The scope selects a mailbox by its key. state_ has none set here, so the call above worked on
  // the active account.
  alice.scope = core_state::mailbox_key("alice@example.test");
  auto password = outlook_auth::refresh(alice);
  ASSERT_TRUE(password) << password.error();
  EXPECT_FALSE(password->oauth);
  EXPECT_EQ(password->email, "alice@example.test");

  // 121 seconds before expiry is still early enough.
  FixedClock clock((4102444800 - 121) * 1000);
  auto early = outlook_auth::refresh(state_);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(early->oauth, tokens("at-0", "rt-0"));
}

// The expiry is far ahead, so no renewal is due, and still the empty refresh token has to be
// reported.
TEST_F(OutlookStore, RefreshChecksTheStoredTokensFirst) {
  {
    // Only the map entry is spoiled. The active account keeps "rt-0", so the error below shows
    // that a scoped refresh reads the map.
    auto guard = state_.vault.lock();
    (**guard)->data.accounts.at(core_state::mailbox_key(kEmail)).oauth->refresh_token = core::Secret("");
  }
  core_state::AppState max = state_;
  max.scope = core_state::mailbox_key(kEmail);
  auto r = outlook_auth::refresh(max);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBadTokens);

  core_state::AppState nobody = state_;
  // A key without an entry is an error; refresh must not fall back to the active account.
  nobody.scope = core_state::mailbox_key("nobody@example.test");
  auto missing = outlook_auth::refresh(nobody);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Bitte verbinde oder entsperre dein Mailkonto.");
}

}  // namespace
