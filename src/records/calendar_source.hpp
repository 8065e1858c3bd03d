#pragma once
// One remote calendar connection as the vault keeps it: a CalDAV collection or an iCalendar
// feed. The strict reader and the fixed-order writer are the record's only JSON forms.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace calendar_remote {

struct Source {
  std::string id;
  std::string name;
  std::string url;
  std::string kind;  // "caldav" or "ical"
  std::string username;  // empty: no authentication
  core::Secret password;

  friend bool operator==(const Source&, const Source&) = default;
};

// `id`, `name`, `url` and `kind` required, `username` and `password` empty when absent, every
// value a string; a seventh key or a key given twice fails. The rules of a source are not
// checked here. Errors are English (callers answer their own sentence).
core::Result<Source> read_source(const core::json::Node& node);
core::Result<Source> read_source(const core::json::Value& value);
core::Result<Source> read_source_text(std::string_view text);

// All six keys in declaration order, compact; "/" and U+007F stay as they are.
void write_source(core::json::Writer& out, const Source& source);
std::string source_to_text(const Source& source);

}  // namespace calendar_remote
