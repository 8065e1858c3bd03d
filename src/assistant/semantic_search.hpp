#pragma once
// The semantic search's operations as the page and the operation router reach them: the
// index status, the service's models, a search by meaning and queuing loaded mail.
#include <string>
#include <vector>

#include "assistant/semantic.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "state/core_state.hpp"

namespace core_api {

inline constexpr const char* kUnknownSearchAction = "Unbekannte Suchaktion.";
inline constexpr const char* kSearchBusy = "Suchindex ist beschäftigt.";
inline constexpr const char* kBadQuery = "Bitte einen Suchtext mit höchstens 3.800 Zeichen eingeben.";
inline constexpr const char* kBadSelection = "Bitte 1–100 geladene Mails zum Indexieren auswählen.";
inline constexpr const char* kNothingIndexed =
    "Noch keine Mails im semantischen Suchindex. Neue Mails werden automatisch indexiert; vorhandene Mails "
    "kannst du ausdrücklich hinzufügen.";

inline constexpr std::size_t kMaxQueryChars = 3'800;
inline constexpr std::size_t kMaxQueryUnits = 4'000;  // what the embedding client takes
inline constexpr std::size_t kMaxEnqueueIds = 100;
inline constexpr std::size_t kMaxEnqueueIdBytes = 100;
inline constexpr std::size_t kMaxEnqueueFolderBytes = 2'000;

// "status", "models", "search" or "enqueue" (exact names) on the state as given, scoped or
// not; `payload` is any JSON value, one that is no object counts as an empty one.
core::Result<core::json::Value> semantic_command(const core_state::AppState& state, const std::string& operation,
                                                 const core::json::Value& payload);

// {folder, id, messageId, score, subject, summary} per hit, in order; a score that is not
// finite is written as null.
core::json::Value semantic_hits_to_json(std::vector<semantic::Hit> hits);

}  // namespace core_api
