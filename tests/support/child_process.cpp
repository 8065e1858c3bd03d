/*
 * Starts a program with posix_spawn, talks to it through optional pipes and reaps it. The process
 * id and the two pipe ends are the shared state: each becomes -1 once it is given up, which makes
 * the ending calls repeatable in any order. Output is read in blocks into a buffer that outlasts
 * the call, so lines arriving together are handed out one by one. start_listening_peer builds on
 * this with a one-line handshake that yields the peer's port.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/temp_dir.hpp"

extern char** environ;

namespace qv_test {

namespace {

// Resetting the caller's variable matters: a second close of the same number could hit a
// descriptor opened since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
  if (options.argv.empty()) throw std::runtime_error("child process: no program");
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see it
  // close. The copies made by dup2 below do not carry the flag.
  if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("child process: no pipe");
  if (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) {
    close_fd(in[0]);
    close_fd(in[1]);
    throw std::runtime_error("child process: no pipe");
  }
  std::vector<std::string> args = options.argv;
  // posix_spawn wants writable, null-terminated pointers. They point into args, which must stay
  // unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = options.log.string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Descriptor 2 must be opened before the adddup2 of 2 onto 1 below, as the actions run in the
  // order they were added.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  own_group_ = options.own_group;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is why kill() can address
    // it as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; if it kept out[1], read_line would never see the output
  // end.
  close_fd(in[0]);
  close_fd(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  // posix_spawn returns its error instead of setting errno. The destructor does not run after a
  // throwing constructor, so the pipes are closed here.
  if (rc != 0) {
    pid_ = -1;
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    throw std::runtime_error("child process: cannot start " + options.argv[0]);
  }
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Only bytes not yet looked at are searched: a long answer line arrives in many reads.
  std::size_t searched = 0;
  for (;;) {
    // With "ok\r\nrea" pending, this returns "ok" and keeps "rea" for the next call.
    if (auto nl = pending_.find('\n', searched); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (stdout_fd_ < 0) return {};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{stdout_fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    searched = pending_.size();
    // A whole pipe's worth at once, so a long line costs few reads and wake-ups on both sides.
    char buffer[65536];
    const ssize_t got = ::read(stdout_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // An unfinished last line stays in pending_ and is not returned.
      close_fd(stdout_fd_);
      return {};
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool ChildProcess::write(std::string_view bytes) {
  // A child that has gone must give false here, not end the test with SIGPIPE.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  while (!bytes.empty()) {
    if (stdin_fd_ < 0) return false;
    // A pipe may take only part of the bytes; the loop sends the rest and blocks while the pipe is
    // full.
    const ssize_t put = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // A successful waitpid also reaps the child, after which its pid may be reused, so pid_ is
  // dropped at once.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

// Only the process itself gets SIGTERM, even with own_group, and the wait has no time limit.
void ChildProcess::stop() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

// The signal goes out before the pipes close, so the child cannot react to the end of its input
// first.
void ChildProcess::kill() {
  if (pid_ > 0) {
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
}

int ChildProcess::finish() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // An exit with code 3 answers 3; death by SIGKILL answers -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// waitpid has no timeout, so this asks every 10 ms. An empty answer means the limit passed; a
// child already reaped gives -1, as in the other overload.
std::optional<int> ChildProcess::finish(std::chrono::milliseconds limit) {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t start_listening_peer(std::unique_ptr<ChildProcess>& process, ChildProcess::Options options,
                                   const std::string& what, std::chrono::milliseconds limit) {
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  const std::filesystem::path log = options.log;
  process = std::make_unique<ChildProcess>(std::move(options));
  const std::string line = process->read_line(limit);
  // Searching backwards from position 0 tests the prefix only. An empty line, from a timeout or an
  // early exit, fails here too.
  if (line.rfind("ready ", 0) != 0) {
    process->stop();
    std::string why;
    // The log only enriches the message; failing to read it must not replace the error thrown
    // below.
    try {
      why = read_file(log);
    } catch (...) {
    }
    throw std::runtime_error(what + " did not start: " + line + "\n" + why);
  }
  // "ready 43210" gives 43210: the prefix with its space is six characters long.
  return static_cast<std::uint16_t>(std::stoi(line.substr(6)));
}

}  // namespace qv_test
