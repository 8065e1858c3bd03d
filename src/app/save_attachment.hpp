#pragma once
// Saving an attachment the page holds in memory to a file the user picks in the native save
// dialog. Written in place: no temporary file, no backup.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace app {

inline constexpr std::size_t kMaxAttachmentBytes = 30'000'000;

inline constexpr const char* kAttachmentTooLarge = "Der Anhang ist zu groß.";
inline constexpr const char* kSaveCancelled = "Speichern abgebrochen.";
inline constexpr const char* kPlaceUnusable = "Der Speicherort konnte nicht geöffnet werden.";
inline constexpr const char* kNotSaved = "Der Anhang konnte nicht gespeichert werden.";

// The name shown in the dialog: the last slash-separated part of `filename` that is neither
// empty nor ".", or "Anhang" when none is left or that part is "..". Nothing else changes.
std::string suggested_attachment_name(std::string_view filename);

// Writes `bytes` to `path` (created 0666 before the umask, or truncated), flushes it to the
// device and closes it; null on success. An empty path is a place off the local file system.
core::Result<core::json::Value> write_attachment(const std::filesystem::path& path,
                                                 const std::vector<std::uint8_t>& bytes);

// The blocking half of the command: the dialog with `name`, then the write. Must not run on
// the thread that shows the dialog.
core::Result<core::json::Value> save_attachment_blocking(std::string name, const std::vector<std::uint8_t>& bytes);

}  // namespace app
