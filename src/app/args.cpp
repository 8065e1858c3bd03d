#include "app/args.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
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

// An array of small integers without building a node per element (attachments are large).
std::optional<std::vector<std::uint8_t>> read_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  auto space = [&] {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  };
  if (text.empty() || text[0] != '[') return std::nullopt;
  ++pos;
  space();
  if (pos < text.size() && text[pos] == ']') return out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  for (;;) {
    space();
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
    unsigned value = 0;
    const std::size_t digits = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      if (value > 255) return std::nullopt;
      ++pos;
    }
    if (pos - digits > 1 && text[digits] == '0') return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
    space();
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ']') return out;
    if (text[pos] != ',') return std::nullopt;  // a fraction or an exponent
    ++pos;
  }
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
