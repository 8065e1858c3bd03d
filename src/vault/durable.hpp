#pragma once
// Whole-file replacement that never leaves a half-written file under the file's own name,
// keeps the previous version as a backup, and reads back with a fallback to that backup.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace vault {

// The siblings of a stored file: its extension (the text after the last dot that is not the
// name's first character) replaced by "tmp" or "bak"; a name without one gets ".tmp"/".bak".
std::filesystem::path temporary_path(const std::filesystem::path& file);
std::filesystem::path backup_path(const std::filesystem::path& file);

// False only when the file system reports that nothing is at `path` (ENOENT or ENOTDIR; a link
// is an entry, never followed). An entry that cannot be examined counts as present, so that a
// file which may still hold data is never taken for missing.
bool entry_exists(const std::filesystem::path& path);

// Makes `dir` and every missing ancestor owner-only (0700, whatever the umask); directories
// that exist already keep their mode. False, with the reason in `error`, when `dir` is no
// directory afterwards.
bool make_private_directories(const std::filesystem::path& dir, std::error_code& error);

// Replaces the whole content of `path` through its temporary sibling (mode 0600, flushed),
// moving the previous content to the backup sibling; missing parents are made as above. A write
// or flush that fails ("Speichern fehlgeschlagen.") closes and removes the temporary file it
// opened, giving its space back; file and backup stay as they were. A failure after the flush
// (deleting the backup, the renames) leaves the complete new content in the temporary file.
core::Status write_durable(const std::filesystem::path& path, std::string_view bytes);

// Where the bytes of a write in pieces go: each call writes the next ones, in order; false once
// writing failed.
using ByteSink = std::function<bool(std::string_view bytes)>;
// The same for content made while it is written, never held whole: `produce` hands it to the
// sink and answers ok, or its own sentence. When the sink failed the answer is "Speichern
// fehlgeschlagen.", else when `produce` failed its sentence; either way the file and its backup
// stay as they were and the temporary file is removed, as after a failed write.
core::Status write_durable(const std::filesystem::path& path,
                           const std::function<core::Status(const ByteSink& sink)>& produce);

// The whole content of `path`, or of its backup when the file itself cannot be read.
core::Result<std::string> read_with_backup(const std::filesystem::path& path);

// The whole content of `path` itself, never of its backup: none when it cannot be read as a
// regular file (for a writer that must know what a write would move aside).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

namespace testing {

// Steps that the file system cannot be made to fail on demand (the tests run as root).
enum class Fail {
  none,
  write,           // writing the temporary file
  flush,           // flushing it to the device
  remove_backup,   // deleting the old backup
  move_to_backup,  // renaming the file to the backup
  commit,          // renaming the temporary file to the file
  restore,         // moving the backup back after a failed commit
  derive_key,      // the key derivation of sealing and opening
};

// The next time `step` runs it fails, once; several steps may be armed together.
// `Fail::none` disarms all. Tests only.
void set_failure(Fail step);
// True (and cleared) when `step` is the one set to fail.
bool should_fail(Fail step);

}  // namespace testing

}  // namespace vault
