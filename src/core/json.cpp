/*
 * Parses JSON text into a Node tree, checks and reads record members from it, and writes compact
 * JSON text. The parser feeds SAX events to a builder, which fills the tree in place; a reader
 * then picks members through Fields and converts them with the as_ functions, so malformed input
 * comes back as a failed Result. Nodes also convert to and from nlohmann values, losing repeated
 * keys on the way out. Writer works forward only: its output depends on flags left by the previous
 * call, so calls must follow the nesting of the document.
 */
#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace core::json {

Value::Value() : value_(std::make_unique<nlohmann::json>()) {}
Value::Value(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
Value::Value(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
Value::Value(const Value& other) : value_(std::make_unique<nlohmann::json>(*other.value_)), text_(other.text_) {}
// Swapping with a freshly allocated null leaves `other` a usable null Value, so value_ is non-null
// in both, which the copy operations rely on when they dereference it.
Value::Value(Value&& other) noexcept : value_(std::make_unique<nlohmann::json>()) {
  value_.swap(other.value_);
  text_.swap(other.text_);
}
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    *value_ = *other.value_;
    text_ = other.text_;
  }
  return *this;
}
// The source receives this object's former value and text instead of becoming null; value and text
// are swapped together so that they still match.
Value& Value::operator=(Value&& other) noexcept {
  value_.swap(other.value_);
  text_.swap(other.text_);
  return *this;
}
Value::~Value() = default;
// The text is stored unchecked; the caller answers for it matching the value.
Value Value::with_text(nlohmann::json value, std::string text) {
  Value out(std::move(value));
  out.text_ = std::move(text);
  return out;
}
// Compares the values only, so a Value with prepared text equals one without it.
bool operator==(const Value& a, const Value& b) { return *a.value_ == *b.value_; }

Node::~Node() {
  if (!text.empty()) secure_zero(text);
}

namespace {

// Builds the Node tree from nlohmann's SAX events; strict mode rejects trailing content.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  Node root;
  std::string error;

