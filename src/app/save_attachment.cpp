// save_attachment: the size check and the suggested name, then the dialog and the write.
#include "app/save_attachment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/bodies.hpp"
#include "app/save_dialog.hpp"

namespace app {

namespace {

constexpr std::string_view kFallbackName = "Anhang";

// A write may take only part of the bytes, so the pointer and the count left move on by what was
// taken: of 10 bytes with 4 written, the next call offers the last 6. Empty input makes no call
// and succeeds, which leaves an empty file.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// Repeats only when a signal interrupted the call; any other error counts as not saved.
bool flush(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

std::string suggested_attachment_name(std::string_view filename) {
  std::string_view last;
  std::size_t start = 0;
  // An end of text counts as a last slash, and start then passes the size, which ends the loop.
  // "a/b/./" gives "a", "b", "." and an empty part, so "b" stays.
  while (start <= filename.size()) {
    std::size_t end = filename.find('/', start);
    if (end == std::string_view::npos) end = filename.size();
    const std::string_view part = filename.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // "x/.." gives the fallback too, since ".." replaced "x" as the last part.
  if (last.empty() || last == "..") return std::string(kFallbackName);
  return std::string(last);
}

core::Result<core::json::Value> write_attachment(const std::filesystem::path& path,
                                                 const std::vector<std::uint8_t>& bytes) {
  // An embedded null would cut the path short in c_str() and open a different file.
  if (path.empty() || path.native().find('\0') != std::string::npos) return core::fail(kPlaceUnusable);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(kPlaceUnusable);
  // A failed write skips the flush, but the descriptor is closed below in either case.
  const bool saved = write_all(fd, bytes) && flush(fd);
  // A close that reports an error after the flush may still have lost data (network file
  // systems); EINTR leaves the descriptor closed and the data flushed.
  const bool closed = ::close(fd) == 0 || errno == EINTR;
  if (!saved || !closed) return core::fail(kNotSaved);
  return core::json::Value();
}

core::Result<core::json::Value> save_attachment_blocking(std::string name, const std::vector<std::uint8_t>& bytes) {
  const auto chosen = save_dialog::choose(std::move(name));
  // Cancelling ends here; an empty chosen path goes on and is refused by write_attachment.
  if (!chosen) return core::fail(kSaveCancelled);
  return write_attachment(*chosen, bytes);
}

}  // namespace app

namespace app::bodies {

Answer save_attachment(AppState, Args args) {
  const std::vector<std::uint8_t>& bytes = args.bytes("bytes");
  // Checked before the dialog, so nobody picks a place for a refused file; exactly 30,000,000
  // bytes still pass.
  if (bytes.size() > kMaxAttachmentBytes) return core::fail(kAttachmentTooLarge);
  return save_attachment_blocking(suggested_attachment_name(args.text("filename")), bytes);
}

}  // namespace app::bodies
