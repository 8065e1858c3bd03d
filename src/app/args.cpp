#include "app/args.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace app {

namespace {

using core::json::Node;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string kind_error(std::string_view command, std::string_view key, std::string_view expected,
                       std::string_view found) {
  return "invalid args for command " + quoted(command) + ": key " + quoted(key) + " must be " +
         std::string(expected) + ", found " + std::string(found);
}

std::string_view describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "a boolean";
    case Node::Kind::String: return "a string";
    case Node::Kind::Unsigned:
    case Node::Kind::Signed:
    case Node::Kind::Float: return "a number";
    case Node::Kind::Array: return "an array";
    case Node::Kind::Object: return "an object";
  }
  return "a value";
}

std::string_view expected_of(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText: return "a string";
    case ArgKind::Json: return "a JSON value";
    case ArgKind::Record: return "an object";
    case ArgKind::Bool:
    case ArgKind::OptionalBool: return "a boolean";
    case ArgKind::Strings:
    case ArgKind::OptionalStrings: return "an array of strings";
    case ArgKind::UInt32: return "an integer from 0 to 4294967295";
    case ArgKind::Bytes: return "an array of integers from 0 to 255";
  }
  return "a value";
}

// What a valid JSON value is, from its first character.
std::string_view describe_start(std::string_view value) {
  switch (value.empty() ? '\0' : value.front()) {
    case '[': return "another array";
    case '{': return "an object";
    case '"': return "a string";
    case 't':
    case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

bool optional_kind(ArgKind kind) {
  return kind == ArgKind::OptionalText || kind == ArgKind::OptionalBool || kind == ArgKind::OptionalStrings;
}

// The text is valid JSON (checked before), so the scanner only finds where values end.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void advance() { ++pos_; }

  std::string_view string_token() {
    const std::size_t start = pos_;
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    return text_.substr(start, pos_ - start);
  }

  std::string_view value() {
    const std::size_t start = pos_;
    const char c = peek();
    if (c == '"') return string_token();
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        if (d == '"') {
          string_token();
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) break;
      }
      return text_.substr(start, pos_ - start);
    }
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') break;
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class ByteList { Read, TooMany, NotBytes };

// An array of small integers read from `text` at `pos` in one pass, without building a node
// per element (attachments are large). Past `max_items` elements (0: no limit) it reads no
// further: `out` keeps one element over the limit and the list's end is only looked up.
// On Read and TooMany, `pos` is just past the list.
ByteList read_bytes_at(std::string_view text, std::size_t& pos, std::size_t max_items, std::vector<std::uint8_t>& out) {
  // Plain pointers: this loop meets every byte of a large attachment, also in debug builds.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + pos;
  const auto space = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  const auto done = [&](ByteList result) {
    pos = static_cast<std::size_t>(p - begin);
    return result;
  };
  if (p >= end || *p != '[') return ByteList::NotBytes;
  ++p;
  space();
  if (p < end && *p == ']') {
    ++p;
    return done(ByteList::Read);
  }
  // Each element takes at least two characters: no list outgrows this, so nothing moves.
  std::size_t room = static_cast<std::size_t>(end - p) / 2 + 1;
  if (max_items != 0) room = std::min(room, max_items + 1);
  out.reserve(out.size() + room);
  for (;;) {
    space();
    if (p >= end || *p < '0' || *p > '9') return ByteList::NotBytes;
    unsigned value = 0;
    const char* const digits = p;
    while (p < end && *p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) return ByteList::NotBytes;
      ++p;
    }
    if (p - digits > 1 && *digits == '0') return ByteList::NotBytes;
    out.push_back(static_cast<std::uint8_t>(value));
    space();
    if (p >= end) return ByteList::NotBytes;
    if (*p == ']') {
      ++p;
      return done(ByteList::Read);
    }
    if (*p != ',') return ByteList::NotBytes;  // a fraction or an exponent
    ++p;
    if (max_items != 0 && out.size() > max_items) {
      const void* close = std::memchr(p, ']', static_cast<std::size_t>(end - p));
      if (close == nullptr) return ByteList::NotBytes;
      p = static_cast<const char*>(close) + 1;
      return done(ByteList::TooMany);
    }
  }
}

std::optional<std::vector<std::uint8_t>> read_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  if (read_bytes_at(text, pos, 0, out) != ByteList::Read) return std::nullopt;
  if (text.find_first_not_of(" \t\r\n", pos) != std::string_view::npos) return std::nullopt;
  return out;
}

// The argument object with each top-level byte-list member named in `params` read out in one
// pass and left as `[]` in `rest`, so that the checks of the whole text run on a small text.
// Nothing when the text is not shaped so (the general path then reads it as it is).
struct ByteLists {
  std::string rest;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> lists;
};

