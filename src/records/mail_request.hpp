#pragma once
// The payloads the core's own callers hand to the mail floor's internal entry (request_with_cache,
// request_with_kind): one message to open, the folder list, an invitation reply to send. Each is
// written here, and the message reference is read here for the mail floor, so the member names
// live in one place. The page's own mail requests keep their JSON as the page sent it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mail_records {

// The members naming one message: "get", and every operation on a folder's messages.
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kId = "id";

// "get": one message of a folder.
struct GetRequest {
  std::string folder;  // the folder's path on the server
  std::string id;      // "<UIDVALIDITY>:<UID>" in that folder
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

// "get" with a reference passed on unchecked (an invitation action hands on the page's): a
// member the sender gave as no text is empty and written as null, which the mail floor answers
// as it answers any other value that is no text there.
struct PassedGetRequest {
  std::optional<std::string> folder;
  std::optional<std::string> id;
};

// "folders": the list alone, no badge count asked for.
struct FoldersRequest {};

struct Attachment {
  std::string name;
  std::string content_type;
  std::string base64;  // the content, standard alphabet with padding
};

// "send": an outgoing message as the invitation reply gives it.
struct SendRequest {
  std::string to;
  std::string subject;
  std::string body;  // plain text
  std::vector<Attachment> attachments;
  // Null when the sender has none that is text: the send answers its own sentence for that.
  std::optional<std::string> idempotency_key;
  bool store_sent_copy = true;
};

// Compact objects of exactly these members (in the value's ascending key order); the
// attachments as an array, each {name, contentType, base64}.
core::json::Value to_value(const GetRequest& request);
core::json::Value to_value(const PassedGetRequest& request);
core::json::Value to_value(const FoldersRequest& request);
core::json::Value to_value(const SendRequest& request);

// One member of a message reference as the mail floor takes it: only a JSON string counts (not
// trimmed, "" counts); a payload that is no object, an absent member, null or another type give
// nothing.
std::optional<std::string> read_folder(const core::json::Value& payload);
std::optional<std::string> read_id(const core::json::Value& payload);
// Both, folder first; the error is the name of the first member that gives nothing, for the
// mail floor's own sentence.
std::expected<GetRequest, std::string_view> read_get(const core::json::Value& payload);

}  // namespace mail_records
