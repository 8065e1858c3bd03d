// The rules of a remote calendar source and the three changes of the vault's list.
#include <algorithm>
#include <filesystem>

#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "core/text.hpp"
#include "net/url.hpp"
#include "records/account.hpp"
#include "vault/envelope.hpp"

namespace calendar_remote {

namespace {

constexpr const char* kBadUrl = "Ungültige Kalenderadresse.";
constexpr const char* kBadSource = "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden.";
constexpr const char* kCalDavPath =
    "Bitte die CalDAV-Kalenderadresse mit abschließendem / und ohne Parameter verwenden.";
constexpr const char* kTooManySources = "Höchstens 30 externe Kalender.";
constexpr const char* kNotFound = "Kalender nicht gefunden.";
constexpr const char* kSignInFirst = "Bitte zuerst anmelden oder entsperren.";

// Lock, copy, change, save under the held password, swap; the change may refuse.
template <class Change>
core::Status change_sources(const core_state::AppState& state, Change change) {
  // The lock is held until the save is done. Two changes at once would otherwise start from the
  // same list, and the later save would drop the earlier change.
  auto held = state.vault.lock();
  if (!held) return core::fail(core_state::kVaultPoisoned);
  std::optional<vault::Unlocked>& slot = **held;
  if (!slot) return core::fail(vault::kVaultLocked);
  vault::Unlocked& unlocked = *slot;
  // The change works on a copy, so a refusal or a failed save leaves the unlocked data as it was.
  vault::Data copy = unlocked.data.clone();
  if (auto changed = change(copy.calendars); !changed) return changed;
  // Saving comes before the swap, so that memory does not show a change the file lacks.
  if (auto saved = vault::save(vault::vault_path(state.data_dir), copy, unlocked.password.view()); !saved)
    return saved;
  unlocked.data = std::move(copy);
  return core::ok();
}

}  // namespace

core::Status validate_source(const Source& source) {
  auto url = net::url::parse(source.url);
  if (!url) return core::fail(kBadUrl);
  // The trimmed name serves only to refuse one made of white space. The length limit applies to
  // the name as given, in bytes, so "ü" counts as two.
  const std::string_view name = core::trim_white_space(source.name);
  const bool fine = mail::is_uuid(source.id) && !name.empty() && source.name.size() <= kMaxNameBytes &&
                    source.url.size() <= kMaxUrlBytes && (source.kind == "caldav" || source.kind == "ical") &&
                    url->scheme == "https" && !url->has_credentials() && !url->fragment &&
                    source.username.size() <= kMaxUsernameBytes && source.password.size() <= kMaxPasswordBytes;
  if (!fine) return core::fail(kBadSource);
  // The final slash decides how relative addresses resolve: "a.ics" against "/cal/" gives
  // "/cal/a.ics", against "/cal" it gives "/a.ics". It also makes the prefix test in send stop at
  // a segment border. An "ical" address may have a query and needs no slash.
  if (source.kind == "caldav" && (!url->pathname().ends_with('/') || url->query)) return core::fail(kCalDavPath);
  return core::ok();
}

core::Result<std::vector<Source>> stored_sources(const core_state::AppState& state) {
  auto held = state.vault.lock();
  if (!held) return core::fail(core_api::kCalendarBusy);
  const std::optional<vault::Unlocked>& unlocked = **held;
  if (!unlocked) return core::fail(kSignInFirst);
  // Returns a copy, so the vault is unlocked again before a caller starts its requests.
  return unlocked->data.calendars;
}

core::Status add_source_in_vault(const core_state::AppState& state, const Source& source) {
  return change_sources(state, [&](std::vector<Source>& list) -> core::Status {
    // An entry with the same id is replaced and moves to the end. Removing it before the limit is
    // tested lets a full list still take the new version of one of its own entries.
    std::erase_if(list, [&](const Source& s) { return s.id == source.id; });
    if (list.size() >= kMaxSources) return core::fail(kTooManySources);
    list.push_back(source);
    return core::ok();
  });
}

core::Status rename_source_in_vault(const core_state::AppState& state, std::string_view id, std::string_view name) {
  return change_sources(state, [&](std::vector<Source>& list) -> core::Status {
    const auto found = std::find_if(list.begin(), list.end(), [&](const Source& s) { return s.id == id; });
    // An unknown id refuses the change before anything is saved.
    if (found == list.end()) return core::fail(kNotFound);
    found->name = std::string(name);
    return core::ok();
  });
}

core::Status remove_source_in_vault(const core_state::AppState& state, std::string_view id) {
  return change_sources(state, [&](std::vector<Source>& list) -> core::Status {
    // An unknown id is no error: the list stays the same and is saved all the same.
    std::erase_if(list, [&](const Source& s) { return s.id == id; });
    return core::ok();
  });
}

}  // namespace calendar_remote
