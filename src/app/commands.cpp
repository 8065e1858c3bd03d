/*
 * Builds the table that ties a command name from the page to its argument list, its way of running
 * and its body, and words the errors for a name that isn't found or a call that gave no answer. A
 * lookup through find yields the entry; its argument list is in the form Args::read checks, and
 * its body then takes the typed values out of Args. Keys and kinds listed here must therefore
 * agree with what the body asks for: a mismatch still compiles and throws std::logic_error only
 * when the body runs.
 */
#include "app/commands.hpp"

#include <utility>

#include "app/bodies.hpp"
#include "app/save_attachment.hpp"
#include "core/text.hpp"
#include "records/account.hpp"
#include "records/ai_config.hpp"
#include "mail/outlook_auth.hpp"
#include "records/mail_input.hpp"
#include "records/norvash_config.hpp"

namespace app {

namespace {

// The records the table reads, kept typed for the bodies.
constexpr RecordRead account_record = record_reader<mail::AccountConfig, mail::read_account>;
constexpr RecordRead norvash_record = record_reader<norvash::Config, norvash::read_config>;
// The type named here must be exactly the one the body passes to record<T>, because any_cast
// matches exact types and does not convert. The body of ai_configure asks for ai::AiConfig, so
// changing the reader's type means changing that body too.
constexpr RecordRead ai_record = record_reader<ai::AiConfig, ai::read_config>;
constexpr RecordRead mail_input_record = record_reader<norvash::MailInput, norvash::read_mail_input>;
constexpr RecordRead login_record = record_reader<outlook_auth::Login, outlook_auth::read_login>;

constexpr ArgKind kText = ArgKind::Text;
constexpr ArgKind kOptionalText = ArgKind::OptionalText;
constexpr ArgKind kJson = ArgKind::Json;
constexpr ArgKind kRecord = ArgKind::Record;

// The fields are filled by position, so this order has to follow Command's declaration; the same
// goes for the two helpers below. The empty braces leave the interruption sentence and the after
// step unset.
Command quick(std::string_view name, std::vector<Param> args, Body body) {
  return Command{name, Kind::Quick, std::move(args), {}, std::move(body), {}};
}

// Of the three helpers this alone takes an interruption sentence, so a job can't be listed without
// deciding on one.
Command job(std::string_view name, std::vector<Param> args, std::string_view interrupted, Body body) {
  return Command{name, Kind::Job, std::move(args), interrupted, std::move(body), {}};
}

// Carries no interruption sentence, as the body runs without a job that could be broken off.
Command task(std::string_view name, std::vector<Param> args, Body body) {
  return Command{name, Kind::Task, std::move(args), {}, std::move(body), {}};
}

// Names echoed in an error stay short and printable.
std::string shown(std::string_view name) {
  // The length is tested first, so an oversized name is dropped before its bytes are scanned. The
  // limit counts bytes, not characters: 64 pass, 65 give an empty string.
  if (name.size() > 64 || !core::is_valid_utf8(name) || core::has_control_character(name)) return {};
  // The trailing space belongs to the name, so the sentence around it reads correctly with or
  // without one.
  return "\"" + std::string(name) + "\" ";
}

}  // namespace

Table::Table(std::vector<Command> commands) : commands_(std::move(commands)) {}

// Compares whole names, case included, in table order; with a duplicate name the earlier entry
// would win. The pointer refers into the table's own vector, so it is good only while that table
// lives and its vector is unchanged.
const Command* Table::find(std::string_view name) const {
  for (const Command& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

// The writable twin, which lets command_table complete an entry after the list is built.
Command* Table::find(std::string_view name) {
  for (Command& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

// For nv_start this gives: command "nv_start" not found. For a name that shown rejects it gives:
// command not found.
std::string unknown_command_error(std::string_view name) { return "command " + shown(name) + "not found"; }

std::string failed_command_error(std::string_view name) {
  return "command " + shown(name) + "failed without an answer";
}

// Each call builds a fresh table and returns it by value. The order of parameters within an entry
// matters, since Args::read reports the first failure: account_connect with a bad config and no
// masterPassword complains about the config.
Table command_table() {
  namespace b = bodies;
  // Shared by the three outlook commands, so begin, poll and cancel report an interruption alike.
  const std::string_view outlook = "Microsoft-Anmeldung unterbrochen.";
  // Choose the optional kinds where the page may leave a key out or send null, as with accountId
  // in mail_request; a Text key refuses both. A Json key must be present but may be null. The
  // autostart entry is written out in full because no helper makes its kind. A braced list copies
  // its elements into the vector, so Command has to stay copyable.
  std::vector<Command> commands{
      quick("account_status", {}, b::account_status),
      quick("account_list", {}, b::account_list),
      quick("account_select", {{"id", kText}}, b::account_select),
      job("account_unlock", {{"masterPassword", kText}}, "Entsperren fehlgeschlagen.", b::account_unlock),
      job("account_change_password", {{"currentPassword", kText}, {"newPassword", kText}},
          "Passwortänderung unterbrochen.", b::account_change_password),
      job("account_connect", {{"config", kRecord, account_record}, {"masterPassword", kText}},
          "Die Verbindung wurde unterbrochen.", b::account_connect),
      task("device_unlock", {}, b::device_unlock),
      task("device_unlock_set", {{"mode", kText}}, b::device_unlock_set),
      task("device_unlock_status", {}, b::device_unlock_status),
      job("mail_request", {{"accountId", kOptionalText}, {"operation", kText}, {"payload", kJson}},
          "Mailzugriff wurde unterbrochen.", b::mail_request),
      job("save_attachment", {{"filename", kText}, {"bytes", ArgKind::Bytes, nullptr, kMaxAttachmentBytes}}, "Speichern fehlgeschlagen.",
          b::save_attachment),
      job("outlook_begin", {{"config", kRecord, login_record}}, outlook, b::outlook_begin),
      job("outlook_poll", {{"loginId", kText}, {"masterPassword", kText}}, outlook, b::outlook_poll),
      job("outlook_cancel", {{"loginId", kText}}, outlook, b::outlook_cancel),
      job("app_request", {{"operation", kText}, {"payload", kJson}}, "Aktion unterbrochen.", b::app_request),
      job("update_request", {{"operation", kText}, {"payload", kJson}}, "Update unterbrochen.", b::update_request),
      quick("ai_status", {}, b::ai_status),
      quick("ai_preferences", {}, b::ai_preferences),
      quick("ai_set_enabled", {{"enabled", ArgKind::Bool}}, b::ai_set_enabled),
      quick("ai_managed_set", {{"enabled", ArgKind::Bool}, {"examples", ArgKind::OptionalStrings}},
            b::ai_managed_set),
      job("ai_configure", {{"config", kRecord, ai_record}, {"masterPassword", kText}},
          "KI-Einstellungen konnten nicht gespeichert werden.", b::ai_configure),
      job("ai_request", {{"mode", kText}, {"message", kJson}, {"draft", kText}, {"instruction", kText}},
          "Die KI-Anfrage wurde unterbrochen.", b::ai_request),
      job("ai_add_example", {{"text", kText}}, "Schreibbeispiel konnte nicht gespeichert werden.",
          b::ai_add_example),
      job("semantic_request", {{"accountId", kOptionalText}, {"operation", kText}, {"payload", kJson}},
          "Semantische Suche unterbrochen.", b::semantic_request),
      job("nv_status", {{"messageId", kOptionalText}, {"accountId", kOptionalText}}, "Norvash-Status unterbrochen.",
          b::nv_status),
      quick("nv_summaries", {{"accountId", kOptionalText}, {"folder", kText}, {"ids", ArgKind::Strings}},
            b::nv_summaries),
      job("nv_start", {{"message", kRecord, mail_input_record}, {"accountId", kOptionalText}},
          "Norvash-Anfrage unterbrochen.",
          b::nv_start),
      job("nv_action", {{"jobKey", kText}, {"operation", kText}, {"payload", kJson}},
          "Norvash-Aktion unterbrochen.", b::nv_action),
      job("nv_configure", {{"config", kRecord, norvash_record}, {"masterPassword", kText}},
          "Norvash-Einstellungen konnten nicht gespeichert werden.", b::nv_configure),
      quick("calendar_load", {}, b::calendar_load),
      quick("calendar_save", {{"events", kJson}}, b::calendar_save),
      quick("cloud_status", {}, b::cloud_status),
      job("cloud_login",
          {{"url", kText}, {"email", kText}, {"password", kText}, {"register", ArgKind::Bool}, {"otp", kOptionalText}},
          "Quiravelle-Anmeldung unterbrochen.", b::cloud_login),
      job("cloud_logout", {}, "Abmeldung unterbrochen.", b::cloud_logout),
      job("cloud_sync", {{"direction", kText}}, "Synchronisierung unterbrochen.", b::cloud_sync),
      job("cloud_touch", {}, "Anmeldung konnte nicht verlängert werden.", b::cloud_touch),
      job("cloud_recover", {{"url", kText}, {"payload", kJson}}, "Wiederherstellung unterbrochen.",
          b::cloud_recover),
      job("cloud_security", {{"payload", kJson}}, "Kontoeinstellungen unterbrochen.", b::cloud_security),
      job("cloud_team", {{"payload", kJson}}, "Team-Aktion unterbrochen.", b::cloud_team),
      job("cloud_managed_ai", {{"payload", kJson}}, "KI-Anfrage unterbrochen.", b::cloud_managed_ai),
      job("cloud_calendar_preferences", {{"payload", kJson}}, "Kalendereinstellungen unterbrochen.",
          b::cloud_calendar_preferences),
      Command{"autostart", Kind::Autostart, {{"enabled", ArgKind::OptionalBool}}, {}, b::autostart, {}},
      task("background_badge", {{"accountId", kText}, {"unread", ArgKind::UInt32}}, b::background_badge),
      task("background_configure", {}, b::background_configure),
      task("background_battery_settings", {}, b::background_battery_settings),
      task("background_notification_settings", {}, b::background_notification_settings),
      task("background_status", {}, b::background_status),
      task("open_external", {{"url", kText}}, b::open_external),
      task("dictate", {}, b::dictate),
      task("qr_scan", {}, b::qr_scan),
  };
  // The list is moved from here, so later changes have to go through the table.
  Table table(std::move(commands));
  // None of the helpers sets an after step, so the one command that has it gets it here. The
  // result of find is used without a null test, which relies on this name being spelled exactly as
  // in the entry above; rename both together.
  table.find("account_change_password")->after = b::after_change_password;
  return table;
}

}  // namespace app
