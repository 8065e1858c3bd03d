/*
 * Runs a test body in a forked child that mounts a tmpfs in its own mount namespace, and brings
 * the results back to the parent. The child collects the body's test results, writes them as
 * length-prefixed records into a pipe and exits; the parent reads the pipe to its end, reaps the
 * child, parses the records and raises them again as its own. The two free-space helpers are meant
 * for paths on such a disk and share one measure, the blocks open to unprivileged writers.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace qv_test {
namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called before anything else can change it.
std::string reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write consumed nothing, so the same bytes are tried again; a short write only
    // shortens the view.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_text(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write_all(fd, text);
  // The close comes first in the condition so that the descriptor is closed even after a failed
  // write.
  return ::close(fd) == 0 && written;
}

// In the child: a mount namespace of its own (with the rights of root, else through a user
// namespace in which this user is root) with the tmpfs at `at`. Answers why not, or nothing.
std::string mount_small_disk(const fs::path& at, std::uint64_t bytes) {
  // The ids are read before unshare: inside a new user namespace they have no mapping until the
  // maps are written.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return reason("unshare(CLONE_NEWNS)");
    // With both flags in one call the kernel makes the user namespace first, which gives the
    // process the rights to make the mount namespace.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return reason("neither a mount namespace nor a user namespace to make one in (unshare)");
    // One id is mapped: user 1000 gives "0 1000 1", so 0 inside stands for 1000 outside.
    const std::string uids = "0 " + std::to_string(uid) + " 1", gids = "0 " + std::to_string(gid) + " 1";
    // The order matters: without privileges the kernel refuses a gid_map until setgroups is
    // denied.
    if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", uids) ||
        !write_text("/proc/self/gid_map", gids))
      return reason("the user namespace's id maps cannot be written");
  }
  // Nothing mounted here may reach the namespace the test runs in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return reason("mount --make-rprivate /");
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("qv-small-disk", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return reason("mount -t tmpfs");
  return {};
}

// What the child reports: one record per test part result, each field as its length, a colon
// and its bytes.
enum Kind : char { kUnavailable = 'U', kFailure = 'F', kSkip = 'S' };

// "abc" becomes "3:abc". The length in front lets a message hold colons and line breaks without
// any escaping.
void put_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

void put_record(std::string& out, Kind kind, std::string_view file, int line, std::string_view message) {
  out += static_cast<char>(kind);
  put_field(out, file);
  put_field(out, std::to_string(line));
  put_field(out, message);
}

struct Record {
  Kind kind;
  std::string file;
  int line;
  std::string message;
};

// Takes one field off the front of the view: "2:122:no" gives "12" and leaves "2:no". A missing
// colon, an empty or non-digit length, or fewer bytes than announced answers false, and the view
// may then be partly consumed.
bool take_field(std::string_view& in, std::string& field) {
  const auto colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::size_t size = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  in.remove_prefix(colon + 1);
  if (in.size() < size) return false;
  field.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

// An empty report is valid and gives no records; that is what a body without any test results
// sends.
bool take_records(std::string_view in, std::vector<Record>& records) {
  while (!in.empty()) {
    Record record{static_cast<Kind>(in.front()), {}, 0, {}};
    in.remove_prefix(1);
    std::string line;
    if (!take_field(in, record.file) || !take_field(in, line) || !take_field(in, record.message)) return false;
    record.line = std::atoi(line.c_str());
    records.push_back(std::move(record));
  }
  return true;
}

// GTEST_SKIP returns from the function it stands in without a value, so on_small_disk, which
// answers a bool, needs this void helper.
void skip(const std::string& why) { GTEST_SKIP() << why; }

// Never returns: leaving through _exit keeps the child from running the destructors and exit
// handlers it copied from the parent, mount_point's among them.
[[noreturn]] void run_child(int report, const fs::path& at, std::uint64_t bytes,
                            const std::function<void(const fs::path&)>& body) {
  std::string out;
  if (std::string why = mount_small_disk(at, bytes); !why.empty()) {
    put_record(out, kUnavailable, "", 0, why);
  } else {
    ::testing::TestPartResultArray results;
    {
      // Results from any thread go into the array instead of the child's own test. The inner scope
      // ends the interception before the array is read.
      const ::testing::ScopedFakeTestPartResultReporter catching(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      // An exception that got out would unwind into the child's copy of the test runner, so it is
      // turned into a failure while the interception still holds.
      try {
        body(at);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the body on the small disk threw: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "the body on the small disk threw";
      }
    }
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& r = results.GetTestPartResult(i);
      put_record(out, r.skipped() ? kSkip : kFailure, r.file_name() ? r.file_name() : "", r.line_number(),
                 r.message() ? r.message() : "");
    }
  }
  // An incomplete report ends in status 3, which the parent treats as an abnormal end.
  const bool sent = write_all(report, out);
  // _exit does not flush stdio, so output the body printed would be lost without this.
  std::fflush(nullptr);
  ::_exit(sent ? 0 : 3);
}

}  // namespace

// True means that the child ended normally and reported no skip. Failures of the body are raised
// here but still give true.
bool on_small_disk(std::uint64_t bytes, const std::function<void(const fs::path& disk)>& body) {
  const TempDir mount_point;
  int pipe_fds[2];
  // Close-on-exec keeps a program started by the body from holding the write end open, which would
  // keep the parent reading after the child is gone.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << reason("pipe2");
    return false;
  }
  // Nothing buffered before the fork is written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << reason("fork");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    run_child(pipe_fds[1], mount_point.path(), bytes, body);
  }
  ::close(pipe_fds[1]);
  // The parent's own write end is closed by now; with it open the loop below would never see the
  // end of the pipe.
  std::string report;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child with a report larger than the pipe's buffer
  // blocks in write until someone reads.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::vector<Record> records;
  const bool readable = take_records(report, records);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !readable) {
    ADD_FAILURE() << "the body on the small disk did not end normally ("
                  << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "status " + std::to_string(WEXITSTATUS(status)))
                  << "); its report, as far as it came: " << report;
    return false;
  }
  for (const Record& r : records) {
    if (r.kind == kUnavailable) {
      skip("no small disk of its own on this machine: " + r.message);
      return false;
    }
  }
  // Failures are all raised, even beside a skip, but only the first skip message is kept for the
  // one skip this test can report.
  const Record* skipped = nullptr;
  for (const Record& r : records) {
    // A fatal failure in the child returns as a non-fatal one here, at the file and line where it
    // happened.
    if (r.kind == kFailure) ADD_FAILURE_AT(r.file.empty() ? "unknown file" : r.file.c_str(), r.line) << r.message;
    else if (!skipped) skipped = &r;
  }
  if (skipped) skip(skipped->message);
  return !skipped;
}

std::uint64_t free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    ADD_FAILURE() << reason("statvfs") << " (" << path << ")";
    return 0;
  }
  // Blocks times block size: 256 free blocks of 4096 bytes are 1048576 bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void leave_free(const fs::path& filler, std::uint64_t left) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(filler.parent_path().c_str(), &st), 0) << reason("statvfs");
  // With pages of 4096 bytes, 8192 can be left but 5000 cannot, since space is handed out in whole
  // pages.
  ASSERT_EQ(left % st.f_frsize, 0u) << "only whole pages of " << st.f_frsize << " bytes can be left free";
  const std::uint64_t now = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  ASSERT_GE(now, left) << "the disk has only " << now << " bytes free";
  // O_EXCL insists on a new file: writing over blocks a file already owns would use up no free
  // space.
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << reason("open") << " (" << filler << ")";
  const std::string zeros(std::size_t{1} << 16, '\0');
  bool written = true;
  for (std::uint64_t rest = now - left; written && rest > 0;) {
    // From 1048576 free bytes down to 8192 there are 1040384 to write: 15 pieces of 65536 and a
    // last one of 57344.
    const std::size_t size = rest < zeros.size() ? static_cast<std::size_t>(rest) : zeros.size();
    written = write_all(fd, std::string_view(zeros).substr(0, size));
    rest -= size;
  }
  const int closed = ::close(fd);
  ASSERT_TRUE(written && closed == 0) << reason("filling the disk");
  // Measured again because a file system may spend blocks on more than the file's bytes.
  ASSERT_EQ(free_bytes(filler.parent_path()), left) << "the filled disk does not leave what was asked";
}

}  // namespace qv_test
