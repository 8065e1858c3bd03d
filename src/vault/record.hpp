#pragma once
// The vault record: the plaintext that credentials.json seals, its JSON text and value forms,
// and the two operations that keep the account map consistent.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/account.hpp"
#include "records/ai_config.hpp"
#include "records/calendar_source.hpp"
#include "records/analysis_job.hpp"
#include "records/contact.hpp"
#include "records/semantic_records.hpp"
#include "records/norvash_config.hpp"

namespace vault {

// A position in one IMAP folder: its UIDVALIDITY and the highest UID already handled.
struct Cursor {
  std::uint32_t validity = 0;
  std::uint32_t uid = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

using CursorMap = std::map<std::string, Cursor>;

// Members whose record types belong to other subsystems are kept as JSON values, checked for
// their JSON shape only, until those subsystems give them types.
using Opaque = core::json::Value;

inline constexpr std::size_t kMaxAccounts = 50;

struct Data {
  std::map<std::string, Opaque> ui_preferences;
  std::vector<addressbook::Contact> address_book;
  std::vector<calendar_remote::Source> calendars;  // remote calendars, in the order last added
  core::Secret search_key;                 // empty until the search index first needs it
  core::Secret mail_cache_key;             // empty until the mail store first needs it
  std::vector<semantic_service::Task> embedding_pending;      // the semantic queue, oldest first
  std::vector<semantic_service::Failure> embedding_failures;  // mails that failed to be indexed
  bool ai_disabled = false;
  bool managed_ai = false;
  std::vector<std::string> managed_ai_examples;
  std::optional<Opaque> cloud;  // any JSON value but null
  CursorMap customer_mail_cursors;
  CursorMap incoming_cursors;
  std::optional<mail::AccountConfig> account;  // the active account
  std::map<std::string, mail::AccountConfig> accounts;  // by mailbox key
  std::optional<ai::AiConfig> ai;  // writing-assistant settings
  std::optional<norvash::Config> norvash;  // knowledge-service settings; absent until configured
  std::vector<norvash::Job> norvash_jobs;  // analysis jobs, no two with one fingerprint
  std::set<std::string> knowledge_exclusions;
  std::set<std::string> auto_summary_suppressed;

  friend bool operator==(const Data&, const Data&) = default;

  // Copies share nothing: every change starts from one.
  Data clone() const { return *this; }

  // Stores the account under its mailbox key and makes it the active one. A new key is refused
  // with "Es können höchstens 50 Postfächer verbunden werden." once 50 are stored; the record
  // then keeps what normalising did to it.
  core::Status set_account(mail::AccountConfig account);
  // Puts a copy of the active account into `accounts` when its key is missing there.
  void normalize_accounts();
};

// The record and the app password it was last sealed with.
struct Unlocked {
  Data data;
  core::Secret password;
};

// Compact JSON text, the twenty members in declaration order. Cannot fail.
core::SecureBuffer to_json_text(const Data& data);
// The same text without the members named in `left_out`.
core::SecureBuffer to_json_text(const Data& data, std::initializer_list<std::string_view> left_out);
// Strict read; answers "Der Passwortspeicher ist beschädigt." on any failure. Does not
// normalise the accounts.
core::Result<Data> from_json_text(std::string_view text);
// The same rules for a parsed value (the profile's `credentials`); answers "Ungültiges Profil."
// on any failure. Does not normalise the accounts.
core::Result<Data> from_json_value(core::json::Value value);

// Adds `member` to the object being built for a record: one {validity, uid} per entry,
// ascending keys. `object` must hold a JSON object.
void cursor_map_to_value(core::json::Value& object, std::string_view member, const CursorMap& map);

}  // namespace vault
