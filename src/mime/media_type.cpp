/*
 * Reads a media type in one pass from left to right and gives up on the whole text at the first
 * thing that does not fit. A small cursor offers steps that consume what they match, and the
 * parser chains them: type, slash, subtype, then a loop over the parameters. Spaces are skipped
 * only where the parser asks for it, so "text / plain" is refused.
 */
#include "mime/media_type.hpp"

#include "core/text.hpp"

namespace mail {

namespace {

// RFC 2045 token characters: printable ASCII without space and tspecials.
bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Borrows the text, which must outlive it. A take or token that finds nothing leaves pos_ where it
// was, so the parser can try quoted() at the same spot after token() failed. A quoted() that fails
// after the opening quote does not rewind.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<std::string> token() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_token_char(text_[pos_])) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }
  // A quoted string of printable ASCII and spaces; a backslash quotes the next such character.
  std::optional<std::string> quoted() {
    if (!take('"')) return std::nullopt;
    std::string value;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return value;
      // The backslash is resolved before the range check: an escaped quote joins the value instead
      // of ending it, and an escaped control character is still refused.
      if (c == '\\') {
        if (pos_ >= text_.size()) return std::nullopt;
        c = text_[pos_++];
      }
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7F) return std::nullopt;
      value += c;
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view text) {
  Reader in(text);
  MediaType media;
  in.skip_space();
  auto type = in.token();
  if (!type || !in.take('/')) return std::nullopt;
  auto subtype = in.token();
  if (!subtype) return std::nullopt;
  if (core::ascii_iequals(*type, "multipart")) return std::nullopt;
  media.type = std::move(*type);
  media.subtype = std::move(*subtype);
  in.skip_space();
  while (!in.at_end()) {
    if (!in.take(';')) return std::nullopt;
    in.skip_space();
    // "text/plain;" ends here, while "text/plain;;" goes on and fails for want of a name.
    if (in.at_end()) break;
    auto name = in.token();
    if (!name) return std::nullopt;
    in.skip_space();
    if (!in.take('=')) return std::nullopt;
    in.skip_space();
    auto value = in.token();
    // token() never yields an empty text, so an empty value has to be written as a pair of quotes.
    if (!value) value = in.quoted();
    if (!value) return std::nullopt;
    for (const auto& [known, _] : media.parameters)
      if (core::ascii_iequals(known, *name)) return std::nullopt;
    media.parameters.emplace_back(std::move(*name), std::move(*value));
    in.skip_space();
  }
  return media;
}

}  // namespace mail