std::optional<ByteLists> take_byte_lists(std::string_view json, const std::vector<Param>& params) {
  const auto limit_of = [&](std::string_view key) -> std::optional<std::size_t> {
    for (const Param& param : params)
      if (param.kind == ArgKind::Bytes && param.key == key) return param.max_items;
    return std::nullopt;
  };
  ByteLists found;
  std::size_t pos = 0;
  std::size_t copied = 0;
  const auto space = [&] {
    while (pos < json.size() && is_space(json[pos])) ++pos;
  };
  const auto at = [&](char c) { return pos < json.size() && json[pos] == c; };
  space();
  if (!at('{')) return std::nullopt;
  ++pos;
  for (;;) {
    space();
    if (!at('"')) return std::nullopt;
    const std::size_t key_start = pos;
    for (++pos; pos < json.size() && json[pos] != '"'; ++pos)
      if (json[pos] == '\\') ++pos;
    if (pos >= json.size()) return std::nullopt;
    ++pos;
    auto key = core::json::parse(json.substr(key_start, pos - key_start));
    if (!key || !key->is_string()) return std::nullopt;
    space();
    if (!at(':')) return std::nullopt;
    ++pos;
    space();
    const std::size_t value_start = pos;
    if (const auto limit = limit_of(key->text); limit && at('[')) {
      std::vector<std::uint8_t> bytes;
      if (read_bytes_at(json, pos, *limit, bytes) == ByteList::NotBytes) return std::nullopt;
      found.rest.append(json.substr(copied, value_start - copied)).append("[]");
      copied = pos;
      found.lists.insert_or_assign(key->text, std::move(bytes));
    } else {
      Scanner scan(json.substr(pos));
      pos += scan.value().size();
    }
    space();
    if (at(',')) {
      ++pos;
      continue;
    }
    if (!at('}')) return std::nullopt;
    break;
  }
  // Only empty lists: the general way reads them as cheaply (and `rest` is read so again).
  if (std::ranges::all_of(found.lists, [](const auto& list) { return list.second.empty(); })) return std::nullopt;
  found.rest.append(json.substr(copied));
  return found;
}

bool is_string_array(const Node& node) {
  if (!node.is_array()) return false;
  for (const Node& item : node.items)
    if (!item.is_string()) return false;
  return true;
}

}  // namespace

core::Result<Args> Args::read(std::string_view command, std::string_view json, const std::vector<Param>& params) {
  const std::string prefix = "invalid args for command " + quoted(command) + ": ";
  if (json.size() > kMaxArgumentBytes) return core::fail(prefix + "the arguments are too large");
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) json = "{}";
  // A large byte list is read once, here; the rest of the object goes the general way.
  if (std::ranges::any_of(params, [](const Param& p) { return p.kind == ArgKind::Bytes; })) {
    if (auto lists = take_byte_lists(json, params)) {
      auto args = read(command, lists->rest, params);
      if (args)
        for (auto& [key, bytes] : lists->lists) args->slots_.insert_or_assign(key, std::move(bytes));
      return args;
    }
  }
  bool valid = false;
  try {
    valid = nlohmann::json::accept(json);
  } catch (const std::exception&) {
    valid = false;
  }
  if (!valid) return core::fail(prefix + "the arguments are not valid JSON");
  // Deeper values are refused before anything builds or prints them recursively.
  if (!core::json::nested_within(json, core::json::kMaxDepth))
    return core::fail(prefix + "the arguments are nested too deeply");
  Scanner scan(json);
  scan.skip_space();
  if (scan.peek() != '{') return core::fail(prefix + "the arguments must be a JSON object");

  // Each key's last occurrence, as raw JSON text.
  std::map<std::string, std::string_view, std::less<>> raw;
  scan.advance();
  scan.skip_space();
  while (scan.peek() == '"') {
    auto key = core::json::parse(scan.string_token());
    scan.skip_space();
    scan.advance();  // ':'
    scan.skip_space();
    const std::string_view value = scan.value();
    if (key && key->is_string()) raw[key->text] = value;
    scan.skip_space();
    if (scan.peek() == ',') {
      scan.advance();
      scan.skip_space();
    }
  }

  Args args;
  for (const Param& arg : params) {
    const auto found = raw.find(arg.key);
    if (found == raw.end()) {
      if (!optional_kind(arg.kind)) return core::fail(prefix + "missing required key " + quoted(arg.key));
      args.slots_.emplace(std::string(arg.key), Absent{});
      continue;
    }
    if (arg.kind == ArgKind::Bytes) {
      auto bytes = read_bytes(found->second);
      if (!bytes) {
        // Described by its first character: a tree of a refused attachment would be gigabytes.
        return core::fail(kind_error(command, arg.key, expected_of(arg.kind), describe_start(found->second)));
      }
      args.slots_.emplace(std::string(arg.key), std::move(*bytes));
      continue;
    }
    if (arg.kind == ArgKind::Json) {
      try {
        args.slots_.emplace(std::string(arg.key), core::json::Value(nlohmann::json::parse(found->second)));
      } catch (const std::exception&) {
        return core::fail(prefix + "key " + quoted(arg.key) + " is too deeply nested");
      }
      continue;
    }
    auto node = core::json::parse(found->second);
    if (!node) return core::fail(prefix + "key " + quoted(arg.key) + " is too deeply nested");
    if (node->is_null() && optional_kind(arg.kind)) {
      args.slots_.emplace(std::string(arg.key), Absent{});
      continue;
    }
    bool fits = false;
    switch (arg.kind) {
      case ArgKind::Text:
      case ArgKind::OptionalText: fits = node->is_string(); break;
      case ArgKind::Record: fits = node->is_object(); break;
      case ArgKind::Bool:
      case ArgKind::OptionalBool: fits = node->kind == Node::Kind::Bool; break;
      case ArgKind::Strings:
      case ArgKind::OptionalStrings: fits = is_string_array(*node); break;
      case ArgKind::UInt32: fits = node->kind == Node::Kind::Unsigned && node->u <= 0xFFFFFFFFu; break;
      case ArgKind::Json:
      case ArgKind::Bytes: break;
    }
    if (!fits) {
      const bool wrong_number = arg.kind == ArgKind::UInt32 && (node->kind == Node::Kind::Unsigned ||
                                                                node->kind == Node::Kind::Signed ||
                                                                node->kind == Node::Kind::Float);
      return core::fail(kind_error(command, arg.key, expected_of(arg.kind),
                                   wrong_number ? "a number out of range" : describe(*node)));
    }
    if (arg.kind == ArgKind::Record && arg.check) {
      if (auto checked = arg.check(*node); !checked)
        return core::fail(prefix + "key " + quoted(arg.key) + ": " + checked.error());
    }
    args.slots_.emplace(std::string(arg.key), std::move(*node));
  }
  return args;
}

