/*
 * Answers every dictation call with a failure carrying one fixed sentence.
 */
#include "app/voice.hpp"

namespace voice {

core::Result<core::json::Value> dictate() { return core::fail(kUseKeyboard); }

}  // namespace voice
