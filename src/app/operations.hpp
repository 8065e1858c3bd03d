#pragma once
// The operations the page reaches both as a command of its own and through the router: each
// written once here, with typed inputs. Where the two surfaces answer differently (another
// sentence for the same failure, another set of members), the surface passes its form in.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "state/core_state.hpp"

namespace ai {
struct AiConfig;
}
namespace mail {
struct AccountConfig;
}
namespace vault {
struct FirstVault;
}

namespace operations {

using core::json::Value;
using core_state::AppState;
using Answer = core::Result<Value>;

// account_status. The command's form tells a device with a vault file (or its backup) from
// one without, and says whether the assistant is set up; the router's form only reports the
// unlocked vault's active account.
struct StatusForm {
  bool from_vault_files;  // configured: a vault file exists (else: an active account); locked: and no vault is open
  bool with_assistant;    // the aiConfigured member
};
inline constexpr StatusForm kCommandStatus{true, true};
inline constexpr StatusForm kRouterStatus{false, false};
Answer account_status(const AppState& state, const StatusForm& form);

Answer account_list(const AppState& state);
// `id` is checked inside the vault change, so a locked vault answers before a bad id.
Answer account_select(const AppState& state, const core::Result<std::string>& id);

// account_connect: checks the record and signs in live before the vault lock is taken, then
// stores it as the active account; nothing is stored unless all of that passes. Answers the
// account's public view. `first`: how a device without an open vault gets one (the command
// creates it with the call's app password); null: the vault must be open (the router never
// creates one).
Answer account_connect(const AppState& state, const mail::AccountConfig& config, const vault::FirstVault* first);

// ai_configure: prepares the settings against the stored ones and stores them; `first` as for
// account_connect. The command's form checks model and examples itself first, before the vault
// lock is taken.
struct ConfigureForm {
  bool own_checks;
};
inline constexpr ConfigureForm kCommandConfigure{true};
inline constexpr ConfigureForm kRouterConfigure{false};
core::Status ai_configure(const AppState& state, const ai::AiConfig& config, const vault::FirstVault* first,
                          const ConfigureForm& form);

// ai_status: the assistant's settings view; without settings (or while locked) the default one.
Answer ai_settings(const AppState& state);

// ai_request. `mode` is checked once the assistant is found set up.
struct AiRequest {
  core::Result<std::string> mode;
  Value message;
  std::string draft;
  std::string instruction;
};
struct AiRequestForm {
  const char* not_set_up;
  bool tell_knowledge_storage;  // passes on whether the knowledge service's storage is known
};
inline constexpr AiRequestForm kCommandAiRequest{"Bitte richte zuerst den Schreibassistenten ein.", false};
inline constexpr AiRequestForm kRouterAiRequest{"Schreibassistent nicht eingerichtet.", true};
Answer ai_request(const AppState& state, const AiRequest& request, const AiRequestForm& form);

// ai_add_example: the cut of `text` runs before the vault lock is taken; answers null.
Answer add_example(const AppState& state, const core::Result<std::string>& text);

// mail_request on an already narrowed state: the store-only road, one online request at a time
// in the whole process, and the device's choice of keeping a sent copy.
struct MailForm {
  const char* busy;  // the mail lock is poisoned
};
inline constexpr MailForm kCommandMail{"Mailzugriff ist gesperrt."};
inline constexpr MailForm kRouterMail{"Mailzugriff ist beschäftigt."};
Answer mail_request(const AppState& state, std::string operation, Value payload, const MailForm& form);

}  // namespace operations
