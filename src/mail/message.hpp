#pragma once
// The message record (`MailMessage`): one mail as the page and every reader of mail see it,
// built from the raw bytes of an Internet message in its preview or full form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeHeaderList GMimeHeaderList;

namespace mail {

inline constexpr std::string_view kUnreadableMessage = "Diese Nachricht konnte nicht gelesen werden.";
inline constexpr std::size_t kPreviewBodyChars = 250;  // Unicode scalar values
inline constexpr std::size_t kMaxMessageIds = 128;

// Preview: lists and conversation scans (no attachments, HTML, calendar or stable id).
// Full: get and body prefetch.
enum class Form : std::uint8_t { Preview, Full };

struct MailAddress {
  std::string name;     // display name, empty when none
  std::string address;  // as written
  friend bool operator==(const MailAddress&, const MailAddress&) = default;
};

struct MailAttachment {
  std::string id;            // decimal position in collect_attachment_parts, from "0"
  std::string filename;      // else "Anhang-<position from 1>"
  std::uint64_t size = 0;    // after transfer decoding; 0 when that fails
  std::string content_type;  // "type/subtype" in lower case, empty when none
  friend bool operator==(const MailAttachment&, const MailAttachment&) = default;
};

struct MailMessage {
  std::string id;      // as handed in
  std::string folder;  // as handed in
  MailAddress from;    // both texts empty when there is no sender
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::vector<MailAddress> reply_to;
  std::string subject;
  std::string date;  // RFC 3339 in the header's own offset
  bool read = false;
  bool starred = false;
  std::string body;  // plain text; cut to kPreviewBodyChars in the preview form
  std::vector<MailAttachment> attachments;  // always empty in the preview form
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;

  Form form = Form::Preview;
  // Full form only (left out of the preview's JSON):
  std::optional<std::string> body_html;
  core::json::Value calendar;  // {"issues": [...], "items": [...]}
  std::string stable_id;       // lower-case hex SHA-256 of the raw bytes
};

// Builds the record; the only failure is kUnreadableMessage.
core::Result<MailMessage> read_message(std::string_view raw, std::string_view id, std::string_view folder,
                                       bool read, bool starred, Form form);

// The record's JSON value (keys ascending; the preview leaves out bodyHtml, calendar, stableId).
core::json::Value to_json(const MailMessage& message);

// read_message and to_json in one step.
core::Result<core::json::Value> message_to_json(std::string_view raw, std::string_view id,
                                                std::string_view folder, bool read, bool starred,
                                                bool full);

// The addresses of the first header of that name: mailboxes in order, groups flattened; empty
// when the header is missing or unreadable.
std::vector<MailAddress> address_list(GMimeHeaderList* headers, std::string_view name);

// Attachment-like: the first Content-Disposition says "attachment" or has a filename, or the
// Content-Type has a name.
bool is_attachment_like(GMimeObject* part);

// The attachment-like parts at and below `part` in document order (not descending into them).
// Borrowed pointers: they live as long as the parsed message. Position n is attachment id n.
std::vector<GMimeObject*> collect_attachment_parts(GMimeObject* part);

namespace conversation {

// The normalised ids ("<" + id + ">") found in a header text: at most kMaxMessageIds, no
// duplicates, in order of first appearance.
std::vector<std::string> message_ids(std::string_view text);

}  // namespace conversation

}  // namespace mail
