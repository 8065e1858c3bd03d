// The desktop program on a virtual X display: the window, the page, the bridge, the exits.
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A bound on every wait, so a broken program fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(90);
constexpr const char* kDataName = "org.quiravelle.desktop";
constexpr const char* kNotStarted = "Quiravelle konnte nicht gestartet werden.";
constexpr const char* kAlreadyRunning = "Quiravelle läuft bereits mit diesem Datenordner.";

using Env = std::map<std::string, std::string>;

Env inherited() {
  Env env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// A child process with its standard output and error on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Env& env, bool pipe_stdin = false) {
    int out[2], err[2], in[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (pipe_stdin) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    if (rc != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    close(err[1]);
    close(in[0]);
    out_ = out[0];
    err_ = err[0];
    in_ = in[1];
  }
  ~Child() {
    stop();
    close(out_);
    close(err_);
    if (in_ >= 0) close(in_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next complete line of standard output, or absent at its end or after the deadline.
  std::optional<std::string> line(Clock::time_point deadline) {
    for (;;) {
      auto nl = stdout_.find('\n');
      if (nl != std::string::npos) {
        std::string l = stdout_.substr(0, nl);
        stdout_.erase(0, nl + 1);
        return l;
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }

  // Waits for the end of the process; its exit status, or -signal.
  int wait(Clock::time_point deadline) {
    while (pump(deadline)) {
    }
    if (exited_) return status_;
    if (Clock::now() >= deadline) stop();
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return status_;
  }

  void stop() {
    if (pid_ <= 0 || exited_) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  void close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Everything the process writes to standard output until it ends.
  std::string all_output(Clock::time_point deadline) {
    while (pump(deadline)) {
    }
    return std::move(stdout_);
  }

  const std::string& err() const { return stderr_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what is there; false when both pipes are at their end or the deadline passed.
  bool pump(Clock::time_point deadline) {
    if (out_eof_ && err_eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(left));
    if (n <= 0) return n == 0 ? false : true;
    char buffer[4096];
    if (!out_eof_ && (fds[0].revents & (POLLIN | POLLHUP))) {
      ssize_t got = read(out_, buffer, sizeof buffer);
      if (got > 0) stdout_.append(buffer, static_cast<std::size_t>(got));
      else out_eof_ = true;
    }
    if (!err_eof_ && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t got = read(err_, buffer, sizeof buffer);
      if (got > 0) stderr_.append(buffer, static_cast<std::size_t>(got));
      else err_eof_ = true;
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1;
  bool out_eof_ = false, err_eof_ = false, exited_ = false;
  int status_ = 0;
  std::string stdout_, stderr_;
};

// A virtual X display from xvfb-run, for as long as the object lives.
class Display {
 public:
  Display()
      : child_({"xvfb-run", "-a", "-s", "-screen 0 1400x950x24", "/bin/sh", "-c",
                "echo \"$DISPLAY $XAUTHORITY\"; exec cat >/dev/null"},
               inherited(), true) {
    auto l = child_.line(Clock::now() + kPatience);
    if (!l) return;
    auto space = l->find(' ');
    display_ = l->substr(0, space);
    if (space != std::string::npos) xauthority_ = l->substr(space + 1);
  }
  ~Display() {
    child_.close_stdin();  // xvfb-run then stops the server
    child_.wait(Clock::now() + kPatience);
  }
  bool ok() const { return !display_.empty(); }
  void into(Env& env) const {
    env["DISPLAY"] = display_;
    if (!xauthority_.empty()) env["XAUTHORITY"] = xauthority_;
  }

 private:
  Child child_;
  std::string display_, xauthority_;
};

// A home of its own for every run, so nothing of the user's is touched.
Env program_env(const fs::path& home) {
  Env env = inherited();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env.erase("XAUTHORITY");
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["QUIRAVELLE_TEST_PRINT_TITLES"] = "1";
  // The WebKit and GTK libraries are not built for leak checking.
  env["ASAN_OPTIONS"] = env.contains("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":detect_leaks=0" : "detect_leaks=0";
  return env;
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::uint32_t be32(const std::string& data, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

int mask_shift(std::uint32_t mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// One pixel of an xwd dump of the whole screen (true colour, 24 or 32 bits per pixel).
std::optional<Rgb> pixel(const std::string& xwd, int x, int y) {
  if (xwd.size() < 100) return std::nullopt;
  std::uint32_t header_size = be32(xwd, 0), width = be32(xwd, 16), height = be32(xwd, 20);
  std::uint32_t byte_order = be32(xwd, 28), bits_per_pixel = be32(xwd, 44), bytes_per_line = be32(xwd, 48);
  std::uint32_t red = be32(xwd, 56), green = be32(xwd, 60), blue = be32(xwd, 64), ncolors = be32(xwd, 76);
  if ((bits_per_pixel != 24 && bits_per_pixel != 32) || x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= width ||
      static_cast<std::uint32_t>(y) >= height) {
    return std::nullopt;
  }
  const std::size_t bytes = bits_per_pixel / 8;
  std::size_t at = header_size + ncolors * 12 + static_cast<std::size_t>(y) * bytes_per_line + x * bytes;
  if (at + bytes > xwd.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    std::uint32_t byte = static_cast<unsigned char>(xwd[at + i]);
    v |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
  }
  return Rgb{static_cast<int>((v & red) >> mask_shift(red)), static_cast<int>((v & green) >> mask_shift(green)),
             static_cast<int>((v & blue) >> mask_shift(blue))};
}

std::string screenshot(const Env& env) {
  Child xwd({"xwd", "-root", "-silent"}, env);
  auto deadline = Clock::now() + kPatience;
  std::string image = xwd.all_output(deadline);
  xwd.wait(deadline);
  return image;
}

// Waits for the page to set this window title.
bool page_title(Child& program, Clock::time_point deadline, const std::string& title) {
  while (auto l = program.line(deadline)) {
    if (*l == "title: " + title) return true;
  }
  return false;
}

// Pixels of the page's accent colour (buttons, step markers) in the start view's column.
int accent_pixels(const std::string& xwd) {
  int count = 0;
  for (int y = 180; y < 880; y += 2)
    for (int x = 300; x < 1080; x += 2)
      if (pixel(xwd, x, y) == Rgb{0x53, 0x6b, 0xd5}) ++count;
  return count;
}

// The window's part of a screenshot as a PPM file in the test's artefacts.
void save_window(const std::string& xwd, const std::string& name) {
  fs::create_directories("artefacts");
  std::string ppm = "P6\n1380 900\n255\n";
  for (int y = 0; y < 900; ++y)
    for (int x = 0; x < 1380; ++x) {
      Rgb p = pixel(xwd, x, y).value_or(Rgb{0, 0, 0});
      ppm += {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
    }
  qv_test::write_file(fs::path("artefacts") / name, ppm);
}

class Desktop : public ::testing::TestWithParam<bool> {};

// With and without an existing data directory: the window opens on the introduction, whose
// background shows.
TEST_P(Desktop, WindowShowsThePageAndTheBridgeAnswers) {
  const bool existing = GetParam();
  qv_test::TempDir home;
  const fs::path data_dir = home / "data" / kDataName;
  if (existing) {
    fs::create_directories(data_dir);
    qv_test::write_file(data_dir / "keep.txt", "unchanged");
  }
  Display display;
  ASSERT_TRUE(display.ok());
  Env env = program_env(home.path());
  display.into(env);

  Child program({QV_DESKTOP_BIN}, env);
  auto deadline = Clock::now() + kPatience;
  ASSERT_TRUE(page_title(program, deadline, "Quiravelle – Einrichten")) << program.err();

  // The window sits at the screen's origin (no window manager); beside the start view's
  // column is empty page. The introduction is drawn once the core has answered.
  std::optional<Rgb> inside, outside;
  std::string image;
  int accent = 0;
  while (Clock::now() < deadline) {
    image = screenshot(env);
    inside = pixel(image, 160, 820);
    outside = pixel(image, 1395, 945);
    accent = accent_pixels(image);
    if (inside == Rgb{0xf4, 0xf6, 0xfb} && accent > 200) break;
  }
  ASSERT_TRUE(inside.has_value()) << "screenshot of " << image.size() << " bytes";
  save_window(image, existing ? "desktop-start-existing.ppm" : "desktop-start-fresh.ppm");
  EXPECT_EQ(*inside, (Rgb{0xf4, 0xf6, 0xfb})) << inside->r << "," << inside->g << "," << inside->b;
  EXPECT_GT(accent, 200) << "no introduction drawn";
  ASSERT_TRUE(outside.has_value());
  EXPECT_NE(*outside, (Rgb{0xf4, 0xf6, 0xfb}));  // beyond 1380 x 900: not the window

  program.stop();
  EXPECT_TRUE(fs::is_directory(data_dir));
  if (existing) {
    EXPECT_EQ(qv_test::read_file(data_dir / "keep.txt"), "unchanged");
  }
}

INSTANTIATE_TEST_SUITE_P(DataDirectory, Desktop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Existing" : "Fresh"; });

// A vault file on the device: the page learns it only from account_status through the
// bridge, and asks for the app password.
TEST(DesktopStart, StoredVaultShowsTheUnlockView) {
  qv_test::TempDir home;
  const fs::path data_dir = home / "data" / kDataName;
  fs::create_directories(data_dir);
  qv_test::write_file(data_dir / "credentials.json", "{}");
  Display display;
  ASSERT_TRUE(display.ok());
  Env env = program_env(home.path());
  display.into(env);
  Child program({QV_DESKTOP_BIN}, env);
  EXPECT_TRUE(page_title(program, Clock::now() + kPatience, "Quiravelle – Entsperren")) << program.err();
  program.stop();
  EXPECT_EQ(qv_test::read_file(data_dir / "credentials.json"), "{}");
}

// A page of our own probing the fences: only the injected API reaches the core, the global
// cannot be replaced, no new windows, alert does not wait, and the page cannot leave.
TEST(DesktopFences, OwnPageCannotEscape) {
  qv_test::TempDir home;
  Display display;
  ASSERT_TRUE(display.ok());
  Env env = program_env(home.path());
  display.into(env);
  Child program({QV_PROBE_BIN}, env);
  auto deadline = Clock::now() + kPatience;
  std::optional<nlohmann::json> found;
  bool left = false;
  while (auto l = program.line(deadline)) {
    if (*l == "title: ") {
      left = true;  // about:blank has no title: the navigation went through
      break;
    }
    if (!l->starts_with("title: probe ")) continue;
    found = nlohmann::json::parse(l->substr(13), nullptr, false);
    if (found->is_object() && found->contains("stayed")) break;
  }
  ASSERT_FALSE(left);
  ASSERT_TRUE(found.has_value()) << program.err();
  ASSERT_TRUE(found->is_object()) << found->dump();
  EXPECT_EQ((*found)["api"], true) << found->dump();
  EXPECT_EQ((*found)["status"], true) << found->dump();
  ASSERT_TRUE((*found)["unknown"].is_string()) << found->dump();
  EXPECT_NE((*found)["unknown"].get<std::string>().find("no_such_command"), std::string::npos);
  EXPECT_EQ((*found)["forged"], "refused");
  EXPECT_EQ((*found)["apiKept"], true);
  EXPECT_EQ((*found)["popup"], true);
  EXPECT_EQ((*found)["alertReturned"], true);
  EXPECT_EQ((*found)["stayed"], "quiravelle://app/index.html");
}

// The program takes no arguments of its own: an unknown one is refused before anything starts,
// and the program as the release build compiles it knows none of the test flags either.
TEST(DesktopArguments, UnknownArgumentsAreRefusedBeforeAnythingStarts) {
  qv_test::TempDir home;
  const std::string elsewhere = (home / "elsewhere").string();
  qv_test::write_file(home / "root.pem", "-----BEGIN CERTIFICATE-----\n");
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    std::string named;  // the argument the refusal names
  };
  const std::vector<Case> cases = {
      {QV_DESKTOP_BIN, {"--bogus"}, "--bogus"},
      {QV_DESKTOP_BIN, {"index.html"}, "index.html"},
      {QV_DESKTOP_BIN, {"--data-dir"}, "--data-dir"},
      {QV_DESKTOP_BIN, {"--display=:0"}, "--display=:0"},
      {QV_RELEASE_FLAGS_BIN, {"--data-dir", elsewhere}, "--data-dir"},
      {QV_RELEASE_FLAGS_BIN, {"--extra-root", (home / "root.pem").string()}, "--extra-root"},
      {QV_RELEASE_FLAGS_BIN, {"--override-host", "outlook.office365.com=127.0.0.1:993"}, "--override-host"},
      {QV_RELEASE_FLAGS_BIN, {"--automation"}, "--automation"},
  };
  Display display;
  ASSERT_TRUE(display.ok());
  Env env = program_env(home.path());
  display.into(env);
  for (const Case& c : cases) {
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    Child program(argv, env);
    const auto deadline = Clock::now() + kPatience;
    const std::string out = program.all_output(deadline);
    EXPECT_EQ(program.wait(deadline), 2) << c.named;
    EXPECT_EQ(out, "") << c.named;  // no page, so no title
    EXPECT_NE(program.err().find("„" + c.named + "“"), std::string::npos) << program.err();
  }
  EXPECT_FALSE(fs::exists(home / "data" / kDataName));
  EXPECT_FALSE(fs::exists(elsewhere));
}

// Every file under the data directory but the web view's own (the running page keeps its
// storage there) with its content.
std::map<std::string, std::string> stored_files(const fs::path& data_dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(data_dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), data_dir).string();
    if (relative == "webview") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[relative] = qv_test::read_file(it->path());
  }
  return files;
}

// The viewable top-level windows of a process, one "<id> <name>" each.
std::vector<std::string> windows_of(pid_t pid, const Env& env) {
  Child list({QV_X_WINDOW_BIN, "list", std::to_string(pid)}, env);
  const auto deadline = Clock::now() + kPatience;
  std::vector<std::string> windows;
  while (auto l = list.line(deadline)) windows.push_back(*l);
  EXPECT_EQ(list.wait(deadline), 0) << list.err();
  return windows;
}

struct SecondStart {
  const char* name;
  bool session_bus;
};

class DesktopTwice : public ::testing::TestWithParam<SecondStart> {};

// The program started again on a data directory a window holds opens no second window and
// touches nothing of the first's, not even a temporary file of a write under way. With a
// session bus it brings the running window forward and ends at once; without one it says why
// natively and ends, unsuccessfully, when that message is closed.
TEST_P(DesktopTwice, SecondStartOnTheSameDataDirectoryOpensNoSecondWindow) {
  qv_test::TempDir home;
  const fs::path data_dir = home / "data" / kDataName;
  Display display;
  ASSERT_TRUE(display.ok());
  Env env = program_env(home.path());
  display.into(env);
  const auto deadline = Clock::now() + kPatience;
  std::optional<Child> bus;
  if (GetParam().session_bus) {
    if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon here: the hand-over is not tried";
    // Only the bus: no accessibility bus, settings or file services started on it.
    env["NO_AT_BRIDGE"] = "1";
    env["GIO_USE_VFS"] = "local";
    env["GSETTINGS_BACKEND"] = "memory";
    bus.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, env);
    const auto address = bus->line(deadline);
    ASSERT_TRUE(address.has_value()) << bus->err();
    env["DBUS_SESSION_BUS_ADDRESS"] = *address;
  } else {
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
  }

  Child first({QV_DESKTOP_BIN}, env);
  ASSERT_TRUE(page_title(first, deadline, "Quiravelle – Einrichten")) << first.err();
  qv_test::write_file(data_dir / "calendar.tmp", "halb geschrieben");
  const auto before = stored_files(data_dir);

  Child second({QV_DESKTOP_BIN}, env);
  std::vector<std::string> said;  // what the second wrote on standard output
  if (GetParam().session_bus) {
    EXPECT_EQ(second.wait(deadline), 0) << second.err();
    bool presented = false;
    while (!presented) {
      const auto l = first.line(deadline);
      if (!l) break;
      presented = *l == "presented";
    }
    EXPECT_TRUE(presented) << "the running window was not brought forward";
    while (auto l = second.line(deadline)) said.push_back(*l);
  } else {
    bool shown = false;
    while (!shown) {
      const auto l = second.line(deadline);
      if (!l) break;
      said.push_back(*l);
      shown = *l == std::string("dialog: ") + kAlreadyRunning;
    }
    ASSERT_TRUE(shown) << second.err();
    std::vector<std::string> windows;
    while (windows.empty() && Clock::now() < deadline) windows = windows_of(second.pid(), env);
    ASSERT_EQ(windows.size(), 1u) << "the message and nothing else";
    EXPECT_TRUE(windows.front().ends_with(" Quiravelle")) << windows.front();
    Child close({QV_X_WINDOW_BIN, "close", windows.front().substr(0, windows.front().find(' '))}, env);
    EXPECT_EQ(close.wait(deadline), 0) << close.err();
    EXPECT_EQ(second.wait(deadline), 101);
    EXPECT_NE(second.err().find(kAlreadyRunning), std::string::npos) << second.err();
  }
  for (const std::string& line : said) EXPECT_FALSE(line.starts_with("title: ")) << "a second page: " << line;
  EXPECT_EQ(stored_files(data_dir), before);
  EXPECT_EQ(qv_test::read_file(data_dir / "calendar.tmp"), "halb geschrieben");
  first.stop();
}

INSTANTIATE_TEST_SUITE_P(Bus, DesktopTwice,
                         ::testing::Values(SecondStart{"WithoutSessionBus", false}, SecondStart{"WithSessionBus", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopStart, WithoutDisplayStopsWith101) {
  qv_test::TempDir home;
  Child program({QV_DESKTOP_BIN}, program_env(home.path()));
  EXPECT_EQ(program.wait(Clock::now() + kPatience), 101);
  EXPECT_NE(program.err().find(kNotStarted), std::string::npos) << program.err();
  EXPECT_FALSE(fs::exists(home / "data" / kDataName));
}

TEST(DesktopStart, PlainFileAtTheDataDirectoryStopsWith101) {
  qv_test::TempDir home;
  fs::create_directories(home / "data");
  qv_test::write_file(home / "data" / kDataName, "not a directory");
  Display display;
  ASSERT_TRUE(display.ok());
  Env env = program_env(home.path());
  display.into(env);
  Child program({QV_DESKTOP_BIN}, env);
  auto deadline = Clock::now() + kPatience;
  std::vector<std::string> out;
  while (auto l = program.line(deadline)) out.push_back(*l);
  EXPECT_EQ(program.wait(deadline), 101);
  EXPECT_TRUE(out.empty()) << out.front();  // no page, so nothing answered
  EXPECT_NE(program.err().find(kNotStarted), std::string::npos) << program.err();
  EXPECT_EQ(qv_test::read_file(home / "data" / kDataName), "not a directory");
}

}  // namespace