const Args::Slot& Args::slot(std::string_view key) const {
  const auto found = slots_.find(key);
  if (found == slots_.end()) throw std::logic_error("argument not read: " + std::string(key));
  return found->second;
}

namespace {
[[noreturn]] void wrong_kind(std::string_view key) {
  throw std::logic_error("argument read with another kind: " + std::string(key));
}
}  // namespace

const Node& Args::node(std::string_view key) const {
  const Slot& s = slot(key);
  if (const auto* node = std::get_if<Node>(&s)) return *node;
  wrong_kind(key);
}

std::string Args::text(std::string_view key) const {
  const Node& n = node(key);
  if (!n.is_string()) wrong_kind(key);
  return n.text;
}

core::Secret Args::secret(std::string_view key) const {
  const Node& n = node(key);
  if (!n.is_string()) wrong_kind(key);
  return core::Secret(n.text);
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  if (std::holds_alternative<Absent>(slot(key))) return std::nullopt;
  return text(key);
}

core::json::Value Args::json(std::string_view key) const {
  const Slot& s = slot(key);
  if (const auto* value = std::get_if<core::json::Value>(&s)) return *value;
  wrong_kind(key);
}

bool Args::boolean(std::string_view key) const {
  const Node& n = node(key);
  if (n.kind != Node::Kind::Bool) wrong_kind(key);
  return n.boolean;
}

std::optional<bool> Args::optional_bool(std::string_view key) const {
  if (std::holds_alternative<Absent>(slot(key))) return std::nullopt;
  return boolean(key);
}

std::vector<std::string> Args::strings(std::string_view key) const {
  const Node& n = node(key);
  if (!is_string_array(n)) wrong_kind(key);
  std::vector<std::string> out;
  out.reserve(n.items.size());
  for (const Node& item : n.items) out.push_back(item.text);
  return out;
}

std::optional<std::vector<std::string>> Args::optional_strings(std::string_view key) const {
  if (std::holds_alternative<Absent>(slot(key))) return std::nullopt;
  return strings(key);
}

std::uint32_t Args::uint32(std::string_view key) const {
  const Node& n = node(key);
  if (n.kind != Node::Kind::Unsigned || n.u > 0xFFFFFFFFu) wrong_kind(key);
  return static_cast<std::uint32_t>(n.u);
}

const std::vector<std::uint8_t>& Args::bytes(std::string_view key) const {
  const Slot& s = slot(key);
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&s)) return *bytes;
  wrong_kind(key);
}

}  // namespace app
