/*
 * Carries one queued mail through the whole indexing step: load the index, fetch the mail, compare
 * its content hash, then either refresh the stored metadata or embed the text anew, and save.
 * Changes are made to an index in memory and reach the file in one save at the end, so an earlier
 * failure simply drops them. The mail lock covers the token refresh and the fetch but not the slow
 * embedding, which is why settings and account are checked again afterwards. Failures carry a
 * kind, which decides whether the task is tried again, and a blame for the caller.
 */
#include "assistant/semantic_step.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "assistant/embedding.hpp"
#include "assistant/semantic_service.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "core/text.hpp"
#include "knowledge/norvash_service.hpp"
#include "mail/executor.hpp"
#include "mail/token_refresh.hpp"
#include "state/vault_changes.hpp"
#include "vault/envelope.hpp"

namespace semantic_service {

namespace {

using nlohmann::json;

// Missing and non-string members read as empty, so a mail without a subject is still hashed and
// indexed.
std::string text_member(const json& record, const char* name) {
  auto found = record.find(name);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A road that gives a sentence alone gives a failure of no kind, which never ends a task.
std::unexpected<core::Failure> fail(Blame* blame, Blame who, core::Failure failure) {
  // Written on failure alone; after a success the caller's variable keeps its earlier value.
  if (blame) *blame = who;
  return std::unexpected(std::move(failure));
}

}  // namespace

// A kind not listed here falls to the default and is retried, so a new kind that should end a task
// must be added.
bool lasting(const core::Failure& failure) {
  switch (failure.kind) {
    case core::Kind::gone:
    case core::Kind::refused:
    case core::Kind::stale:
    case core::Kind::store_full: return true;
    default: return false;
  }
}

static_assert(kMaxPieceUnits == kMaxTextUnits);

// The line feed keeps the border between the parts in the hash: "ab" with "c" hashes "ab\nc", "a"
// with "bc" hashes "a\nbc". Folder, ids and summary are left out, so a moved mail is not embedded
// again. Changing this form would make stored hashes mismatch and cause mails to be embedded anew.
std::string content_hash(std::string_view subject, std::string_view body) {
  std::string text;
  text.reserve(subject.size() + 1 + body.size());
  text.append(subject);
  text.push_back('\n');
  text.append(body);
  return core::crypto::sha256_hex(text);
}

core::Result<std::string> analysis_summary(const core_state::AppState& state, std::string_view message_id) {
  auto view = norvash_service::status(state, std::string(message_id));
  if (!view) return core::fail(std::move(view.error()));
  const json* at = &view->get();
  // Walks view.job.analysis.result by pointer into `view`, which must outlive `at`. A missing
  // link, or a null or other non-object on the way, means there is no summary yet and is no
  // failure.
  for (const char* link : {"job", "analysis", "result"}) {
    if (!at->is_object()) return std::string();
    auto next = at->find(link);
    if (next == at->end()) return std::string();
    at = &*next;
  }
  if (!at->is_object()) return std::string();
  return text_member(*at, "summary");
}

core::FailingStatus index_message(const core_state::AppState& state, Task& task, const norvash::Config& settings,
                                  Blame* blame) {
  // A view into `settings`, which must stay alive and unchanged until the key is compared after
  // embedding.
  const std::string_view api_key = settings.api_key.view();
  const semantic::Space space = index_space(api_key);

  // The index first: a file that cannot be read ends the step before anything is fetched, and
  // an index that must be replaced is known before anything is embedded.
  Loaded loaded = load_index(state, api_key);
  semantic::Index index;
  switch (loaded.found) {
    case Found::new_index:
    case Found::stored:
      index = std::move(*loaded.index);
      break;
    case Found::other_space:
    case Found::wrong_key:
      // Derived data from a former key: it is rebuilt in the current space from here on.
      index = semantic::Index{space};
      break;
    case Found::unreadable:
      return fail(blame, Blame::shared, std::move(loaded.index.error()));
  }

  // A placeholder failure, declared outside the block so that the result outlives the mail lock.
  core::Failing<core::json::Value> fetched = core::fail(std::string());
  {
    auto held = state.mail_lock.lock();
    if (!held) return fail(blame, Blame::shared, kMailBusy);
    auto account = outlook_auth::refresh(state);
    if (!account) return fail(blame, Blame::account, std::move(account.error()));
    // The state may have moved to another account since the task was queued; its mailbox must not
    // be asked for this task's mail.
    if (account->email != task.email) return fail(blame, Blame::account, kSettingsChanged);
    const core::json::Value payload = mail_records::to_value(mail_records::GetRequest{task.folder, task.id});
    fetched = mail::request_with_kind(*account, "get", payload,
                                      state.data_dir / "mail" / core_state::mailbox_key(account->email));
  }
  if (!fetched) return fail(blame, Blame::account, std::move(fetched.error()));
  const json& message = fetched->get();
  if (!message.is_object()) return fail(blame, Blame::account, {core::Kind::stale, kMailChanged});

  auto stable = message.find("stableId");
  const bool has_stable = stable != message.end() && stable->is_string();
  // A task without a stable id accepts whatever mail is found and takes over its id. Once it has
  // one, a different or missing id means that folder and id now lead to another mail, and the
  // stale kind ends the task.
  if (!task.stable_id.empty() && (!has_stable || stable->get<std::string>() != task.stable_id))
    return fail(blame, Blame::account, {core::Kind::stale, kMailChanged});
  task.stable_id = has_stable ? stable->get<std::string>() : std::string();
  // A reference into the task, so task.stable_id must not change for the rest of the step.
  const std::string& message_id = task.stable_id;
  const std::string account_id = core_state::mailbox_key(task.email);
  // The insert would refuse an entry without the mail's id; nothing is embedded for it.
  if (message_id.empty()) return fail(blame, Blame::shared, {core::Kind::refused, semantic::kNoMailKeys});

  // A full index still takes a mail it already holds, since its entries are updated or replaced. A
  // new mail is turned away here, before any embedding is spent on it.
  bool known = false;
  index.for_message(account_id, message_id, [&](const semantic::Document&) { known = true; });
  if (!known && index.size() >= semantic::kMaxEntries)
    return fail(blame, Blame::shared, {core::Kind::store_full, semantic::kIndexFull});

  const std::string subject = text_member(message, "subject");
  const std::string body = text_member(message, "body");
  const std::string hash = content_hash(subject, body);

  auto summary = analysis_summary(state, message_id);
  if (!summary) return fail(blame, Blame::shared, std::move(summary.error()));

  bool unchanged = false;
  // All pieces of a mail are stored with the same hash, so one match settles it. A mail without
  // entries finds no match and takes the embedding path.
  index.for_message(account_id, message_id,
                    [&](const semantic::Document& d) { unchanged = unchanged || d.content_hash == hash; });
  if (unchanged) {
    index.relocate_message(account_id, message_id, task.folder, task.id, *summary);
  } else {
    std::vector<std::string> texts;
    for (Piece& piece : pieces(subject, body)) texts.push_back(std::move(piece.text));
    std::vector<semantic::Vector> vectors;
    vectors.reserve(texts.size());
    // Batches are half-open ranges: if kMaxBatch were 4, ten texts would go as 0 to 4, 4 to 8 and
    // 8 to 10.
    for (std::size_t first = 0; first < texts.size(); first += kMaxBatch) {
      // Asked before each batch, so switching AI off during a long mail stops the step at the next
      // batch.
      if (auto on = core_api::require_ai(state); !on) return fail(blame, Blame::shared, std::move(on.error()));
      const std::size_t last = std::min(texts.size(), first + kMaxBatch);
      std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(first),
                                     texts.begin() + static_cast<std::ptrdiff_t>(last));
      auto embedded = embed(settings, batch);
      if (!embedded) return fail(blame, Blame::shared, std::move(embedded.error()));
      // Appending in order keeps vectors[i] paired with texts[i]; the index becomes the chunk
      // number below.
      for (semantic::Vector& v : *embedded) vectors.push_back(std::move(v));
    }

    // Nothing was held while embedding: the settings and the account must still be these.
    auto current = require_norvash(state);
    // The space was derived from the old key, so vectors made with it must not be saved after the
    // key has changed.
    if (!current || current->api_key.view() != api_key) return fail(blame, Blame::shared, kSettingsChanged);
    auto account = state.account();
    if (!account) return fail(blame, Blame::shared, std::move(account.error()));
    if (account->email != task.email) return fail(blame, Blame::shared, kSettingsChanged);

    // Read again because the analysis may have finished or changed during the embedding.
    summary = analysis_summary(state, message_id);
    if (!summary) return fail(blame, Blame::shared, std::move(summary.error()));

    // All old pieces go first: if a mail shrinks from five pieces to three, chunks 3 and 4 would
    // otherwise remain with outdated text.
    index.remove_message(account_id, message_id);
    for (std::size_t chunk = 0; chunk < vectors.size(); ++chunk) {
      semantic::Document document{*summary, chunk, account_id, message_id, hash, subject, task.folder, task.id};
      if (auto inserted = index.insert_with_kind(space, std::move(document), std::move(vectors[chunk])); !inserted)
        return fail(blame, Blame::shared, std::move(inserted.error()));
    }
  }

  auto key = search_key(state);
  if (!key) return fail(blame, Blame::shared, std::move(key.error()));
  // Both paths end here, so refreshed metadata is also written to the file.
  if (auto saved = semantic::save_index(index_path(state.data_dir), index, key->view()); !saved)
    return fail(blame, Blame::shared, std::move(saved.error()));
  return {};
}

}  // namespace semantic_service
