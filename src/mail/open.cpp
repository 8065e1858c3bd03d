/*
 * Reads one whole message from the selected IMAP folder into memory and answers either its full
 * JSON record or the content of one attachment. Both answers first turn the request's id into a
 * UID under the folder's current validity, then share one download, which asks for the size,
 * fetches that many bytes in pieces and then probes for more. The folder must already be selected,
 * since the fetches name a bare UID. Failures carry a kind on the record path, while the
 * attachment path passes on sentences alone.
 */
#include "mail/open.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <new>
#include <optional>

#include "core/crypto.hpp"
#include "mail/executor.hpp"
#include "mail/message.hpp"
#include "mime/mime.hpp"

namespace mail {

namespace {

constexpr const char* kLoadFailed = "Nachricht konnte nicht geladen werden.";
constexpr const char* kNoSize = "Diese Nachricht ist nicht mehr vorhanden.";
// The 100 MB is written out here, so it has to change together with kMaxMessageBytes.
constexpr const char* kTooLarge =
    "Diese Nachricht ist größer als 100 MB. Quiravelle kann Nachrichten bis 100 MB öffnen.";
constexpr const char* kNoMemory = "Zum Öffnen dieser Nachricht ist nicht genügend Arbeitsspeicher verfügbar.";
constexpr const char* kGone = "Die Nachricht ist nicht mehr vorhanden.";
constexpr const char* kIncomplete = "Der Mailserver hat die Nachricht unvollständig geliefert. Bitte erneut öffnen.";
constexpr const char* kNoFlags = "Nachrichtenstatus konnte nicht gelesen werden.";
constexpr const char* kBadIndex = "Ungültiger Anhang.";
constexpr const char* kNoAttachment = "Der Anhang wurde nicht gefunden.";
constexpr const char* kUnreadableAttachment = "Anhang konnte nicht gelesen werden.";

// The offset counts from 0: offset 2,000,000 with count 500,000 gives BODY.PEEK[]<2000000.500000>.
// The UID item lets piece_of match the answer to the message.
std::string piece_items(std::uint64_t offset, std::uint64_t count) {
  return "(UID BODY.PEEK[]<" + std::to_string(offset) + "." + std::to_string(count) + ">)";
}

// The body bytes of the first answer for `uid` that carries them.
const std::string* piece_of(const std::vector<net::imap::FetchRecord>& records, std::uint32_t uid) {
  for (const auto& record : records) {
    // Records for other messages, or without body data, are passed over. The returned pointer
    // leads into records, so it is valid only while the fetch result lives.
    if (record.uid != uid) continue;
    const auto* section = record.section("");
    if (section && section->data) return &*section->data;
  }
  return nullptr;
}

// The payload's `id` as a UID of the selected folder.
core::Failing<std::uint32_t> uid_of(const core::json::Value& payload, std::uint32_t validity) {
  auto id = mail_records::read_id(payload);
  if (!id) return core::fail(missing_field(mail_records::kId));
  return ensure_folder_unchanged_with_kind(*id, validity);
}

// `index` only as a JSON integer from 0 up.
std::optional<std::uint64_t> index_of(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("index");
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A value stored as a signed integer is taken when it is not negative. Others, such as -1, 2.0
  // or "2", yield nothing, and get_attachment then answers kBadIndex.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

core::Result<std::string> open_message(ImapSession& session, std::uint32_t uid) {
  return core::sentence_only(open_message_with_kind(session, uid));
}

core::Failing<std::string> open_message_with_kind(ImapSession& session, std::uint32_t uid) {
  const std::string set = std::to_string(uid);
  auto sized = session.uid_fetch(set, "(UID RFC822.SIZE)");
  if (!sized) return core::fail(kLoadFailed);
  std::optional<std::uint64_t> size;
  for (const auto& record : *sized) {
    if (record.uid == uid && record.rfc822_size) {
      size = record.rfc822_size;
      break;
    }
  }
  if (!size) return core::fail(core::Kind::gone, kNoSize);
  if (*size > kMaxMessageBytes) return core::fail(core::Kind::refused, kTooLarge);

  std::string raw;
  try {
    // Reserving the announced size up front brings a memory shortage to light before any body byte
    // is transferred.
    raw.reserve(*size);
  } catch (const std::bad_alloc&) {
    return core::fail(core::Kind::no_memory, kNoMemory);
  } catch (const std::length_error&) {
    return core::fail(core::Kind::no_memory, kNoMemory);
  }
  std::uint64_t offset = 0;
  while (offset < *size) {
    // A size of 2,500,000 gives counts of 1,000,000, 1,000,000 and 500,000.
    const std::uint64_t count = std::min(*size - offset, kPieceBytes);
    auto fetched = session.uid_fetch(set, piece_items(offset, count));
    if (!fetched) return core::fail(kLoadFailed);
    const std::string* piece = piece_of(*fetched, uid);
    if (!piece) return core::fail(core::Kind::gone, kGone);
    // offset advances by count, not by what arrived, so a piece of another length would leave a
    // gap or an overlap in raw.
    if (piece->size() != count) return core::fail(kIncomplete);
    raw.append(*piece);
    offset += count;
  }

  // An announced size that is too small must not cut the message silently: read on while the
  // server has more, but never past the limit.
  for (;;) {
    // A message of exactly 100,000,000 bytes is allowed, so at the limit a single byte is asked
    // for: if it comes back the message is refused, otherwise raw is returned as it stands.
    if (offset >= kMaxMessageBytes) {
      auto beyond = session.uid_fetch(set, piece_items(offset, 1));
      if (!beyond) break;
      const std::string* piece = piece_of(*beyond, uid);
      if (piece && !piece->empty()) return core::fail(core::Kind::refused, kTooLarge);
      break;
    }
    const std::uint64_t count = std::min(kPieceBytes, kMaxMessageBytes - offset);
    auto fetched = session.uid_fetch(set, piece_items(offset, count));
    // The announced bytes are already in raw by now, so a failed or empty fetch ends the reading
    // instead of failing the call.
    if (!fetched) break;
    const std::string* piece = piece_of(*fetched, uid);
    if (!piece || piece->empty()) break;
    if (piece->size() > count) return core::fail(kIncomplete);
    raw.append(*piece);
    offset += piece->size();
    // A short piece marks the end. With 2,500,000 announced and 2,700,000 present, the first extra
    // fetch brings 200,000 bytes and no other follows.
    if (piece->size() < count) break;
  }
  return raw;
}

core::Failing<core::json::Value> get_message(ImapSession& session, const mail_records::GetRequest& request,
                                             std::uint32_t validity) {
  auto uid = ensure_folder_unchanged_with_kind(request.id, validity);
  if (!uid) return std::unexpected(std::move(uid.error()));
  auto raw = open_message_with_kind(session, *uid);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto flags = session.uid_fetch(std::to_string(*uid), "FLAGS");
  if (!flags) return core::fail(kNoFlags);
  if (flags->empty()) return core::fail(core::Kind::gone, kGone);
  // The record with the matching UID wins; the first one serves when none matches. answer points
  // into flags, which must stay alive until the record is built.
  const net::imap::FetchRecord* answer = &flags->front();
  for (const auto& record : *flags) {
    if (record.uid == *uid) {
      answer = &record;
      break;
    }
  }
  // The id is handed on as the page sent it.
  auto record = message_to_json(*raw, request.id, request.folder, answer->has_flag("\\Seen"),
                                answer->has_flag("\\Flagged"), true);
  // The record fails only where the bytes cannot be read, and they stay the same bytes.
  if (!record) return core::fail(core::Kind::refused, std::move(record.error()));
  return record;
}

core::Result<core::json::Value> get_attachment(ImapSession& session, const core::json::Value& payload,
                                               std::uint32_t validity) {
  auto uid = uid_of(payload, validity);
  if (!uid) return core::fail(uid.error());
  auto raw = open_message(session, *uid);
  if (!raw) return core::fail(raw.error());
  auto parsed = mime::Parsed::parse(*raw);
  if (!parsed) return core::fail(kUnreadableAttachment);
  // The parts are plain pointers taken from the parsed tree, so parsed has to stay in scope while
  // they are used below.
  const auto parts = collect_attachment_parts(parsed->root());
  auto index = index_of(payload.get());
  if (!index) return core::fail(kBadIndex);
  // index counts from 0 in the order of collect_attachment_parts: with three parts, 2 is the last
  // valid one.
  if (*index >= parts.size()) return core::fail(kNoAttachment);
  GMimeObject* part = parts[*index];
  auto content = mime::decoded_content(part);
  if (!content) return core::fail(kUnreadableAttachment);
  core::crypto::init();
  nlohmann::json answer = nlohmann::json::object();
  answer["base64"] = core::crypto::base64_encode(*content);
  answer["contentType"] = mime::media_type(part);
  return core::json::Value(std::move(answer));
}

}  // namespace mail
