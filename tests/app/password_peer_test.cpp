// Unlocking, changing the app password and the device-unlock answers through the headless host,
// one request at a time (each answer awaited before the next line is sent, since jobs may
// answer out of order), with the files checked by a second implementation of the envelope.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "support/temp_dir.hpp"
#include "vault/envelope.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Host {
 public:
  Host(const fs::path& data_dir, const fs::path& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string dir = data_dir.string();
    char* argv[] = {const_cast<char*>(QV_HEADLESS_BIN), const_cast<char*>("--data-dir"), const_cast<char*>(dir.c_str()),
                    nullptr};
    const int spawned = posix_spawn(&pid_, QV_HEADLESS_BIN, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("spawn");
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Host() { finish(); }

  // Sends one request and waits for its answer line.
  json request(const std::string& cmd, const json& args = json::object()) {
    const json line = {{"id", ++id_}, {"cmd", cmd}, {"args", args}};
    std::fputs((line.dump() + "\n").c_str(), to_);
    std::fflush(to_);
    std::string answer;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer.push_back(static_cast<char>(c));
    const json parsed = json::parse(answer);
    EXPECT_EQ(parsed["id"], id_) << answer;
    return parsed;
  }

  int finish() {
    if (pid_ < 0) return status_;
    std::fclose(to_);
    std::fclose(from_);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int id_ = 0;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The second implementation's plaintext of `file` under `password`, or nothing when it cannot
// open it.
std::optional<std::string> open_elsewhere(const fs::path& file, std::string_view password) {
  const std::string command = std::string("/usr/bin/python3 '") + QV_SOURCE_DIR +
                              "/tests/vault/envelope_interop.py' open '" + file.string() + "' " + hex(password) +
                              " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(HeadlessPassword, FreshDeviceAnswersWithoutCreatingFiles) {
  qv_test::TempDir work;
  const fs::path data = work / "data";
  fs::create_directories(data);
  Host host(data, work / "err.txt");
  EXPECT_EQ(host.request("account_status")["ok"],
            json::parse(R"({"account":null,"aiConfigured":false,"configured":false,"locked":false})"));
  EXPECT_EQ(host.request("account_unlock", {{"masterPassword", "Passwort123"}})["err"],
            "Die gespeicherte Datei konnte nicht gelesen werden.");
  const json change = {{"currentPassword", "Passwort123"}, {"newPassword", "Neues-Passwort"}};
  EXPECT_EQ(host.request("account_change_password", change)["err"], "Bitte zuerst die App entsperren.");
  EXPECT_EQ(host.request("device_unlock_status")["ok"], json::parse(R"({"mode":"password","supported":false})"));
  EXPECT_EQ(host.request("device_unlock_set", {{"mode", "Auto"}})["err"], "Unbekannte Entsperrmethode.");
  EXPECT_EQ(host.request("device_unlock_set", {{"mode", "password"}})["err"], "Bitte zuerst die App entsperren.");
  EXPECT_EQ(host.request("device_unlock")["err"], "Diese Entsperrmethode ist auf Android verfügbar.");
  EXPECT_EQ(host.finish(), 0);
  // Only the lock that keeps a second process off the directory, and it holds nothing.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(data)) entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{std::string(app::kLockFile)});
  EXPECT_EQ(fs::file_size(data / app::kLockFile), 0u);
}

TEST(HeadlessPassword, UnlockChangeAndTheFilesAfterwards) {
  qv_test::TempDir work;
  const fs::path data = work / "data";
  const std::string old_password = "Passwort123";
  const std::string new_password = "Neues-Passw\xC3\xB6rter";
  ASSERT_TRUE(vault::save(data / "credentials.json", {}, old_password));
  ASSERT_TRUE(vault::save(data / "credentials.json", {}, old_password));  // and a backup
  {
    Host host(data, work / "err.txt");
    EXPECT_EQ(host.request("account_status")["ok"]["locked"], true);
    EXPECT_EQ(host.request("account_unlock", {{"masterPassword", "Passwort124"}})["err"],
              "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
    EXPECT_EQ(host.request("account_status")["ok"]["locked"], true);
    const json unlocked = host.request("account_unlock", {{"masterPassword", old_password}});
    ASSERT_TRUE(unlocked.contains("ok")) << unlocked;
    EXPECT_TRUE(unlocked["ok"].is_null());
    EXPECT_EQ(host.request("account_status")["ok"],
              json::parse(R"({"account":null,"aiConfigured":false,"configured":true,"locked":false})"));
    EXPECT_EQ(host.request("device_unlock_set", {{"mode", "device"}})["err"],
              "Diese Entsperrmethode ist auf Android verfügbar.");
    const json change = {{"currentPassword", old_password}, {"newPassword", new_password}};
    EXPECT_EQ(host.request("account_change_password", change)["ok"],
              json::parse(R"({"changed":true,"deviceUnlockReset":false,"warning":null})"));
    EXPECT_EQ(host.finish(), 0);
  }
  const std::string plain(vault::to_json_text(vault::Data{}).view());
  for (const char* name : {"credentials.json", "credentials.bak"}) {
    EXPECT_EQ(open_elsewhere(data / name, new_password), plain) << name;
    EXPECT_EQ(open_elsewhere(data / name, old_password), std::nullopt) << name;
  }
  EXPECT_FALSE(fs::exists(data / "credentials.tmp"));

  // The next start unlocks with the new password only.
  Host again(data, work / "err.txt");
  EXPECT_EQ(again.request("account_unlock", {{"masterPassword", old_password}})["err"],
            "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
  EXPECT_TRUE(again.request("account_unlock", {{"masterPassword", new_password}})["ok"].is_null());
  EXPECT_EQ(again.finish(), 0);
}

}  // namespace
