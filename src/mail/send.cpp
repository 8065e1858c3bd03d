#include "mail/send.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "mail/compose.hpp"
#include "mail/executor.hpp"
#include "mail/folders.hpp"
#include "mail/smtp_transport.hpp"
#include "vault/durable.hpp"

namespace mail {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBadKey = "Ungültige Versandkennung.";
constexpr const char* kLogUnreadable = "Versandprotokoll konnte nicht gelesen werden.";
constexpr const char* kAlreadySent = "Diese Nachricht wurde bereits gesendet. Sie wird nicht erneut verschickt.";
constexpr const char* kStatusUnclear =
    "Der Versandstatus ist unklar. Bitte prüfe den Ordner Gesendet, bevor du eine neue Nachricht erstellst.";
constexpr const char* kNotPrepared = "Versand konnte nicht vorbereitet werden.";
constexpr const char* kUnconfirmed =
    "Der Versand konnte nicht bestätigt werden. Bitte prüfe Gesendet, um einen doppelten Versand zu vermeiden.";
constexpr const char* kLogNotSaved =
    "Nachricht gesendet, aber das lokale Versandprotokoll konnte nicht gespeichert werden. Bitte nicht erneut senden.";
constexpr const char* kCopyFailed = "Nachricht gesendet. Die Kopie konnte nicht im Ordner Gesendet abgelegt werden.";
constexpr const char* kSentDraftKept = "Nachricht gesendet. Der Entwurf konnte nicht entfernt werden.";
constexpr const char* kCopyFailedDraftKept =
    "Nachricht gesendet. Die Kopie konnte nicht im Ordner Gesendet abgelegt werden. Der Entwurf konnte nicht entfernt "
    "werden.";

constexpr const char* kNoDraftsFolder = "Kein Entwurfsordner vorhanden. Bitte richte ihn beim Mailanbieter ein.";
constexpr const char* kDraftNotStored = "Der Entwurf konnte nicht gespeichert werden.";
constexpr const char* kOldDraftKept = "Neuer Entwurf gespeichert. Die vorige Version konnte nicht entfernt werden.";
constexpr const char* kOtherFolder = "Der bisherige Entwurf gehört nicht zum Entwurfsordner.";
constexpr const char* kDraftsNotOpened = "Entwurfsordner konnte nicht geöffnet werden.";
constexpr const char* kNoValidity = "Ordnerkennung fehlt.";
constexpr const char* kNoCapabilities = "Serverfähigkeiten konnten nicht geprüft werden.";
constexpr const char* kNoUidplus =
    "Dieser Anbieter unterstützt kein sicheres Ersetzen von Entwürfen (UIDPLUS). Der bisherige Entwurf bleibt erhalten.";
constexpr const char* kDraftNotChecked = "Der bisherige Entwurf konnte nicht geprüft werden.";
constexpr const char* kDraftChanged = "Der bisherige Entwurf wurde verändert oder entfernt. Bitte neu öffnen.";

constexpr const char* kPending = "pending";
constexpr const char* kSent = "sent";

std::mutex g_hook_mutex;
std::function<void()> g_after_delivery;

void after_delivery() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_after_delivery;
  }
  if (hook) hook();
}

core::json::Value answer(std::optional<std::string_view> warning) {
  json out = json::object();
  out["ok"] = true;
  out["warning"] = warning ? json(std::string(*warning)) : json(nullptr);
  return core::json::Value(std::move(out));
}

using core::json::member;

// `badgeDays` counts only as a JSON integer from 0 up; anything else is 0.
std::uint64_t badge_days_of(const json& payload) {
  const json* value = member(payload, "badgeDays");
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return 0;
}

