#pragma once
// Our own check of a media type with parameters ("text/calendar; method=REPLY; charset=utf-8"):
// GMime's content-type parser never fails, so it cannot tell a usable type from garbage.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mail {

struct MediaType {
  std::string type;     // as written
  std::string subtype;  // as written
  std::vector<std::pair<std::string, std::string>> parameters;  // names as written, values unquoted
};

// type "/" subtype, then any number of ";" attribute "=" value, where type, subtype and
// attribute are tokens (RFC 2045) and a value is a token or a quoted string; spaces and tabs may
// surround the separators and one ";" may end the text. Absent for anything else: other
// characters, non-ASCII or control characters, a repeated parameter name (ASCII case ignored),
// or a multipart type, which cannot be the type of a single part.
std::optional<MediaType> parse_media_type(std::string_view text);

}  // namespace mail
