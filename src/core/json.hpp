#pragma once
// JSON support shared by every record: a value box that keeps nlohmann/json.hpp out of
// headers, the strict record reader and the fixed-order writer.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace core::json {

// A JSON value with value semantics (objects keep each key once, in ascending order).
class Value {
 public:
  Value();  // null
  Value(const nlohmann::json& value);
  Value(nlohmann::json&& value);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();
  // A value whose compact JSON text was made already (exactly what a dump of it gives, valid
  // UTF-8), so that an answer is not serialised twice. Access that may change the value drops
  // the text.
  static Value with_text(nlohmann::json value, std::string text);
  nlohmann::json& get() {
    text_.reset();
    return *value_;
  }
  const nlohmann::json& get() const { return *value_; }
  nlohmann::json* operator->() {
    text_.reset();
    return value_.get();
  }
  const nlohmann::json* operator->() const { return value_.get(); }
  // The text given to with_text, while the value is unchanged; null otherwise.
  const std::string* text() const { return text_ ? &*text_ : nullptr; }
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::unique_ptr<nlohmann::json> value_;
  std::optional<std::string> text_;
};

// The parsed form used by record readers: keeps every key of an object in order (repeated
// ones too) and the kind of each number as it was written.
struct Node {
  enum class Kind : std::uint8_t { Null, Bool, String, Unsigned, Signed, Float, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;  // Unsigned: written without sign, fraction or exponent
  std::int64_t i = 0;   // Signed: written with a minus sign, no fraction or exponent
  double f = 0;         // Float: fraction, exponent, or beyond 64 bits
  std::string text;     // String; zeroed on release (may hold secrets)
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_null() const { return kind == Kind::Null; }
};

inline constexpr std::size_t kMaxDepth = 512;

// A member of an object: nullptr when `object` is no object or has no member `key`.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The same as a value: null when absent.
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key);
// A member that is a JSON string (not trimmed; "" counts); nothing when absent or of another type.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);

// True when no array or object of a JSON text lies deeper than `limit`; lets a caller refuse a
// value before anything builds or prints it recursively (exact for JSON text only).
bool nested_within(std::string_view text, std::size_t limit);

// Parses one JSON value; only white space may follow it. Errors are English (they never
// reach the user: each caller answers its own sentence).
Result<Node> parse(std::string_view text);
// The same for an already parsed value (numbers keep their kinds).
Node from_value(const nlohmann::json& value);
// A node as a value: repeated keys keep their last occurrence.
Value to_value(const Node& node);

// The members of a record object: each listed key found at most once; other keys are skipped.
class Fields {
 public:
  // Fails when `node` is not an object or one of `keys` occurs twice.
  static Result<Fields> of(const Node& node, std::initializer_list<std::string_view> keys);
  // Also fails on keys outside the list.
  static Result<Fields> of_closed(const Node& node, std::initializer_list<std::string_view> keys);
  const Node* find(std::string_view key) const;
  Result<const Node*> require(std::string_view key) const;

 private:
  std::vector<std::pair<std::string_view, const Node*>> found_;
};

Result<std::string> as_string(const Node& node);
Result<Secret> as_secret(const Node& node);
Result<bool> as_bool(const Node& node);
Result<std::uint64_t> as_unsigned(const Node& node, std::uint64_t max);
Result<std::int64_t> as_int64(const Node& node);

// Compact JSON text in a fixed member order; strings are escaped as nlohmann does.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& unsigned_number(std::uint64_t value);
  Writer& signed_number(std::int64_t value);
  Writer& null();
  Writer& value(const Value& value);
  Writer& value(const nlohmann::json& value);
  // Takes the text; the writer is empty afterwards.
  SecureBuffer take();
  std::string take_string();

 private:
  void separate();
  SecureBuffer out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

void escape_into(SecureBuffer& out, std::string_view text);

}  // namespace core::json
