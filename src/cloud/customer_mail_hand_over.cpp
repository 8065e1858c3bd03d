// The customer-mail hand-over of one mailbox: its schedule, the folder scan from the stored
// cursors, the scope test and the customer-message body. A mail that cannot be handed over
// halts the mailbox's hand-over at that mail; it is never skipped.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendar/calendar_engine.hpp"
#include "cloud/customer_mail.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "knowledge/norvash.hpp"
#include "knowledge/norvash_service.hpp"
#include "mail/executor.hpp"
#include "mail/incoming.hpp"
#include "mail/token_refresh.hpp"
#include "records/mail_request.hpp"
#include "state/core_state.hpp"
#include "state/preferences.hpp"
#include "state/vault_changes.hpp"
#include "store/mail_cache.hpp"
#include "vault/envelope.hpp"

namespace customer_mail {

namespace {

using nlohmann::json;

using core::json::member;

// Returns a pointer into the object, valid only while that object lives and is unchanged; a
// missing or non-text member gives null.
const std::string* text_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string normalized(std::string_view address) { return core::lower_case(core::trim_white_space(address)); }

// A missing member becomes JSON null, which keeps the positions in the fingerprint array fixed.
json or_null(const json* value) { return value ? *value : json(); }

// The answer's non-negative integer `key`, when it has one.
std::optional<std::uint64_t> count_member(const json& answer, const char* key) {
  const json* value = member(answer, key);
  // True for signed and unsigned storage, false for a number such as 3.0. Zero is a valid count.
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const std::int64_t signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

bool api_v1(const json& answer) {
  const std::string* version = text_member(answer, "apiVersion");
  return version && *version == "1";
}

// Eligibility read under the vault lock: unlocked, AI on, both switches on.
bool eligible(const core_state::AppState& state) {
  // This is only an early test, as the guard is released on return; check_before_sending and
  // save_cursor look at the switches again during the run.
  auto guard = state.vault.lock();
  if (!guard || !**guard) return false;
  const vault::Data& data = (**guard)->data;
  return !data.ai_disabled && data.norvash && data.norvash->knowledge_storage && data.norvash->customer_mail_sync;
}

core::Result<json> folder_list(const core_state::AppState& state, const mail::AccountConfig& account) {
  auto stored = mail_cache::cached(state, core::json::Value(json{{"kind", "folders"}}));
  if (!stored) return core::fail(stored.error());
  const json& cached = stored->get();
  // The cached answer may be the array itself or an object with the array under "value"; a live
  // request is made only when neither is there.
  if (cached.is_array()) return cached;
  if (const json* value = member(cached, "value"); value && value->is_array()) return *value;
  auto held = state.mail_lock.lock();
  if (!held) return core::fail(kMailBusy);
  auto dir = state.mail_dir();
  if (!dir) return core::fail(dir.error());
  auto live = mail::request_with_cache(account, "folders", mail_records::to_value(mail_records::FoldersRequest{}),
                                       *dir);
  if (!live) return core::fail(live.error());
  // An answer that is no array becomes an empty list, so run_account scans nothing and ends with
  // kNoSentFolder.
  return live->get().is_array() ? live->get() : json::array();
}

core::Result<std::optional<vault::Cursor>> stored_cursor(const core_state::AppState& state, const std::string& key) {
  auto guard = state.vault.lock();
  if (!guard) return core::fail(kVaultBusy);
  // No open vault and no stored entry both succeed with an empty cursor; only a failed lock is an
  // error.
  if (!**guard) return std::optional<vault::Cursor>();
  const auto& cursors = (**guard)->data.customer_mail_cursors;
  const auto found = cursors.find(key);
  return found == cursors.end() ? std::optional<vault::Cursor>() : std::optional<vault::Cursor>(found->second);
}

// What the vault says about one examined mail just before it goes out.
enum class Verdict { send, excluded };

core::Result<Verdict> check_before_sending(const core_state::AppState& state, std::string_view api_key,
                                           const std::string& exclusion_key) {
  auto guard = state.vault.lock();
  if (!guard || !**guard) return core::fail(kVaultBusy);
  const vault::Data& data = (**guard)->data;
  // Settings are read afresh here because the key or a switch may have changed while the mail was
  // being fetched.
  if (!data.norvash || storage_changed(api_key, *data.norvash)) return core::fail(kPermissionChanged);
  // Excluded is a success, not an error: the mail is not sent, but the cursor still moves past it.
  return data.knowledge_exclusions.contains(exclusion_key) ? Verdict::excluded : Verdict::send;
}

// Borrows both objects. The entry lives in the Runtime, so hand_over must hold the customer_mail
// slot for the whole run.
struct Run {
  const core_state::AppState& state;
  AccountRun& entry;
};

// The run after the schedule was set; answers the sentence it ended with, or nothing.
core::Status run_account(Run& run) {
  // Each early return leaves the cursors saved so far in place, so a later run continues from the
  // last finished mail instead of starting over.
  const core_state::AppState& state = run.state;
  if (auto ai = core_api::require_ai(state); !ai) return ai;
  auto settings = norvash_service::capabilities(state);
  if (!settings) return core::fail(settings.error());
  if (!settings->knowledge_allowed || !settings->customer_mail_sync) return core::fail(kNoPermission);

  auto sources_answer = norvash::call(*settings, "GET", kSourcesPath);
  if (!sources_answer) return core::fail(sources_answer.error());
  const json& answered = sources_answer->value.get();
  if (!api_v1(answered)) return core::fail(kBadSources);
  const json* sources = member(answered, "sources");
  if (!sources || !sources->is_array()) return core::fail(kNoSources);
  // Recorded before the empty test, so zero sources shows up as a count of 0 and a successful run
  // that never touches the mailbox.
  run.entry.sources = sources->size();
  if (sources->empty()) return core::ok();

  auto account = outlook_auth::refresh(state);
  if (!account) return core::fail(account.error());
  const std::string mailbox = core_state::mailbox_key(account->email);
  const std::string api_key(settings->api_key.view());
  const core::json::Value source_list(*sources);

  auto folders = folder_list(state, *account);
  if (!folders) return core::fail(folders.error());
  bool sent_seen = false;
  for (const json& folder : *folders) {
    const std::string* type = text_member(folder, "type");
    if (!type || (*type != "inbox" && *type != "sent")) continue;
    const std::string* path = text_member(folder, "path");
    if (!path) return core::fail(kNoFolderPath);
    const std::string key = cursor_key(api_key, *account, *path);
    auto cursor = stored_cursor(state, key);
    if (!cursor) return core::fail(cursor.error());
    auto check = mail::check_folder(*account, *path, *cursor);
    if (!check) return core::fail(check.error());
    const bool from_sent = *type == "sent";
    sent_seen = sent_seen || from_sent;

    // Neither case hands over mail: after a reset the position is taken from the check and any
    // listed uids are left alone.
    if (check->reset || check->uids.empty()) {
      const vault::Cursor current{check->validity, check->last};
      // The vault is written only when the position differs: a stored {7, 120} against a current
      // {7, 120} saves nothing, while {8, 40} is saved.
      if (!*cursor || **cursor != current)
        if (auto saved = save_cursor(state, *settings, key, current.validity, current.uid); !saved) return saved;
      continue;
    }
    // Relies on ascending uids, since the cursor takes each in turn and a lower one at the end
    // would move it back. With 121, 122 and 123, a failure at 122 leaves the cursor at 121.
    for (const std::uint32_t uid : check->uids) {
      // A placeholder failure, overwritten in the block below, lets the result outlive the mail
      // lock.
      core::Result<core::json::Value> fetched = core::fail(kMailBusy);
      {
        // The lock is taken per mail and released before the service call, so other mail access
        // can get in between.
        auto held = state.mail_lock.lock();
        if (!held) return core::fail(kMailBusy);
        auto dir = state.mail_dir();
        if (!dir) return core::fail(dir.error());
        const mail_records::GetRequest request{*path, mail::message_id(check->validity, uid)};
        fetched = mail::request_with_cache(*account, "get", mail_records::to_value(request), *dir);
      }
      if (!fetched) return core::fail(fetched.error());
      const json& message = fetched->get();
      // A mail outside the scope falls through to the cursor save and is not fetched again from
      // this cursor.
      if (in_scope(*fetched, from_sent, source_list, account->email)) {
        const std::string* stable_id = text_member(message, "stableId");
        if (!stable_id) return core::fail(kNoStableId);
        auto verdict = check_before_sending(state, api_key, mailbox + ":" + *stable_id);
        if (!verdict) return core::fail(verdict.error());
        if (*verdict == Verdict::send) {
          auto body = payload(account->email, *fetched, from_sent);
          // Returning before the cursor save is what halts the folder at this mail: the next run
          // meets it again.
          if (!body) return core::fail(body.error());
          auto answer = norvash::call(*settings, "POST", kMessagesPath, *body);
          if (!answer) return core::fail(answer.error());
          const auto stored = count_member(answer->value.get(), "stored");
          // A stored count of 0 is still a confirmation; a missing, negative or non-integer one is
          // not.
          if (!api_v1(answer->value.get()) || !stored) return core::fail(kNotStored);
          run.entry.stored += *stored;
        }
      }
      // Saved only after the confirmation. If the run ends between the two, the mail is sent again
      // later, and payload derives the same messageId from the same content.
      if (auto saved = save_cursor(state, *settings, key, check->validity, uid); !saved) return saved;
    }
    // Replaces the regular interval set by hand_over, so a folder that had new mail is looked at
    // again after 2 seconds. The shorter time stays even if a later folder fails.
    run.entry.next_run = now() + kFollowUp;
  }
  // Tested last, so the inbox has already been handled and its cursors saved when this sentence is
  // reported.
  if (!sent_seen) return core::fail(kNoSentFolder);
  return core::ok();
}

}  // namespace

void hand_over(const core_state::AppState& state) {
  if (!eligible(state)) return;
  auto prefs = preferences::load(state);
  // A poll interval of 0 switches the hand-over off.
  if (!prefs || prefs->poll_seconds == 0) return;
  auto account = state.account();
  if (!account) return;
  const std::string mailbox = core_state::mailbox_key(account->email);

  // Held through the whole run, network calls included; register_mailboxes skips its turn if it
  // finds the slot taken.
  auto slot = state.customer_mail.try_lock();
  if (!slot) return;
  std::shared_ptr<Runtime>& held = **slot;
  if (!held) held = std::make_shared<Runtime>();
  AccountRun& entry = held->accounts[mailbox];
  const Instant started = now();
  if (entry.next_run && started < *entry.next_run) return;
  // The interval is at least 30 seconds: a setting of 10 gives 30, a setting of 300 stays 300.
  const auto interval = std::chrono::seconds(std::max<std::uint64_t>(prefs->poll_seconds, 30));
  // Set before the run, so a failed run also waits for the interval instead of repeating on every
  // pass.
  entry.next_run = started + interval;

  Run run{state, entry};
  auto outcome = run_account(run);
  if (outcome) entry.error.reset();
  else entry.error = outcome.error();
}

bool in_scope(const core::json::Value& message_value, bool from_sent, const core::json::Value& sources_value,
              std::string_view own_address) {
  const json& message = message_value.get();
  const json& sources = sources_value.get();
  if (!sources.is_array()) return false;
  std::vector<std::string> counterparts;
  if (from_sent) {
    counterparts = addresses(message_value, "to");
    for (std::string& cc : addresses(message_value, "cc")) counterparts.push_back(std::move(cc));
  } else {
    const json* from = member(message, "from");
    const std::string* address = from ? text_member(*from, "address") : nullptr;
    // Without a sender address an empty text is added; it matches nothing, because candidate
    // sources need a non-empty address.
    counterparts.push_back(address ? normalized(*address) : std::string());
  }
  const std::string_view own = core::trim_white_space(own_address);
  const std::string* date = text_member(message, "date");
  const auto when = date ? calendar_engine::parse_rfc3339(*date) : std::nullopt;
  // A missing or unreadable date puts the mail out of scope, since it cannot be compared with any
  // start time.
  if (!when) return false;

  // A missing or null scope means "address". A scope that is not text gives nothing and so matches
  // neither mode.
  auto scope_of = [](const json& source) -> std::optional<std::string> {
    const json* scope = member(source, "scope");
    if (!scope || scope->is_null()) return std::string("address");
    if (!scope->is_string()) return std::nullopt;
    return scope->get<std::string>();
  };
  auto address_of = [](const json& source) {
    const std::string* address = text_member(source, "address");
    return address ? normalized(*address) : std::string();
  };
  // One mailbox source for the own address switches the mode for all sources, and address sources
  // are then ignored. With the own mailbox since 2024 and a customer address since 2020, that
  // customer's mail from 2022 is out of scope.
  bool mailbox_mode = false;
  for (const json& source : sources) {
    if (scope_of(source) != "mailbox") continue;
    const std::string* address = text_member(source, "address");
    if (address && core::ascii_iequals(core::trim_white_space(*address), own)) mailbox_mode = true;
  }
  for (const json& source : sources) {
    const auto scope = scope_of(source);
    const std::string address = address_of(source);
    bool candidate = false;
    if (mailbox_mode) {
      candidate = scope == "mailbox" && !address.empty() && core::ascii_iequals(address, own);
    } else {
      // A source naming the own address is left out here, so it cannot match mail the user sends
      // to themselves.
      candidate = scope == "address" && !address.empty() && !core::ascii_iequals(address, own) &&
                  std::find(counterparts.begin(), counterparts.end(), address) != counterparts.end();
    }
    if (!candidate) continue;
    const std::string* since = text_member(source, "since");
    const auto from_instant = since ? calendar_engine::parse_rfc3339(*since) : std::nullopt;
    // The start instant itself is included. A source without a readable "since" never matches, but
    // a later source may still cover the mail.
    if (from_instant && *when >= *from_instant) return true;
  }
  return false;
}

std::vector<std::string> addresses(const core::json::Value& message, std::string_view key) {
  std::vector<std::string> out;
  const json* list = member(message.get(), std::string(key).c_str());
  if (!list || !list->is_array()) return out;
  // Entries without a text address are skipped; duplicates and empty addresses stay in the list.
  for (const json& entry : *list)
    if (const std::string* address = text_member(entry, "address")) out.push_back(normalized(*address));
  return out;
}

core::Result<core::json::Value> payload(std::string_view account_email, const core::json::Value& message_value,
                                        bool from_sent) {
  const json& message = message_value.get();
  const std::string* body = text_member(message, "body");
  const std::string text = body ? *body : std::string();
  // The limit counts UTF-16 units, so a character outside the basic plane counts as two; exactly
  // 80,000 units still pass. Trimming serves only the emptiness test, and the text goes out
  // unchanged.
  if (core::trim_white_space(text).empty() || core::utf16_units(text) > kMaxTextUnits) return core::fail(kNoText);

  const json* from = member(message, "from");
  const json* from_address = from ? member(*from, "address") : nullptr;
  // The hash of this array becomes the outgoing messageId, so changing its fields or their order
  // would give known mails new ids. Account and direction are not part of it, and "to" and "cc"
  // enter as received, not normalized.
  const json fingerprint = json::array({or_null(member(message, "messageId")), or_null(from_address),
                                        or_null(member(message, "to")), or_null(member(message, "cc")),
                                        or_null(member(message, "date")), or_null(member(message, "subject")), text});
  const std::string fingerprint_text = fingerprint.dump(-1, ' ', false, json::error_handler_t::replace);
  const json* references = member(message, "references");
  const json* stable_id = member(message, "stableId");
  // The top-level messageId is the fingerprint's hash; the mail's own Message-ID travels under
  // mailHeaders.
  json out = {
      {"accountId", core_state::mailbox_key(account_email)},
      {"accountEmail", std::string(account_email)},
      {"messageId", core::crypto::sha256_hex(fingerprint_text)},
      {"sourceId", or_null(stable_id)},
      {"direction", from_sent ? "outgoing" : "incoming"},
      {"from", or_null(from_address)},
      {"to", addresses(message_value, "to")},
      {"cc", addresses(message_value, "cc")},
      {"subject", or_null(member(message, "subject"))},
      {"receivedAt", or_null(member(message, "date"))},
      {"text", text},
      {"excludeFromKnowledge", false},
      {"mailHeaders",
       {{"messageId", or_null(member(message, "messageId"))},
        {"inReplyTo", or_null(member(message, "inReplyTo"))},
        {"references", references && references->is_array() ? *references : json::array()}}},
  };
  core::json::Value built(std::move(out));
  // Measured on the finished body, so headers and address lists count as well as the text. A
  // failure halts the hand-over like a missing text.
  if (auto size = norvash::check_size(built); !size) return core::fail(size.error());
  return built;
}

std::string cursor_key(std::string_view api_key, const mail::AccountConfig& account, std::string_view folder) {
  // A change to any of these parts gives a new key, under which no cursor is found, so the folder
  // is checked as one without a stored position. The API key enters only as a hash.
  const json parts = json::array({core::crypto::sha256_hex(api_key), core_state::mailbox_key(account.email), account.username,
                                  account.imap_host, account.imap_port, std::string(folder)});
  return core::crypto::sha256_hex(parts.dump(-1, ' ', false, json::error_handler_t::replace));
}

core::Status save_cursor(const core_state::AppState& state, const norvash::Config& settings, const std::string& key,
                         std::uint32_t validity, std::uint32_t uid) {
  const vault::MutationText text{kSaveBusy, kSaveLocked};
  return vault::mutate(
      state.vault, state.data_dir,
      [&](vault::Data& data) -> core::Status {
        // Tested inside the mutation, against the data about to be changed, so a run that began
        // before a switch was turned off cannot still move the cursor.
        if (!data.norvash || storage_changed(settings.api_key.view(), *data.norvash)) return core::fail(kSwitchedOff);
        data.customer_mail_cursors[key] = vault::Cursor{validity, uid};
        return core::ok();
      },
      text);
}

bool storage_changed(std::string_view api_key, const norvash::Config& stored) {
  // Covers only the key and the two switches; whether AI is disabled is tested separately in
  // eligible.
  return stored.api_key.view() != api_key || !stored.customer_mail_sync || !stored.knowledge_storage;
}

}  // namespace customer_mail
