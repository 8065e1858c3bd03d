/*
 * Applies single changes to the held vault record and gives out small views of it. Each writer
 * passes a callback to change_vault, which hands it to vault::mutate together with the shared
 * vault slot and the data directory; the callback edits the record or returns an error. Payloads
 * are parsed beforehand, but a parse error travels into the callback as a Result and is returned
 * from there. The line helpers near the end cut a writing example out of a mail text and use no
 * state.
 */
#include "state/vault_changes.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/mailbox_key.hpp"
#include "core/text.hpp"
#include "state/payload.hpp"
#include "vault/envelope.hpp"

namespace core_api {

namespace {

using nlohmann::json;

constexpr const char* kTooManyManaged = "Höchstens 10 kurze Schreibbeispiele verwenden.";
constexpr const char* kNoOwnReply = "Bitte eine kurze eigene Antwort auswählen.";
constexpr const char* kNoAssistant = "Bitte den Schreibassistenten einrichten.";
constexpr const char* kListFull = "Bereits 10 Beispiele vorhanden.";
constexpr const char* kAccountChanged = "Das aktive Mailkonto hat sich geändert.";

// The deduced return type lets callbacks differ: most give a plain status, the one in
// store_account gives the account's public view.
template <class F>
auto change_vault(const core_state::AppState& state, F&& change) {
  return vault::mutate(state.vault, state.data_dir, std::forward<F>(change));
}

bool quoted_reply_line(std::string_view line) {
  // These openings count only at the very start of a line and in this spelling: "Am Montag" is
  // taken as a quote header, " Am Montag" is not.
  if (line.starts_with("Von:") || line.starts_with("Am ") || line.starts_with("On ")) return true;
  std::size_t pos = 0;
  while (pos < line.size()) {
    // Reading a character moves pos past it, so its start is kept for the comparison below. "  >
    // x" skips two spaces and gives true; "a > b" is decided at the "a" and gives false.
    const std::size_t at = pos;
    auto c = core::next_code_point(line, pos);
    if (!c) return false;  // a broken byte is no white space and no ">"
    if (core::is_white_space(*c)) continue;
    return line[at] == '>';
  }
  // An empty or blank line is no quote, so blank lines inside a reply do not end the example.
  return false;
}

}  // namespace

Answer ai_status(const core_state::AppState& state) {
  auto guard = state.vault.lock();
  if (!guard) return core::fail(core_state::kVaultPoisoned);
  const std::optional<vault::Unlocked>& slot = **guard;
  json view = json::object();
  // A locked vault is a successful answer with everything off; managed and managedExamples are
  // then absent, so a reader must not count on them.
  if (!slot) {
    view["enabled"] = false;
    view["openai"] = false;
    view["norvash"] = false;
    return Value(std::move(view));
  }
  const vault::Data& data = slot->data;
  view["enabled"] = !data.ai_disabled;
  view["managed"] = data.managed_ai;
  view["managedExamples"] = data.managed_ai_examples;
  // Tells only whether a configuration exists, nothing of its content.
  view["openai"] = data.ai.has_value();
  view["norvash"] = data.norvash.has_value();
  return Value(std::move(view));
}

core::Status require_ai(const core_state::AppState& state) {
  auto view = ai_status(state);
  if (!view) return core::fail(std::move(view.error()));
  const json& enabled = view->get()["enabled"];
  // While the vault is locked ai_status reports false here, so the caller gets kAiOff and not a
  // vault error.
  if (enabled.is_boolean() && enabled.get<bool>()) return core::ok();
  return core::fail(kAiOff);
}

core::Status set_ai_enabled(const core_state::AppState& state, const Value& payload) {
  return set_ai_enabled(state, bool_arg(payload, "enabled"));
}

core::Status set_ai_enabled(const core_state::AppState& state, const core::Result<bool>& enabled) {
  return change_vault(state, [&](vault::Data& data) -> core::Status {
    if (!enabled) return core::fail(enabled.error());
    data.ai_disabled = !*enabled;
    return core::ok();
  });
}

core::Result<ManagedAi> read_managed_ai(const Value& payload) {
  auto enabled = bool_arg(payload, "enabled");
  if (!enabled) return core::fail(std::move(enabled.error()));
  ManagedAi change{*enabled, std::nullopt};
  const json& body = payload.get();
  const auto given = body.is_object() ? body.find("examples") : body.end();
  // Absent and null examples both leave the optional empty, which later keeps the stored list. An
  // empty array is a value of its own and replaces the stored list by an empty one.
  if (!body.is_object() || given == body.end() || given->is_null()) return change;
  auto examples = string_list_arg(payload, "examples");
  if (!examples) return core::fail(std::move(examples.error()));
  change.examples = std::move(*examples);
  return change;
}

core::Status update_writing_examples(const core_state::AppState& state, const Value& payload) {
  return update_writing_examples(state, read_managed_ai(payload));
}

core::Status update_writing_examples(const core_state::AppState& state, const core::Result<ManagedAi>& change) {
  return change_vault(state, [&](vault::Data& data) -> core::Status {
    if (!change) return core::fail(change.error());
    data.managed_ai = change->enabled;
    if (!change->examples) return core::ok();
    const std::vector<std::string>& examples = *change->examples;
    if (examples.size() > kMaxExamples) return core::fail(kTooManyManaged);
    for (const std::string& example : examples)
      if (example.size() > kMaxExampleBytes) return core::fail(kTooManyManaged);
    data.managed_ai_examples = examples;
    return core::ok();
  });
}

core::Status add_writing_example(const core_state::AppState& state, std::string example) {
  return change_vault(state, [&](vault::Data& data) -> core::Status {
    if (data.managed_ai) {
      // One more entry is about to follow, so a list already at the limit is refused.
      // update_writing_examples compares with > instead because it is given the finished list.
      if (data.managed_ai_examples.size() >= kMaxExamples) return core::fail(kListFull);
      data.managed_ai_examples.push_back(example);
      return core::ok();
    }
    // Outside managed mode the examples live inside the assistant's own configuration, so without
    // one there is no list to add to.
    if (!data.ai) return core::fail(kNoAssistant);
    std::vector<std::string>& examples = data.ai->examples;
    if (examples.size() >= kMaxExamples) return core::fail(kListFull);
    examples.push_back(example);
    return core::ok();
  });
}

Answer store_account(const core_state::AppState& state, const mail::AccountConfig& account) {
  auto stored = change_vault(state, [&](vault::Data& data) -> Answer {
    if (auto set = data.set_account(account); !set) return core::fail(std::move(set.error()));
    return account.public_view();
  });
  // Only a stored account moves the epoch on; after a failure the kept connections remain in use.
  if (stored) state.end_store_connections();
  return stored;
}

core::Status save_incoming_cursor(const core_state::AppState& state, std::string_view key, std::uint32_t validity,
                                  std::uint32_t uid) {
  return change_vault(state, [&](vault::Data& data) -> core::Status {
    // account_in searches the record at hand and takes no lock, whereas account() would lock the
    // vault itself.
    const mail::AccountConfig* account = state.account_in(data);
    // An unscoped state follows the active account, which may have changed since the caller worked
    // out its key. The comparison keeps a cursor from being saved under a key that this state no
    // longer stands for.
    if (!account || core_state::mailbox_key(account->email) != key) return core::fail(kAccountChanged);
    data.incoming_cursors[std::string(key)] = vault::Cursor{validity, uid};
    return core::ok();
  });
}

// The views point into the given text, which must outlive them. "Danke\r\nGruss\n> alt" yields
// "Danke" and "Gruss".
std::vector<std::string_view> example_lines(std::string_view text) {
  std::vector<std::string_view> taken;
  std::size_t start = 0;
  // A final line feed adds no empty line: after "a\n" the start equals the size and the loop ends
  // with one line taken.
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line = feed == std::string_view::npos ? text.substr(start) : text.substr(start, feed - start);
    // A carriage return is dropped only in front of a line feed; one at the very end of the text
    // stays.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The first quoted line ends the example, so own text written below a quote is left out as
    // well.
    if (quoted_reply_line(line)) break;
    taken.push_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return taken;
}

core::Result<std::string> cut_example(std::string_view text) {
  std::string joined;
  bool first = true;
  for (std::string_view line : example_lines(text)) {
    // A flag is needed because an empty joined text does not mean the first line: the lines "" and
    // "a" must give "\na".
    if (!first) joined += '\n';
    joined += line;
    first = false;
  }
  // Trimming serves only the test for blank text. The size is measured with all white space and
  // line feeds, and the text is returned untrimmed.
  if (core::trim_white_space(joined).empty() || joined.size() > kMaxExampleBytes) return core::fail(kNoOwnReply);
  return joined;
}

Value public_accounts(const std::map<std::string, mail::AccountConfig>& accounts) {
  json list = json::array();
  // The map is walked in ascending key order, which fixes the order of the list; the keys
  // themselves are not added.
  for (const auto& [key, account] : accounts) list.push_back(account.public_view().get());
  return Value(std::move(list));
}

}  // namespace core_api
