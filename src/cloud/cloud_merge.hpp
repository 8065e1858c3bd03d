#pragma once
// Merging this device's profile with the account server's, entry by entry. Every merge yields
// a pair of complete snapshots, the result for this device and the one for the server, or one
// sentence and nothing merged. All of it is pure: it reads its inputs and writes nothing.
//
// Values are compared by type: the integer 1 and the float 1.0 differ, while integers are one
// kind whether stored signed or unsigned; objects compare regardless of member order.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "records/cloud_config.hpp"

namespace cloud_merge {

inline constexpr const char* kBadList = "Ungültige Profilliste.";
inline constexpr const char* kBadMailboxList = "Ungültige Postfachliste.";
inline constexpr const char* kNoId = "Ein Profil-Eintrag hat keine eindeutige Kennung.";
inline constexpr const char* kDuplicateId = "Doppelte Profilkennung.";
inline constexpr const char* kEntryConflict =
    "Derselbe Eintrag wurde gleichzeitig geändert. Die bestehenden Daten bleiben erhalten.";
inline constexpr const char* kSettingConflict =
    "Eine Profileinstellung wurde gleichzeitig geändert. Wähle im Quiravelle-Konto die gewünschte "
    "Konfliktauflösung.";
inline constexpr const char* kInvalidProfile = "Ungültiges Profil.";
inline constexpr const char* kNoBase =
    "Ein vorhandener Postfach-, Kontakt- oder Kalendereintrag unterscheidet sich zwischen Gerät und Server. Ohne "
    "früheren Vergleichsstand ist eine automatische Konfliktauflösung nicht möglich. Bitte im Quiravelle-Konto den "
    "gewünschten Stand wählen; beide Fassungen bleiben erhalten.";

// The type-strict equality every merge decision uses.
bool same_json(const core::json::Value& a, const core::json::Value& b);

// One entry or setting; absent where a side does not have it.
using Entry = std::optional<core::json::Value>;

// The three-way decision for one entry from the two bases and the two sides: a change on one
// side wins, a deletion wins over an unchanged entry, a new entry is added; both sides changing
// it (or one changing what the other deleted) is kEntryConflict.
core::Result<Entry> merge_entry(const Entry& device_base, const Entry& server_base, const Entry& device,
                                const Entry& server);

// A keyed collection by key text, ascending by its bytes. With `id_member` the value is an
// array of objects keyed by that member (kBadList, kNoId, kDuplicateId); without it an object
// keyed by member name (kBadMailboxList).
using Index = std::map<std::string, core::json::Value>;
core::Result<Index> index_list(const core::json::Value& value, std::optional<std::string_view> id_member);

// The result for this device and the result for the server.
template <class T>
struct Pair {
  T device;
  T server;
};

// One collection merged from the two bases and the two sides, rebuilt in ascending key order.
// With `supplement` the bases are only indexed: each side keeps its own entries and gains the
// other side's others, and nothing conflicts.
core::Result<Pair<core::json::Value>> merge_list(const core::json::Value& device_base,
                                                 const core::json::Value& server_base,
                                                 const core::json::Value& device, const core::json::Value& server,
                                                 std::optional<std::string_view> id_member, bool supplement);

// Sets the merged snapshot's `account` to its mailbox of the followed snapshot's account
// address, else the one with the smallest key, else null.
void select_account(cloud::Snapshot& merged, const cloud::Snapshot& followed);

using Merged = Pair<cloud::Snapshot>;

// The three-way merge against the bases of the last exchange; with `supplement` the
// supplementing merge (mailboxes, calendar connections, display choices and events gain what
// the other side has; other settings stay each side's own).
core::Result<Merged> merge_sync(const cloud::Snapshot& device_base, const cloud::Snapshot& server_base,
                                const cloud::Snapshot& device, const cloud::Snapshot& server, bool supplement);

// The sign-in merge: the server's settings, each collection supplemented from the other side,
// the sets united. Where the server has no `ai`, `norvash` or `managed_ai_examples` (absent or
// null), the device's value goes into both results.
core::Result<Merged> merge_snapshots(const cloud::Snapshot& device, const cloud::Snapshot& server);

// Without a base: refuses (kNoBase) when a mailbox, calendar connection, contact or event is
// on both sides in two versions; otherwise the sign-in merge.
core::Result<Merged> merge_without_base(const cloud::Snapshot& device, const cloud::Snapshot& server);

// Same version, same calendar, same credentials apart from the member "account".
bool same_profile(const cloud::Snapshot& a, const cloud::Snapshot& b);
// The same, and the same "account" too (or neither has one).
bool same_snapshot(const cloud::Snapshot& a, const cloud::Snapshot& b);

}  // namespace cloud_merge
