#include "mail/flags.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "mail/executor.hpp"

namespace mail {

namespace {

constexpr const char* kNothingSelected = "Keine Nachrichten ausgewählt.";
constexpr const char* kCount = "Bitte 1 bis 500 Nachrichten auswählen.";
constexpr const char* kSameFolder = "Die Nachricht liegt bereits in diesem Ordner.";
constexpr const char* kNoCapabilities = "Serverfunktionen konnten nicht geprüft werden.";
constexpr const char* kNoMove = "Dieser Server unterstützt das sichere Verschieben per IMAP MOVE nicht.";
constexpr const char* kMoveFailed = "Nachrichten konnten nicht verschoben werden. Bitte aktualisiere den Ordner.";
constexpr const char* kStoreFailed =
    "Der Nachrichtenstatus konnte nicht geändert werden. Bitte aktualisiere den Ordner.";

core::json::Value ok_answer() { return core::json::Value(nlohmann::json{{"ok", true}}); }

// The payload's `ids` as the UID set "4,9,4" (array order, duplicates kept).
core::Result<std::string> uid_set_of(const core::json::Value& payload, std::uint32_t validity) {
  const nlohmann::json& p = payload.get();
  auto it = p.is_object() ? p.find("ids") : p.end();
  if (!p.is_object() || it == p.end() || !it->is_array()) return core::fail(kNothingSelected);
  if (it->empty() || it->size() > kMaxChangedMessages) return core::fail(kCount);
  auto uids = parse_ids(core::json::Value(*it), validity);
  if (!uids) return core::fail(uids.error());
  std::string set;
  for (std::uint32_t uid : *uids) {
    if (!set.empty()) set.push_back(',');
    set += std::to_string(uid);
  }
  return set;
}

const nlohmann::json* boolean_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) return nullptr;
  return &*it;
}

}  // namespace

std::string flag_item(bool set, std::string_view flag) {
  return std::string(set ? "+" : "-") + "FLAGS.SILENT (" + std::string(flag) + ")";
}

core::Result<core::json::Value> change_flags(ImapSession& session, const core::json::Value& payload,
                                             std::uint32_t validity) {
  auto set = uid_set_of(payload, validity);
  if (!set) return core::fail(set.error());
  // A read store that went through stays in effect when the starred store fails after it.
  if (const auto* read = boolean_member(payload.get(), "read")) {
    if (!session.uid_store(*set, flag_item(read->get<bool>(), "\\Seen"))) return core::fail(kStoreFailed);
  }
  if (const auto* starred = boolean_member(payload.get(), "starred")) {
    if (!session.uid_store(*set, flag_item(starred->get<bool>(), "\\Flagged"))) return core::fail(kStoreFailed);
  }
  return ok_answer();
}

core::Result<core::json::Value> move_messages(ImapSession& session, const core::json::Value& payload,
                                              std::string_view folder, std::uint32_t validity) {
  auto set = uid_set_of(payload, validity);
  if (!set) return core::fail(set.error());
  auto target = required_string_field(payload, "target");
  if (!target) return core::fail(target.error());
  if (*target == folder) return core::fail(kSameFolder);
  auto caps = session.capability();
  if (!caps) return core::fail(kNoCapabilities);
  // Copy and delete would leave duplicates behind when it fails half-way: MOVE or nothing.
  if (std::find(caps->begin(), caps->end(), "MOVE") == caps->end()) return core::fail(kNoMove);
  if (!session.uid_move(*set, *target)) return core::fail(kMoveFailed);
  return ok_answer();
}

}  // namespace mail
