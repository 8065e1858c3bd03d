// Write access and main calendar of every connection, asked with one PROPFIND each, all at
// once, and kept for five minutes so that the target list and the action after it cost one set
// of requests.
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "core/crypto.hpp"
#include "core/lock.hpp"
#include "core/text.hpp"

namespace calendar_remote {

namespace {

using core::json::Value;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Asks for the display name besides the privileges; the answer goes to read_probe_answer as
// received.
constexpr std::string_view kPropfind =
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:displayname/><d:current-user-privilege-set/></d:prop></d:propfind>";
// Upper bound of the cache. Once it is full of fresh entries, further sources are still probed but
// their answers are not kept.
constexpr std::size_t kMaxCached = 512;
constexpr auto kFresh = std::chrono::seconds(300);

struct Cached {
  Clock::time_point stored;
  ProbeResult result;
};

// Never destroyed: a background step may still probe while the process ends.
core::PoisonLock<std::map<std::string, Cached>>& cache() {
  static auto* instance = new core::PoisonLock<std::map<std::string, Cached>>();
  return *instance;
}

// An entry exactly 300 seconds old already counts as stale. The steady clock keeps this right when
// the system time is changed.
bool fresh(const Cached& entry, Clock::time_point now) { return now - entry.stored < kFresh; }

json source_entry(const Source& source, const json& result) {
  json entry = json::object();
  entry["id"] = source.id;
  entry["name"] = source.name;
  entry["kind"] = source.kind;
  entry["username"] = source.username;
  // Null means unknown, which differs from false: it covers both a missing key and an empty
  // optional from result_json.
  entry["writable"] = result.is_object() && result.contains("writable") ? result["writable"] : json(nullptr);
  entry["primary"] = result.is_object() && result.contains("primary") ? result["primary"] : json(nullptr);
  return entry;
}

json result_json(const ProbeResult& result) {
  json out = json::object();
  out["writable"] = result.writable ? json(*result.writable) : json(nullptr);
  out["primary"] = result.primary;
  return out;
}

const ProbeResult kFailed{std::nullopt, false};

}  // namespace

core::json::Value probe_source(const Source& source) {
  // Sources of another kind are answered without a request: not writable, and primary null because
  // the object has no such key.
  if (source.kind != "caldav") return Value(source_entry(source, json{{"writable", false}}));
  // The key is a digest of the source's text form, so a source whose text changes misses its old
  // entry and is asked again.
  const std::string key = core::crypto::sha256_hex(source_to_text(source));
  {
    // The lock covers the lookup only. Held across send, it would make the threads of
    // invitation_sources wait for each other.
    auto held = cache().lock();
    if (held) {
      auto found = (**held).find(key);
      if (found != (**held).end() && fresh(found->second, Clock::now()))
        return Value(source_entry(source, result_json(found->second.result)));
    }
  }
  auto answer = send(source, "PROPFIND", std::nullopt, kPropfind, std::nullopt);
  // Failures return before the store below, so the next call asks the server again.
  if (!answer) return Value(source_entry(source, result_json(kFailed)));
  const std::optional<ProbeResult> result = read_probe_answer(*answer);
  if (!result) return Value(source_entry(source, result_json(kFailed)));
  if (auto held = cache().lock()) {
    std::map<std::string, Cached>& entries = **held;
    const Clock::time_point now = Clock::now();
    // Stale entries go first, so that they take no room in the size check.
    std::erase_if(entries, [now](const auto& entry) { return !fresh(entry.second, now); });
    if (entries.size() < kMaxCached || entries.contains(key)) entries[key] = Cached{now, *result};
  }
  return Value(source_entry(source, result_json(*result)));
}

core::Result<core::json::Value> invitation_sources(const core_state::AppState& state) {
  auto copied = stored_sources(state);
  if (!copied) return core::fail(std::move(copied.error()));
  std::vector<Source> sources = std::move(*copied);
  // Each probe writes only its own slot; a thread that cannot start keeps the failure result.
  std::vector<json> results(sources.size());
  std::vector<std::thread> threads(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The slot is filled before its thread starts; afterwards only the thread may touch it until
    // the join.
    results[i] = source_entry(sources[i], result_json(kFailed));
    try {
      threads[i] = std::thread([&results, &sources, i] {
        // An exception that leaves a thread's function ends the process, so it turns into an empty
        // object here.
        try {
          results[i] = probe_source(sources[i]).get();
        } catch (...) {
          results[i] = json::object();
        }
      });
    } catch (...) {
      // Left as the failure result.
    }
  }
  json answer = json::array();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Joining before the move makes the thread's write visible. Answers keep the order of the
    // sources, whichever thread finishes first.
    if (threads[i].joinable()) threads[i].join();
    answer.push_back(std::move(results[i]));
  }
  return Value(std::move(answer));
}

namespace testing {
void clear_probe_cache() {
  if (auto held = cache().lock()) (**held).clear();
}
std::size_t probe_cache_size() {
  auto held = cache().lock();
  return held ? (**held).size() : 0;
}
}  // namespace testing

}  // namespace calendar_remote
