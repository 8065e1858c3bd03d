// The core without a window, for tests and acceptance checks: the same state, dispatcher and
// asset table as the desktop program, driven by JSON lines.
//
// Standard input, one request per line:
//   {"id":<id>,"cmd":"<command>","args":{...}}   "args" may be left out (no arguments)
//   {"id":<id>,"asset":"/index.html?x#y"}        a request of the application's scheme
// The id is a number or a string of at most 200 bytes, or left out (answered as null).
// Standard output, one answer per request and line, carrying the request's "id":
//   {"id":...,"ok":<the answer's JSON value>}
//   {"id":...,"err":"<German sentence, or the shell's English error>"}
//   {"id":...,"status":200,"headers":{"Content-Type":...},"body_base64":"..."}
// Command answers come in the order their work ends, so long-running ones may overtake. A
// line that is no such request gets an "err" answer (id null when it cannot be read). At the
// end of the input the host waits for every answer still owed, then exits 0.
//
// Flags: --data-dir DIR (the application data directory; default as the desktop program),
// --extra-root FILE (PEM certificates trusted in addition to the built-in roots; tests only),
// --override-host NAME=HOST:PORT, repeatable (connections meant for the fixed host NAME, such
// as the Microsoft mail servers, go to HOST:PORT; the TLS name stays NAME; tests only),
// --opener PROGRAM (the program open_external starts in place of the built-in one; tests
// only), --save-dialog FILE|DIR/|cancel (the save dialog's answer: always FILE, the suggested
// name inside DIR, or cancelled; tests only; without it every save counts as cancelled),
// --abort-after-delivery (the process aborts right after an SMTP server accepted a message,
// before the send log says "sent"; tests only), --cloud-timeout MS (the account server's
// waits for an answer's head and for each piece of its body, in place of 40 s; tests only),
// --hold-recording FILE (the recording step of a live request, its rows written but not
// committed, creates FILE and stops there for good, so that a test can kill the process in the
// middle of a recording; tests only),
// --calendar-loopback (remote calendar servers on loopback addresses pass the address filter;
// tests only), --calendar-timeout MS (each remote calendar request's time-out, in place of
// 40 s; tests only),
// --prefetch-gate FILE (the body prefetch's first session creates FILE and waits there until
// the input has ended, so the way out is taken while the prefetch still has every body to
// fetch; tests only),
// --golden (test builds only: every IMAP, SMTP and HTTP byte is recorded, the background tick
// does nothing, and a request {"id":...,"golden":"settle","passwords":[...]} waits for the body
// prefetch, runs the background step once and answers {"id":...,"golden":{"exchanges":[...],
// "files":[...]}}, what happened since the previous one; see golden.hpp; tests/golden).
// A start failure prints one line on standard error and exits with status 101; so does a start
// on a data directory another process holds, which touches nothing in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/save_dialog.hpp"
#include "app/startup.hpp"
#include "app/background_plugin.hpp"
#include "golden.hpp"
#include "calendar/calendar_remote.hpp"
#include "cloud/cloud.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "mail/imap.hpp"
#include "mail/send.hpp"
#include "net/host_override.hpp"
#include "net/tls.hpp"
#include "store/store.hpp"
#include "store/prefetch.hpp"

namespace {

using nlohmann::json;

constexpr std::size_t kMaxIdBytes = 200;

std::string text_of(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Answer lines come from several threads; each is written whole, in one write where the pipe
// holds it: a list page is larger than stdio's buffer and a pipe's default size, and every
// piece on its own would wake the reader once more.
class Output {
 public:
  Output() {
    // A larger pipe only where stdout is one; a refusal leaves the default.
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode))
      (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeBytes);
  }
  void write(const std::string& line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole += line;
    whole += '\n';
    std::lock_guard lock(mutex_);
    std::string_view left(whole);
    while (!left.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader is gone: nobody is left to answer
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  static constexpr int kPipeBytes = 1 << 20;
  std::mutex mutex_;
};

// Counts the answers still owed, so the end of the input waits for them.
class Owed {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) settled_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  long count_ = 0;
};

// Holds the body prefetch at its first session until the input has ended. Never destroyed:
// a detached worker may still pass it while the process ends.
class PrefetchGate {
 public:
  explicit PrefetchGate(std::filesystem::path marker) : marker_(std::move(marker)) {}

