#pragma once
// The arguments of one call, read from the page's argument object by key and checked against
// the command's list before any body runs. Errors are the shell's own English text.
#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace app {

// How one argument is read. Required kinds refuse a missing key; Text and the record, list,
// number and boolean kinds refuse null; optional kinds read a missing key and null as absent.
enum class ArgKind : std::uint8_t {
  Text,             // a string
  OptionalText,     // a string, or absent
  Json,             // any value; null accepted
  Record,           // an object, read by the record's own reader when the command names one
  Bool,             // true or false
  OptionalBool,     // true, false, or absent
  Strings,          // an array of strings
  OptionalStrings,  // an array of strings, or absent
  UInt32,           // an integer from 0 to 2^32-1
  Bytes,            // an array of integers from 0 to 255
};

// A record reader: the typed record, or the reader's English description of the fault. The
// record is kept with the arguments, so the body does not read the object again.
using RecordRead = core::Result<std::any> (*)(const core::json::Node&);

// A record's own reader as a RecordRead.
template <class T, core::Result<T> (*Read)(const core::json::Node&)>
core::Result<std::any> record_reader(const core::json::Node& node) {
  auto read = Read(node);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::any(std::move(*read));
}

struct Param {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
  RecordRead read = nullptr;
  // Bytes only: elements past this are checked but not kept; the list keeps one element over
  // the limit, so the command refuses it with its own sentence. 0: no limit of its own.
  std::size_t max_items = 0;
};

// Arguments larger than this are refused unread (an attachment of 30,000,000 bytes as a JSON
// array of numbers stays below it).
inline constexpr std::size_t kMaxArgumentBytes = 256u << 20;

class Args {
 public:
  Args() = default;
  Args(Args&&) noexcept = default;
  Args& operator=(Args&&) noexcept = default;
  Args(const Args&) = default;
  Args& operator=(const Args&) = default;

  // Reads `params` from the argument object's text in one pass, then checks them in the order
  // given; the first failure is the answer. A key that occurs twice counts with its last
  // occurrence.
  static core::Result<Args> read(std::string_view command, std::string_view json,
                                 const std::vector<Param>& params);

  // Typed access to what `read` checked. Asking for a key outside the command's list, or with
  // another kind, throws std::logic_error (a fault of the command's code).
  std::string text(std::string_view key) const;
  core::Secret secret(std::string_view key) const;  // a Text argument, for passwords
  std::optional<std::string> optional_text(std::string_view key) const;
  core::json::Value json(std::string_view key) const;     // Json
  const core::json::Node& node(std::string_view key) const;  // Record (as parsed)
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_bool(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_strings(std::string_view key) const;
  std::uint32_t uint32(std::string_view key) const;
  const std::vector<std::uint8_t>& bytes(std::string_view key) const;
  // A Record whose command names a reader, as that reader made it.
  template <class T>
  const T& record(std::string_view key) const {
    if (const T* typed = std::any_cast<T>(&typed_record(key))) return *typed;
    wrong_record(key);
  }

 private:
  const std::any& typed_record(std::string_view key) const;
  [[noreturn]] static void wrong_record(std::string_view key);
  struct Absent {};
  using Slot = std::variant<Absent, core::json::Node, core::json::Value, std::vector<std::uint8_t>>;
  const Slot& slot(std::string_view key) const;
  std::map<std::string, Slot, std::less<>> slots_;
  std::map<std::string, std::any, std::less<>> records_;
};

}  // namespace app
