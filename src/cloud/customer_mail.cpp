/*
 * Drives one pass of the customer-mail job: it registers the mailbox list with the service, then
 * takes each account state through hand-over, new-mail processing and one indexing step.
 * Registration and hand-over share the Runtime behind the customer_mail slot, while indexing has
 * its own semantic slot; these are taken with try_lock, so a step that finds its slot held is
 * skipped instead of waiting. Vault data is copied out under a short lock before network work
 * starts, and queue changes go back through vault::mutate. Outcomes are kept as sentences in the
 * runtimes, not returned to the caller.
 */
#include "cloud/customer_mail.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "assistant/semantic_service.hpp"
#include "assistant/semantic_step.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash.hpp"
#include "mail/incoming.hpp"
#include "state/core_state.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace customer_mail {

namespace {

std::mutex clock_mutex;
std::function<Instant()> clock_override;

// The first `count` scalar values; malformed bytes count as one each and stay as they are.
std::string first_chars(std::string_view text, std::size_t count) {
  // A byte offset, while the limit counts scalar values: with count 1, "éa" in UTF-8 yields the
  // two bytes of "é".
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    std::size_t next = pos;
    // Stepping one byte past malformed input keeps the loop advancing.
    if (!core::next_code_point(text, next)) next = pos + 1;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The settings and mailbox list a registration works with, or nothing when it is not to run.
struct RegistrationInput {
  // Both members are values built under the vault lock, so the network calls can run after it is
  // released.
  norvash::Config settings;
  core::json::Value mailboxes;
};

std::optional<RegistrationInput> registration_input(const core_state::AppState& state) {
  auto guard = state.vault.lock();
  if (!guard || !**guard) return std::nullopt;
  const vault::Data& data = (**guard)->data;
  if (!data.norvash || data.ai_disabled || data.managed_ai) return std::nullopt;
  return RegistrationInput{*data.norvash, mailbox_list(data)};
}

bool is_text(const nlohmann::json& object, const char* key, std::string_view value) {
  // The type tests are strict: a numeric 1 does not match the text "1".
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

// The installation's client id: read from its file, or made and written on first use.
core::Result<std::string> client_id(const core_state::AppState& state) {
  const std::filesystem::path path = state.data_dir / kIdFile;
  std::error_code error;
  // symlink_status looks at the entry itself, so a dangling link counts as existing and goes on to
  // the read below.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::exists(status)) {
    const auto made = core::crypto::uuid_v4();
    if (!made) return core::fail(mail_kind::kNoRandom);
    // The id is handed out only once it is on disk; otherwise a failed write could make every
    // attempt register under a different id.
    if (auto written = vault::write_durable(path, *made); !written) return core::fail(written.error());
    return *made;
  }
  auto text = vault::read_with_backup(path);
  if (!text) return core::fail(kIdUnreadable);
  auto id = parse_client_id(*text);
  // A file with invalid content is reported and left in place; it is not replaced by a new id.
  if (!id) return core::fail(kIdInvalid);
  return *id;
}

// The capabilities check and the registration itself; answers the number confirmed.
core::Result<std::uint64_t> register_once(const core_state::AppState& state, const RegistrationInput& input) {
  auto capabilities = norvash::call(input.settings, "GET", kCapabilitiesPath);
  if (!capabilities) return core::fail(capabilities.error());
  const nlohmann::json& offered = capabilities->value.get();
  // This test comes before the id file is touched and before any mailbox address is sent.
  if (!is_text(offered, "apiVersion", "1") || !is_text(offered, "kind", "personal")) return core::fail(kNotPersonal);

  auto id = client_id(state);
  if (!id) return core::fail(id.error());
  const std::size_t count = input.mailboxes.get().size();
  nlohmann::json body = {{"clientId", "qv_" + *id}, {"mailboxes", input.mailboxes.get()}};
  auto answer = norvash::call(input.settings, "PUT", kMailboxesPath, core::json::Value(std::move(body)));
  if (!answer) return core::fail(answer.error());
  const nlohmann::json& confirmed = answer->value.get();
  // Passing is_text also establishes that the answer is an object, which the find below relies on.
  if (!is_text(confirmed, "apiVersion", "1")) return core::fail(kNotRegistered);
  const auto registered = confirmed.find("registered");
  // A text or a number with a fraction part is no confirmation, whatever its value.
  if (registered == confirmed.end() || !registered->is_number_integer() || registered->is_number_float())
    return core::fail(kNotRegistered);
  // The JSON library stores integers as signed or unsigned, so both are compared. With 3 mailboxes
  // only 3 passes; a negative value is rejected before the cast, which would turn -1 into a huge
  // count.
  if (registered->is_number_unsigned() ? registered->get<std::uint64_t>() != count
                                       : registered->get<std::int64_t>() < 0 ||
                                             static_cast<std::uint64_t>(registered->get<std::int64_t>()) != count)
    return core::fail(kNotRegistered);
  return static_cast<std::uint64_t>(count);
}

using semantic_service::Task;

// The queue changes after a step; a locked vault or a failed save leaves the task queued.
void remove_task(const core_state::AppState& state, const Task& task) {
  (void)vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) -> core::Status {
    // Removes every queued entry for the same mail, duplicates included.
    std::erase_if(data.embedding_pending, [&](const Task& queued) { return queued.same_mail(task); });
    return core::ok();
  });
}