  void pass() {
    std::unique_lock lock(mutex_);
    if (!reached_) {
      reached_ = true;
      std::ofstream(marker_) << "waiting\n";
    }
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  const std::filesystem::path marker_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool reached_ = false;
  bool open_ = false;
};

std::string error_line(const std::string& id, std::string_view error) {
  return "{\"id\":" + id + ",\"err\":" + text_of(json(std::string(error))) + "}";
}

std::string asset_line(const std::string& id, const app_context::Context& context, std::string_view path) {
  const app_context::Answer answer = context.answer(path);
  json headers = json::object();
  for (const auto& header : answer.headers) headers[header.name] = header.value;
  return "{\"id\":" + id + ",\"status\":" + std::to_string(answer.status) + ",\"headers\":" + text_of(headers) +
         ",\"body_base64\":" + text_of(json(core::crypto::base64_encode(answer.body))) + "}";
}

// Where the value of the last top-level member "args" lies in the line, found without
// reading it: the arguments stay text, as the window hands them on (an attachment's
// 30,000,000 numbers would make a tree of gigabytes). The dispatcher checks that text; the
// rest of the line is parsed with "args" replaced by null.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::optional<Span> args_span(const std::string& text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t pos = 0;
  const auto at = [&](char c) { return pos < text.size() && text[pos] == c; };
  const auto space = [&] {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  };
  const auto skip_string = [&] {
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos)
      if (text[pos] == '\\') ++pos;
    pos = std::min(pos + 1, text.size());
  };
  // Plain pointers: the value can be a 100 MB attachment, also in debug builds.
  const auto skip_value = [&] {
    std::size_t depth = 0;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin + pos;
    while (p < end) {
      const char c = *p;
      if (c == '"') {
        pos = static_cast<std::size_t>(p - begin);
        skip_string();
        p = begin + pos;
        if (depth == 0) return;
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}' || c == ']' || is_space(c))) break;
      ++p;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) break;
    }
    pos = static_cast<std::size_t>(p - begin);
  };
  std::optional<Span> found;
  space();
  if (!at('{')) return std::nullopt;
  ++pos;
  space();
  while (at('"')) {
    const std::size_t key_start = pos;
    skip_string();
    const json name = json::parse(text.substr(key_start, pos - key_start), nullptr, false);
    space();
    if (!at(':')) return found;
    ++pos;
    space();
    const std::size_t value_start = pos;
    skip_value();
    if (name.is_string() && name.get_ref<const std::string&>() == "args") found = Span{value_start, pos};
    space();
    if (!at(',')) break;
    ++pos;
    space();
  }
  return found;
}

