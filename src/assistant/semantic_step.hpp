#pragma once
// The indexing step: one queued mail is fetched, cut into overlapping pieces, embedded and
// written into the index file, or only its metadata refreshed when its content is unchanged.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/semantic.hpp"
#include "assistant/semantic_pieces.hpp"
#include "core/failure.hpp"
#include "core/result.hpp"
#include "records/norvash_config.hpp"
#include "records/semantic_records.hpp"
#include "state/core_state.hpp"

namespace semantic_service {

inline constexpr const char* kMailChanged = "Die Nachricht für den Suchindex hat sich geändert.";
inline constexpr const char* kSettingsChanged = "Die Kontokonfiguration hat sich geändert.";
inline constexpr const char* kMailBusy = "Mailzugriff ist beschäftigt.";

// The failures that end a task for good are the mail access's refusals of a "get" (gone,
// folder changed, too large, unreadable), the step's own kMailChanged, and the index's refusals
// that no retry can mend. The step reads the kind; the lists name their sentences.
inline constexpr std::array<std::string_view, 5> kLastingParts = {
    "Nachricht ist nicht mehr vorhanden", "Ordner hat sich geändert", "Nachricht ist größer als ",
    "Nachricht konnte nicht gelesen werden", "Nachricht für den Suchindex hat sich geändert"};
inline constexpr std::array<std::string_view, 2> kLastingSentences = {semantic::kIndexFull, semantic::kNoMailKeys};

// True when a failed step ends its task for good: its failure is gone, refused, stale or
// store_full. A mail the memory cannot hold now, and any failure of no kind, is tried again.
bool lasting(const core::Failure& failure);

// The hex SHA-256 of subject, a line feed and body.
std::string content_hash(std::string_view subject, std::string_view body);

// The knowledge assistant's summary of the state's account's mail `message_id`, as its status
// view shows it; empty when the view has none. Fails with the view's sentence.
core::Result<std::string> analysis_summary(const core_state::AppState& state, std::string_view message_id);

// Whose failure a failed step was: the account's own mail access, or something every account
// shares (the mail-access lock, the service, the index, the vault).
enum class Blame { shared, account };

// Brings the task's mail into the index file (see the header comment). `state` is scoped to
// the task's account; the mail's stable id is written into `task` once the mail is fetched.
// On failure the file is as it was; `blame` (when given) tells whom the failure concerns.
core::FailingStatus index_message(const core_state::AppState& state, Task& task, const norvash::Config& settings,
                                  Blame* blame = nullptr);

}  // namespace semantic_service