core::Status record_failure(const core_state::AppState& state, const Task& task, const std::string& sentence) {
  return vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) -> core::Status {
    std::erase_if(data.embedding_pending, [&](const Task& queued) { return queued.same_mail(task); });
    // An older failure of the same mail goes first, so the list holds at most one per mail.
    // Leaving the queue and entering the failures happen in a single mutation.
    std::erase_if(data.embedding_failures,
                  [&](const semantic_service::Failure& failure) { return failure.task.same_mail(task); });
    data.embedding_failures.push_back(semantic_service::Failure{task, sentence});
    return core::ok();
  });
}

}  // namespace

void semantic_step(const core_state::AppState& state) {
  auto settings = semantic_service::require_norvash(state);
  if (!settings || !state.scope) return;
  // The slot stays held until the function returns, so the runtime reference remains protected
  // during indexing too.
  auto slot = state.semantic.try_lock();
  if (!slot) return;
  semantic_service::Runtime& runtime = semantic_service::runtime(**slot);
  const semantic_service::Instant now = semantic_service::now();
  if (now < runtime.not_before) return;
  const std::string& key = *state.scope;
  if (auto paused = runtime.account_not_before.find(key); paused != runtime.account_not_before.end()) {
    if (now < paused->second) return;
    // An expired pause is dropped, so a later lookup finds an entry only after a new failure.
    runtime.account_not_before.erase(paused);
  }

  auto account = state.account();
  if (!account) return;
  // The task is copied out and the vault guard ends with the block: indexing must not run under
  // the lock, and remove_task and record_failure need the vault again afterwards.
  std::optional<Task> task;
  {
    auto guard = state.vault.lock();
    if (!guard || !**guard) return;
    for (const Task& queued : (**guard)->data.embedding_pending)
      if (queued.email == account->email) {
        task = queued;
        break;
      }
  }
  if (!task) return;

  // Starts as shared, so a failure that index_message does not blame on the account pauses
  // indexing for all accounts.
  semantic_service::Blame blame = semantic_service::Blame::shared;
  auto indexed = semantic_service::index_message(state, *task, *settings, &blame);
  if (indexed) {
    runtime.last_error.reset();
    remove_task(state, *task);
    return;
  }
  const std::string& sentence = indexed.error().sentence;
  if (semantic_service::lasting(indexed.error())) {
    // A failure that cannot be recorded keeps the task queued, without a pause.
    if (record_failure(state, *task, sentence)) runtime.last_error = sentence;
    return;
  }
  // The clock is read again because indexing takes time: a step begun at second 0 that fails at
  // second 20 pauses until second 80.
  const semantic_service::Instant until = semantic_service::now() + semantic_service::kPause;
  if (blame == semantic_service::Blame::account)
    runtime.account_not_before[key] = until;
  else
    runtime.not_before = until;
  runtime.last_error = sentence;
}

