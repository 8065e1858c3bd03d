#pragma once
// The cloud account's records: the synchronised profile (Snapshot) and the signed-in session
// (Config) that the vault's member `cloud` holds, with their JSON forms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace cloud {

// The session cookie as the client keeps and sends it: this name and "=", then the value the
// server set.
inline constexpr std::string_view kCookiePrefix = "tavolind_session=";
// Longer cookie texts are never taken or sent (browsers keep no more of one cookie either).
inline constexpr std::size_t kMaxCookieBytes = 4096;

// True for a cookie text in the kept form: kCookiePrefix first, then printable ASCII or tabs
// without ";", at most kMaxCookieBytes in all.
bool is_session_cookie(std::string_view text);

// Zeroes every string inside the value (profiles and answers carry passwords and keys).
void wipe(core::json::Value& value);

// The synchronised profile. A plain value: copied freely, its strings zeroed on release.
struct Snapshot {
  std::uint8_t version = 1;
  core::json::Value credentials;  // the portable members of the vault record
  core::json::Value calendar;     // the local calendar's events

  Snapshot() = default;
  Snapshot(std::uint8_t version_, core::json::Value credentials_, core::json::Value calendar_)
      : version(version_), credentials(std::move(credentials_)), calendar(std::move(calendar_)) {}
  Snapshot(const Snapshot&) = default;
  Snapshot(Snapshot&&) noexcept = default;
  Snapshot& operator=(const Snapshot&) = default;
  Snapshot& operator=(Snapshot&&) noexcept = default;
  ~Snapshot();
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The JSON form {"calendar", "credentials", "version"}. Reading refuses any other member, a
// missing one, and a version that is not an integer from 0 to 255; the reason is English, each
// caller answers its own sentence. The value is taken over (its members move into the record).
core::Result<Snapshot> read_snapshot(core::json::Value value);
// Exactly the three members.
core::json::Value snapshot_to_value(const Snapshot& snapshot);
void write_snapshot(core::json::Writer& out, const Snapshot& snapshot);

// The signed-in session.
struct Config {
  std::string base_url;             // normal form of cloud::check_base_url
  core::Secret cookie;              // "tavolind_session=..."
  std::string email;
  std::string remote_revision;      // the server revision seen last
  std::string local_revision;       // digest of this device's profile at the last exchange
  std::optional<Snapshot> local_base;   // this device's profile at the last exchange
  std::optional<Snapshot> remote_base;  // the server's profile at the last exchange

  friend bool operator==(const Config&, const Config&) = default;
};

// Whether a read copies the two bases (they may be large) or only checks their form.
enum class Bases : bool { read, skip };

// Reads the stored value: an object with the five texts `baseUrl`, `cookie` (in the kept form),
// `email`, `remoteRevision` and `localRevision`; `localBase` and `remoteBase` missing, null or
// snapshots. Other keys are ignored. Anything else fails with an English reason.
core::Result<Config> read_config(const core::json::Value& value, Bases bases = Bases::read);
// All seven members in that order; an absent base as null.
void write_config(core::json::Writer& out, const Config& config);
// The stored value of a record; fails (English reason) when a text is not valid UTF-8.
core::Result<core::json::Value> config_to_value(const Config& config);

}  // namespace cloud
