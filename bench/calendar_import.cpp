// The whole calendar_import over one generated file of 10,000 events (about 3.5 MB; a tenth
// recurring with an excluded date, each with an alarm and an X- property), into a data
// directory without calendar.json:
//   - ours in process: the app_request command through the dispatcher, as the window hands it
//     on, until its answer text (every event of the merged calendar) is there; and the same on
//     one thread with the release of the answer's tree counted too;
//   - the reference: libical's parse of the same file (and its release), one serialisation of
//     the merged array and the durable write of those bytes (vault::write_durable: temporary
//     file, fsync, rename, fsync of the directory), the least any import of the file must do;
//   - the same command through the headless host, request line in, answer line out, for the
//     record.
// They take turns: run from a Release build with
//   nice -n 10 bench_calendar_import --benchmark_enable_random_interleaving=true
// On a shared machine the wall times follow the load; the CPU columns do not: the thread's for
// the cases on this thread, the whole process's for the command on the worker pool, and the
// host's own (host_cpu_ms) beside the round trip through it.
#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <nlohmann/json.hpp>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/args.hpp"
#include "app/core_api.hpp"
#include "app/dispatcher.hpp"
#include "app/frame.hpp"
#include "state/core_state.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kEvents = 10'000;

std::string two(int v) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", v);
  return text;
}

