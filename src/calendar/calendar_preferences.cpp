/*
 * Keeps the default calendar's `id` in its own JSON file, setting or reading it through one entry
 * point. The entry point takes the file lock first and holds it throughout; a set then takes the
 * vault lock as well, so the order is files before vault. A set checks the choice against the
 * unlocked vault's calendars and replaces the file's content, while a read needs no vault.
 */
#include "calendar/calendar_preferences.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "vault/durable.hpp"

namespace calendar_preferences {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBusy = "Kalendereinstellungen sind beschäftigt.";
constexpr const char* kBadId = "Ungültiger Standardkalender.";
constexpr const char* kSignInFirst = "Bitte zuerst anmelden oder entsperren.";
constexpr const char* kNotConnected = "Bitte einen verbundenen CalDAV-Kalender oder den Quiravelle-Kalender wählen.";
constexpr const char* kUnreadable = "Standardkalender konnte nicht geladen werden.";

using vault::entry_exists;

core::Result<core::json::Value> set(const core_state::AppState& state, const json& id) {
  if (!id.is_string()) return core::fail(kBadId);
  const std::string& text = id.get_ref<const std::string&>();
  auto held = state.vault.lock();
  if (!held) return core::fail(core_state::kVaultPoisoned);
  // `held` lives until the return, so the list checked here cannot change under the vault lock
  // before the write is done.
  const std::optional<vault::Unlocked>& unlocked = **held;
  if (!unlocked) return core::fail(kSignInFirst);
  const auto& sources = unlocked->data.calendars;
  // "local" needs no connection, though the vault must still be unlocked; a matching id of another
  // kind than "caldav" is refused.
  const bool known = text == "local" || std::any_of(sources.begin(), sources.end(), [&](const auto& s) {
                       return s.id == text && s.kind == "caldav";
                     });
  if (!known) return core::fail(kNotConnected);
  json stored = {{"id", text}};
  if (auto written = vault::write_durable(state.data_dir / kFile, stored.dump()); !written)
    return core::fail(std::move(written.error()));
  return core::json::Value(std::move(stored));
}

core::Result<core::json::Value> read(const core_state::AppState& state) {
  const fs::path file = state.data_dir / kFile;
  if (!entry_exists(file) && !entry_exists(vault::backup_path(file))) return core::json::Value(json{{"id", nullptr}});
  auto bytes = vault::read_with_backup(file);
  if (!bytes) return core::fail(std::move(bytes.error()));
  if (!core::json::nested_within(*bytes, core::json::kMaxDepth)) return core::fail(kUnreadable);
  try {
    // Answered as parsed, without looking at the vault: the id may name a calendar that is no
    // longer connected.
    return core::json::Value(json::parse(*bytes));
  } catch (const std::exception&) {
    return core::fail(kUnreadable);
  }
}

}  // namespace

core::Result<core::json::Value> store(const core_state::AppState& state, const core::json::Value& payload) {
  auto files = state.files_lock.lock();
  if (!files) return core::fail(kBusy);
  const json& p = payload.get();
  // The presence of `id` decides, not its value: {"id":null} goes to the set and fails with kBadId
  // instead of reading or clearing.
  if (p.is_object())
    if (const auto id = p.find("id"); id != p.end()) return set(state, *id);
  return read(state);
}

}  // namespace calendar_preferences
