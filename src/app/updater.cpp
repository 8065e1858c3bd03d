/*
 * Answers the update commands from a small JSON settings file and stores new settings there. A
 * call enters through command, which hands its process-wide lock to command_under; that holds it
 * while the file is loaded and the operation runs, so a read never meets another call's write.
 * Loading falls back to the defaults when the file is missing, and checks the JSON strictly when
 * it exists. Configuring is looser about its payload but strict about the server address, which is
 * normalised before it is written.
 */
#include "app/updater.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <system_error>

#include "app/context.hpp"
#include "core/text.hpp"
#include "net/url.hpp"
#include "vault/durable.hpp"

#ifndef QV_UPDATE_SERVER
// Used only when the build defines no server of its own.
#define QV_UPDATE_SERVER "https://updates.quiravelle.app"
#endif

namespace updater {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBusy = "Updater beschäftigt.";
constexpr const char* kUnreadable = "Update-Einstellungen unlesbar.";
constexpr const char* kNotText = "Update-Einstellungen ungültig.";
constexpr const char* kNoUrl = "Ungültige Update-Serveradresse.";
constexpr const char* kNotBase = "Der Update-Server muss eine HTTPS-Basisadresse ohne Pfad sein.";
constexpr const char* kUnsupported = "Updates sind hier nicht verfügbar.";

// Only the two members, each at most once and of its own type.
core::Result<Config> read_config(std::string_view text) {
  auto node = core::json::parse(text);
  if (!node) return core::fail(kUnreadable);
  auto fields = core::json::Fields::of_closed(*node, {"server", "automatic"});
  if (!fields) return core::fail(kUnreadable);
  // Starts from the defaults, so a member missing from the file keeps its default: {"automatic":
  // false} still gets the default server.
  Config config{std::string(default_server()), true};
  if (const auto* server = fields->find("server")) {
    auto value = core::json::as_string(*server);
    if (!value) return core::fail(kUnreadable);
    // Only the type is checked here; the address rules are applied in base_address when settings
    // are stored, so a hand-edited server is reported as it stands.
    config.server = std::move(*value);
  }
  if (const auto* automatic = fields->find("automatic")) {
    auto value = core::json::as_bool(*automatic);
    if (!value) return core::fail(kUnreadable);
    config.automatic = *value;
  }
  return config;
}

core::Result<Config> load(const fs::path& file) {
  // Only the file itself counts: a lone backup gives the defaults.
  std::error_code ec;
  // The error_code form keeps a failing lookup from throwing out of the command.
  if (!fs::exists(file, ec)) return Config{std::string(default_server()), true};
  auto bytes = vault::read_with_backup(file);
  if (!bytes) return core::fail(bytes.error());
  return read_config(*bytes);
}

// The server text as it is stored: an https URL with a host and nothing but "/" after it.
core::Result<std::string> base_address(const json& payload) {
  // Stays empty when the payload is no object or its server is missing or no string; such a text
  // can never pass the https test below.
  std::string_view text;
  if (payload.is_object()) {
    const auto it = payload.find("server");
    if (it != payload.end() && it->is_string()) text = it->get_ref<const std::string&>();
  }
  auto url = net::url::parse(core::trim_white_space(text));
  if (!url) return core::fail(kNoUrl);
  // A bare host has the path "/" once parsed, so it passes with or without the slash. A port is
  // not tested and stays in the stored address.
  if (url->scheme != "https" || !url->host || url->host->empty() || url->has_credentials() || url->opaque_path ||
      url->pathname() != "/" || url->query || url->fragment)
    return core::fail(kNotBase);
  std::string href = url->href();
  while (!href.empty() && href.back() == '/') href.pop_back();
  return href;
}

core::Result<core::json::Value> configure(const fs::path& file, const json& payload) {
  auto server = base_address(payload);
  if (!server) return core::fail(server.error());
  // The stored value is not carried over: if the file says false and the payload gives only a
  // server, true is written. A value that is no boolean counts as missing.
  bool automatic = true;
  if (payload.is_object()) {
    const auto it = payload.find("automatic");
    if (it != payload.end() && it->is_boolean()) automatic = it->get<bool>();
  }
  std::string text;
  // The text is built completely before the file is touched, so a failure here leaves the stored
  // settings as they were.
  try {
    core::json::Writer out;
    out.begin_object().key("server").string(*server).key("automatic").boolean(automatic).end_object();
    text = out.take_string();
  } catch (const std::exception&) {
    return core::fail(kNotText);
  }
  if (auto written = vault::write_durable(file, text); !written) return core::fail(written.error());
  return core::json::Value(json{{"saved", true}});
}

}  // namespace

std::string_view default_server() { return QV_UPDATE_SERVER; }

core::Result<core::json::Value> command(const fs::path& data_dir, std::string_view operation,
                                        const core::json::Value& payload) {
  // A function-local static is created once, even when first calls race, so every caller shares
  // this one lock.
  static core::PoisonLock<core::Unit> lock;
  return testing::command_under(lock, data_dir, operation, payload);
}

namespace testing {

core::Result<core::json::Value> command_under(core::PoisonLock<core::Unit>& lock, const fs::path& data_dir,
                                              std::string_view operation, const core::json::Value& payload) {
  // Held until the return, so the load and a following write form one step. Failing to get it
  // answers before the file is read.
  auto held = lock.lock();
  if (!held) return core::fail(kBusy);
  const fs::path file = data_dir / kFileName;
  auto config = load(file);
  if (!config) return core::fail(config.error());
  if (operation == "status") {
    // The server and the switch come from the loaded settings or their defaults, while supported
    // is fixed.
    return core::json::Value(json{{"supported", false},
                                  {"version", std::string(app_context::kVersion)},
                                  {"server", config->server},
                                  {"automatic", config->automatic}});
  }
  if (operation == "configure") return configure(file, payload.get());
  return core::fail(kUnsupported);
}

}  // namespace testing

}  // namespace updater