std::string generated_file() {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Import//DE\r\n";
  for (int i = 0; i < kEvents; ++i) {
    const char* zone = i % 3 == 0 ? "America/New_York" : "Europe/Berlin";
    const std::string date = "2025" + two(1 + i % 12) + two(1 + i % 28);
    const int hour = 7 + i % 11;
    text += "BEGIN:VEVENT\r\nUID:import-" + std::to_string(i) + "@example.org\r\nDTSTAMP:20250101T000000Z\r\n";
    text += "DTSTART;TZID=" + std::string(zone) + ":" + date + "T" + two(hour) + "0000\r\n";
    text += "DTEND;TZID=" + std::string(zone) + ":" + date + "T" + two(hour + 1) + "3000\r\n";
    text += "SUMMARY:Termin " + std::to_string(i) + "\\, Runde " + std::to_string(i % 7) + "\r\n";
    text += "LOCATION:Raum " + std::to_string(i % 40) + "\r\nSEQUENCE:" + std::to_string(i % 4) + "\r\n";
    text += "X-BENCH-TAG;X-KIND=plan:wert-" + std::to_string(i) + "\r\n";
    if (i % 10 == 0) {
      text += "RRULE:FREQ=WEEKLY;COUNT=20\r\n";
      text += "EXDATE;TZID=" + std::string(zone) + ":" + date + "T" + two(hour) + "0000\r\n";
    }
    text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Erinnerung\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

const std::string& file() {
  static const std::string text = generated_file();
  return text;
}

// The command's arguments as the window hands them on: one JSON text.
const std::string& arguments() {
  static const std::string text =
      json{{"operation", "calendar_import"}, {"payload", {{"text", file()}, {"timezone", "Europe/Berlin"}}}}.dump();
  return text;
}

// A data directory whose calendar file each run removes first (outside the timing).
struct Data {
  qv_test::TempDir dir;
  fs::path calendar() const { return dir / "calendar.json"; }
  void clear() const {
    fs::remove(calendar());
    fs::remove(dir / "calendar.bak");
  }
};

// The merged array the import answers, read once: what the reference serialises.
const json& merged() {
  static const json events = [] {
    Data data;
    core_state::AppState state(data.dir.path());
    auto answer = core_api::command(state, "calendar_import",
                                    core::json::Value(json{{"text", file()}, {"timezone", "Europe/Berlin"}}));
    if (!answer) throw std::runtime_error(answer.error());
    return answer->get();
  }();
  return events;
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Lets the job of the run before finish releasing its answer (it does so after answering),
// outside the timing, so that runs do not overlap: on a loaded machine that takes longer than
// any fixed pause, so the process is left until a tenth of a second passes with next to no CPU.
void settle(benchmark::State& state) {
  state.PauseTiming();
  for (int round = 0; round < 300; ++round) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (process_cpu_seconds() - before < 0.002) break;
  }
}

// The CPU seconds a process has used so far (user and system), from /proc.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_CalendarImportInProcess(benchmark::State& state) {
  static const Data data;
  // Never destroyed: the pool it submits to may already be gone when the program ends.
  static app::Dispatcher& dispatcher = *new app::Dispatcher(core_state::AppState(data.dir.path()));
  std::size_t answered = 0;
  for (auto _ : state) {
    settle(state);
    data.clear();
    state.ResumeTiming();
    std::promise<app::Reply> reply;
    auto done = reply.get_future();
    dispatcher.invoke("app_request", arguments(), [&reply](app::Reply r) { reply.set_value(std::move(r)); });
    const app::Reply got = done.get();
    if (!got.ok) throw std::runtime_error(got.json);
    answered = got.json.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(answered);
  state.counters["file_bytes"] = static_cast<double>(file().size());
}

// The same work on this thread, with the release of the answer's tree inside the timing: all
// the import costs, whoever waits for it.
void BM_CalendarImportUntilReleased(benchmark::State& state) {
  static const Data data;
  const core_state::AppState app_state(data.dir.path());
  const std::vector<app::Param> params = {{"operation", app::ArgKind::Text}, {"payload", app::ArgKind::Json}};
  for (auto _ : state) {
    settle(state);
    data.clear();
    state.ResumeTiming();
    auto args = app::Args::read("app_request", arguments(), params);
    if (!args) throw std::runtime_error(args.error());
    auto answer = core_api::command(app_state, args->text("operation"), args->json("payload"));
    const app::Reply reply = app::frame::to_reply(answer);
    if (!reply.ok) throw std::runtime_error(reply.json);
    benchmark::DoNotOptimize(reply.json.data());
  }
}

void BM_ReferenceLibicalDumpWrite(benchmark::State& state) {
  static const Data data;
  const json& events = merged();
  for (auto _ : state) {
    settle(state);
    data.clear();
    state.ResumeTiming();
    icalcomponent* root = icalparser_parse_string(file().c_str());
    if (root == nullptr) throw std::runtime_error("libical refused the file");
    benchmark::DoNotOptimize(root);
    icalcomponent_free(root);
    const std::string text = events.dump();
    if (auto written = vault::write_durable(data.calendar(), text); !written) throw std::runtime_error(written.error());
  }
  state.counters["events"] = static_cast<double>(events.size());
}

// For the record: the same request as one line to the headless host, until its answer line.
void BM_CalendarImportThroughHost(benchmark::State& state) {
  static const Data data;
  static qv_test::ChildProcess host(qv_test::ChildProcess::Options{
      {QV_HEADLESS_BIN, "--data-dir", data.dir.path().string()}, data.dir / "host.log", true, true});
  static const std::string line = R"({"id":1,"cmd":"app_request","args":)" + arguments() + "}\n";
  std::size_t answered = 0;
  double host_cpu = 0;
  for (auto _ : state) {
    settle(state);
    data.clear();
    const double cpu_before = cpu_seconds_of(host.pid());
    state.ResumeTiming();
    if (!host.write(line)) throw std::runtime_error("the host is gone");
    const std::string answer = host.read_line(std::chrono::minutes(2));
    if (!answer.starts_with(R"({"id":1,"ok":)")) throw std::runtime_error("host: " + answer.substr(0, 200));
    answered = answer.size();
    state.PauseTiming();
    host_cpu = cpu_seconds_of(host.pid()) - cpu_before;
    state.ResumeTiming();
  }
  state.counters["answer_bytes"] = static_cast<double>(answered);
  // The host's own CPU time until its answer line, in ms (whole ticks of /proc).
  state.counters["host_cpu_ms"] = 1000 * host_cpu;
}

}  // namespace

// The in-process command runs on the worker pool: its CPU column is the whole process's.
BENCHMARK(BM_CalendarImportInProcess)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_CalendarImportUntilReleased)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReferenceLibicalDumpWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_CalendarImportThroughHost)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
