/*
 * One sync run holds the cloud lock, digests a snapshot of the device, fetches the server's
 * profile with its revision, and then merges, uploads or downloads. The digest guards the device:
 * local data is read again and compared before it is overwritten. The fetched revision guards the
 * server in the same way, since an upload names it as the one expected. The session is changed in
 * memory and saved last, so a failing step leaves the stored revisions and bases as they were.
 * Those bases are what each side held after the last successful run, and the next merge starts
 * from them.
 */
#include "cloud/sync.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cloud/cloud.hpp"
#include "cloud/cloud_merge.hpp"
#include "cloud/profile.hpp"
#include "cloud/sign_in.hpp"

namespace cloud {

namespace {

using nlohmann::json;

enum class Direction { automatic, connections, upload, download };

// The match is exact and case-sensitive. Other text, an empty one included, gives nullopt, which
// sync refuses before it takes the lock.
std::optional<Direction> read_direction(std::string_view text) {
  if (text == "auto") return Direction::automatic;
  if (text == "connections") return Direction::connections;
  if (text == "upload") return Direction::upload;
  if (text == "download") return Direction::download;
  return std::nullopt;
}

// Revision and snapshot come from one response and must stay paired: an upload names the revision
// its content was worked out from.
struct ServerProfile {
  std::string revision;
  Snapshot snapshot;
};

core::Result<ServerProfile> fetch_profile(const Config& session) {
  auto fetched = call(session.base_url, "/api/profile", "GET", session.cookie.view(), nullptr);
  if (!fetched) return core::fail(std::move(fetched.error()));
  json& document = fetched->document.get();
  if (!document.is_object()) return core::fail(kNoRevision);
  const auto revision = document.find("revision");
  if (revision == document.end() || !revision->is_string()) return core::fail(kNoRevision);
  ServerProfile server;
  server.revision = revision->get<std::string>();
  json value = nullptr;
  // A missing member leaves the value null, so read_snapshot judges an absent snapshot exactly as
  // it judges a null one.
  if (const auto member = document.find("snapshot"); member != document.end()) value = std::move(*member);
  auto snapshot = read_snapshot(core::json::Value(std::move(value)));
  // The reader's own error is replaced, so the caller learns only that the server's profile was
  // unusable.
  if (!snapshot) return core::fail(kBadServerProfile);
  server.snapshot = std::move(*snapshot);
  return server;
}

// A fresh snapshot of this device, refused unless its digest is still `expected`.
core::Result<Snapshot> unchanged_local(const core_state::AppState& state, std::string_view expected) {
  auto local = profile::local_snapshot(state);
  if (!local) return core::fail(std::move(local.error()));
  if (profile::digest(*local) != expected) return core::fail(kChangedDuringSync);
  return local;
}

// Normalising depends on nothing but the snapshot. This is the digest of the last local profile
// that was its own normal form and identical to the server's: a server profile identical to a
// local profile with this digest is kept as it is, and needs no normalised copy to tell.
std::mutex known_normal_mutex;
// Holds a single digest: a newer match replaces it, and the earlier profile is normalised again
// when it comes back.
std::string known_normal;

// The no-op's comparison: the local profile L against the server's R as this device would keep
// it.
bool same_as_kept(const Snapshot& local, const std::string& local_revision, const Snapshot& server) {
  const bool identical = cloud_merge::same_snapshot(local, server);
  if (identical) {
    const std::lock_guard lock(known_normal_mutex);
    if (known_normal == local_revision) return true;
  }
  // Runs outside the lock, so other threads do not wait for it. A failure counts as "not the
  // same", which sends sync on to the merge instead of ending it with an error.
  auto kept = profile::normalise(server);
  if (!kept || !cloud_merge::same_profile(local, *kept)) return false;
  // The digest is remembered only if local, server and normal form are all the same snapshot. A
  // match by same_profile alone is not enough, because the shortcut above skips normalising
  // altogether.
  if (identical && cloud_merge::same_snapshot(*kept, server)) {
    const std::lock_guard lock(known_normal_mutex);
    known_normal = local_revision;
  }
  return true;
}

core::json::Value answer(bool changed, bool uploaded, std::optional<bool> supplemented = std::nullopt) {
  json out{{"changed", changed}, {"uploaded", uploaded}};
  // Left out of the object, not written as false, when no value was passed, as in the no-op,
  // upload and download answers.
  if (supplemented) out["supplemented"] = *supplemented;
  return core::json::Value(std::move(out));
}

// Both sides hold the same profile now: the bases become what each side has.
Answer adopt(const core_state::AppState& state, Config session, ServerProfile server, bool changed) {
  session.remote_revision = std::move(server.revision);
  // The device is read back, not assumed to equal the server's snapshot: the next run digests a
  // local snapshot again and compares it with the revision stored here.
  auto now = profile::local_snapshot(state);
  if (!now) return core::fail(std::move(now.error()));
  session.local_revision = profile::digest(*now);
  session.local_base = std::move(*now);
  session.remote_base = std::move(server.snapshot);
  if (auto saved = save_session(state, session); !saved) return core::fail(std::move(saved.error()));
  return answer(changed, false);
}

Answer complete_merge(const core_state::AppState& state, Config session, const ServerProfile& server,
                      const std::string& local_revision, cloud_merge::Merged merged, bool supplemented) {
  // The fetch and the merge took time, so the device is checked again before either side is
  // changed.
  if (auto again = unchanged_local(state, local_revision); !again) return core::fail(std::move(again.error()));
  // What this device keeps of its result; its digest is the one the local data will have.
  auto kept = profile::normalise(merged.device);
  if (!kept) return core::fail(std::move(kept.error()));
  // Both halves of the result are checked before the first write, so a bad merge touches neither
  // the server nor the device.
  if (auto valid = profile::validate_snapshot(merged.server); !valid) return core::fail(std::move(valid.error()));
  const std::string device_revision = profile::digest(*kept);
  // The server's revision is compared with a digest of the merged content. When they are equal the
  // server already holds it, the PUT is skipped and the fetched revision stays in the session.
  const bool upload = profile::digest(merged.server) != server.revision;
  const bool change = device_revision != local_revision;

  session.remote_revision = server.revision;
  if (upload) {
    // The server goes first because it can refuse a stale revision while the device is still
    // untouched. If applying then fails, the session is not saved and the next run starts from the
    // old bases.
    auto uploaded = upload_profile(session.base_url, session.cookie.view(), server.revision, merged.server);
    if (!uploaded) return core::fail(std::move(uploaded.error()));
    session.remote_revision = std::move(*uploaded);
  }
  if (change) {
    if (auto applied = profile::apply_snapshot(state, merged.device, local_revision); !applied)
      return core::fail(std::move(applied.error()));
  }
  // After an apply this confirms that the device holds exactly the normalised result. Without one,
  // device_revision equals local_revision, so it confirms that nothing changed during the upload.
  auto now = unchanged_local(state, device_revision);
  if (!now) return core::fail(std::move(now.error()));
  session.local_revision = device_revision;
  session.local_base = std::move(*now);
  session.remote_base = std::move(merged.server);
  if (auto saved = save_session(state, session); !saved) return core::fail(std::move(saved.error()));
  return answer(change, upload, supplemented);
}

}  // namespace

core::Result<std::string> upload_profile(std::string_view base_url, std::string_view cookie,
                                         std::string_view expected_revision, const Snapshot& snapshot) {
  // The expected revision travels with the snapshot, so the server can tell whether its profile
  // has moved on since it was fetched.
  const core::json::Value body(
      json{{"expectedRevision", std::string(expected_revision)}, {"snapshot", snapshot_to_value(snapshot).get()}});
  auto stored = call(base_url, "/api/profile", "PUT", cookie, &body);
  if (!stored) return core::fail(std::move(stored.error()));
  const json& document = stored->document.get();
  if (!document.is_object()) return core::fail(kNoRevision);
  const auto revision = document.find("revision");
  if (revision == document.end() || !revision->is_string()) return core::fail(kNoRevision);
  return revision->get<std::string>();
}

Answer sync(const core_state::AppState& state, std::string_view direction_text) {
  const auto direction = read_direction(direction_text);
  if (!direction) return core::fail(kBadDirection);
  // The lock stays in `held` until the function returns, so it also covers the network calls and
  // the final save.
  auto held = state.cloud_lock.lock();
  if (!held) return core::fail(kSyncBusy);

  auto head = load_session_head(state);
  if (!head) return core::fail(std::move(head.error()));
  // A reference into `head`: the bases that read_bases loads later land in the same object that is
  // moved on and saved.
  Config& session = head->session;
  auto local = profile::local_snapshot(state);
  if (!local) return core::fail(std::move(local.error()));
  const std::string local_revision = profile::digest(*local);
  auto server = fetch_profile(session);
  if (!server) return core::fail(std::move(server.error()));

  const bool local_unchanged = local_revision == session.local_revision;
  const bool server_changed = server->revision != session.remote_revision;
  // The stored bases, copied only for the merges that use them.
  const auto read_bases = [&]() -> core::Status {
    auto stored = load_session(state);
    if (!stored) return core::fail(std::move(stored.error()));
    session.local_base = std::move(stored->local_base);
    session.remote_base = std::move(stored->remote_base);
    return core::ok();
  };

  switch (*direction) {
    case Direction::automatic: {
      // The cheap flags come first, since same_as_kept may have to normalise the server's profile.
      // Without stored bases the no-op is not taken even for equal profiles, so that the merge
      // path can save some.
      if (local_unchanged && !server_changed && head->bases && same_as_kept(*local, local_revision, server->snapshot))
        return answer(false, false);
      if (head->bases) {
        if (auto read = read_bases(); !read) return core::fail(std::move(read.error()));
      }
      // One base alone is no use for a three-way merge, so both must be present.
      const bool bases = session.local_base && session.remote_base;
      auto merged = bases ? cloud_merge::merge_sync(*session.local_base, *session.remote_base, *local,
                                                   server->snapshot, false)
                          : cloud_merge::merge_without_base(*local, server->snapshot);
      if (!merged) return core::fail(std::move(merged.error()));
      return complete_merge(state, std::move(session), *server, local_revision, std::move(*merged), false);
    }
    case Direction::connections: {
      if (auto read = read_bases(); !read) return core::fail(std::move(read.error()));
      // A side without a stored base is compared with its own present state, so the merge sees no
      // change on that side.
      const Snapshot& device_base = session.local_base ? *session.local_base : *local;
      const Snapshot& server_base = session.remote_base ? *session.remote_base : server->snapshot;
      auto merged = cloud_merge::merge_sync(device_base, server_base, *local, server->snapshot, true);
      if (!merged) return core::fail(std::move(merged.error()));
      return complete_merge(state, std::move(session), *server, local_revision, std::move(*merged), true);
    }
    case Direction::upload: {
      // The server already has this content, so nothing is sent and only the session's revisions
      // and bases are renewed.
      if (server->revision == local_revision) return adopt(state, std::move(session), std::move(*server), false);
      auto uploaded = upload_profile(session.base_url, session.cookie.view(), server->revision, *local);
      if (!uploaded) return core::fail(std::move(uploaded.error()));
      session.remote_revision = std::move(*uploaded);
      session.local_revision = local_revision;
      // The copy must come before the move in the next line, which empties `local`.
      session.local_base = *local;
      session.remote_base = std::move(*local);
      if (auto saved = save_session(state, session); !saved) return core::fail(std::move(saved.error()));
      return answer(false, true);
    }
    case Direction::download: {
      if (server->revision == local_revision) return adopt(state, std::move(session), std::move(*server), false);
      // The download replaces local data without merging, so an edit made during the fetch has to
      // stop it here.
      if (auto again = unchanged_local(state, local_revision); !again) return core::fail(std::move(again.error()));
      if (auto applied = profile::apply_snapshot(state, server->snapshot, local_revision); !applied)
        return core::fail(std::move(applied.error()));
      return adopt(state, std::move(session), std::move(*server), true);
    }
  }
  return core::fail(kBadDirection);
}

}  // namespace cloud
