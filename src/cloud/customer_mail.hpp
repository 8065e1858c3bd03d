#pragma once
// The customer-mail job: it reports the connected mailboxes to the knowledge service, hands
// customer mail over to the service's knowledge store and runs the indexing queue. The
// job's state is on the state's floor (state/customer_mail_runtime.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "records/norvash_config.hpp"
#include "state/customer_mail_runtime.hpp"
#include "vault/record.hpp"

namespace core_state {
class AppState;
}

namespace customer_mail {

inline constexpr std::string_view kIdFile = "norvash-mailboxes-id";
inline constexpr std::string_view kCapabilitiesPath = "/api/mail/capabilities";
inline constexpr std::string_view kMailboxesPath = "/api/mail/mailboxes";
inline constexpr std::string_view kSourcesPath = "/api/mail/customer-sources";
inline constexpr std::string_view kMessagesPath = "/api/mail/customer-messages";
inline constexpr std::size_t kMaxLabelChars = 100;
inline constexpr std::size_t kMaxTextUnits = 80'000;
inline constexpr std::chrono::seconds kRetryAfter{30};
inline constexpr std::chrono::seconds kConfirmAfter{900};
inline constexpr std::chrono::seconds kFollowUp{2};

inline constexpr const char* kNotPersonal = "Postfachauswahl benötigt deinen eigenen persönlichen Mail-Schlüssel.";
inline constexpr const char* kIdUnreadable = "Postfachkennung nicht lesbar.";
inline constexpr const char* kIdInvalid = "Postfachkennung ungültig.";
inline constexpr const char* kNotRegistered = "Postfachmeldung wurde nicht bestätigt.";
inline constexpr const char* kNoPermission =
    "Kundenwissen benötigt die Speicherfreigabe deines persönlichen Mail-Schlüssels.";
inline constexpr const char* kBadSources = "Unerwartete Kundenquellen-Antwort.";
inline constexpr const char* kNoSources = "Kundenquellen fehlen.";
inline constexpr const char* kMailBusy = "Mailzugriff beschäftigt.";
inline constexpr const char* kNoFolderPath = "Mailordner fehlt.";
inline constexpr const char* kNoStableId = "Stabile Mailkennung fehlt.";
inline constexpr const char* kVaultBusy = "App-Speicher gesperrt.";
inline constexpr const char* kPermissionChanged = "Die Speicherfreigabe wurde geändert.";
inline constexpr const char* kNoText =
    "Eine Kundenmail hat keinen Klartext oder überschreitet 80.000 Zeichen. Übernahme ist angehalten.";
inline constexpr const char* kNotStored = "Übernahme ins Kundenwissen wurde nicht bestätigt.";
inline constexpr const char* kSaveBusy = "App-Speicher ist gesperrt.";
inline constexpr const char* kSaveLocked = "Bitte anmelden oder den App-Speicher entsperren.";
inline constexpr const char* kSwitchedOff = "Kundenwissen wurde deaktiviert.";
inline constexpr const char* kNoSentFolder = "Gesendet-Ordner fehlt; bisher werden nur neue Eingänge geprüft.";

// --- registration ----------------------------------------------------------------------------

// The mailbox entries of `data`: every stored account, and the active one when its key is
// missing from the map, in ascending mailbox-key order; {address trimmed and lower-cased,
// label the display name's first 100 characters}.
core::json::Value mailbox_list(const vault::Data& data);
// The lower-case hexadecimal SHA-256 of the compact text [api key, mailbox list].
std::string registration_key(std::string_view api_key, const core::json::Value& mailboxes);
// A UUID in any usual text form (hyphenated, 32 digits, in braces, URN), after trimming, as 36
// lower-case hyphenated characters; absent when it is none.
std::optional<std::string> parse_client_id(std::string_view text);

// Reports the connected mailboxes when due: at once after a change (at most every 30 s), else
// every 900 s. Its outcome goes to the runtime only.
void register_mailboxes(const core_state::AppState& state);

// --- hand-over ---------------------------------------------------------------------------------

// Hands the new customer mail of the mailbox `state` is scoped to over to the knowledge store,
// when due; its outcome goes to the mailbox's entry in the runtime.
void hand_over(const core_state::AppState& state);
// Whether one of `sources` covers the message (from the sent folder or the inbox).
bool in_scope(const core::json::Value& message, bool from_sent, const core::json::Value& sources,
              std::string_view own_address);
// The customer-message body of the message, or the sentence that halts the hand-over.
core::Result<core::json::Value> payload(std::string_view account_email, const core::json::Value& message,
                                        bool from_sent);
// The trimmed, lower-cased `address` texts of the message's "to" or "cc" array, in order.
std::vector<std::string> addresses(const core::json::Value& message, std::string_view key);
// The cursor key of one folder of one account under one API key.
std::string cursor_key(std::string_view api_key, const mail::AccountConfig& account, std::string_view folder);
// Stores the cursor under `key` while the stored settings still match this run's.
core::Status save_cursor(const core_state::AppState& state, const norvash::Config& settings,
                         const std::string& key, std::uint32_t validity, std::uint32_t uid);
// Whether the stored settings no longer allow this run's hand-over: another key, or one of the
// two switches off.
bool storage_changed(std::string_view api_key, const norvash::Config& stored);

// --- indexing ----------------------------------------------------------------------------------

// One indexing step for the account `state` is scoped to, on its first queued mail, with the
// queue's bookkeeping afterwards: a success removes the task, a lasting failure moves it to
// the failures, any other failure pauses indexing for 60 seconds (the account alone when its
// own mail access failed). Skips silently whenever it cannot or need not run.
void semantic_step(const core_state::AppState& state);

// The job's monotonic clock.
Instant now();
namespace testing {
// Replaces the job's clock (an empty function restores the steady clock). Tests only.
void set_clock(std::function<Instant()> clock);
}  // namespace testing

}  // namespace customer_mail
