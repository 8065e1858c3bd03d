#pragma once
// Fallible routines answer a value or one complete German sentence.
#include <expected>
#include <string>
#include <utility>

namespace core {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

inline Status ok() { return {}; }

}  // namespace core