// The path of the first folder of that role; absent when there is none or its path is no text.
std::optional<std::string> folder_of_role(ImapSession& session, const json& payload, std::string_view role,
                                          std::optional<std::string>& error) {
  auto listed = folders(session, badge_days_of(payload));
  if (!listed) {
    error = listed.error();
    return std::nullopt;
  }
  for (const auto& folder : listed->get()) {
    const json* type = member(folder, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != role) continue;
    const json* path = member(folder, "path");
    if (path == nullptr || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
  }
  return std::nullopt;
}

using vault::entry_exists;

// The send log. Without the file and its backup it is empty. Otherwise the backup stands in for
// a file that cannot be read: a crash between the durable write's two renames leaves only the
// backup, and reading nothing then would let a retry deliver the message a second time.
core::Result<json> load_log(const fs::path& file) {
  if (!entry_exists(file) && !entry_exists(vault::backup_path(file))) return json::object();
  auto text = vault::read_with_backup(file);
  if (!text) return core::fail(text.error());
  auto node = core::json::parse(*text);
  if (!node) return core::fail(kLogUnreadable);
  core::json::Value value = core::json::to_value(*node);
  if (value->is_null()) return json::object();
  // Any other kind of value may hide entries that were sent: nothing is sent over it.
  if (!value->is_object()) return core::fail(kLogUnreadable);
  return std::move(value.get());
}

// Why a draft may not be replaced or removed. Without UIDPLUS nothing is wrong with the draft:
// a send then leaves it in place without a warning.
struct Refusal {
  std::string sentence;
  bool no_uidplus = false;
};

struct DraftRef {
  std::uint32_t validity = 0;
  std::uint32_t uid = 0;
};

// The checks of `replace_draft`: the drafts folder, its UIDVALIDITY, UIDPLUS and the \Draft flag.
// Leaves the drafts folder selected.
std::expected<DraftRef, Refusal> checked_draft(const json& payload, std::string_view drafts_path,
                                               ImapSession& session, std::string_view draft_id) {
  auto refuse = [](std::string sentence, bool no_uidplus = false) {
    return std::unexpected(Refusal{std::move(sentence), no_uidplus});
  };
  const json* folder = member(payload, "folder");
  if (folder == nullptr || !folder->is_string() || folder->get_ref<const std::string&>() != drafts_path)
    return refuse(kOtherFolder);
  auto selected = session.select(drafts_path);
  if (!selected) return refuse(kDraftsNotOpened);
  if (!selected->uid_validity) return refuse(kNoValidity);
  auto uid = ensure_folder_unchanged(draft_id, *selected->uid_validity);
  if (!uid) return refuse(uid.error());

  auto capabilities = session.capability();
  if (!capabilities) return refuse(kNoCapabilities);
  bool uidplus = false;
  for (const auto& capability : *capabilities) uidplus = uidplus || core::ascii_iequals(capability, "UIDPLUS");
  if (!uidplus) return refuse(kNoUidplus, true);

  auto records = session.uid_fetch(std::to_string(*uid), "(UID FLAGS)");
  if (!records) return refuse(kDraftNotChecked);
  for (const auto& record : *records)
    if (record.uid == *uid && record.has_flag("\\Draft")) return DraftRef{*selected->uid_validity, *uid};
  return refuse(kDraftChanged);
}

// UID EXPUNGE removes exactly this message, never others that carry \Deleted.
bool remove_draft(ImapSession& session, std::uint32_t uid) {
  return store_deleted_flag(session, uid).has_value() && session.uid_expunge(std::to_string(uid)).has_value();
}

// The draft that a send continued, once the log holds the key as sent: it would otherwise look
// unsent and invite the second send the key exists to prevent. The same checks as replacing a
// draft; a server without UIDPLUS keeps it, as it keeps a draft saved again. False when a draft
// was to go and could not.
bool remove_sent_draft(const json& payload, const AccountConfig& account, std::optional<RemovedDraft>* removed) {
  const json* id = member(payload, "draftId");
  if (id == nullptr || !id->is_string()) return true;
  auto session = connect_imap(account);
  if (!session) return false;
  std::optional<std::string> error;
  auto drafts = folder_of_role(*session, payload, "drafts", error);
  if (!drafts) return false;
  auto draft = checked_draft(payload, *drafts, *session, id->get_ref<const std::string&>());
  const bool gone = draft && remove_draft(*session, draft->uid);
  (void)session->logout();
  if (!draft) return draft.error().no_uidplus;
  if (!gone) return false;
  if (removed != nullptr) *removed = RemovedDraft{*drafts, draft->validity, draft->uid};
  return true;
}

std::string_view entry_of(const json& log, const std::string& key) {
  auto it = log.find(key);
  if (it == log.end() || !it->is_string()) return {};
  const std::string& state = it->get_ref<const std::string&>();
  if (state == kPending) return kPending;
  if (state == kSent) return kSent;
  return {};
}

// Compact, members in ascending byte order of their names.
std::optional<std::string> encode_log(const json& log) {
  try {
    return log.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

core::Result<core::json::Value> send(const AccountConfig& account, const core::json::Value& payload,
                                     const fs::path& mail_dir, std::optional<RemovedDraft>* removed) {
  auto composed = compose(account, MailOp::send, payload);
  if (!composed) return core::fail(composed.error());
  auto key = required_string_field(payload, "idempotencyKey");
  if (!key) return core::fail(key.error());
  if (!is_uuid(*key)) return core::fail(kBadKey);

  const fs::path file = mail_dir / kSendLogName;
  auto log = load_log(file);
  if (!log) return core::fail(log.error());
  const std::string_view state = entry_of(*log, *key);
  if (state == kSent) return answer(kAlreadySent);
  if (state == kPending) return core::fail(kStatusUnclear);

  // A message that certainly was not sent must not leave its key "pending" for ever.
  auto transport = smtp_transport(account);
  if (!transport) return core::fail(transport.error());

  (*log)[*key] = kPending;
  auto pending = encode_log(*log);
  if (!pending) return core::fail(kNotPrepared);
  if (auto written = vault::write_durable(file, *pending); !written) return core::fail(written.error());

  if (!transport->send(composed->envelope, composed->bytes)) return core::fail(kUnconfirmed);
  after_delivery();

  // From here on the server has the message: the answer is ok whatever else fails.
  (*log)[*key] = kSent;
  bool logged = false;
  if (auto sent = encode_log(*log)) logged = vault::write_durable(file, *sent).has_value();
  const bool copied = store_sent_copy(payload, account, composed->bytes);
  if (!logged) return answer(kLogNotSaved);
  const bool draft_kept = !remove_sent_draft(payload.get(), account, removed);
  if (!copied) return answer(draft_kept ? kCopyFailedDraftKept : kCopyFailed);
  if (draft_kept) return answer(kSentDraftKept);
  return answer(std::nullopt);
}

core::Result<core::json::Value> draft(const AccountConfig& account, const core::json::Value& payload,
                                      std::optional<RemovedDraft>* removed) {
  auto composed = compose(account, MailOp::draft, payload);
  if (!composed) return core::fail(composed.error());
  auto session = connect_imap(account);
  if (!session) return core::fail(session.error());
  return save_draft(*session, payload, composed->bytes, removed);
}

}  // namespace

core::Result<core::json::Value> send_or_draft(const AccountConfig& account, MailOp operation,
                                              const core::json::Value& payload, const std::filesystem::path& mail_dir,
                                              std::optional<RemovedDraft>* removed) {
  if (operation == MailOp::draft) return draft(account, payload, removed);
  return send(account, payload, mail_dir, removed);
}

core::Result<core::json::Value> send_or_draft(const AccountConfig& account, std::string_view operation,
                                              const core::json::Value& payload, const std::filesystem::path& mail_dir,
                                              std::optional<RemovedDraft>* removed) {
  return send_or_draft(account, read_mail_op(operation), payload, mail_dir, removed);
}

core::Result<core::json::Value> save_draft(ImapSession& session, const core::json::Value& payload,
                                           std::string_view message, std::optional<RemovedDraft>* removed) {
  std::optional<std::string> error;
  auto drafts = folder_of_role(session, payload.get(), "drafts", error);
  if (error) return core::fail(*error);
  if (!drafts) return core::fail(kNoDraftsFolder);

  std::optional<DraftRef> previous;
  if (const json* id = member(payload.get(), "draftId"); id != nullptr && id->is_string()) {
    auto draft = checked_draft(payload.get(), *drafts, session, id->get_ref<const std::string&>());
    if (!draft) return core::fail(std::move(draft.error().sentence));
    previous = *draft;
  }

  if (!session.append(*drafts, {"\\Draft"}, message)) return core::fail(kDraftNotStored);

  std::optional<std::string_view> warning;
  if (previous) {
    if (!remove_draft(session, previous->uid))
      warning = kOldDraftKept;
    else if (removed != nullptr)
      *removed = RemovedDraft{*drafts, previous->validity, previous->uid};
  }
  (void)session.logout();
  return answer(warning);
}

core::Result<std::uint32_t> replace_draft(const core::json::Value& payload, std::string_view drafts_path,
                                          ImapSession& session, std::string_view draft_id) {
  auto draft = checked_draft(payload.get(), drafts_path, session, draft_id);
  if (!draft) return core::fail(std::move(draft.error().sentence));
  return draft->uid;
}

bool store_sent_copy(const core::json::Value& payload, const AccountConfig& account, std::string_view message) {
  if (const json* keep = member(payload.get(), "storeSentCopy"); keep != nullptr && keep->is_boolean() && !keep->get<bool>())
    return true;
  auto session = connect_imap(account);
  if (!session) return false;
  std::optional<std::string> error;
  auto sent = folder_of_role(*session, payload.get(), "sent", error);
  if (!sent) return false;
  const bool appended = session->append(*sent, {"\\Seen"}, message).has_value();
  (void)session->logout();
  return appended;
}

core::Status store_deleted_flag(ImapSession& session, std::uint32_t uid) {
  return session.uid_store(std::to_string(uid), "+FLAGS.SILENT (\\Deleted)");
}

namespace testing {

void set_after_delivery(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_after_delivery = std::move(hook);
}

}  // namespace testing

}  // namespace mail
