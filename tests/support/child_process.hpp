#pragma once
// A server process a test starts and stops: standard input and output may be pipes (a
// peer that stops when its input closes cannot outlive a crashed test), standard error
// goes to a log file. Setup failures throw std::runtime_error.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is an absolute path; no PATH lookup
    std::filesystem::path log;      // standard error (and output when not piped)
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    // The process leads a process group of its own, which kill ends as a whole.
    bool own_group = false;
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of standard output without its line end; empty when the output ends or the
  // limit passes first.
  std::string read_line(std::chrono::milliseconds limit);
  // Writes the bytes to standard input (piped); false when the process no longer reads it.
  bool write(std::string_view bytes);
  // False once the process has ended.
  bool running();
  // Closes standard input, sends SIGTERM and waits for the process. Idempotent.
  void stop();
  // Sends SIGKILL (to its whole group with own_group) and waits for the process: it ends
  // wherever it is. Idempotent.
  void kill();
  // Closes standard input and waits for the process to end by itself; answers its exit
  // status, -1 when it did not exit normally (a signal).
  int finish();
  // finish with a guard: a process still running when `limit` passes is killed, and the
  // answer is empty.
  std::optional<int> finish(std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
};

// Starts a peer (standard input and output piped) that prints "ready <port>" once it listens,
// and answers that port. Throws, with the peer's standard error, when the line does not come.
std::uint16_t start_listening_peer(std::unique_ptr<ChildProcess>& process, ChildProcess::Options options,
                                   const std::string& what, std::chrono::milliseconds limit);

}  // namespace qv_test
