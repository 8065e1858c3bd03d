/*
 * Answers one request about a device's saved mail view, storing a new one first when the payload
 * carries it. mail_view checks the device id before it takes the store lock, then loads the cache
 * file, replaces at most that device's entry and answers from the same in-memory map, so storing
 * and reading share one way out. The helpers rebuild the view member by member from the JSON sent,
 * which keeps unknown members out of the file. A view they refuse returns before the save.
 */
#include "app/view_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "store/cache_file.hpp"

namespace core_api {

namespace {

using nlohmann::json;

constexpr const char* kNoDevice = "Gerätekennung fehlt.";
constexpr const char* kBadDevice = "Ungültige Gerätekennung.";
constexpr const char* kBusy = "Ansicht ist beschäftigt.";
constexpr const char* kBadView = "Ungültige gespeicherte Mailansicht.";

constexpr std::size_t kMaxDeviceBytes = 80;
// Numbers above these two caps are lowered to the cap, whereas texts above their byte limits are
// refused.
constexpr std::uint64_t kMaxPage = 33;
constexpr std::uint64_t kMaxScroll = 10'000'000;

// Compares byte ranges and not the locale's letters, so an umlaut, a space or an underscore fails
// the id.
bool valid_device(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeviceBytes) return false;
  for (unsigned char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// A string member: "" when missing or not a string; refused (not shortened) when too long or
// holding a control character.
core::Result<std::string> text_member(const json& view, const char* key, std::size_t max_bytes) {
  const auto it = view.find(key);
  if (it == view.end() || !it->is_string()) return std::string();
  const auto& text = it->get_ref<const std::string&>();
  // The limit counts UTF-8 bytes, not characters: 300 umlauts are 600 bytes and fail the limit of
  // 500 for `query`.
  if (text.size() > max_bytes || core::has_control_character(text)) return core::fail(kBadView);
  return text;
}

// A missing, non-string or unlisted value becomes "all", so each list passed in has to contain
// "all". The match is exact: "Unread" also gives "all".
std::string choice(const json& view, const char* key, std::initializer_list<std::string_view> allowed) {
  const auto it = view.find(key);
  if (it != view.end() && it->is_string())
    for (std::string_view option : allowed)
      if (it->get_ref<const std::string&>() == option) return std::string(option);
  return "all";
}

// A non-negative integer written without fraction or exponent, capped; anything else is 0.
std::uint64_t capped(const json& view, const char* key, std::uint64_t cap) {
  const auto it = view.find(key);
  if (it == view.end()) return 0;
  std::uint64_t n = 0;
  // The JSON parser stores non-negative integers as unsigned; the signed branch takes a value set
  // from a signed C++ integer. -5 and 3.0 match neither branch and leave n at 0.
  if (it->is_number_unsigned()) n = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(it->get<std::int64_t>());
  return n > cap ? cap : n;
}

// The nine members the page may keep, built from whatever it sent.
core::Result<json> normalised(const json& given) {
  // A named object lets `view` bind to either side without copying `given`. A view sent as null or
  // as a string thus reads as empty and yields the defaults: four empty texts, false, "all" twice
  // and 0 twice.
  static const json kEmpty = json::object();
  const json& view = given.is_object() ? given : kEmpty;
  json out = json::object();
  struct Text {
    const char* key;
    std::size_t max;
  };
  for (const Text& member : {Text{"accountId", 300}, Text{"folder", 1000}, Text{"query", 500}, Text{"anchor", 2000}}) {
    auto text = text_member(view, member.key, member.max);
    if (!text) return core::fail(text.error());
    out[member.key] = std::move(*text);
  }
  const auto unread = view.find("unreadOnly");
  // Only a JSON true counts; 1 or "true" gives false.
  out["unreadOnly"] = unread != view.end() && unread->is_boolean() && unread->get<bool>();
  out["filter"] = choice(view, "filter", {"all", "unread", "starred"});
  out["kindFilter"] = choice(view, "kindFilter", {"all", "human", "process", "unknown"});
  out["page"] = capped(view, "page", kMaxPage);
  out["scroll"] = capped(view, "scroll", kMaxScroll);
  return out;
}

}  // namespace

core::Result<core::json::Value> mail_view(const core_state::AppState& state, const core::json::Value& payload) {
  const json& p = payload.get();
  if (!p.is_object()) return core::fail(kNoDevice);
  const auto device_it = p.find("deviceId");
  if (device_it == p.end() || !device_it->is_string()) return core::fail(kNoDevice);
  const std::string device = device_it->get<std::string>();
  if (!valid_device(device)) return core::fail(kBadDevice);

  // Held until the function returns, so load, replace and save are one step. Without it, two
  // devices storing at once could both load the old file, and the later save would drop the
  // other's entry.
  auto held = state.store_lock.lock();
  if (!held) return core::fail(kBusy);
  auto location = mail_cache::cache_location(state, false);
  if (!location) return core::fail(location.error());
  mail_cache::Cache cache = mail_cache::Cache::load(*location);

  if (const auto view = p.find("view"); view != p.end()) {
    auto stored = normalised(*view);
    if (!stored) return core::fail(stored.error());
    mail_cache::Entry entry;
    entry.saved_at = core::now_ms();
    entry.kind = "view";
    entry.value = core::json::Value(std::move(*stored));
    cache.entries.insert_or_assign(device, std::move(entry));
    // The map is local to this call, so after a failed save the changed entry is discarded and the
    // caller gets the error, not the view.
    if (auto saved = cache.save(*location); !saved) return core::fail(saved.error());
  }
  // After a store this finds the entry just inserted, so the page gets the normalised view back
  // and not what it sent.
  const auto found = cache.entries.find(device);
  if (found == cache.entries.end()) return core::json::Value();
  return found->second.value;
}

}  // namespace core_api
