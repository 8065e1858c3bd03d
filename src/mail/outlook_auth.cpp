/*
 * Signs a Microsoft account in by device code and stores it as a mail account in the vault. begin
 * asks for a code and puts one pending sign-in into the application state; poll is then called
 * with its login id until tokens arrive, after which it verifies the account live, stores it and
 * clears the slot; cancel clears it early. All three lock that slot, and poll and cancel act only
 * on a matching id. A poll that fails after the tokens arrived keeps them, so the next one before
 * the deadline resumes at the verification.
 */
#include "mail/outlook_auth.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "state/core_state.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "mail/verify.hpp"
#include "net/url.hpp"
#include "vault/envelope.hpp"

namespace outlook_auth {

namespace json = core::json;

namespace {

constexpr const char* kBadAddress = "Bitte die Outlook-E-Mail-Adresse angeben.";
constexpr const char* kNameTooLong = "Der Absendername ist zu lang.";
constexpr const char* kVaultBusy = "App-Speicher ist beschäftigt.";
constexpr const char* kUnlockExisting = "Bitte zuerst den vorhandenen App-Speicher entsperren.";
constexpr const char* kSignInBusy = "Microsoft-Anmeldung ist beschäftigt.";
constexpr const char* kNoCode = "Microsoft-Anmeldecode fehlt.";
constexpr const char* kNoVerificationUri = "Microsoft-Anmeldeadresse fehlt.";
constexpr const char* kBadVerificationUri = "Ungültige Microsoft-Anmeldeadresse.";
constexpr const char* kUnknownVerificationUri = "Unbekannte Microsoft-Anmeldeadresse.";
constexpr const char* kBadLifetime = "Ungültige Code-Gültigkeit.";
constexpr const char* kRestart = "Bitte die Microsoft-Anmeldung neu starten.";
constexpr const char* kCodeExpired = "Der Microsoft-Code ist abgelaufen. Bitte erneut anmelden.";
// poll tests against vault::kMinPasswordChars, so the 8 written here has to agree with it.
constexpr const char* kShortPassword = "Bitte ein App-Passwort mit mindestens 8 Zeichen festlegen.";

// The limits count bytes and are inclusive: a user code of 99 bytes passes, one of 100 does not.
constexpr std::size_t kMaxDeviceCode = 63999;
constexpr std::size_t kMaxUserCode = 99;
constexpr std::uint64_t kMaxCodeLifetime = 3600;

constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<SteadyTime()>& test_clock() {
  static std::function<SteadyTime()> clock;
  return clock;
}

// Null stands for missing, empty and too long alike, so begin answers all three with the same
// sentence.
const std::string* sized_text(const json::Node& answer, std::string_view key, std::size_t max) {
  const std::string* text = answer_text(answer, key);
  if (text == nullptr || text->empty() || text->size() > max) return nullptr;
  return text;
}

core::Status check_verification_uri(const json::Node& answer) {
  const std::string* text = answer_text(answer, "verification_uri");
  if (text == nullptr) return core::fail(kNoVerificationUri);
  auto url = net::url::parse(*text);
  if (!url) return core::fail(kBadVerificationUri);
  bool known = false;
  // The host has to equal a listed one in full; a longer name that merely contains one stays
  // unknown.
  for (std::string_view host : kVerificationHosts)
    if (url->host && *url->host == host) known = true;
  // The URI goes out in begin's answer, so plain http, an unlisted host or embedded credentials
  // are refused here.
  if (url->scheme != "https" || !known || url->has_credentials()) return core::fail(kUnknownVerificationUri);
  return core::ok();
}

// A missing or odd interval gets the shortest one; an answered one is kept within bounds.
std::uint32_t begin_interval(const json::Node& answer) {
  const json::Node* n = answer_member(answer, "interval");
  // Only an unsigned JSON number counts: the text "10" gives 5, as do the numbers 0 to 4, while 90
  // gives 60. The upper bound is applied before the cast, so the value cannot be truncated.
  if (n == nullptr || n->kind != json::Node::Kind::Unsigned) return kMinInterval;
  if (n->u < kMinInterval) return kMinInterval;
  if (n->u > kMaxBeginInterval) return kMaxBeginInterval;
  return static_cast<std::uint32_t>(n->u);
}

json::Value waiting(std::uint32_t interval) {
  return json::Value(nlohmann::json{{"interval", interval}, {"status", "pending"}});
}

}  // namespace

SteadyTime steady_now() {
  std::lock_guard<std::mutex> held(clock_mutex());
  // The replaced clock runs with the mutex held, so it must not call steady_now or
  // set_steady_clock itself.
  if (test_clock()) return test_clock()();
  return std::chrono::steady_clock::now();
}

namespace testing {
void set_steady_clock(std::function<SteadyTime()> clock) {
  std::lock_guard<std::mutex> held(clock_mutex());
  test_clock() = std::move(clock);
}
}  // namespace testing

core::Result<Login> read_login(const json::Node& node) {
  auto fields = json::Fields::of_closed(node, {"clientId", "tenant", "email", "name", "personal"});
  if (!fields) return core::fail(std::move(fields.error()));
  auto text = [&](std::string_view key) -> core::Result<std::string> {
    auto n = fields->require(key);
    if (!n) return core::fail(std::move(n.error()));
    return json::as_string(**n);
  };
  Login login;
  auto client_id = text("clientId");
  if (!client_id) return core::fail(std::move(client_id.error()));
  auto tenant = text("tenant");
  if (!tenant) return core::fail(std::move(tenant.error()));
  auto email = text("email");
  if (!email) return core::fail(std::move(email.error()));
  auto name = text("name");
  if (!name) return core::fail(std::move(name.error()));
  // personal may be absent and then stays false, but a present value that is not a boolean is an
  // error.
  if (const json::Node* personal = fields->find("personal")) {
    auto flag = json::as_bool(*personal);
    if (!flag) return core::fail(std::move(flag.error()));
    login.personal = *flag;
  }
  login.client_id = std::move(*client_id);
  login.tenant = std::move(*tenant);
  login.email = std::move(*email);
  login.name = std::move(*name);
  return login;
}

core::Status check_login(const json::Node& node) {
  if (auto login = read_login(node); !login) return core::fail(std::move(login.error()));
  return core::ok();
}

mail::AccountConfig build_account(const Login& login, const Tokens& tokens) {
  mail::AccountConfig account;
  account.name = login.name;
  account.email = login.email;
  account.username = login.email;
  account.imap_host = std::string(kImapHost);
  account.imap_port = kImapPort;
  // Only the SMTP host depends on the kind of account; the IMAP host and both ports are the same
  // for personal and work.
  account.smtp_host = std::string(login.personal ? kSmtpHostPersonal : kSmtpHostWork);
  account.smtp_port = kSmtpPort;
  account.oauth = tokens;
  return account;
}

std::optional<json::Value> pending_interval(Pending& pending, const FormAnswer& answer) {
  if (answer.status == 200) return std::nullopt;
  const auto code = error_code(answer.body);
  // Other errors are left to poll, which ends the sign-in on them.
  if (!code || (*code != "authorization_pending" && *code != "slow_down")) return std::nullopt;
  // Raised before next_poll is set, so the longer wait counts at once and stays for later polls: 5
  // becomes 10, and 118 becomes 120.
  if (*code == "slow_down") pending.interval = std::min(pending.interval + kSlowDownStep, kMaxInterval);
  pending.next_poll = steady_now() + std::chrono::seconds(pending.interval);
  return waiting(pending.interval);
}

core::Result<json::Value> begin(const core_state::AppState& state, const Login& login) {
  if (auto app = validate_app(login.client_id, login.tenant); !app) return core::fail(std::move(app.error()));
  if (!mail::is_valid_address(login.email)) return core::fail(kBadAddress);
  if (login.name.size() > kMaxSenderName) return core::fail(kNameTooLong);
  {
    auto vault = state.vault.lock();
    if (!vault) return core::fail(kVaultBusy);
    // Nothing open in memory but a vault on disk means it is still locked. The account could not
    // be stored then, so the sign-in stops before Microsoft is asked.
    if (!**vault && vault::vault_exists(state.data_dir)) return core::fail(kUnlockExisting);
  }

  // Held for the whole call, the exchange included: sign-ins are served one after another.
  auto slot = state.outlook_pending.lock();
  if (!slot) return core::fail(kSignInBusy);

  auto answer = post_form(login.tenant, "devicecode", {{"client_id", login.client_id}, {"scope", kScope}});
  if (!answer) return core::fail(std::move(answer.error()));
  if (answer->status != 200) return core::fail(error_text(answer->body));
  const json::Node& body = answer->body;

  const std::string* device_code = sized_text(body, "device_code", kMaxDeviceCode);
  const std::string* user_code = sized_text(body, "user_code", kMaxUserCode);
  if (device_code == nullptr || user_code == nullptr) return core::fail(kNoCode);
  if (auto uri = check_verification_uri(body); !uri) return core::fail(std::move(uri.error()));
  const json::Node* lifetime = answer_member(body, "expires_in");
  // Accepted are whole seconds from 1 to 3600; a missing, negative, fractional or text value
  // fails, where the interval would fall back to a default.
  if (lifetime == nullptr || lifetime->kind != json::Node::Kind::Unsigned || lifetime->u < 1 ||
      lifetime->u > kMaxCodeLifetime)
    return core::fail(kBadLifetime);
  const std::uint32_t interval = begin_interval(body);

  core::crypto::init();
  Pending pending;
  pending.login_id = core::crypto::random_uuid_v4();
  pending.login = login;
  pending.device_code = core::Secret(*device_code);
  pending.interval = interval;
  // One reading serves both deadlines: with expires_in 900 and interval 5, the first token request
  // may go out 5 seconds from now and the sign-in lapses after 900.
  const SteadyTime now = steady_now();
  pending.expires_at = now + std::chrono::seconds(lifetime->u);
  pending.next_poll = now + std::chrono::seconds(interval);

  // Built before pending is moved from below, because it copies the login id.
  nlohmann::json out = {{"expiresIn", lifetime->u},
                        {"interval", interval},
                        {"loginId", pending.login_id},
                        {"userCode", *user_code},
                        {"verificationUri", *answer_text(body, "verification_uri")}};
  **slot = std::make_shared<Pending>(std::move(pending));
  return json::Value(std::move(out));
}

core::Result<json::Value> poll(const core_state::AppState& state, std::string_view login_id,
                               const core::Secret& master_password) {
  auto slot = state.outlook_pending.lock();
  if (!slot) return core::fail(kSignInBusy);
  // A reference to the slot's own pointer: resetting it ends the sign-in for the whole
  // application.
  std::shared_ptr<Pending>& held = **slot;
  if (!held || held->login_id != login_id) return core::fail(kRestart);
  // Tested before the tokens are looked at, so tokens received but not yet stored are dropped too
  // once the code's lifetime is over.
  if (steady_now() > held->expires_at) {
    held.reset();
    return core::fail(kCodeExpired);
  }
  {
    auto vault = state.vault.lock();
    if (!vault) return core::fail(kVaultBusy);
    // The password matters only while no vault is open, because it would seal a new one. Its
    // length counts code points, not bytes, and is checked before the device code is exchanged for
    // tokens.
    if (!**vault && core::count_code_points(master_password.view()) < vault::kMinPasswordChars)
      return core::fail(kShortPassword);
  }

  if (!held->tokens) {
    const SteadyTime now = steady_now();
    if (now < held->next_poll) return waiting(held->interval);
    // Set before the request, so a failed request is followed by the same pause as an answered
    // one.
    held->next_poll = now + std::chrono::seconds(held->interval);
    auto answer = post_form(held->login.tenant, "token",
                            {{"client_id", held->login.client_id},
                             {"grant_type", kDeviceCodeGrant},
                             {"device_code", held->device_code.view()}});
    if (!answer) return core::fail(std::move(answer.error()));
    if (answer->status != 200) {
      // A code still waiting for the user keeps the sign-in; another error answer ends it, and
      // begin has to run again.
      if (auto wait = pending_interval(*held, *answer)) return std::move(*wait);
      std::string sentence = error_text(answer->body);
      held.reset();
      return core::fail(std::move(sentence));
    }
    auto tokens = parse_tokens(held->login.client_id, held->login.tenant, answer->body, std::nullopt);
    if (!tokens) return core::fail(std::move(tokens.error()));
    held->tokens = std::move(*tokens);
  }

  // From here on the tokens stay held: a failed check is repeated by the next poll without
  // asking Microsoft again.
  const mail::AccountConfig account = build_account(held->login, *held->tokens);
  if (auto valid = account.validate(); !valid) return core::fail(std::move(valid.error()));
  if (auto verified = mail::verify(account); !verified) return core::fail(std::move(verified.error()));

  const vault::FirstVault first{master_password.view(), kUnlockExisting};
  const vault::MutationText text{.poisoned = kVaultBusy};
  // Reached only after validate and the live mail::verify both passed, so an account that fails
  // either is not stored.
  auto stored = vault::mutate_or_create(
      state.vault, state.data_dir, first, [&](vault::Data& data) { return data.set_account(account); }, text);
  if (!stored) return core::fail(std::move(stored.error()));
  state.end_store_connections();

  // Cleared only now that the account is stored; account holds its own copies, so the answer below
  // does not need the pending data.
  held.reset();
  return json::Value(nlohmann::json{{"account", account.public_view().get()}, {"status", "completed"}});
}

core::Result<json::Value> cancel(const core_state::AppState& state, std::string_view login_id) {
  auto slot = state.outlook_pending.lock();
  if (!slot) return core::fail(kSignInBusy);
  std::shared_ptr<Pending>& held = **slot;
  // An id that does not match leaves the pending sign-in alone, so a late cancel cannot end a
  // newer one.
  if (held && held->login_id == login_id) held.reset();
  return json::Value(nlohmann::json{{"cancelled", true}});
}

}  // namespace outlook_auth
