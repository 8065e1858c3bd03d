/*
 * Converts the cloud session and its two base snapshots between JSON and their records, and clears
 * the snapshots' strings from memory when they are no longer needed. Snapshots pass one form check
 * before anything is taken out of them, and the session reader uses that same check for its bases.
 * A snapshot is wiped by its destructor, and the snapshot reader also wipes input that it rejects.
 * The session's value form is made by writing the text form and parsing it again, so the two share
 * one list of members.
 */
#include "records/cloud_config.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace cloud {

namespace {

using nlohmann::json;

constexpr const char* kTexts[] = {"baseUrl", "cookie", "email", "remoteRevision", "localRevision"};

// The range is that of the `std::uint8_t` the version is stored in: 255 passes, while 256, -1 and
// 1.0 fail.
core::Status check_version(const json& version) {
  if (version.is_number_unsigned() && version.get<std::uint64_t>() <= 255) return core::ok();
  // Values built in code hold small numbers as signed ones.
  if (version.is_number_integer() && !version.is_number_unsigned()) {
    const auto v = version.get<std::int64_t>();
    if (v >= 0 && v <= 255) return core::ok();
  }
  return core::fail("version is not an integer from 0 to 255");
}

core::Status check_snapshot(const json& value) {
  if (!value.is_object()) return core::fail("snapshot is not an object");
  const auto version = value.find("version");
  // A size of three with all three names present leaves no room for a foreign key. What
  // `credentials` and `calendar` hold is not checked, so null passes for either.
  if (value.size() != 3 || version == value.end() || !value.contains("credentials") || !value.contains("calendar"))
    return core::fail("snapshot members are not version, credentials and calendar");
  return check_version(*version);
}

}  // namespace

// The size limit counts the prefix too. Printable ASCII and the tab pass; a semicolon, which would
// end the cookie's value in a header, other control characters and bytes above 126 fail.
bool is_session_cookie(std::string_view text) {
  if (!text.starts_with(kCookiePrefix) || text.size() > kMaxCookieBytes) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ';' || ((u < 32 || u > 126) && c != '\t')) return false;
  }
  return true;
}

// Walks the tree with its own stack, so deep nesting does not use up the call stack. The pointers
// stay valid because no container is resized on the way. String values are zeroed; object keys and
// numbers stay as they are.
void wipe(core::json::Value& value) {
  std::vector<json*> pending{&value.get()};
  while (!pending.empty()) {
    json* j = pending.back();
    pending.pop_back();
    if (j->is_string()) {
      core::secure_zero(j->get_ref<std::string&>());
    } else if (j->is_structured()) {
      for (json& item : *j) pending.push_back(&item);
    }
  }
}

Snapshot::~Snapshot() {
  wipe(credentials);
  wipe(calendar);
}

// Takes the value by value and wipes it when the form is wrong. A caller that passes a copy still
// has its own original to look after.
core::Result<Snapshot> read_snapshot(core::json::Value value) {
  if (auto form = check_snapshot(value.get()); !form) {
    wipe(value);
    return std::unexpected(std::move(form.error()));
  }
  json& object = value.get();
  Snapshot snapshot;
  // The form check has already limited the number to 0 to 255, so the cast loses nothing; reading
  // it as a signed 64-bit number suits both integer kinds that the check lets through.
  snapshot.version = static_cast<std::uint8_t>(object["version"].get<std::int64_t>());
  // Moving leaves null behind in `object`, so the credentials do not stay there as a second copy.
  snapshot.credentials = core::json::Value(std::move(object["credentials"]));
  snapshot.calendar = core::json::Value(std::move(object["calendar"]));
  return snapshot;
}

core::json::Value snapshot_to_value(const Snapshot& snapshot) {
  json out = json::object();
  out["calendar"] = snapshot.calendar.get();
  out["credentials"] = snapshot.credentials.get();
  out["version"] = snapshot.version;
  return core::json::Value(std::move(out));
}

void write_snapshot(core::json::Writer& out, const Snapshot& snapshot) {
  // The members in ascending order, as the profile's documents list them everywhere.
  out.begin_object();
  out.key("calendar").value(snapshot.calendar);
  out.key("credentials").value(snapshot.credentials);
  out.key("version").unsigned_number(snapshot.version);
  out.end_object();
}

// With `Bases::skip` the two bases are still checked for their form, and a malformed one fails the
// session, but they are not copied and stay empty in the result.
core::Result<Config> read_config(const core::json::Value& value, Bases bases) {
  const json& object = value.get();
  if (!object.is_object()) return core::fail("session is not an object");
  // Has to run before the reads below: `operator[]` on a constant JSON object requires that the
  // key exists.
  for (const char* key : kTexts) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return core::fail(std::string(key) + " is not a text");
  }
  Config config;
  config.base_url = object["baseUrl"].get<std::string>();
  config.cookie = core::Secret(object["cookie"].get_ref<const std::string&>());
  if (!is_session_cookie(config.cookie.view())) return core::fail("cookie is not a session cookie");
  config.email = object["email"].get<std::string>();
  config.remote_revision = object["remoteRevision"].get<std::string>();
  config.local_revision = object["localRevision"].get<std::string>();
  for (auto [key, base] : {std::pair{"localBase", &config.local_base}, std::pair{"remoteBase", &config.remote_base}}) {
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) continue;
    if (auto form = check_snapshot(*member); !form) return std::unexpected(std::move(form.error()));
    if (bases == Bases::skip) continue;
    // The input is constant, so the base is copied; `read_snapshot` then owns that copy and moves
    // the parts out of it.
    auto snapshot = read_snapshot(core::json::Value(*member));
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    *base = std::move(*snapshot);
  }
  return config;
}

void write_config(core::json::Writer& out, const Config& config) {
  out.begin_object();
  out.key("baseUrl").string(config.base_url);
  out.key("cookie").string(config.cookie.view());
  out.key("email").string(config.email);
  out.key("remoteRevision").string(config.remote_revision);
  out.key("localRevision").string(config.local_revision);
  for (auto [key, base] : {std::pair{"localBase", &config.local_base}, std::pair{"remoteBase", &config.remote_base}}) {
    // The key is written even without a base, followed by null, which `read_config` takes as
    // absent.
    out.key(key);
    if (*base) write_snapshot(out, **base);
    else out.null();
  }
  out.end_object();
}

core::Result<core::json::Value> config_to_value(const Config& config) {
  core::json::Writer out;
  write_config(out, config);
  const core::SecureBuffer text = out.take();
  // The parser refuses what no JSON text may hold (a text that is not UTF-8).
  json value = json::parse(text.view(), nullptr, false);
  // Exceptions are turned off in the parse call, so a failure shows up as a discarded value and
  // has to be tested for here.
  if (value.is_discarded()) return core::fail("session is not valid JSON text");
  return core::json::Value(std::move(value));
}

}  // namespace cloud
