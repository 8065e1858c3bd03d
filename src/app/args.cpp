#include "app/args.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/json_scan.hpp"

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
std::string_view describe_start(char first) {
  switch (first) {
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

// An array of small integers read from `text` at `pos` (its '[') in one pass, without building
// a node per element (attachments are large). Past `max_items` elements (0: no limit) the
// elements are still checked, so that a bad one is the argument error it is anywhere in the
// list, but no longer kept: `out` holds one element over the limit. True with `pos` just past
// the list; false for anything but a byte list, with `pos` at the start of the first element
// that is no byte (or where the text stops being one), the elements before it being sound.
bool read_bytes_at(std::string_view text, std::size_t& pos, std::size_t max_items, std::vector<std::uint8_t>& out) {
  // Plain pointers: this loop meets every byte of a large attachment, also in debug builds.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + pos + 1;
  const auto space = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  const auto done = [&] {
    pos = static_cast<std::size_t>(p - begin);
    return true;
  };
  const auto stop = [&](const char* at) {
    pos = static_cast<std::size_t>(at - begin);
    return false;
  };
  space();
  if (p < end && *p == ']') {
    ++p;
    return done();
  }
  // Each element takes at least two characters: no list outgrows this, so nothing moves.
  std::size_t room = static_cast<std::size_t>(end - p) / 2 + 1;
  if (max_items != 0) room = std::min(room, max_items + 1);
  out.reserve(out.size() + room);
  for (;;) {
    space();
    const char* const digits = p;
    if (p >= end || *p < '0' || *p > '9') return stop(digits);
    unsigned value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) return stop(digits);
      ++p;
    }
    if (p - digits > 1 && *digits == '0') return stop(digits);
    if (max_items == 0 || out.size() <= max_items) out.push_back(static_cast<std::uint8_t>(value));
    space();
    if (p >= end) return stop(p);
    if (*p == ']') {
      ++p;
      return done();
    }
    if (*p != ',') return stop(digits);  // a fraction or an exponent
    ++p;
  }
}

// What the pass keeps of a listed member (its last occurrence): a node, a value for Json, the
// bytes of a byte list, or, for a Bytes member that is none, the first character of its text.
struct NotBytes {
  char first;
};
using Member = std::variant<Node, nlohmann::json, std::vector<std::uint8_t>, NotBytes>;

enum class Outcome { Read, Invalid, TooDeep, NotObject };

// Glibc's strtod in the C locale, as nlohmann reads numbers whatever the process's locale is.
double to_double(std::string_view digits) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string text(digits);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

void put_null(Node& out) { out = Node{}; }
void put_null(nlohmann::json& out) { out = nullptr; }
void put_bool(Node& out, bool value) {
  out.kind = Node::Kind::Bool;
  out.boolean = value;
}
void put_bool(nlohmann::json& out, bool value) { out = value; }
void put_string(Node& out, std::string_view text) {
  out.kind = Node::Kind::String;
  out.text.assign(text);
}
void put_string(nlohmann::json& out, std::string_view text) { out = std::string(text); }
void put_unsigned(Node& out, std::uint64_t value) {
  out.kind = Node::Kind::Unsigned;
  out.u = value;
}
void put_unsigned(nlohmann::json& out, std::uint64_t value) { out = value; }
void put_signed(Node& out, std::int64_t value) {
  out.kind = Node::Kind::Signed;
  out.i = value;
}
void put_signed(nlohmann::json& out, std::int64_t value) { out = value; }
void put_float(Node& out, double value) {
  out.kind = Node::Kind::Float;
  out.f = value;
}
void put_float(nlohmann::json& out, double value) { out = value; }
void open_array(Node& out) { out.kind = Node::Kind::Array; }
void open_array(nlohmann::json& out) { out = nlohmann::json::array(); }
void open_object(Node& out) { out.kind = Node::Kind::Object; }
void open_object(nlohmann::json& out) { out = nlohmann::json::object(); }
void add_item(Node& out, Node&& item) { out.items.push_back(std::move(item)); }
void add_item(nlohmann::json& out, nlohmann::json&& item) { out.push_back(std::move(item)); }
// A node keeps repeated keys; a value keeps the last, as nlohmann's own parser does.
void add_member(Node& out, std::string&& key, Node&& value) { out.members.emplace_back(std::move(key), std::move(value)); }
void add_member(nlohmann::json& out, std::string&& key, nlohmann::json&& value) { out[key] = std::move(value); }

