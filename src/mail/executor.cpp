#include "mail/executor.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "core/text.hpp"
#include "mail/contacts.hpp"
#include "mail/conversation.hpp"
#include "mail/flags.hpp"
#include "mail/folders.hpp"
#include "mail/open.hpp"
#include "mail/send.hpp"
#include "records/mail_request.hpp"

namespace mail {

namespace {

constexpr const char* kBadId = "Ungültige Nachrichten-ID.";
constexpr const char* kFolderChanged = "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.";
constexpr const char* kSelectFailed = "Der Mailordner konnte nicht geöffnet werden.";
constexpr const char* kNoValidity = "Der Server liefert keine gültige Ordnerkennung.";

using core::parse_u32;

// `badgeDays` counts only as a JSON integer from 0 up; anything else is 0.
std::uint64_t badge_days_of(const nlohmann::json& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("badgeDays");
  if (it == payload.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

std::string missing_field(std::string_view key) { return "Das Feld " + std::string(key) + " fehlt."; }

core::Result<std::string> required_string_field(const core::json::Value& payload, std::string_view key) {
  if (auto text = core::json::text_member(payload.get(), key)) return std::move(*text);
  return core::fail(missing_field(key));
}

core::Result<std::uint32_t> ensure_folder_unchanged(std::string_view id, std::uint32_t validity) {
  return core::sentence_only(ensure_folder_unchanged_with_kind(id, validity));
}

core::Failing<std::uint32_t> ensure_folder_unchanged_with_kind(std::string_view id, std::uint32_t validity) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return core::fail(kBadId);
  auto folder = parse_u32(id.substr(0, colon));
  if (!folder || *folder != validity) return core::fail(core::Kind::stale, kFolderChanged);
  auto uid = parse_u32(id.substr(colon + 1));
  if (!uid || *uid == 0) return core::fail(kBadId);
  return *uid;
}

core::Result<std::vector<std::uint32_t>> parse_ids(const core::json::Value& ids, std::uint32_t validity) {
  std::vector<std::uint32_t> uids;
  const nlohmann::json& array = ids.get();
  if (!array.is_array()) return core::fail(kBadId);
  uids.reserve(array.size());
  for (const auto& element : array) {
    if (!element.is_string()) return core::fail(kBadId);
    auto uid = ensure_folder_unchanged(element.get_ref<const std::string&>(), validity);
    if (!uid) return core::fail(uid.error());
    uids.push_back(*uid);
  }
  return uids;
}

std::string message_id(std::uint32_t validity, std::uint32_t uid) {
  return std::to_string(validity) + ":" + std::to_string(uid);
}

core::Result<core::json::Value> request_with_cache(const AccountConfig& account, std::string_view operation,
                                                   const core::json::Value& payload,
                                                   const std::filesystem::path& mail_dir) {
  return core::sentence_only(request_with_kind(account, operation, payload, mail_dir));
}

core::Failing<core::json::Value> request_with_kind(const AccountConfig& account, std::string_view operation,
                                                   const core::json::Value& payload,
                                                   const std::filesystem::path& mail_dir) {
  const MailOp op = read_mail_op(operation);
  if (op == MailOp::send || op == MailOp::draft) return send_or_draft(account, op, payload, mail_dir);
  auto session = connect_imap(account);
  if (!session) return core::fail(session.error());
  auto answer = mail_list::list_with_kind(op, *session, payload, account, mail_list::empty_lookup());
  // The answer to LOGOUT changes nothing, and a failed operation still ends the session.
  (void)session->logout();
  return answer;
}

namespace mail_list {

core::Result<core::json::Value> list_with_lookup(MailOp operation, ImapSession& session,
                                                 const core::json::Value& payload, const AccountConfig& account,
                                                 const Lookup& lookup) {
  return core::sentence_only(list_with_kind(operation, session, payload, account, lookup));
}

core::Failing<core::json::Value> list_with_kind(MailOp operation, ImapSession& session,
                                                const core::json::Value& payload, const AccountConfig& account,
                                                const Lookup& lookup) {
  switch (operation) {
    case MailOp::contacts: {
      auto query = required_string_field(payload, "query");
      if (!query) return core::fail(query.error());
      return contacts::search(session, account.email, *query);
    }
    case MailOp::folders:
      return folders(session, badge_days_of(payload.get()));
    default:
      break;
  }

  auto folder = mail_records::read_folder(payload);
  if (!folder) return core::fail(missing_field(mail_records::kFolder));
  switch (operation) {
    case MailOp::list:
      return list(session, payload, *folder, lookup);
    case MailOp::thread: {
      auto id = mail_records::read_id(payload);
      if (!id) return core::fail(missing_field(mail_records::kId));
      return conversation::scan(session, *folder, *id);
    }
    default:
      break;
  }

  auto selected = session.select(*folder);
  if (!selected) return core::fail(kSelectFailed);
  if (!selected->uid_validity) return core::fail(kNoValidity);
  const std::uint32_t validity = *selected->uid_validity;
  switch (operation) {
    case MailOp::get: {
      // The id counts only after the selection: a folder that cannot be opened answers first.
      // The folder read above cannot fail here.
      auto request = mail_records::read_get(payload);
      if (!request) return core::fail(missing_field(request.error()));
      return get_message(session, *request, validity);
    }
    case MailOp::attachment:
      return get_attachment(session, payload, validity);
    case MailOp::flags:
      return change_flags(session, payload, validity);
    case MailOp::move:
      return move_messages(session, payload, *folder, validity);
    default:
      return core::fail(kUnknownMailOp);
  }
}

core::Result<core::json::Value> list_with_lookup(std::string_view operation, ImapSession& session,
                                                 const core::json::Value& payload, const AccountConfig& account,
                                                 const Lookup& lookup) {
  return list_with_lookup(read_mail_op(operation), session, payload, account, lookup);
}

}  // namespace mail_list

}  // namespace mail
