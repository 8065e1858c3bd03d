#pragma once
// Dictation: the desktop has none of its own, so the answer points to the system's input.
#include "core/json.hpp"
#include "core/result.hpp"

namespace voice {

inline constexpr const char* kUseKeyboard = "Nutze die Spracheingabe deiner Bildschirmtastatur.";

// Always kUseKeyboard.
core::Result<core::json::Value> dictate();

}  // namespace voice
