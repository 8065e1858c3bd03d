#pragma once
// The update settings: the update server's base address and whether updates are looked for
// automatically, kept in updates.json. This build installs no updates.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/lock.hpp"
#include "core/result.hpp"

namespace updater {

inline constexpr std::string_view kFileName = "updates.json";

struct Config {
  std::string server;  // an HTTPS base address without path or trailing "/"
  bool automatic = true;
};

// The maker's update site, a build setting (QV_UPDATE_SERVER).
std::string_view default_server();

// "status" answers {automatic, server, supported: false, version}; "configure" stores `server`
// and `automatic` and answers {saved: true}; every other operation, "install" among them,
// answers "Updates sind hier nicht verfügbar.". The settings are read first, so an unreadable
// file is the answer of every operation. One call at a time in the whole process.
core::Result<core::json::Value> command(const std::filesystem::path& data_dir, std::string_view operation,
                                        const core::json::Value& payload);

namespace testing {
// The same under a lock of the caller's, so that a test can poison it.
core::Result<core::json::Value> command_under(core::PoisonLock<core::Unit>& lock,
                                              const std::filesystem::path& data_dir, std::string_view operation,
                                              const core::json::Value& payload);
}  // namespace testing

}  // namespace updater