// The one pass over the argument object's text. It checks the text as nlohmann does (what
// nlohmann refuses is not valid JSON here either), refuses nesting deeper than kMaxDepth while
// still checking the rest (invalid JSON is the answer before too deep), and builds only the
// members the command lists. Byte lists are read straight into bytes; past its limit a list is
// checked to its end but not kept.
class Pass {
 public:
  Pass(std::string_view text, const std::vector<Param>& params) : text_(text), scan_(text), params_(params) {}
  ~Pass() { core::secure_zero(scratch_); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  Outcome run() {
    bool object = true;
    // nlohmann skips a byte order mark; the object then does not start the text.
    if (text_.starts_with("\xEF\xBB\xBF")) {
      scan_.seek(3);
      object = false;
    }
    if (object && scan_.peek() == '{') {
      if (!read_object()) return Outcome::Invalid;
    } else {
      object = false;
      if (!skip(0)) return Outcome::Invalid;
    }
    if (!scan_.at_end()) return Outcome::Invalid;
    if (too_deep_) return Outcome::TooDeep;
    return object ? Outcome::Read : Outcome::NotObject;
  }

  std::map<std::string, Member, std::less<>>& members() { return members_; }

 private:
  const Param* listed(std::string_view key) const {
    for (const Param& param : params_)
      if (param.key == key) return &param;
    return nullptr;
  }

  bool key(std::string& out) {
    std::string_view view;
    if (scan_.peek() != '"' || !scan_.string(view, scratch_)) return false;
    out.assign(view);
    return scan_.take(':');
  }

  bool literal(std::string_view word) {
    if (!text_.substr(scan_.offset()).starts_with(word)) return false;
    scan_.seek(scan_.offset() + word.size());
    return true;
  }

  // A string, number or literal, checked; containers are the callers'.
  bool scalar() {
    std::string_view text;
    NumberValue ignored;
    switch (scan_.peek()) {
      case '"': return scan_.string(text, scratch_);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return read_number(ignored);
    }
  }

  // Checks one value without building it, iteratively (any depth costs no stack). `depth`:
  // the containers around it.
  bool skip(std::size_t depth) {
    std::vector<char> open;
    std::string ignored;
    for (;;) {
      const char c = scan_.peek();
      if (c == '{' || c == '[') {
        scan_.take(c);
        if (depth + open.size() + 1 > core::json::kMaxDepth) too_deep_ = true;
        const char close = c == '{' ? '}' : ']';
        if (!scan_.take(close)) {
          open.push_back(close);
          if (c == '{' && !key(ignored)) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      for (;;) {
        if (open.empty()) return true;
        if (scan_.take(',')) {
          if (open.back() == '}' && !key(ignored)) return false;
          break;
        }
        if (!scan_.take(open.back())) return false;
        open.pop_back();
      }
    }
  }

  // Builds one value (Node or nlohmann::json); containers deeper than the limit are checked
  // only. Recursion stays within the limit.
  template <class Out>
  bool build(Out& out, std::size_t depth) {
    const char c = scan_.peek();
    if ((c == '{' || c == '[') && depth >= core::json::kMaxDepth) {
      put_null(out);
      return skip(depth);
    }
    switch (c) {
      case '{': {
        scan_.take('{');
        open_object(out);
        if (scan_.take('}')) return true;
        do {
          std::string name;
          if (!key(name)) return false;
          Out value;
          if (!build(value, depth + 1)) return false;
          add_member(out, std::move(name), std::move(value));
        } while (scan_.take(','));
        return scan_.take('}');
      }
      case '[': {
        scan_.take('[');
        open_array(out);
        if (scan_.take(']')) return true;
        do {
          Out item;
          if (!build(item, depth + 1)) return false;
          add_item(out, std::move(item));
        } while (scan_.take(','));
        return scan_.take(']');
      }
      case '"': {
        std::string_view text;
        if (!scan_.string(text, scratch_)) return false;
        put_string(out, text);
        return true;
      }
      case 't':
      case 'f':
        put_bool(out, c == 't');
        return literal(c == 't' ? "true" : "false");
      case 'n':
        put_null(out);
        return literal("null");
      default: return number(out);
    }
  }

  // Kinds as nlohmann gives them: integers beyond 64 bits are floats, an infinite float fails
  // (also where the value is not kept).
  struct NumberValue {
    Node::Kind kind = Node::Kind::Null;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  bool read_number(NumberValue& out) {
    core::json::Scanner::Number number;
    if (!scan_.number(number)) return false;
    using Kind = core::json::Scanner::Kind;
    if (number.kind == Kind::Unsigned) {
      if (const auto value = core::json::unsigned_value(number.text)) {
        out.kind = Node::Kind::Unsigned;
        out.u = *value;
        return true;
      }
    } else if (number.kind == Kind::Signed) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (const auto magnitude = core::json::unsigned_value(number.text.substr(1)); magnitude && *magnitude <= kMinMagnitude) {
        out.kind = Node::Kind::Signed;
        out.i = *magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
        return true;
      }
    }
    out.kind = Node::Kind::Float;
    out.f = to_double(number.text);
    return std::isfinite(out.f);
  }
  template <class Out>
  bool number(Out& out) {
    NumberValue value;
    if (!read_number(value)) return false;
    if (value.kind == Node::Kind::Unsigned) put_unsigned(out, value.u);
    else if (value.kind == Node::Kind::Signed) put_signed(out, value.i);
    else put_float(out, value.f);
    return true;
  }

  // A member of a Bytes argument: a list of bytes, or the first character of what it is. A list
  // with an element that is no byte is checked on from that element, not read again.
  bool read_byte_list(std::string&& name, const Param& param) {
    const char first = scan_.peek();
    if (first == '[') {
      std::size_t pos = scan_.offset();
      std::vector<std::uint8_t> bytes;
      const bool read = read_bytes_at(text_, pos, param.max_items, bytes);
      scan_.seek(pos);
      if (read) {
        members_.insert_or_assign(std::move(name), std::move(bytes));
        return true;
      }
      if (!skip_rest_of_array(1)) return false;
    } else if (!skip(1)) {
      return false;
    }
    members_.insert_or_assign(std::move(name), NotBytes{first});
    return true;
  }

  // An array from one of its elements to its end, checked as skip() checks a value. `depth`: the
  // containers around the array.
  bool skip_rest_of_array(std::size_t depth) {
    do {
      if (!skip(depth + 1)) return false;
    } while (scan_.take(','));
    return scan_.take(']');
  }

  bool read_object() {
    scan_.take('{');
    if (scan_.take('}')) return true;
    do {
      std::string name;
      if (!key(name)) return false;
      const Param* param = listed(name);
      if (!param) {
        if (!skip(1)) return false;
      } else if (param->kind == ArgKind::Bytes) {
        if (!read_byte_list(std::move(name), *param)) return false;
      } else if (param->kind == ArgKind::Json) {
        nlohmann::json value;
        if (!build(value, 1)) return false;
        members_.insert_or_assign(std::move(name), std::move(value));
      } else {
        Node node;
        if (!build(node, 1)) return false;
        members_.insert_or_assign(std::move(name), std::move(node));
      }
    } while (scan_.take(','));
    return scan_.take('}');
  }

  std::string_view text_;
  core::json::Scanner scan_;
  const std::vector<Param>& params_;
  bool too_deep_ = false;
  std::string scratch_;  // escaped strings, decoded (may hold secrets)
  std::map<std::string, Member, std::less<>> members_;
};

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
  Pass pass(json, params);
  switch (pass.run()) {
    case Outcome::Read: break;
    case Outcome::Invalid: return core::fail(prefix + "the arguments are not valid JSON");
    case Outcome::TooDeep: return core::fail(prefix + "the arguments are nested too deeply");
    case Outcome::NotObject: return core::fail(prefix + "the arguments must be a JSON object");
  }
  auto& members = pass.members();

  Args args;
  for (const Param& arg : params) {
    const auto found = members.find(arg.key);
    if (found == members.end()) {
      if (!optional_kind(arg.kind)) return core::fail(prefix + "missing required key " + quoted(arg.key));
      args.slots_.emplace(std::string(arg.key), Absent{});
      continue;
    }
    Member& member = found->second;
    if (arg.kind == ArgKind::Bytes) {
      // Described by its first character: a tree of a refused attachment would be gigabytes.
      if (const auto* other = std::get_if<NotBytes>(&member))
        return core::fail(kind_error(command, arg.key, expected_of(arg.kind), describe_start(other->first)));
      args.slots_.emplace(std::string(arg.key), std::move(std::get<std::vector<std::uint8_t>>(member)));
      continue;
    }
    if (arg.kind == ArgKind::Json) {
      args.slots_.emplace(std::string(arg.key), core::json::Value(std::move(std::get<nlohmann::json>(member))));
      continue;
    }
    Node& node = std::get<Node>(member);
    if (node.is_null() && optional_kind(arg.kind)) {
      args.slots_.emplace(std::string(arg.key), Absent{});
      continue;
    }
    bool fits = false;
    switch (arg.kind) {
      case ArgKind::Text:
      case ArgKind::OptionalText: fits = node.is_string(); break;
      case ArgKind::Record: fits = node.is_object(); break;
      case ArgKind::Bool:
      case ArgKind::OptionalBool: fits = node.kind == Node::Kind::Bool; break;
      case ArgKind::Strings:
      case ArgKind::OptionalStrings: fits = is_string_array(node); break;
      case ArgKind::UInt32: fits = node.kind == Node::Kind::Unsigned && node.u <= 0xFFFFFFFFu; break;
      case ArgKind::Json:
      case ArgKind::Bytes: break;
    }
    if (!fits) {
      const bool wrong_number = arg.kind == ArgKind::UInt32 && (node.kind == Node::Kind::Unsigned ||
                                                                node.kind == Node::Kind::Signed ||
                                                                node.kind == Node::Kind::Float);
      return core::fail(kind_error(command, arg.key, expected_of(arg.kind),
                                   wrong_number ? "a number out of range" : describe(node)));
    }
    if (arg.kind == ArgKind::Record && arg.read) {
      auto record = arg.read(node);
      if (!record) return core::fail(prefix + "key " + quoted(arg.key) + ": " + record.error());
      args.records_.emplace(std::string(arg.key), std::move(*record));
    }
    args.slots_.emplace(std::string(arg.key), std::move(node));
  }
  return args;
}

const std::any& Args::typed_record(std::string_view key) const {
  const auto found = records_.find(key);
  if (found == records_.end()) throw std::logic_error("record not read: " + std::string(key));
  return found->second;
}

void Args::wrong_record(std::string_view key) {
  throw std::logic_error("record read as another type: " + std::string(key));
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