void handle(const std::string& line, app::Dispatcher& dispatcher, const app_context::Context& context,
            Output& out, Owed& owed, golden::Recorder* recorder, const core_state::AppState& state) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  std::string args;
  std::string envelope;
  if (const auto span = args_span(line); span && span->end > span->begin) {
    args = line.substr(span->begin, span->end - span->begin);
    envelope = line.substr(0, span->begin) + "null" + line.substr(span->end);
  }
  json request;
  try {
    request = json::parse(envelope.empty() ? line : envelope);
  } catch (const std::exception&) {
    return out.write(error_line("null", "request is not valid JSON"));
  }
  if (!request.is_object()) return out.write(error_line("null", "request must be a JSON object"));
  // Echoed back verbatim, so it stays small and flat: a nested id would be written back
  // recursively.
  const auto id_member = request.find("id");
  if (id_member != request.end() && !id_member->is_number() &&
      !(id_member->is_string() && id_member->get_ref<const std::string&>().size() <= kMaxIdBytes)) {
    return out.write(error_line("null", "request \"id\" must be a number or a string of at most 200 bytes"));
  }
  const std::string id = id_member != request.end() ? text_of(*id_member) : "null";

  if (recorder && request.contains("golden"))
    return out.write("{\"id\":" + id + ",\"golden\":" + recorder->settle(state, line) + "}");
  if (request.contains("asset")) {
    if (!request["asset"].is_string()) return out.write(error_line(id, "\"asset\" must be a string"));
    return out.write(asset_line(id, context, request["asset"].get_ref<const std::string&>()));
  }
  if (!request.contains("cmd") || !request["cmd"].is_string())
    return out.write(error_line(id, "request needs \"cmd\" (a string) or \"asset\""));
  static constexpr std::size_t kNotedBytes = 1 << 20;
  if (recorder && args.size() <= kNotedBytes) recorder->note(args, true);
  owed.add();
  dispatcher.invoke(request["cmd"].get<std::string>(), std::move(args), [id, &out, &owed, recorder](app::Reply reply) {
    if (recorder && reply.ok && reply.json.size() <= kNotedBytes) recorder->note(reply.json, false);
    out.write(reply.ok ? "{\"id\":" + id + ",\"ok\":" + reply.json + "}" : error_line(id, reply.json));
    owed.done();
  });
}

// Standard input in blocks: a request line can be a 100 MB attachment, which std::getline on
// std::cin would take byte by byte. The last line counts without its line end too.
class LineReader {
 public:
  bool next(std::string& line) {
    for (;;) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        line.assign(buffer_, start_, end - start_);
        start_ = scanned_ = end + 1;
        return true;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (start_ == buffer_.size()) return false;
        line.assign(buffer_, start_);
        start_ = scanned_ = buffer_.size();
        return true;
      }
      // What was handed out already goes before the buffer grows.
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      char block[1 << 16];
      const ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(block, static_cast<std::size_t>(got));
    }
  }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

