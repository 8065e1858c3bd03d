#pragma once
// Fetching the bodies of listed messages in the background, one worker thread per store while
// bodies are pending. Every outcome is silent.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "state/core_state.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "mail/imap.hpp"

namespace mail_cache::prefetch {

inline constexpr std::size_t kBatchSize = 20;                 // ids of one folder per session
inline constexpr std::uint64_t kMaxMessageBytes = 25'000'000;  // announced RFC822.SIZE
// How long a worker holds each step of a body back for the page's requests at most.
inline constexpr std::chrono::milliseconds kPageFirst{2'000};

// Held by a page's mail request for its whole run. Workers neither ask for, read nor store a
// body meanwhile (up to kPageFirst for each of those steps), so the page does not share the
// server and the processor with them, nor queue behind their writes for the store lock.
class PageInFlight {
 public:
  PageInFlight();
  ~PageInFlight();
  PageInFlight(const PageInFlight&) = delete;
  PageInFlight& operator=(const PageInFlight&) = delete;
};

// The `id` texts of the list answer's messages; anything else gives none.
std::vector<std::string> pick_ids(const nlohmann::json& messages);

// Registers the listed messages whose rows have no body yet and starts the store's worker when
// it has none. Called after a recorded live list.
void schedule(const core_state::AppState& state, const mail::AccountConfig& account,
              std::string_view folder, const nlohmann::json& messages);
// The same for the ids the list's recording found without a body (WithoutBody), which need no
// second look at their rows.
void schedule_without_body(const core_state::AppState& state, const mail::AccountConfig& account,
                           std::string_view folder, const std::vector<std::string>& ids);

namespace testing {

// Whether the registry holds pending ids for the store whose cache file is `key`.
bool has_entry(const std::filesystem::path& key);
// Waits until no worker of that store runs; false when `limit` passed first.
bool wait_until_idle(const std::filesystem::path& key, std::chrono::milliseconds limit);
// Opens the workers' sessions in place of mail::connect_imap; an empty function restores it.
using Opener = std::function<core::Result<mail::ImapSession>(const mail::AccountConfig&)>;
void set_opener(Opener opener);

}  // namespace testing

}  // namespace mail_cache::prefetch
