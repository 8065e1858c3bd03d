#include "vault/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace vault {
namespace fs = std::filesystem;

namespace testing {
namespace {
std::atomic<unsigned> pending{0};
unsigned bit(Fail step) { return 1u << static_cast<unsigned>(step); }
}  // namespace

void set_failure(Fail step) {
  if (step == Fail::none) pending.store(0);
  else pending.fetch_or(bit(step));
}

bool should_fail(Fail step) { return step != Fail::none && (pending.fetch_and(~bit(step)) & bit(step)) != 0; }
}  // namespace testing

namespace {

using testing::Fail;
using testing::should_fail;

fs::path sibling(const fs::path& file, std::string_view extension) {
  std::string name = file.filename().string();
  // "." and ".." name no file; leaving them unchanged makes opening them fail.
  if (name.empty() || name == "." || name == "..") return file;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) name += '.';
  else name.erase(dot + 1);
  name += extension;
  return file.parent_path() / name;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);  // a failed close changes nothing for the caller
    fd_ = -1;
  }

 private:
  int fd_;
};

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

bool status_readable(const fs::path& path) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

// Opens (creating or reusing) the temporary file: never through a link, only a regular file
// with no other name, owner-only, empty.
Descriptor open_temporary(const fs::path& path) {
  if (has_nul(path)) return Descriptor(-1);
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return Descriptor(-1);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Descriptor(-1);
  if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0) return Descriptor(-1);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  if (should_fail(Fail::write)) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool flush(int fd) {
  if (should_fail(Fail::flush)) return false;
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

// Makes the renames themselves survive a power loss. Best effort: the file is already in place.
void flush_directory(const fs::path& dir) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  int r;
  do r = ::fsync(fd.get());
  while (r != 0 && errno == EINTR);
}

// Removes the temporary file of a write that failed before it was complete, so that the space
// it took is free again (on a nearly full disk the caller's next write may be the one that puts
// things right). Only the file behind `fd` goes: the name must still lead to it.
void discard_temporary(Descriptor& fd, const fs::path& path) {
  struct stat held, named;
  if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino)
    ::unlink(path.c_str());
  fd.close();
}

bool move_file(const fs::path& from, const fs::path& to, Fail step) {
  if (should_fail(step)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool read_whole(const fs::path& path, std::string& out) {
  if (has_nul(path)) return false;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  // Only regular files: a FIFO or a device would block or never end.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.clear();
  // The size the file has now straight into the text, then whatever it has grown by since.
  bool failed = false;
  out.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd.get(), data + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  if (failed) return false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool make_private_directories(const fs::path& dir, std::error_code& error) {
  error.clear();
  if (dir.empty() || has_nul(dir)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  if (fs::is_directory(dir, error)) return true;
  error.clear();
  // Each prefix in turn: only what mkdir makes here is ours to set.
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (part.empty() || part.has_root_name() || part.has_root_directory()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken some of the owner's bits too.
      if (::chmod(prefix.c_str(), 0700) != 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
      }
    } else if (errno != EEXIST) {
      error = std::error_code(errno, std::generic_category());
      return false;
    }
  }
  if (!fs::is_directory(dir, error)) {
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  return true;
}

bool entry_exists(const fs::path& path) {
  struct stat st;
  if (path.native().find('\0') != std::string::npos || ::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

fs::path temporary_path(const fs::path& file) { return sibling(file, "tmp"); }
fs::path backup_path(const fs::path& file) { return sibling(file, "bak"); }

core::Status write_durable(const fs::path& path, std::string_view bytes) {
  return write_durable(path, [&](const ByteSink& sink) -> core::Status {
    if (!sink(bytes)) return core::fail("Speichern fehlgeschlagen.");
    return core::ok();
  });
}

core::Status write_durable(const fs::path& path, const std::function<core::Status(const ByteSink&)>& produce) {
  // Trailing separators name the same file as the path without them.
  fs::path file = path;
  while (!file.empty() && !file.has_filename() && file != file.root_path()) file = file.parent_path();
  if (file.empty() || !file.has_filename()) return core::fail("Ungültiger Speicherort.");
  const fs::path temporary = temporary_path(file);
  const fs::path backup = backup_path(file);
  // A file named like its own sibling would be truncated or deleted by the steps below.
  if (temporary == file || backup == file) return core::fail("Ungültiger Speicherort.");
  fs::path parent = file.parent_path();
  if (parent.empty()) parent = ".";

  std::error_code ec;
  if (has_nul(parent)) return core::fail("Der App-Speicher konnte nicht angelegt werden.");
  if (!make_private_directories(parent, ec)) return core::fail("Der App-Speicher konnte nicht angelegt werden.");

  Descriptor fd = open_temporary(temporary);
  if (!fd) return core::fail("Die Datei konnte nicht geschrieben werden.");
  bool written = true;
  const ByteSink sink = [&](std::string_view bytes) {
    written = written && write_all(fd.get(), bytes);
    return written;
  };
  core::Status produced = produce(sink);
  if (!written || !produced || !flush(fd.get())) {
    discard_temporary(fd, temporary);
    if (written && !produced) return produced;
    return core::fail("Speichern fehlgeschlagen.");
  }
  fd.close();

  if (status_readable(file)) {
    if (status_readable(backup) && (should_fail(Fail::remove_backup) || ::unlink(backup.c_str()) != 0))
      return core::fail("Sicherung konnte nicht erneuert werden.");
    if (!move_file(file, backup, Fail::move_to_backup)) return core::fail("Datei konnte nicht gesichert werden.");
  }
  if (!move_file(temporary, file, Fail::commit)) {
    if (status_readable(backup)) move_file(backup, file, Fail::restore);
    flush_directory(parent);
    return core::fail("Datei konnte nicht gespeichert werden.");
  }
  flush_directory(parent);
  return core::ok();
}

core::Result<std::string> read_with_backup(const fs::path& path) {
  std::string bytes;
  if (read_whole(path, bytes) || read_whole(backup_path(path), bytes)) return bytes;
  return core::fail("Die gespeicherte Datei konnte nicht gelesen werden.");
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::string bytes;
  if (!read_whole(path, bytes)) return std::nullopt;
  return bytes;
}

}  // namespace vault
