#pragma once
// The semantic search around the index: the gate, the queue in the vault, the key that seals
// the index file, loading that file, and the background indexing's runtime.
#include <chrono>
#include <filesystem>
#include <memory>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/semantic.hpp"
#include "assistant/semantic_text.hpp"
#include "core/result.hpp"
#include "records/norvash_config.hpp"
#include "records/semantic_records.hpp"
#include "state/core_state.hpp"
#include "vault/record.hpp"

namespace semantic_service {

inline constexpr std::size_t kMaxQueue = 10'000;
inline constexpr std::chrono::seconds kPause{60};

inline constexpr const char* kNoNorvash = "Bitte Norvash für die optionale semantische Suche einrichten.";
inline constexpr const char* kQueueFull = "Die Suchindex-Warteschlange ist voll.";
inline constexpr const char* kNoSpace = "Modell, Version und Dimension des Embeddings fehlen.";
// A hand-over whose task is not a Task record (the monitor builds it, so only a fault gives it).
inline constexpr const char* kQueueRefused = "Die Mail konnte nicht für die semantische Suche vorgemerkt werden.";

using Instant = std::chrono::steady_clock::time_point;

// The monotonic clock of the runtime; tests may replace it.
Instant now();
namespace testing {
// Replaces the clock (an empty function restores the steady clock). Tests only.
void set_clock(std::function<Instant()> clock);
}  // namespace testing

// The background indexing's state, one per process behind AppState::semantic, never stored.
struct Runtime {
  std::optional<std::string> last_error;  // the sentence of the last failed indexing step
  Instant not_before = now();             // no indexing step starts before this instant
  // By mailbox key: an account whose own mail access failed waits alone until then.
  std::map<std::string, Instant> account_not_before;
};

// The runtime in the state's handle, made on first use; `slot` is the handle's guarded value.
Runtime& runtime(std::shared_ptr<Runtime>& slot);

// The knowledge settings, when AI features are on, the vault is unlocked and settings exist.
core::Result<norvash::Config> require_norvash(const core_state::AppState& state);

// Appends the tasks not queued yet (by email, folder and id; the first of repeated ones) to the
// copy's queue and drops their failures; refuses with kQueueFull, changing nothing, when the
// queue would hold more than 10,000 tasks.
core::Status enqueue(vault::Data& data, std::vector<Task> tasks);
// Queues one task in the held vault and saves it (AI features on, vault unlocked).
core::Status enqueue_and_save(const core_state::AppState& state, Task task);

// The key that seals the index file, made and saved on first need (two UUIDs, 72 characters).
core::Result<core::Secret> search_key(const core_state::AppState& state);

// What a load found. A caller that would save after a load needs `stored`, `new_index` or
// `other_space` (and never saves an index of another space).
enum class Found {
  new_index,    // neither the file nor its backup exists: an empty index of the current space
  stored,       // the file, in the current space
  other_space,  // the file, whose space differs from the current one (insert and search refuse it)
  wrong_key,    // the file's tag does not verify under the search key
  unreadable,   // any other failure: looking for the file, the search key, reading, the envelope, the plaintext
};

struct Loaded {
  Found found = Found::unreadable;
  core::Result<semantic::Index> index = core::fail(std::string());  // the record, or the sentence
};

// Loads data_dir/search-index.json; `api_key` gives the space of a new index and the space the
// stored one is compared with. `reading` may keep one account's entries only, or no vectors
// (for counting): such a record is never saved. Nothing is written, except a new search key
// when the file exists and the vault holds none yet.
Loaded load_index(const core_state::AppState& state, std::string_view api_key,
                  const semantic_text::Reading& reading = {});

// data_dir/search-index.json
std::filesystem::path index_path(const std::filesystem::path& data_dir);

}  // namespace semantic_service