Instant now() {
  // The replacement clock runs while this non-recursive mutex is held, so it must not call now()
  // or set_clock itself.
  std::lock_guard lock(clock_mutex);
  return clock_override ? clock_override() : std::chrono::steady_clock::now();
}

namespace testing {
void set_clock(std::function<Instant()> clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}
}  // namespace testing

core::json::Value mailbox_list(const vault::Data& data) {
  // Holds pointers into data, so nothing is copied, and sorts by mailbox key, so the same accounts
  // give the same list and the same registration key.
  std::map<std::string, const mail::AccountConfig*> ordered;
  for (const auto& [key, account] : data.accounts) ordered.emplace(key, &account);
  // emplace does not overwrite: when the map already has this key, the stored account wins over
  // the active one.
  if (data.account) ordered.emplace(core_state::mailbox_key(data.account->email), &*data.account);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, account] : ordered)
    list.push_back({{"address", core::lower_case(core::trim_white_space(account->email))},
                    {"label", first_chars(account->name, kMaxLabelChars)}});
  return core::json::Value(std::move(list));
}

std::string registration_key(std::string_view api_key, const core::json::Value& mailboxes) {
  const nlohmann::json pair = nlohmann::json::array({std::string(api_key), mailboxes.get()});
  // Labels may still carry malformed bytes from first_chars; the replace handler substitutes them
  // where dump would otherwise throw.
  return core::crypto::sha256_hex(pair.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> parse_client_id(std::string_view text) {
  std::string_view id = core::trim_white_space(text);
  // Either the 9-character URN prefix or one pair of braces is removed, not both; 45 or 38
  // characters become 36.
  if (id.size() > 9 && core::ascii_iequals(id.substr(0, 9), "urn:uuid:")) id.remove_prefix(9);
  else if (id.size() >= 2 && id.front() == '{' && id.back() == '}') id = id.substr(1, id.size() - 2);
  std::string digits;
  if (id.size() == 36) {
    for (std::size_t i = 0; i < id.size(); ++i) {
      // Hyphens are required at exactly these offsets, which separate groups of 8, 4, 4, 4 and 12
      // digits. Version and variant digits are not checked.
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen ? id[i] != '-' : !is_hex(id[i])) return std::nullopt;
      if (!hyphen) digits.push_back(id[i]);
    }
  } else if (id.size() == 32) {
    for (char c : id)
      if (!is_hex(c)) return std::nullopt;
    digits = std::string(id);
  } else {
    return std::nullopt;
  }
  digits = core::ascii_lower(digits);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

void register_mailboxes(const core_state::AppState& state) {
  auto input = registration_input(state);
  if (!input) return;
  const std::string key = registration_key(input->settings.api_key.view(), input->mailboxes);

  auto slot = state.customer_mail.try_lock();
  if (!slot) return;
  std::shared_ptr<Runtime>& held = **slot;
  if (!held) held = std::make_shared<Runtime>();
  Runtime& runtime = *held;
  const Instant started = now();
  // Counts from the last attempt, successful or not, and applies to changed lists too: after an
  // attempt at second 0, a change at second 10 is reported by the first call from second 30 on.
  if (runtime.last_attempt && started - *runtime.last_attempt < kRetryAfter) return;
  if (key == runtime.registered_key && runtime.next_check && started < *runtime.next_check) return;
  runtime.last_attempt = started;

  auto registered = register_once(state, *input);
  if (!registered) {
    // registered_key and next_check stay as they were, so the next call after the retry interval
    // tries again.
    runtime.mailbox_error = registered.error();
    return;
  }
  runtime.registered_mailboxes = *registered;
  runtime.registered_key = key;
  runtime.next_check = now() + kConfirmAfter;
  runtime.mailbox_error.reset();
}

void Runtime::run_once(const core_state::AppState& state, const incoming::Services& services) {
  // Registration releases the customer_mail slot on return, before hand_over tries to take it. Its
  // failure does not stop the loop.
  register_mailboxes(state);
  // One mailbox's failure never keeps the others from their three steps.
  for (const core_state::AppState& account : state.account_states()) {
    hand_over(account);
    (void)incoming::process_new_mail(account, services);
    semantic_step(account);
  }
}

}  // namespace customer_mail
