/*
 * Starts a Python SMTP server as a child process and lets tests steer it and read what it
 * received. The constructor issues a certificate, turns the options into arguments, spawns the
 * server and waits for its ready line, which carries the address in use. From then on commands go
 * to the server over its standard input, while deliveries and events are read from files in its
 * store directory on every call. The destructor and a failed start share stop, which ends the
 * process and reaps it.
 */
#include "support/smtp_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"

extern char** environ;

namespace qv_test {

namespace {

// Debian's interpreter: the python3 on PATH is a separate build without python3-aiosmtpd.
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kFirstHost = 2;   // 127.0.0.2
constexpr int kHostCount = 250; // up to 127.0.0.251
// Start-up guard only; a healthy peer is ready long before.
constexpr std::chrono::seconds kStartLimit{60};

std::vector<std::string> peer_addresses() {
  std::vector<std::string> out;
  for (int i = 0; i < kHostCount; ++i) out.push_back("127.0.0." + std::to_string(kFirstHost + i));
  return out;
}

// A missing key or a value that is not a string, such as null, reads as empty; the library's
// value() would throw on a null here.
std::string json_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Anything but an array gives an empty list, and elements that are not strings are left out.
std::vector<std::string> json_texts(const nlohmann::json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it != object.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Resetting the caller's descriptor to -1 makes a second call harmless, when the number may
// already belong to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

SmtpPeer::SmtpPeer(const TestCa& ca, SmtpPeerOptions options) : options_(std::move(options)) {
  static std::atomic<int> counter{0};
  // The process id separates test programs running side by side, the counter the peers within one,
  // as in "smtp-peer-4711-0".
  const std::string name = "smtp-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const IssuedCert cert = ca.issue(name, options_.dns_names, peer_addresses());
  const auto store = dir_ / "store";
  const auto log = dir_ / "stderr.txt";

  std::vector<std::string> args{kPython,
                                std::string(QV_SOURCE_DIR) + "/tests/peers/smtp_server.py",
                                "--address-from",
                                "127.0.0." + std::to_string(kFirstHost),
                                "--address-count",
                                std::to_string(kHostCount),
                                "--cert",
                                cert.cert_path.string(),
                                "--key",
                                cert.key_path.string(),
                                "--user",
                                options_.user,
                                "--password",
                                options_.password,
                                "--store",
                                store.string(),
                                "--mechanisms",
                                options_.mechanisms};
  if (options_.token) {
    args.push_back("--token");
    args.push_back(*options_.token);
  }
  if (options_.no_auth) args.push_back("--no-auth");
  if (options_.no_starttls) args.push_back("--no-starttls");
  if (options_.refuse_noop) args.push_back("--refuse-noop");
  if (options_.hold_data) args.push_back("--hold-data");

  // The first pipe leads to the peer's standard input, the second comes from its standard output.
  int in[2];
  int out[2];
  // Close-on-exec keeps the test's ends out of the peer; the dup2 actions below make copies
  // without that flag for descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("smtp peer: no pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("smtp peer: no pipe");
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change or go away before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Standard error goes to a file rather than a pipe, so nobody has to drain it, and a failed
  // start can quote it.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn returns its error number instead of setting errno, and takes the path as it stands
  // without searching PATH.
  const int rc = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  int stdout_fd = out[0];
  if (rc != 0) {
    // After a failed spawn the value of pid_ is unspecified, and stop must not signal whatever it
    // names.
    pid_ = -1;
    close_fd(stdin_fd_);
    close_fd(stdout_fd);
    throw std::runtime_error("smtp peer: cannot start " + std::string(kPython));
  }

  // The peer announces "ready <address>" once both ports listen.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  bool ready = false;
  while (!ready) {
    // The time left is worked out anew in each round, so output arriving in small pieces cannot
    // stretch the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{stdout_fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buffer[256];
    const ssize_t got = ::read(stdout_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A peer that exits early closes its output, which wakes poll and makes read answer 0; the
    // wait then ends at once instead of at the deadline.
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
    // The line may arrive in pieces, so only the newline shows that the address is complete.
    ready = line.find('\n') != std::string::npos;
  }
  close_fd(stdout_fd);
  if (ready && line.rfind("ready ", 0) == 0) {
    address_ = line.substr(6, line.find('\n') - 6);
    return;
  }
  // The destructor does not run when the constructor throws, so the process is ended here. Waiting
  // for its exit also means that it has finished writing to the log read next.
  stop();
  std::string diagnostics;
  // A log that cannot be read must not replace the error about the failed start.
  try {
    diagnostics = read_file(log);
  } catch (...) {
  }
  throw std::runtime_error("smtp peer did not start: " + line + "\n" + diagnostics);
}

SmtpPeer::~SmtpPeer() { stop(); }

// Can be called repeatedly: the descriptor and pid_ are both set to -1 once dealt with, so a
// further call does nothing.
void SmtpPeer::stop() {
  close_fd(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Reaping leaves no zombie behind; only an interrupted wait is repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

// Sends one line to the peer's standard input and returns without waiting for an effect. The loop
// carries on after a short write, so the line goes out whole.
void SmtpPeer::release() {
  static constexpr std::string_view kLine = "release\n";
  std::size_t written = 0;
  while (written < kLine.size()) {
    const ssize_t n = ::write(stdin_fd_, kLine.data() + written, kLine.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("smtp peer: cannot release the held messages");
    written += static_cast<std::size_t>(n);
  }
}

// Reads the store afresh on every call, so a later call also sees messages that came in meanwhile.
std::vector<SmtpDelivery> SmtpPeer::deliveries() const {
  std::vector<SmtpDelivery> out;
  const auto store = dir_ / "store";
  // The peer writes msg-N.json last, so each one found has its message beside it.
  for (int n = 1;; ++n) {
    const auto meta_path = store / ("msg-" + std::to_string(n) + ".json");
    // Numbers start at 1 and the first missing one ends the list: with msg-1 and msg-2 stored, the
    // check for msg-3 stops the loop.
    if (!std::filesystem::exists(meta_path)) break;
    const auto meta = nlohmann::json::parse(read_file(meta_path));
    SmtpDelivery d;
    d.port = meta.value("port", 0);
    d.tls = meta.value("tls", false);
    d.login = json_text(meta, "login");
    d.mechanism = json_text(meta, "mechanism");
    d.mail_from = json_text(meta, "mail_from");
    d.rcpt_tos = json_texts(meta, "rcpt_tos");
    d.mail_options = json_texts(meta, "mail_options");
    d.content = read_file(store / ("msg-" + std::to_string(n) + ".eml"));
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<SmtpEvent> SmtpPeer::events() const {
  std::vector<SmtpEvent> out;
  const auto path = dir_ / "store" / "events.jsonl";
  // No file yet counts as no events, not as an error.
  if (!std::filesystem::exists(path)) return out;
  const std::string text = read_file(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then lands behind it and ends
    // the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    const auto e = nlohmann::json::parse(line);
    SmtpEvent event;
    event.kind = json_text(e, "kind");
    event.port = e.value("port", 0);
    event.tls = e.value("tls", false);
    event.mechanism = json_text(e, "mechanism");
    event.login = json_text(e, "login");
    event.ok = e.value("ok", false);
    event.authenticated = e.value("authenticated", false);
    event.offered = json_texts(e, "offered");
    out.push_back(std::move(event));
  }
  return out;
}

std::vector<SmtpEvent> SmtpPeer::events(const std::string& kind) const {
  auto all = events();
  // Removing the other kinds keeps the remaining events in the order of the file; a kind that
  // never occurred gives an empty list.
  std::erase_if(all, [&](const SmtpEvent& e) { return e.kind != kind; });
  return all;
}

// Finds the attachment by its file name, which has to appear first in that part's headers. The
// next blank line ends those headers, and the line break before the following boundary ends the
// body.
std::expected<std::string, std::string> reply_calendar(const std::string& content) {
  const std::size_t at = content.find("Antwort.ics");
  if (at == std::string::npos) return std::unexpected(std::string("no reply part"));
  const std::size_t body = content.find("\r\n\r\n", at);
  const std::size_t end = content.find("\r\n--", body);
  // Mail wraps base64 into lines, so the line breaks are taken out before decoding; the 4 skips
  // the blank line's two CRLF pairs.
  std::string b64;
  for (char c : content.substr(body + 4, end - body - 4))
    if (c != '\r' && c != '\n') b64.push_back(c);
  auto decoded = core::crypto::base64_decode(b64);
  if (!decoded) return std::unexpected(std::string("reply part unreadable"));
  return *decoded;
}

}  // namespace qv_test
