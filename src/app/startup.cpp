#include "app/startup.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "assistant/semantic_service.hpp"
#include "cloud/customer_mail.hpp"
#include "mail/incoming.hpp"
#include "knowledge/norvash_service.hpp"
#include "net/tls.hpp"

namespace app {

void init_process() { net::tls::init(); }

core::Result<std::filesystem::path> data_directory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / kIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return core::fail("cannot resolve the application data directory: HOME is not set");
  return std::filesystem::path(home) / ".local" / "share" / kIdentifier;
}

namespace {

// The monitors' hand-overs to the knowledge service and the semantic queue.
incoming::Services monitor_services() {
  incoming::Services services;
  services.start_analysis = [](const norvash::MailInput& input, const core_state::AppState& state) {
    return norvash_service::start(state, input);
  };
  services.poll_job = [](const std::string& job_key, const core_state::AppState& state) {
    return norvash_service::action(job_key, "poll", core::json::Value(nlohmann::json::object()), state);
  };
  services.enqueue_semantic = [](const core_state::AppState& state, const core::json::Value& task) -> core::Status {
    auto typed = semantic_service::read_task(core::json::from_value(task.get()));
    if (!typed) return core::fail(semantic_service::kQueueRefused);
    return semantic_service::enqueue_and_save(state, std::move(*typed));
  };
  return services;
}

}  // namespace

Step background_step() {
  return [services = monitor_services()](core_state::AppState state) {
    customer_mail::Runtime::run_once(state, services);
  };
}

core::Result<core_state::AppState> setup(const std::filesystem::path& data_dir, Step step) {
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) return core::fail("cannot create the application data directory " + data_dir.string() + ": " + error.message());
  // create_directories accepts an existing entry of any kind in the final place.
  if (!std::filesystem::is_directory(data_dir, error))
    return core::fail("cannot create the application data directory " + data_dir.string() + ": not a directory");
  core_state::AppState state(data_dir);
  Tick::start_detached(state, step ? std::move(step) : background_step());
  return state;
}

Tick::Tick(core_state::AppState state, Step step, core::Pool& pool, Pause pause)
    : state_(std::move(state)), step_(std::move(step)), pool_(pool), pause_(std::move(pause)),
      thread_([this] { run(); }) {}

Tick::~Tick() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Tick::running() const {
  std::lock_guard lock(mutex_);
  return !ended_;
}

void Tick::start_detached(core_state::AppState state, Step step) {
  // Lives as long as the process; nothing ever stops or awaits it.
  new Tick(std::move(state), std::move(step));
}

void Tick::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    // Set when the job has ended, whether it ran to its end, failed, or was dropped unrun.
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    struct Signal {
      std::shared_ptr<Done> done;
      Signal(std::shared_ptr<Done> d) : done(std::move(d)) {}
      Signal(Signal&& other) noexcept = default;
      ~Signal() {
        if (!done) return;
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
      }
    };
    const bool taken = pool_.submit([step = step_, state = state_, signal = Signal(done)]() mutable {
      step(std::move(state));
    });
    if (!taken) break;
    {
      std::unique_lock lock(done->mutex);
      done->cv.wait(lock, [&] { return done->done; });
    }
    if (!wait_pause()) break;
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
}

bool Tick::wait_pause() {
  if (pause_) {
    pause_(kPause);
    std::lock_guard lock(mutex_);
    return !stopping_;
  }
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, kPause, [this] { return stopping_; });
}

}  // namespace app
