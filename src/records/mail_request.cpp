/*
 * Builds the JSON payloads for the core's own mail requests and takes a message reference apart
 * again. Writers and readers share kFolder and kId, so read_get accepts what to_value makes of a
 * GetRequest. A PassedGetRequest may carry null instead, which read_get answers with that member's
 * name.
 */
#include "records/mail_request.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace mail_records {

namespace {

using nlohmann::json;

// Both branches are spelled as json to give the conditional one type. An empty string stays "" and
// does not become null.
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

core::json::Value to_value(const GetRequest& request) {
  json out = json::object();
  out[kFolder] = request.folder;
  out[kId] = request.id;
  return core::json::Value(std::move(out));
}

core::json::Value to_value(const PassedGetRequest& request) {
  json out = json::object();
  out[kFolder] = text_or_null(request.folder);
  out[kId] = text_or_null(request.id);
  return core::json::Value(std::move(out));
}

// An explicit object, because a default-constructed json would be null.
core::json::Value to_value(const FoldersRequest&) { return core::json::Value(json::object()); }

core::json::Value to_value(const SendRequest& request) {
  // Started as an array so that a message without attachments gives [] and not null.
  json attachments = json::array();
  for (const Attachment& a : request.attachments)
    attachments.push_back({{"name", a.name}, {"contentType", a.content_type}, {"base64", a.base64}});
  return core::json::Value(json{{"to", request.to},
                                {"subject", request.subject},
                                {"body", request.body},
                                {"attachments", std::move(attachments)},
                                {"idempotencyKey", text_or_null(request.idempotency_key)},
                                {"storeSentCopy", request.store_sent_copy}});
}

std::optional<std::string> read_folder(const core::json::Value& payload) {
  return core::json::text_member(payload.get(), kFolder);
}

std::optional<std::string> read_id(const core::json::Value& payload) { return core::json::text_member(payload.get(), kId); }

// An empty object gives "folder"; one with only a folder text gives "id". The error views a
// constant, so it outlives the payload.
std::expected<GetRequest, std::string_view> read_get(const core::json::Value& payload) {
  auto folder = read_folder(payload);
  if (!folder) return std::unexpected(kFolder);
  auto id = read_id(payload);
  if (!id) return std::unexpected(kId);
  return GetRequest{std::move(*folder), std::move(*id)};
}

}  // namespace mail_records