  bool null() { return put(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    Node n;
    n.kind = Node::Kind::Signed;
    n.i = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.u = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) {
    Node n;
    n.kind = Node::Kind::Float;
    n.f = v;
    return put(std::move(n));
  }
  bool string(string_t& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    secure_zero(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) {
    Node n;
    n.kind = Node::Kind::Object;
    return open(std::move(n));
  }
  // Held until the member's value arrives. attach uses it up as soon as a nested container opens,
  // so the keys inside that container cannot overwrite it.
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Node n;
    n.kind = Node::Kind::Array;
    return open(std::move(n));
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  bool fail_with(const char* why) {
    error = why;
    return false;
  }
  // Places a node in the innermost open container and returns its final address. For {"a":[1]} the
  // object becomes root, the empty array is added as member "a", and 1 is then pushed into that
  // array where it lies.
  Node* attach(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.emplace_back(std::move(pending_key_), std::move(n));
    pending_key_.clear();
    return &parent->members.back().second;
  }
  bool put(Node&& n) {
    attach(std::move(n));
    return true;
  }
  bool open(Node&& n) {
    // Checked before attaching: with 512 containers open, the next one stops the parse. This also
    // bounds the later recursion over the parsed tree.
    if (stack_.size() >= kMaxDepth) return fail_with("nesting too deep");
    stack_.push_back(attach(std::move(n)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Pointers into parents stay valid: a parent's vector only grows while it is the innermost open node.
  std::vector<Node*> stack_;
  std::string pending_key_;
};

// Overwrites `out` with the node's value, recursing once per nesting level.
void to_json_into(const Node& node, nlohmann::json& out) {
  switch (node.kind) {
    case Node::Kind::Null: out = nullptr; break;
    case Node::Kind::Bool: out = node.boolean; break;
    case Node::Kind::String: out = node.text; break;
    case Node::Kind::Unsigned: out = node.u; break;
    case Node::Kind::Signed: out = node.i; break;
    case Node::Kind::Float: out = node.f; break;
    case Node::Kind::Array:
      out = nlohmann::json::array();
      for (const Node& item : node.items) {
        nlohmann::json element;
        to_json_into(item, element);
        out.push_back(std::move(element));
      }
      break;
    case Node::Kind::Object:
      out = nlohmann::json::object();
      // out[k] finds or creates the member, so {"a":1,"a":2} becomes {"a":2}.
      for (const auto& [k, v] : node.members) to_json_into(v, out[k]);
      break;
  }
}

}  // namespace

// The pointer refers into `object` and lasts only as long as that member does.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = member(object, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The shared static null gives the reference something lasting to refer to when the member is
// absent; otherwise the result refers into `object`.
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  const nlohmann::json* found = member(object, key);
  return found ? *found : kNull;
}

// Counts open brackets without parsing. For [{"a":"]"}] the depth reaches 2, so limit 2 passes and
// limit 1 fails at the brace.
bool nested_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      // Skips the whole string so that brackets inside it do not count; a backslash also skips the
      // next byte, so an escaped quotation mark does not end the string.
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos)
        if (text[pos] == '\\') ++pos;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Result<Node> parse(std::string_view text) {
  // The library skips a leading byte order mark; a record text never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte order mark before the value");
  Builder builder;
  bool done = false;
  try {
    // The last two arguments demand that the whole text is consumed and refuse comments.
    done = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                     true, false);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (!done) return fail(builder.error.empty() ? "invalid JSON" : builder.error);
  // root is a member, not a local variable, so without std::move the whole tree would be copied.
  return std::move(builder.root);
}

// Discarded and binary values have no Node kind and become Null. Depth is not limited here: the
// recursion goes as deep as the value does.
Node from_value(const nlohmann::json& value) {
  Node n;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::String;
      n.text = value.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::Unsigned;
      n.u = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      // Values built in code hold small non-negative numbers as signed; they count as unsigned.
      const auto i = value.get<std::int64_t>();
      if (i >= 0) {
        n.kind = Node::Kind::Unsigned;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Node::Kind::Signed;
        n.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.f = value.get<double>();
      break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(value.size());
      for (const auto& item : value) n.items.push_back(from_value(item));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::Object;
      n.members.reserve(value.size());
      for (const auto& [k, v] : value.items()) n.members.emplace_back(k, from_value(v));
      break;
    case nlohmann::json::value_t::binary: break;
  }
  return n;
}

Value to_value(const Node& node) {
  nlohmann::json out;
  to_json_into(node, out);
  return Value(std::move(out));
}

namespace {
// Fills `found` with the listed members; the returned Fields is empty and only signals success.
// With key "a" listed, {"a":1,"a":2} fails, while a repeated unlisted key is passed over unless
// `closed`. A listed key that is absent is no error here; Fields::require reports that.
Result<Fields> collect(const Node& node, std::initializer_list<std::string_view> keys, bool closed,
                       std::vector<std::pair<std::string_view, const Node*>>& found) {
  if (!node.is_object()) return fail("not an object");
  for (const auto& [k, v] : node.members) {
    std::string_view match;
    bool listed = false;
    for (std::string_view candidate : keys) {
      if (candidate == k) {
        // Keeps the caller's view of the key, not the node's, so the listed key texts must outlive
        // the Fields, as string literals do.
        match = candidate;
        listed = true;
        break;
      }
    }
    if (!listed) {
      if (closed) return fail("unknown key " + k);
      continue;
    }
    for (const auto& [seen, _] : found)
      if (seen == match) return fail("repeated key " + k);
    // Points into the node, which must therefore stay alive and unchanged while the Fields is
    // used.
    found.emplace_back(match, &v);
  }
  return Fields{};
}
}  // namespace

Result<Fields> Fields::of(const Node& node, std::initializer_list<std::string_view> keys) {
  Fields fields;
  auto r = collect(node, keys, false, fields.found_);
  if (!r) return std::unexpected(r.error());
  return fields;
}

Result<Fields> Fields::of_closed(const Node& node, std::initializer_list<std::string_view> keys) {
  Fields fields;
  auto r = collect(node, keys, true, fields.found_);
  if (!r) return std::unexpected(r.error());
  return fields;
}

// Null means the key is absent; a member written as null gives a pointer to a Null node, which
// require accepts too.
const Node* Fields::find(std::string_view key) const {
  for (const auto& [k, v] : found_)
    if (k == key) return v;
  return nullptr;
}

Result<const Node*> Fields::require(std::string_view key) const {
  if (const Node* n = find(key)) return n;
  return fail("missing key " + std::string(key));
}

Result<std::string> as_string(const Node& node) {
  if (!node.is_string()) return fail("not a string");
  return node.text;
}

Result<Secret> as_secret(const Node& node) {
  if (!node.is_string()) return fail("not a string");
  return Secret(node.text);
}

Result<bool> as_bool(const Node& node) {
  if (node.kind != Node::Kind::Bool) return fail("not a boolean");
  return node.boolean;
}

// Goes by how the number was written: 5 passes, while 5.0, 5e0 and -0 are refused. `max` itself is
// allowed.
Result<std::uint64_t> as_unsigned(const Node& node, std::uint64_t max) {
  if (node.kind != Node::Kind::Unsigned) return fail("not an unsigned integer");
  if (node.u > max) return fail("number out of range");
  return node.u;
}

Result<std::int64_t> as_int64(const Node& node) {
  if (node.kind == Node::Kind::Signed) return node.i;
  // The comparison comes before the cast: 9223372036854775807 passes and 9223372036854775808 is
  // refused instead of turning negative.
  if (node.kind == Node::Kind::Unsigned && node.u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(node.u);
  return fail("not an integer");
}

void escape_into(SecureBuffer& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Read as unsigned char so that UTF-8 bytes from 0x80 up do not count as negative and fall under
  // the control character test; they are copied unchanged and not validated.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          out.append(std::string_view(esc, 6));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

// Writes the comma due before a key or value. A value right after its key only clears after_key_;
// otherwise the innermost container's flag decides, so two numbers in an array give 1,2. Outside
// any container nothing is written between values.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  // Must run before the push, so that the comma and the flag belong to the enclosing container.
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  // Needs a matching begin call, since pop_back on an empty vector is undefined. The parent's flag
  // was already cleared when this container began.
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view name) {
  separate();
  out_.push_back('"');
  escape_into(out_, name);
  out_.append("\":");
  // Set after separate, which would otherwise clear it; the next value then follows the colon
  // without a comma.
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view text) {
  separate();
  out_.push_back('"');
  escape_into(out_, text);
  out_.push_back('"');
  return *this;
}
Writer& Writer::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  return *this;
}
Writer& Writer::unsigned_number(std::uint64_t value) {
  separate();
  // The largest value has 20 digits, so with the terminating zero it fits in 24 bytes and snprintf
  // cannot truncate.
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
  out_.append(std::string_view(buf, static_cast<std::size_t>(n)));
  return *this;
}
Writer& Writer::signed_number(std::int64_t value) {
  separate();
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  out_.append(std::string_view(buf, static_cast<std::size_t>(n)));
  return *this;
}
Writer& Writer::null() {
  separate();
  out_.append("null");
  return *this;
}
Writer& Writer::value(const Value& value) { return this->value(value.get()); }
Writer& Writer::value(const nlohmann::json& value) {
  separate();
  // Indent -1 gives compact text, non-ASCII characters stay unescaped, and invalid UTF-8 is
  // replaced rather than making dump throw.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out_.append(text);
  // The temporary may hold secrets, so it is wiped once copied into the output.
  secure_zero(text);
  return *this;
}

// Resets the nesting flags along with the buffer, so the next document starts without a stray
// comma. Containers still open are not closed.
SecureBuffer Writer::take() {
  SecureBuffer result = std::move(out_);
  out_ = SecureBuffer();
  first_.clear();
  after_key_ = false;
  return result;
}

std::string Writer::take_string() {
  SecureBuffer buffer = take();
  return std::string(buffer.view());
}

}  // namespace core::json