[[noreturn]] void start_failure(std::string_view message) {
  std::cerr << "quiravelle-headless: " << message << '\n';
  std::exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> extra_root;
  std::vector<std::string> overrides;
  std::optional<std::string> opener;
  std::optional<std::string> save_dialog;
  std::optional<std::string> cloud_timeout;
  std::optional<std::string> hold_recording;
  std::optional<std::string> prefetch_gate;
  bool abort_after_delivery = false;
  bool calendar_loopback = false;
  bool golden_mode = false;
  std::optional<std::string> calendar_timeout;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--abort-after-delivery") {
      abort_after_delivery = true;
#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
    } else if (flag == "--golden") {
      golden_mode = true;
#endif
    } else if (flag == "--calendar-loopback") {
      calendar_loopback = true;
    } else if (flag == "--calendar-timeout" && i + 1 < argc) {
      calendar_timeout = argv[++i];
    } else if ((flag == "--data-dir" || flag == "--extra-root" || flag == "--override-host" || flag == "--opener" ||
         flag == "--save-dialog" || flag == "--cloud-timeout" || flag == "--hold-recording" ||
         flag == "--prefetch-gate") &&
        i + 1 < argc) {
      if (flag == "--data-dir") data_dir = argv[++i];
      else if (flag == "--extra-root") extra_root = argv[++i];
      else if (flag == "--opener") opener = argv[++i];
      else if (flag == "--save-dialog") save_dialog = argv[++i];
      else if (flag == "--cloud-timeout") cloud_timeout = argv[++i];
      else if (flag == "--hold-recording") hold_recording = argv[++i];
      else if (flag == "--prefetch-gate") prefetch_gate = argv[++i];
      else overrides.emplace_back(argv[++i]);
    } else {
      std::cerr << "usage: quiravelle-headless [--data-dir DIR] [--extra-root FILE] "
                   "[--override-host NAME=HOST:PORT]... [--opener PROGRAM] [--save-dialog FILE|DIR/|cancel] "
                   "[--abort-after-delivery] [--cloud-timeout MS] [--hold-recording FILE]"
                   " [--prefetch-gate FILE] [--calendar-loopback] [--calendar-timeout MS] [--golden]\n";
      return 2;
    }
  }

  app::init_process();
  if (opener) background_plugin::testing::set_opener(*opener);
  if (abort_after_delivery) mail::testing::set_after_delivery([] { std::abort(); });
  if (hold_recording) {
    mail_cache::testing::set_before_commit([marker = *hold_recording] {
      std::ofstream(marker) << "held\n";
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  }
  PrefetchGate* gate = prefetch_gate ? new PrefetchGate(*prefetch_gate) : nullptr;
  if (gate) {
    mail_cache::prefetch::testing::set_opener([gate](const mail::AccountConfig& account) {
      gate->pass();
      return mail::connect_imap(account);
    });
  }
  if (save_dialog && *save_dialog != "cancel") {
    app::save_dialog::install([answer = *save_dialog](std::string name) {
      return std::filesystem::path(answer.ends_with('/') ? answer + name : answer);
    });
  }
  if (cloud_timeout) {
    const auto ms = core::parse_u32(*cloud_timeout);
    if (!ms || *ms == 0 || cloud_timeout->starts_with('+'))
      start_failure("--cloud-timeout " + *cloud_timeout + ": not a number of milliseconds");
    cloud::testing::set_timeout(std::chrono::milliseconds(*ms));
  }
  if (calendar_loopback) calendar_remote::testing::allow_loopback(true);
  if (calendar_timeout) {
    const auto ms = core::parse_u32(*calendar_timeout);
    if (!ms || *ms == 0 || calendar_timeout->starts_with('+'))
      start_failure("--calendar-timeout " + *calendar_timeout + ": not a number of milliseconds");
    calendar_remote::testing::set_timeout(std::chrono::milliseconds(*ms));
  }
  for (const std::string& spec : overrides)
    if (auto set = net::testing::override_host(spec); !set) start_failure("--override-host " + spec + ": " + set.error());
  if (extra_root) {
    std::ifstream file(*extra_root, std::ios::binary);
    if (!file) start_failure("cannot read " + *extra_root);
    const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (auto added = net::tls::add_extra_root(pem); !added) start_failure(*extra_root + ": " + added.error());
  }
  if (!data_dir) {
    auto resolved = app::data_directory();
    if (!resolved) start_failure(resolved.error());
    data_dir = *resolved;
  }
  // Before anything reads or writes the directory; held until the process is gone, also while
  // detached work runs on after the input has ended.
  auto claimed = app::claim_data_directory(*data_dir);
  if (!claimed) {
    if (claimed.error().kind == core::Kind::in_use)
      start_failure(claimed.error().sentence + " (" + data_dir->string() + ")");
    start_failure(claimed.error().sentence);
  }
  static const app::DataDirectory* const held = new app::DataDirectory(std::move(*claimed));
  auto context = app_context::Context::build(app_context::embedded_assets());
  if (!context) start_failure(context.error());
  // The recording's background step runs only when a golden request asks for it, so that
  // nothing in the recording depends on when the tick came.
  std::unique_ptr<golden::Recorder> recorder;
  if (golden_mode) recorder = std::make_unique<golden::Recorder>(*data_dir);
  auto state = golden_mode ? app::setup(*held, [](core_state::AppState) {}) : app::setup(*held);
  if (!state) start_failure(state.error());

  Output out;
  Owed owed;
  {
    app::Dispatcher dispatcher(*state);
    std::string line;
    LineReader input;
    while (input.next(line)) handle(line, dispatcher, *context, out, owed, recorder.get(), *state);
    if (gate) gate->open();
    owed.wait();
  }
  return 0;
}
