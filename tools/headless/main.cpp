// The core without a window, for tests and acceptance checks: the same state, dispatcher and
// asset table as the desktop program, driven by JSON lines.
//
// Standard input, one request per line:
//   {"id":<any JSON>,"cmd":"<command>","args":{...}}   "args" may be left out (no arguments)
//   {"id":<any JSON>,"asset":"/index.html?x#y"}        a request of the application's scheme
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
// as the Microsoft mail servers, go to HOST:PORT; the TLS name stays NAME; tests only).
// A start failure prints one line on standard error and exits with status 101.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "core/crypto.hpp"
#include "net/host_override.hpp"
#include "net/tls.hpp"

namespace {

using nlohmann::json;

std::string text_of(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Answer lines come from several threads; each is written whole.
class Output {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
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

void handle(const std::string& line, app::Dispatcher& dispatcher, const app_context::Context& context,
            Output& out, Owed& owed) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  json request;
  try {
    request = json::parse(line);
  } catch (const std::exception&) {
    return out.write(error_line("null", "request is not valid JSON"));
  }
  if (!request.is_object()) return out.write(error_line("null", "request must be a JSON object"));
  const std::string id = request.contains("id") ? text_of(request["id"]) : "null";

  if (request.contains("asset")) {
    if (!request["asset"].is_string()) return out.write(error_line(id, "\"asset\" must be a string"));
    return out.write(asset_line(id, context, request["asset"].get_ref<const std::string&>()));
  }
  if (!request.contains("cmd") || !request["cmd"].is_string())
    return out.write(error_line(id, "request needs \"cmd\" (a string) or \"asset\""));
  std::string args = request.contains("args") ? text_of(request["args"]) : std::string();
  owed.add();
  dispatcher.invoke(request["cmd"].get<std::string>(), std::move(args), [id, &out, &owed](app::Reply reply) {
    out.write(reply.ok ? "{\"id\":" + id + ",\"ok\":" + reply.json + "}" : error_line(id, reply.json));
    owed.done();
  });
}

[[noreturn]] void start_failure(std::string_view message) {
  std::cerr << "quiravelle-headless: " << message << '\n';
  std::exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> extra_root;
  std::vector<std::string> overrides;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if ((flag == "--data-dir" || flag == "--extra-root" || flag == "--override-host") && i + 1 < argc) {
      if (flag == "--data-dir") data_dir = argv[++i];
      else if (flag == "--extra-root") extra_root = argv[++i];
      else overrides.emplace_back(argv[++i]);
    } else {
      std::cerr << "usage: quiravelle-headless [--data-dir DIR] [--extra-root FILE] "
                   "[--override-host NAME=HOST:PORT]...\n";
      return 2;
    }
  }

  app::init_process();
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
  auto context = app_context::Context::build(app_context::embedded_assets());
  if (!context) start_failure(context.error());
  auto state = app::setup(*data_dir);
  if (!state) start_failure(state.error());

  Output out;
  Owed owed;
  {
    app::Dispatcher dispatcher(*state);
    std::string line;
    while (std::getline(std::cin, line)) handle(line, dispatcher, *context, out, owed);
    owed.wait();
  }
  return 0;
}
