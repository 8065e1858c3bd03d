/*
 * Answers the semantic search's operations by name and turns each outcome into a JSON value or a
 * failure sentence. A search loads the current account's part of the index, has the query embedded
 * and ranks the stored entries against it, all under the semantic lock. Queuing goes the other way
 * round: it saves the tasks in the vault first and takes that lock only afterwards, to clear the
 * waiting times, then answers with the new status. Models, search and enqueue pass the
 * require_norvash gate before they do their work.
 */
#include "assistant/semantic_search.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

#include "assistant/embedding.hpp"
#include "assistant/semantic_service.hpp"
#include "assistant/semantic_status.hpp"
#include "core/mailbox_key.hpp"
#include "core/text.hpp"
#include "knowledge/norvash.hpp"
#include "state/payload.hpp"
#include "vault/envelope.hpp"

namespace core_api {

namespace {

using nlohmann::json;
using Answer = core::Result<core::json::Value>;

constexpr std::string_view kModelsPath = "/api/mail/models";

// Blank, over 3,800 scalar values, or over what the embedding client takes in UTF-16 units.
bool bad_query(std::string_view query) {
  if (core::trim_white_space(query).empty()) return true;
  std::size_t chars = 0;
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < query.size()) {
    const std::size_t at = pos;
    auto c = core::next_code_point(query, pos);
    // A malformed byte counts as one character and one unit. Both limits matter: 2,001 characters
    // above U+FFFF stay under 3,800 characters but make 4,002 units, so they are refused.
    if (!c) pos = at + 1;
    ++chars;
    units += c && *c > 0xFFFF ? 2 : 1;
  }
  return chars > kMaxQueryChars || units > kMaxQueryUnits;
}

Answer models(const core_state::AppState& state) {
  auto settings = semantic_service::require_norvash(state);
  if (!settings) return core::fail(std::move(settings.error()));
  auto answer = norvash::call(*settings, "GET", kModelsPath);
  if (!answer) return core::fail(std::move(answer.error()));
  return std::move(answer->value);
}

Answer search(const core_state::AppState& state, const core::json::Value& payload) {
  auto query = string_arg(payload, "query");
  if (!query) return core::fail(std::move(query.error()));
  // The settings come back as a copy and the vault's lock is already released, which load_index
  // needs because it may lock the vault again for the search key.
  auto settings = semantic_service::require_norvash(state);
  if (!settings) return core::fail(std::move(settings.error()));

  // Held to the end, so no indexing step writes the file while it is read and searched.
  auto held = state.semantic.lock();
  if (!held) return core::fail(kSearchBusy);
  if (bad_query(*query)) return core::fail(kBadQuery);
  auto account = state.account();
  if (!account) return core::fail(std::move(account.error()));
  const std::string account_id = core_state::mailbox_key(account->email);

  semantic_text::Reading reading;
  // Keeps this account's entries only. An index read this way is partial and must not be saved.
  reading.account = account_id;
  semantic_service::Loaded loaded = semantic_service::load_index(state, settings->api_key.view(), reading);
  if (!loaded.index) return core::fail(std::move(loaded.index.error()));
  // Checked before embedding, so a mailbox with nothing indexed costs no call to the service.
  if (loaded.index->entry_ids_for_account(account_id) == 0) return core::fail(kNothingIndexed);

  auto vectors = semantic_service::embed(*settings, {*query});
  if (!vectors) return core::fail(std::move(vectors.error()));
  // One text was sent, so the first vector is the query's; without this check front() would be
  // undefined on an empty list.
  if (vectors->empty()) return core::fail(semantic_service::kMissing);
  // The space of the current settings, not the one stored in the index: load_index also hands over
  // an index of another space, and it is the search below that refuses it.
  const semantic::Space space = semantic_service::index_space(settings->api_key.view());
  auto hits = loaded.index->search(space, account_id, std::move(vectors->front()));
  if (!hits) return core::fail(std::move(hits.error()));
  return core::json::Value(json{{"hits", semantic_hits_to_json(std::move(*hits)).get()}});
}

Answer enqueue(const core_state::AppState& state, const core::json::Value& payload) {
  auto folder = string_arg(payload, "folder");
  if (!folder) return core::fail(std::move(folder.error()));
  auto ids = string_list_arg(payload, "ids");
  if (!ids) return core::fail(std::move(ids.error()));
  // Only the gate matters here; the settings themselves are not used, since queuing sends nothing
  // to the service.
  if (auto settings = semantic_service::require_norvash(state); !settings)
    return core::fail(std::move(settings.error()));
  bool fits = folder->size() <= kMaxEnqueueFolderBytes && !ids->empty() && ids->size() <= kMaxEnqueueIds;
  // Sizes are in bytes, and a single id that is too long refuses the whole selection.
  for (const std::string& id : *ids) fits = fits && id.size() <= kMaxEnqueueIdBytes;
  if (!fits) return core::fail(kBadSelection);
  auto account = state.account();
  if (!account) return core::fail(std::move(account.error()));

  std::vector<semantic_service::Task> tasks;
  tasks.reserve(ids->size());
  for (std::string& id : *ids) tasks.push_back(semantic_service::Task{account->email, *folder, std::move(id), ""});
  // Tasks already queued are dropped, and the rest go in together or not at all: with 9,950
  // waiting, 60 new ones would make 10,010 and the call fails with the queue unchanged.
  auto queued = vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) {
    return semantic_service::enqueue(data, std::move(tasks));
  });
  if (!queued) return core::fail(std::move(queued.error()));

  // The user asked for it now: the pause of a passing failure does not hold it back.
  if (auto held = state.semantic.lock()) {
    semantic_service::Runtime& runtime = semantic_service::runtime(**held);
    runtime.not_before = semantic_service::now();
    runtime.last_error.reset();
    // The waiting times are stored by mailbox key, while the tasks carry the plain address, so the
    // address has to be converted here.
    runtime.account_not_before.erase(core_state::mailbox_key(account->email));
  }
  return semantic_service::status(state);
}

}  // namespace

core::Result<core::json::Value> semantic_command(const core_state::AppState& state, const std::string& operation,
                                                 const core::json::Value& payload) {
  // A payload that is no object reads as one without members.
  const core::json::Value members = payload->is_object() ? payload : core::json::Value(json::object());
  if (operation == "status") return semantic_service::status(state);
  if (operation == "models") return models(state);
  if (operation == "search") return search(state, members);
  if (operation == "enqueue") return enqueue(state, members);
  return core::fail(kUnknownSearchAction);
}

// Takes the hits by value so that their strings can be moved into the JSON instead of copied.
core::json::Value semantic_hits_to_json(std::vector<semantic::Hit> hits) {
  json out = json::array();
  for (semantic::Hit& hit : hits) {
    const double score = static_cast<double>(hit.score);
    json item = json::object();
    item["folder"] = std::move(hit.document.folder);
    item["id"] = std::move(hit.document.source_id);
    item["messageId"] = std::move(hit.document.message_id);
    // JSON has no number for NaN or infinity.
    item["score"] = std::isfinite(score) ? json(score) : json(nullptr);
    item["subject"] = std::move(hit.document.subject);
    item["summary"] = std::move(hit.document.summary);
    out.push_back(std::move(item));
  }
  return core::json::Value(std::move(out));
}

}  // namespace core_api
