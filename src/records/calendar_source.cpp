/*
 * Reads and writes one calendar connection record. Text and value input are both brought to a node
 * first, so a single strict reader decides what is accepted, and text output comes from the same
 * writer that serves larger documents. Failures of the parser and of the field checks are passed
 * on unchanged.
 */
#include "records/calendar_source.hpp"

#include <nlohmann/json.hpp>

namespace calendar_remote {

namespace json = core::json;

core::Result<Source> read_source(const json::Node& node) {
  auto fields = json::Fields::of_closed(node, {"id", "name", "url", "kind", "username", "password"});
  if (!fields) return std::unexpected(fields.error());
  Source source;
  struct Slot {
    std::string_view key;
    std::string* target;
  };
  // Only presence and type are checked here, so any string passes as `kind`. The pointers lead
  // into the local `source`, which is returned only when all four have been filled.
  const Slot required[] = {{"id", &source.id}, {"name", &source.name}, {"url", &source.url}, {"kind", &source.kind}};
  for (const Slot& slot : required) {
    auto n = fields->require(slot.key);
    if (!n) return std::unexpected(n.error());
    auto text = json::as_string(**n);
    if (!text) return std::unexpected(text.error());
    *slot.target = std::move(*text);
  }
  // A missing key leaves the text empty; a null counts as present and goes to the type check.
  if (const json::Node* n = fields->find("username")) {
    auto text = json::as_string(*n);
    if (!text) return std::unexpected(text.error());
    source.username = std::move(*text);
  }
  if (const json::Node* n = fields->find("password")) {
    auto secret = json::as_secret(*n);
    if (!secret) return std::unexpected(secret.error());
    source.password = std::move(*secret);
  }
  return source;
}

core::Result<Source> read_source(const json::Value& value) { return read_source(json::from_value(value.get())); }

core::Result<Source> read_source_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error());
  return read_source(*node);
}

// An empty `username` or `password` is still written, as "", and reads back the same as a missing
// key.
void write_source(json::Writer& out, const Source& source) {
  out.begin_object();
  out.key("id").string(source.id);
  out.key("name").string(source.name);
  out.key("url").string(source.url);
  out.key("kind").string(source.kind);
  out.key("username").string(source.username);
  out.key("password").string(source.password.view());
  out.end_object();
}

// The returned string contains the password in the clear.
std::string source_to_text(const Source& source) {
  json::Writer out;
  write_source(out, source);
  return out.take_string();
}

}  // namespace calendar_remote
